// The two operations that the Node.js addon carries (object library kvl_addon_ops, which the addon
// and libkvl's tests link; libkvl itself neither defines nor calls them).
#include "kvl/named_timer.h"
#include "kvl/slice_orient.h"

namespace kvl {

std::map<std::string, std::int64_t> NamedTimer::getTimesMillis() const {
  std::map<std::string, std::int64_t> millis;
  for (auto const& entry : times_) millis.emplace(entry.first, entry.second / 1000);
  return millis;
}

SlicedCandidate& SlicedCandidate::operator=(SlicedCandidate const&) = default;

}  // namespace kvl
