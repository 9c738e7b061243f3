// libkvl: our slicer library. It cuts a model (a mesh file or a project file) into layers with the
// project library's own z-slicing, builds the regions of each layer, and either hands them back as
// a slice stack or writes a toolpath in the JSON format libtracklet reads (perimeters, infill,
// travels, retracts). The slice-based orientation problem lies in kvl/slice_orient.h.
//
// The texts the calls take:
//   model          path of a mesh file (STL or OBJ: whatever LibWrenna::Mesh reads) or of a
//                  project file (".thing"), whose every instance is sliced as one group;
//   configuration  empty for the defaults, a JSON object when it starts with "{", otherwise the
//                  path of a JSON configuration file (keys in kvl/configuration.h);
//   orientation    empty for none, or a JSON array of three Euler angles in radians, [x, y, z]
//                  (Rx Ry Rz about the fixed axes), applied to the model before slicing.
//
// Cancelling: every call polls its cancel flag at least once per layer and returns early once it
// is true: runVantoliKolv without touching the output file, the slice calls with an empty stack,
// getMetadata with null.
//
// Failures: ConfigException for a bad configuration; kvl::Exception for a model that cannot be
// read ("cannot load model \"<path>\": <reason>"), a model without height or of more than 10
// million layers, a bad orientation text or a non-empty reserved text; std::system_error for an
// output file that cannot be written.
//
// Every call runs on the caller's thread and shares nothing with other calls: any number may run
// at once on different threads.
#ifndef KVL_KVL_H
#define KVL_KVL_H

#include <json/value.h>

#include <atomic>
#include <ostream>
#include <string>

#include "kvl/chunk_stack.h"
#include "kvl/configuration.h"
#include "kvl/errors.h"
#include "kvl/estimates.h"
#include "kvl/export.h"
#include "kvl/named_timer.h"
#include "kvl/slice_orient.h"

namespace kvl {

// The library's version, "major.minor.patch".
KVL_EXPORT extern char const* const KOLV_VERSION;

// One slicing run: slices `model` with `configuration`, turned by `orientation`, and writes the
// toolpath to `output` (replaced only once complete: a failed or cancelled run leaves an earlier
// file as it was). `reserved1` and `reserved2` must be empty (kvl::Exception otherwise).
//
// Progress goes to `progress`, one line per report, flushed after each:
//   "loading <model>", "slicing <n> layers", "layer <k>/<n>" (every layer), "writing <output>",
//   "done <commands> commands, <filament> mm filament"
KVL_EXPORT void runVantoliKolv(std::string const& model, std::string const& output,
                               std::ostream& progress, std::atomic<bool>& cancel,
                               std::string const& configuration, std::string const& orientation,
                               std::string const& reserved1, std::string const& reserved2);

// Slice stacks of `model` under `configuration` (kvl/chunk_stack.h for what each kind holds).
KVL_EXPORT ChunkStack createBasicSlice(std::string const& model, std::string const& configuration,
                                       std::atomic<bool>& cancel);
KVL_EXPORT ChunkStack createRegionedSlice(std::string const& model,
                                          std::string const& configuration,
                                          std::atomic<bool>& cancel);
KVL_EXPORT ChunkStack createFilledSlice(std::string const& model, std::string const& configuration,
                                        std::atomic<bool>& cancel);
// The same for any kind; createXSlice call it.
KVL_EXPORT ChunkStack createSlice(SliceKind kind, std::string const& model,
                                  std::string const& configuration, std::atomic<bool>& cancel);

// What the slicer knows of `model` under `configuration` before slicing it, as a JSON object:
//   "kolvVersion"  KOLV_VERSION
//   "model"        the model text
//   "triangles"    number of triangles
//   "isManifold", "isWatertight"
//   "volume"       mm³ (signed face volumes), "surfaceArea" mm²
//   "bounds"       {"x": [min, max], "y": [...], "z": [...]}, mm, dropped onto the plate
//   "layerHeight"  mm, "layerCount"
//   "configuration" every setting, defaults filled in
KVL_EXPORT Json::Value getMetadata(std::string const& model, std::string const& configuration,
                                   std::atomic<bool>& cancel);

}  // namespace kvl

#endif
