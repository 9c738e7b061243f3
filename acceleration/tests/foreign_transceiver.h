// A V2 transceiver built in a source file of its own against a copy of the published interface
// (destructor, Move, BufferIsFull, SetTickTimes, nothing else), as a transceiver compiled
// elsewhere would be: calls through the planner's declaration must land in the same slots.
#ifndef ACCELERATION_TESTS_FOREIGN_TRANSCEIVER_H_
#define ACCELERATION_TESTS_FOREIGN_TRANSCEIVER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class AbstractTransceiverV2;

struct ForeignCalls {
  int moves = 0;
  std::size_t legs = 0;
  int full_queries = 0;
  bool last_has_suspend = false;
  std::uint64_t tick_axes = 0;
  std::vector<double> tick_times;
  bool destroyed = false;
};

// Move answers, per axis, the sum of the legs' ticks; BufferIsFull answers its flag.
std::shared_ptr<AbstractTransceiverV2> MakeForeignTransceiver(ForeignCalls* calls);

#endif  // ACCELERATION_TESTS_FOREIGN_TRANSCEIVER_H_
