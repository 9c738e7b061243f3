// PodlinketReader opens one print file (layout: podlinket/README.md), by path or through a
// descriptor the caller holds, tells which entries are present and whether it can be printed,
// inflates its entries into memory, hands the toolpath out in chunks, and reads and checks its
// metadata.
//
// It throws nothing of its own (allocation failures propagate): operations answer booleans or
// Error codes. Every entry read is checked against its declared size and its CRC-32. Runs on its
// caller's thread and takes no locks; one reader is used by one thread at a time.
#ifndef PODLINKET_PODLINKET_READER_H
#define PODLINKET_PODLINKET_READER_H

#include <cstdint>
#include <memory>
#include <string>

#include "podlinket/export.h"
#include "podlinket/podlinket_c.h"  // VerificationData, CInterfaceMetadata

namespace LibPodlinket {

// Version of the metadata layout ("version" of "meta.json"), compared major, minor, patch.
struct PODLINKET_EXPORT MetadataVersion {
  int32_t major = -1;
  int32_t minor = -1;
  int32_t patch = -1;
};
PODLINKET_EXPORT bool operator==(MetadataVersion const& a, MetadataVersion const& b);
PODLINKET_EXPORT bool operator!=(MetadataVersion const& a, MetadataVersion const& b);
PODLINKET_EXPORT bool operator<(MetadataVersion const& a, MetadataVersion const& b);
PODLINKET_EXPORT bool operator<=(MetadataVersion const& a, MetadataVersion const& b);
PODLINKET_EXPORT bool operator>(MetadataVersion const& a, MetadataVersion const& b);
PODLINKET_EXPORT bool operator>=(MetadataVersion const& a, MetadataVersion const& b);

// The full metadata record. Two tool slots, index 0 first.
struct PODLINKET_EXPORT Metadata {
  Metadata();
  int32_t tool_count;
  float extrusion_mass_g[2];
  float extrusion_distance_mm[2];
  int32_t extruder_temperature[2];
  int32_t chamber_temperature;
  int32_t shells;
  float layer_height;
  float infill_density;
  bool support;
  float duration_s;
  float max_flow_rate[2];
  uint32_t thing_id;
  bool raft;
  char uuid[101];
  char material[2][50];
  std::string slicer;
  uint32_t tool_type[2];
  uint32_t bot_type;
  float bounding_box_x_min;
  float bounding_box_x_max;
  float bounding_box_y_min;
  float bounding_box_y_max;
  float bounding_box_z_min;
  float bounding_box_z_max;
  uint32_t file_size;
};

class PODLINKET_EXPORT PodlinketReader {
 public:
  enum Error : int32_t {
    kNoError = 0,
    kNoMetadata = 1,        // no metadata loaded (no successful unzipMetadataFile)
    kToolTypeMismatch = 2,  // a tool of the print file does not fit the printer's tool
    kBotTypeMismatch = 3,   // the print file is for another printer model
    kVersionTooNew = 4,     // metadata newer than 3.0.0, or a version text we cannot read
    kTextTooLong = 5,       // a material or the uuid does not fit its field
  };

  // Opens the file at path, or, when fd > 0, reads through fd (only remembering path); fd stays
  // the caller's and is never closed or moved. A failure to open is not reported: every later
  // query then answers false or empty. An archive whose entries share their data (or run into
  // its directory) is not opened either, before anything is inflated.
  PodlinketReader(std::string const& path, int fd);
  PodlinketReader(PodlinketReader const&) = delete;
  PodlinketReader& operator=(PodlinketReader const&) = delete;
  ~PodlinketReader();

  // Presence: the entry exists (once; names compare without regard to ASCII case) and opens.
  bool hasJsonToolpath() const;
  bool hasGcodeToolpath() const;
  bool hasMetadata() const;

  // True when "meta.json", the three plain previews and a toolpath are present and the toolpath
  // opens. Isometric, Tamberol and square previews are optional.
  bool isValid() const;

