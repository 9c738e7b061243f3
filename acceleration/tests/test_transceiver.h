// A V2 transceiver for tests: records every call and answers the fstep totals of the legs it got,
// integrating each leg's rate exactly as a step generator would.
#ifndef ACCELERATION_TESTS_TEST_TRANSCEIVER_H_
#define ACCELERATION_TESTS_TEST_TRANSCEIVER_H_

#include <cstdint>
#include <vector>

#include "acceleration/transceiver.h"

class CapturingTransceiver : public AbstractTransceiverV2 {
 public:
  std::vector<std::int64_t> Move(const std::vector<ConvertedMove>& moves) override {
    calls.push_back(moves);
    std::vector<std::int64_t> totals(axes, 0);
    for (const auto& m : moves) {
      // Distance of a constant-acceleration leg over n ticks: n·v0 + a·n²/2.
      const double n = m.ticks;
      const double fsteps = n * double(m.start_rate) + 0.5 * double(m.accel) * n * n;
      if (static_cast<std::size_t>(m.axis) < totals.size())
        totals[m.axis] += static_cast<std::int64_t>(m.positive_direction ? fsteps : -fsteps);
    }
    return totals;
  }
  bool BufferIsFull(bool has_suspend) override {
    full_queries.push_back(has_suspend);
    return full;
  }
  void SetTickTimes(std::uint64_t count, const std::vector<double>& times) override {
    axes = count;
    tick_times = times;
  }

  std::size_t axes = 4;
  bool full = false;
  std::vector<std::vector<ConvertedMove>> calls;
  std::vector<bool> full_queries;
  std::vector<double> tick_times;
};

#endif  // ACCELERATION_TESTS_TEST_TRANSCEIVER_H_
