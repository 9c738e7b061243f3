// The slicing run behind kvl::runVantoliKolv, with the figures the benchmark reports.
#ifndef KVL_SRC_RUN_H
#define KVL_SRC_RUN_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>

#include "kvl/configuration.h"
#include "kvl/kvl.h"
#include "kvl/named_timer.h"

namespace LibWrenna {
class Gaggle;
}

namespace kvl {
namespace detail {

struct RunReport {
  bool completed = false;  // false: cancelled, nothing written
  std::size_t layers = 0;
  std::size_t triangles = 0;
  std::size_t segments = 0;  // cut segments over every layer
  std::size_t commands = 0;
  double filament = 0;  // mm
  // "load", "zslice", "regions", "toolpath" (paths and their JSON text), "paths" (offsets, infill
  // lines and thinning, part of "toolpath"), "skins" (finding the solid part of each layer, part of
  // "paths"), "commit"
  NamedTimer timer;
};

// The toolpath of a prepared group, layer by layer onto `out`, with the progress lines from
// "slicing <n> layers" to the last layer's. False when cancelled part-way.
bool writeToolpath(LibWrenna::Gaggle& gaggle, std::string const& name, Configuration const& c,
                   std::ostream& out, std::ostream& progress, std::atomic<bool>& cancel,
                   RunReport& report);

// How long the run's output waits for a FIFO's (or socket's, or device's) reader that takes
// nothing: a minute, as every writer inside a caller's process does.
inline constexpr std::chrono::milliseconds kOutputStall = std::chrono::minutes(1);

// The whole run: load, write into a file that replaces `output` once complete, commit unless the
// decision went to a cancel. A FIFO, socket or device at `output` whose reader takes nothing for
// `outputStall` fails the run.
RunReport runSlicing(std::string const& model, std::string const& output, std::ostream& progress,
                     CommitDecision& decision, Configuration const& configuration,
                     std::string const& orientation,
                     std::chrono::milliseconds outputStall = kOutputStall);

}  // namespace detail
}  // namespace kvl

#endif
