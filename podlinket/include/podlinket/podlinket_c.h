/* Plain C interface of the print-file container, for C programs and foreign-function callers
 * (Python's ctypes and the like).
 *
 * Conventions:
 *  - Handles are opaque. Each New* function allocates one and answers NULL when it could not; the
 *    caller passes it to the matching Destroy* function exactly once (NULL is accepted there).
 *  - Texts are NUL-terminated byte strings and are copied before the call returns, so the caller
 *    may free them right away. A NULL text is taken as the empty text.
 *  - Booleans are one byte (0 false, 1 true). Error codes are those of PodlinketError below.
 *  - No function lets an exception or a signal escape; a handle is used by one thread at a time.
 *  - The records are C-layout; the caller allocates them. Fields a reading does not write keep the
 *    caller's values.
 */
#ifndef PODLINKET_PODLINKET_C_H
#define PODLINKET_PODLINKET_C_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "podlinket/export.h"

#ifdef __cplusplus
namespace LibPodlinket {
class PodlinketReader;
class PodlinketWriter;
extern "C" {
#endif

/* What the printer reports about itself, for the check of a print file against it. */
typedef struct VerificationData {
  uint8_t tool_count;  /* tools the printer has, at most 2 */
  int32_t tool_ids[2]; /* identification number of each mounted tool, index 0 first */
  uint8_t bot_type;    /* the printer's model number */
} VerificationData;

/* The print's metadata as the C interface hands it out. Two tool slots, index 0 first. */
typedef struct CInterfaceMetadata {
  int32_t tool_count;
  float extrusion_distance_mm[2];
  int32_t extruder_temperature[2];
  float extrusion_mass_g[2];
  int32_t chamber_temperature;
  uint32_t thing_id;
  float duration_s;
  bool raft;
  char uuid[101];       /* NUL-terminated, at most 100 bytes */
  char material[2][50]; /* NUL-terminated, at most 49 bytes each, rest zero */
  uint32_t tool_type[2];
  uint32_t bot_type;
  float bounding_box_x_min;
  float bounding_box_x_max;
  float bounding_box_y_min;
  float bounding_box_y_max;
  float bounding_box_z_min;
  float bounding_box_z_max;
  uint32_t file_size;
} CInterfaceMetadata;

/* Result codes of the metadata operations. */
enum PodlinketError {
  PODLINKET_NO_ERROR = 0,
  PODLINKET_NO_METADATA = 1,
  PODLINKET_TOOL_TYPE_MISMATCH = 2,
  PODLINKET_BOT_TYPE_MISMATCH = 3,
  PODLINKET_VERSION_TOO_NEW = 4,
  PODLINKET_TEXT_TOO_LONG = 5
};

#ifdef __cplusplus
typedef LibPodlinket::PodlinketReader PodlinketReaderHandle;
typedef LibPodlinket::PodlinketWriter PodlinketWriterHandle;
#else
typedef struct PodlinketReaderHandle PodlinketReaderHandle;
typedef struct PodlinketWriterHandle PodlinketWriterHandle;
#endif

/* Opens the print file at path, or, when descriptor > 0, reads it through that open descriptor
 * (which stays the caller's). A file that cannot be opened still gives a handle whose queries
 * answer false. NULL only when the reader could not be allocated. */
PODLINKET_EXPORT PodlinketReaderHandle* NewPodlinketReader(const char* path, int descriptor);
/* Always 0. */
PODLINKET_EXPORT int32_t DestroyPodlinketReader(PodlinketReaderHandle* reader);
/* Loads "meta.json"; true when it was read and parsed. Call before the three below. */
PODLINKET_EXPORT bool UnzipMetadata(PodlinketReaderHandle* reader);
/* Checks the loaded metadata against the printer described by data. */
PODLINKET_EXPORT int32_t DoesMetadataMatch(PodlinketReaderHandle* reader,
                                           const VerificationData* data);
/* Fills *out from the loaded metadata. */
PODLINKET_EXPORT int32_t GetMetadata(PodlinketReaderHandle* reader, CInterfaceMetadata* out);
/* Stores the slice profile text (owned by the reader, valid until it is destroyed or
 * UnzipMetadata is called again) in *out, or NULL when there is none. */
PODLINKET_EXPORT int32_t GetSliceProfile(PodlinketReaderHandle* reader, const char** out);
/* True when the file holds metadata, the three plain previews and a readable toolpath. */
PODLINKET_EXPORT bool IsValid(PodlinketReaderHandle* reader);

/* A writer of the print file at outputPath; NULL only when it could not be allocated. */
PODLINKET_EXPORT PodlinketWriterHandle* NewPodlinketWriter(const char* outputPath);
/* Always 0. */
PODLINKET_EXPORT int32_t DestroyPodlinketWriter(PodlinketWriterHandle* writer);
PODLINKET_EXPORT void SetToolpathFile(PodlinketWriterHandle* writer, const char* path);
PODLINKET_EXPORT void SetThumbnailDirectory(PodlinketWriterHandle* writer, const char* path);
PODLINKET_EXPORT void SetMetadataFile(PodlinketWriterHandle* writer, const char* path);
/* Writes the print file; true when it is complete. On false the output path is left as it was. */
PODLINKET_EXPORT bool Zip(PodlinketWriterHandle* writer);

#ifdef __cplusplus
} /* extern "C" */
} /* namespace LibPodlinket */
#endif

#endif
