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
// Cancelling: every call polls its cancel flag while it reads and prepares the model and at least
// once per layer, and returns early once it is true: runVantoliKolv without touching the output
// file, the slice calls with an empty stack, getMetadata with null. A slicing run looks at it last
// once its output is complete and on disk, just before it puts it in place; a canceller that must
// know whether it came in time cancels through a CommitDecision.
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
#include "wrenna/stop.h"

namespace kvl {

// The library's version, "major.minor.patch".
KVL_EXPORT extern char const* const KOLV_VERSION;

// The one decision between cancelling a slicing run and the run putting its toolpath in place, for
// a canceller on another thread. The run takes it once its output is complete and on disk, just
// before the rename; a canceller with cancel(). Whichever comes first wins: a cancel that wins
// raises the flag and the run leaves the output as it found it; once the run has won, a cancel
// changes nothing and the run ends as it ends (its output in place, or the commit's failure).
// Raising the flag itself cancels as before, without an answer.
class KVL_EXPORT CommitDecision {
 public:
  explicit CommitDecision(std::atomic<bool>& cancel) : cancel_(cancel) {}
  CommitDecision(CommitDecision const&) = delete;
  CommitDecision& operator=(CommitDecision const&) = delete;

  // The canceller: true when the cancel came in time (again true for a second cancel).
  bool cancel();
  // The run, last thing before the rename: true when it may put its output in place.
  bool commit();
  std::atomic<bool>& flag() { return cancel_; }

 private:
  enum State : int { kRunning, kCommitting, kCancelled };
  std::atomic<bool>& cancel_;
  std::atomic<int> state_{kRunning};
};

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
// The same, cancelled through `decision` (its flag polled as the cancel flag above).
KVL_EXPORT void runVantoliKolv(std::string const& model, std::string const& output,
                               std::ostream& progress, CommitDecision& decision,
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
// The same, ended (null) once `stop` answers true where the flag form looks at its flag. `stop` is
// asked on the calling thread and on the library's helper threads of the call (see
// LibWrenna::StopAsked), so a caller that can tell only on its own thread whether to stop can
// still make the call there.
KVL_EXPORT Json::Value getMetadata(std::string const& model, std::string const& configuration,
                                   LibWrenna::StopAsked const& stop);

}  // namespace kvl

#endif
