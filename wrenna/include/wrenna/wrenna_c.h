/* Plain C entry points of the project library, for C programs and Python's ctypes: build a
 * project file from mesh files and read the bounds of the models of a layout.
 *
 * Layouts and transforms made here are never freed (there is no destroy function). No exception
 * leaves these functions: failures are reported by the result and a message on the standard
 * error stream. */
#ifndef WRENNA_WRENNA_C_H
#define WRENNA_WRENNA_C_H

#include <stdbool.h>

#include "wrenna/export.h"

#ifdef __cplusplus
namespace LibWrenna {
class Thing;
struct Transform;
}  // namespace LibWrenna
typedef LibWrenna::Thing WrennaThing;
typedef LibWrenna::Transform WrennaTransform;
struct _object;
extern "C" {
#else
typedef struct WrennaThing WrennaThing;
typedef struct WrennaTransform WrennaTransform;
struct _object;
#endif

/* A new, empty layout; null when memory is exhausted. */
WRENNA_EXPORT WrennaThing* NewThing(void);
/* Adds an instance of the mesh file to the named gaggle (created when missing), with a copy of
 * the transform and the material. False when an argument is null or the mesh cannot be loaded;
 * nothing is added then. */
WRENNA_EXPORT bool AddInstance(WrennaThing* thing, const char* gaggleName, const char* path,
                               const WrennaTransform* transform, const char* material);
/* Writes the layout as a project file; false when it cannot be written. */
WRENNA_EXPORT bool WriteThing(WrennaThing* thing, const char* path);
/* A new identity transform (16-byte aligned); null when memory is exhausted. */
WRENNA_EXPORT WrennaTransform* NewTransform(void);
WRENNA_EXPORT void SetTranslation(WrennaTransform* transform, float x, float y, float z);
/* w first; stored as given, not normalised. */
WRENNA_EXPORT void SetRotation(WrennaTransform* transform, float w, float x, float y, float z);
WRENNA_EXPORT void SetScale(WrennaTransform* transform, float x, float y, float z);
/* A new Python list with one [[xmin, ymin, zmin], [xmax, ymax, zmax]] per model of the layout at
 * the path (empty when it cannot be loaded). Takes the interpreter lock itself, so it may be
 * called through ctypes.CDLL. Null, with a Python error set, when a list cannot be made; null
 * without one when the process runs no Python interpreter. */
WRENNA_EXPORT struct _object* GetBoundingBox(const char* path);

#ifdef __cplusplus
}
#endif

#endif
