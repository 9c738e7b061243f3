// Deliberately does not include acceleration/transceiver.h: the interface below is the published
// one, copied, so that this file is compiled as a transceiver built elsewhere would be.
#include "foreign_transceiver.h"

namespace {
namespace published {

struct ConvertedMove {
  std::uint32_t start_rate = 0;
  std::int32_t accel = 0;
  std::uint32_t ticks = 0;
  std::int32_t suspend_decel = 0;
  std::uint32_t suspend_ticks = 0;
  std::int32_t parser_index = -1;
  std::uint16_t command_index = 0;
  std::int32_t axis = 0;
  bool positive_direction = true;
  bool can_pause = false;
  bool last_of_input = false;
};

class AbstractTransceiverV2 {
 public:
  virtual ~AbstractTransceiverV2() = default;
  virtual std::vector<std::int64_t> Move(const std::vector<ConvertedMove>& moves) = 0;
  virtual bool BufferIsFull(bool has_suspend) = 0;
  virtual void SetTickTimes(std::uint64_t axis_count, const std::vector<double>& tick_times_us) = 0;
};

}  // namespace published

class Foreign : public published::AbstractTransceiverV2 {
 public:
  explicit Foreign(ForeignCalls* calls) : calls_(calls) {}
  ~Foreign() override { calls_->destroyed = true; }
  std::vector<std::int64_t> Move(const std::vector<published::ConvertedMove>& moves) override {
    ++calls_->moves;
    calls_->legs += moves.size();
    std::vector<std::int64_t> totals(4, 0);
    for (const auto& m : moves)
      if (m.axis >= 0 && m.axis < 4) totals[static_cast<std::size_t>(m.axis)] += m.ticks;
    return totals;
  }
  bool BufferIsFull(bool has_suspend) override {
    ++calls_->full_queries;
    calls_->last_has_suspend = has_suspend;
    return has_suspend;
  }
  void SetTickTimes(std::uint64_t axis_count, const std::vector<double>& tick_times_us) override {
    calls_->tick_axes = axis_count;
    calls_->tick_times = tick_times_us;
  }

 private:
  ForeignCalls* calls_;
};

}  // namespace

std::shared_ptr<AbstractTransceiverV2> MakeForeignTransceiver(ForeignCalls* calls) {
  // The two declarations are one class to the ABI; the object is deleted as what it is.
  auto* object = new Foreign(calls);
  return std::shared_ptr<AbstractTransceiverV2>(
      reinterpret_cast<AbstractTransceiverV2*>(
          static_cast<published::AbstractTransceiverV2*>(object)),
      [object](AbstractTransceiverV2*) { delete object; });
}
