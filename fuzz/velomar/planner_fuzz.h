// What the planner's fuzz targets share: a V2 transceiver that counts the moves it is sent and
// never fills, and the planner's log silenced once (a load that warns would flood the run).
#ifndef FUZZ_VELOMAR_PLANNER_FUZZ_H
#define FUZZ_VELOMAR_PLANNER_FUZZ_H

#include <boost/log/core.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "acceleration/transceiver.h"

class CountingTransceiver : public AbstractTransceiverV2 {
 public:
  std::vector<std::int64_t> Move(const std::vector<ConvertedMove>& moves) override {
    count += moves.size();
    return std::vector<std::int64_t>(8, 0);
  }
  bool BufferIsFull(bool) override { return false; }
  void SetTickTimes(std::uint64_t, const std::vector<double>&) override {}
  std::size_t count = 0;
};

inline void silencePlannerLog() {
  static const bool quiet = [] {
    boost::log::core::get()->set_logging_enabled(false);
    return true;
  }();
  (void)quiet;
}

#endif  // FUZZ_VELOMAR_PLANNER_FUZZ_H
