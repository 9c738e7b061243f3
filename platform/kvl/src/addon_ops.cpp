// The two operations whose code the Node.js addon carries in its own sources; this copy serves
// every other program that links libkvl.
#include "kvl/named_timer.h"
#include "kvl/slice_orient.h"

namespace kvl {

std::map<std::string, std::int64_t> NamedTimer::getTimesMillis() const {
  std::map<std::string, std::int64_t> millis;
  for (auto const& entry : times_) millis.emplace(entry.first, entry.second / 1000);
  return millis;
}

SlicedCandidate& SlicedCandidate::operator=(SlicedCandidate const& other) {
  eulerAngles_ = other.eulerAngles_;
  gaggle_ = other.gaggle_;
  meshEstimate_ = other.meshEstimate_;
  localSliceEstimates_ = other.localSliceEstimates_;
  stack_ = other.stack_;
  if (this != &other) {
    scores_ = other.scores_;
    timer_ = other.timer_;
  }
  configuration_ = other.configuration_;
  return *this;
}

}  // namespace kvl