  // Whole-entry extraction into the reader. True when the entry was read whole with a matching
  // CRC-32; an absent, empty, oversized or damaged entry answers false and leaves the slot as it
  // was (an empty entry empties it). Oversized is judged on the declared sizes, before
  // inflating: "meta.json" above 16 MiB, previews above 64 MiB, a toolpath of 4 GiB or more, a
  // compressed size beyond the archive, a toolpath declaring over 300 times its compressed size,
  // or "meta.json" or a preview over 100 times (entries up to 1 kB aside). unzipToolpathFile,
  // once the entry is read, also restarts the chunked stream and answers false when that fails.
  bool unzipToolpathFile();
  bool unzipIsometricSmallThumbnailFile();
  bool unzipIsometricMediumThumbnailFile();
  bool unzipIsometricLargeThumbnailFile();
  bool unzipSmallThumbnailFile();
  bool unzipMediumThumbnailFile();
  bool unzipLargeThumbnailFile();
  bool unzipTamberolSmallThumbnailFile();
  bool unzipTamberolMediumThumbnailFile();
  bool unzipTamberolLargeThumbnailFile();
  bool unzipSmallSquareThumbnailFile();

  // Copies of the slots (empty until filled).
  std::string getToolpathFileContents() const;
  void getToolpathFileContents(std::string* out) const;
  void getIsometricSmallThumbnailFileContents(std::string* out) const;
  void getIsometricMediumThumbnailFileContents(std::string* out) const;
  void getIsometricLargeThumbnailFileContents(std::string* out) const;
  void getSmallThumbnailFileContents(std::string* out) const;
  void getMediumThumbnailFileContents(std::string* out) const;
  void getLargeThumbnailFileContents(std::string* out) const;
  void getTamberolSmallThumbnailFileContents(std::string* out) const;
  void getTamberolMediumThumbnailFileContents(std::string* out) const;
  void getTamberolLargeThumbnailFileContents(std::string* out) const;
  void getSmallSquareThumbnailFileContents(std::string* out) const;
  std::string getMetadataFileContents() const;

  // Chunked toolpath reading ("print.jsontoolpath", else "print.gcode"). The stream keeps its own
  // place in the archive, so other operations between chunks do not disturb it.
  // resetToolpath starts again from byte 0 and answers whether the toolpath can be read.
  bool resetToolpath();
  // The next at most n bytes; empty at the end, when no toolpath can be read, after a damaged
  // chunk (inflation, size or CRC-32 error) and for n <= 0.
  std::string getToolpathIncr(int n);
  // The same into buffer (which holds at least n bytes): the count written, 0 at the end or when
  // no toolpath can be read, -1 for a damaged chunk or a negative n. After -1 the stream delivers
  // -1 until resetToolpath.
  int getToolpathIncr(char* buffer, int n);

  // Loads "meta.json": true when it was read and parsed as JSON. Replaces the loaded metadata,
  // its version and the slice profile; on false no metadata is loaded (the readings answer
  // kNoMetadata) but getMetadataFileContents shows the bytes that were read.
  bool unzipMetadataFile();
  // The loaded metadata in a record. kNoError when complete; otherwise the fields read before the
  // failure are written and the rest keep their values.
  Error getMetadata(Metadata* out) const;
  Error getMetadata(CInterfaceMetadata* out) const;
  // kNoError when the print file fits the printer described by data.
  Error doesMetadataFileMatchConfig(VerificationData const& data) const;
  // The slice profile: compact JSON of "vantoli_config" and a newline. *out stays valid while the
  // reader lives and until the next unzipMetadataFile; null and kNoMetadata when none is loaded.
  Error getSliceProfile(const char** out) const;

  class PODLINKET_HIDDEN Private;

 private:
  std::unique_ptr<Private> d_;
};

}  // namespace LibPodlinket

#endif
