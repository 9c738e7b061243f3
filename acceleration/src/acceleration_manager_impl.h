// AccelerationManagerImpl: the planner's state and stages behind AccelerationManager.
//
// Data flow, all on the caller's thread: AddMove and AddDelay queue raw moves, which enter the ring
// of blocks while look-ahead fixes their junction speeds; Iterate pops the oldest blocks, plans
// each as a velocity trapezoid with extrusion adjustment, passes it through the post-processing
// queue and sends finished packs through the stepper conversion to the transceiver.
//
// Queues share one orientation: new work enters at the front, work leaves from the back (oldest
// first); the pending raw moves are first in, first out.
#ifndef ACCELERATION_ACCELERATION_MANAGER_IMPL_H_
#define ACCELERATION_ACCELERATION_MANAGER_IMPL_H_

#include <json/value.h>

#include <algorithm>
#include <boost/circular_buffer.hpp>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "bot_settings.h"
#include "machine/error.h"
#include "palvorin/toolpath_tag.h"
#include "records.h"
#include "stepper_conversions.h"

namespace acceleration {

// A non-move command that runs between moves, in stream order.
class Command {
 public:
  using Action = std::function<machine::Error()>;
  Command(std::uint32_t parser_index, Action action)
      : parser_index(parser_index), action_(std::move(action)) {}
  virtual ~Command() = default;
  // Runs the stored action; throws std::bad_function_call without one.
  virtual machine::Error Execute() { return action_(); }

  std::uint32_t parser_index;

 private:
  Action action_;
};

class FanCommand : public Command {
 public:
  FanCommand(std::uint8_t tool, bool on, std::uint32_t parser_index,
             std::function<machine::Error(std::uint8_t, bool)> f)
      : Command(parser_index, [f, tool, on] { return f(tool, on); }), tool(tool), on(on) {}
  std::uint8_t tool;
  bool on;
};

class TemperatureCommand : public Command {
 public:
  TemperatureCommand(std::uint8_t tool, std::int16_t temperature, std::uint32_t parser_index,
                     std::function<machine::Error(std::uint8_t, std::uint16_t)> f)
      : Command(
            parser_index,
            [f, tool, temperature] { return f(tool, static_cast<std::uint16_t>(temperature)); }),
        tool(tool),
        temperature(temperature) {}
  std::uint8_t tool;
  std::int16_t temperature;
};

class FanDutyCommand : public Command {
 public:
  FanDutyCommand(std::uint8_t tool, float duty, std::uint32_t parser_index,
                 std::function<machine::Error(std::uint8_t, float)> f)
      : Command(parser_index, [f, tool, duty] { return f(tool, duty); }), tool(tool), duty(duty) {}
  std::uint8_t tool;
  float duty;
};

}  // namespace acceleration

// A first-in first-out queue in a ring that doubles when full and is otherwise reused, so queueing
// allocates nothing per entry.
template <typename T>
class GrowingRing : public boost::circular_buffer<T> {
 public:
  void push_back(const T& entry) {
    Grow();
    boost::circular_buffer<T>::push_back(entry);
  }
  void push_back(T&& entry) {
    Grow();
    boost::circular_buffer<T>::push_back(std::move(entry));
  }
  void emplace_front() {
    Grow();
    this->push_front(T());
  }

 private:
  void Grow() {
    if (this->full()) this->set_capacity(std::max<std::size_t>(2 * this->capacity(), 16));
  }
};

class AccelerationManagerImpl {
 public:
  struct PPQEntry {
    // Usually the one block of the pack; merges collect more.
    boost::container::small_vector<acceleration::Block, 1> blocks;
    std::shared_ptr<acceleration::MovePack> pack;
    bool ready = false;
  };

  explicit AccelerationManagerImpl(std::shared_ptr<StepperConversions> conversions);

  // Settings (load, defaults, per-tag records).
  machine::Error LoadSettings(const Json::Value& config);
  machine::Error PatchSettings(BotSettings& settings);
  std::vector<double> GetTickTimes() const;

  // Facade operations.
  machine::Error Initialize();
  machine::Error ToggleExpendBuffer(bool drain);
  void ToggleAcceleration(bool on);
  machine::Error Abort();
  void ClearBuffer();
  bool BufferIsFull() const;
  std::uint16_t BufferSize() const;
  bool BufferIsEmpty() const;
  std::uint32_t BufferFillCount() const;
  bool BufferLengthAbovePop() const;

  // Move intake.
  machine::Error AddMove(const std::vector<float>& deltas, float feedrate, float distance_to_edge,
                         std::int32_t parser_index, std::uint16_t command_index,
                         const std::vector<Palvorin::ToolpathTag>& tags);
  machine::Error AddDelay(float seconds, std::int32_t parser_index, std::uint16_t command_index);
  machine::Error AddRawMoves();
  std::shared_ptr<const BotSettings> SettingsFromTags(
      const std::vector<Palvorin::ToolpathTag>& tags) const;
  void SplitAndAddRawMove(const acceleration::RawMove& move);
  void SplitAndAddRawMove(const acceleration::RawMove& move, float length, std::uint64_t depth);
  machine::Error AddMovePrivate(const acceleration::RawMove& move);
  machine::Error GetRealMoveBlock(const acceleration::RawMove& move, acceleration::Block& block);
  machine::Error GetDelayBlock(const acceleration::RawMove& move, acceleration::Block& block);

  // Look-ahead.
  void LookAhead();
  bool LookAheadCore(acceleration::Block& older, acceleration::Block& newer, bool reverse,
                     bool forward);
  static bool LimitStartSpeed(acceleration::Block& block);
  static bool LimitEndSpeed(acceleration::Block& block);

  // Velocity trapezoids.
  acceleration::MovePack GetMoveTrapezoid(const acceleration::Block& block);
  acceleration::MovePack GetBaseMoveTrapezoid(const acceleration::Block& block) const;
  acceleration::MovePack GetPauseMoveTrapezoid(const acceleration::Block& block) const;
  void MakePausable(acceleration::MovePack& pack, const acceleration::Block& block) const;
  static void ScaleToDirection(const float direction[2], const float caps[2], float out[2]);

  // Extrusion adjustment and melt flow.
  void AdjustExtrusionSpeeds(acceleration::MovePack& pack);
  // The sampled (value, time) points of one leg, in storage kept for the next call.
  const std::vector<std::pair<float, float>>& MeltFlowAdjust(const BotSettings& settings,
                                                             std::size_t toolhead, float u, float a,
                                                             float T);

  // Post-processing queue.
  void PPQProcess();
  machine::Error PPQPopMoves();
  void FixImpulses(PPQEntry& entry, const acceleration::AxisList<float>& prev,
                   const acceleration::AxisList<float>& next);
  void MarkReady(PPQEntry& entry);
  // A pack holding `value`, in storage of an earlier pack where one is spare (no allocation per
  // pack); RecyclePack keeps a pack nothing else holds any more for that and empties the pointer.
  std::shared_ptr<acceleration::MovePack> MakePack(acceleration::MovePack&& value);
  void RecyclePack(std::shared_ptr<acceleration::MovePack>& pack);
  // Works on the entry at index (0 = newest); returns false to wait for more entries, else sets
  // index to the entry where the second pass goes on.
  bool ConcurScan(std::size_t& index);

  // Iteration.
  machine::Error Iterate();
  machine::Error PopNonMoveCommands();
  machine::Error PopMove();
  void SettleJunctionWithSuccessor(acceleration::Block& block);
  void QueueFilamentFan(std::uint8_t tool, bool on, std::uint32_t parser_index);
  void QueueTemperatureTarget(std::uint8_t tool, std::int16_t temperature,
                              std::uint32_t parser_index);
  void QueueFilamentFanDuty(std::uint8_t tool, float duty, std::uint32_t parser_index);

  // Longest piece of a move or dwell, in seconds, such that no tick count of its pack can pass 32
  // bits once scaled to the fastest axis's ticks.
  double MaxPieceSeconds() const;

  // State, in the order the planner keeps it.
  std::shared_ptr<BotSettings> default_settings;
  std::shared_ptr<BotSettings> drain_settings;
  std::map<Palvorin::ToolpathTag, std::shared_ptr<BotSettings>> tag_settings;
  std::shared_ptr<UnitConverter> converter;
  std::shared_ptr<StepperConversions> conversions;
  std::vector<double> position_error;
  std::vector<double> dropped_carry;
  boost::circular_buffer<acceleration::Block> ring;
  bool acceleration_on = true;
  bool drain_mode = true;
  GrowingRing<acceleration::RawMove> pending;  // raw moves waiting for the ring, oldest first
  std::deque<std::shared_ptr<acceleration::Command>> commands;
  GrowingRing<PPQEntry> ppq;                            // entries hold their block in place
  std::vector<const acceleration::MovePack*> ppq_seen;  // PPQProcess's scratch, kept between calls
  std::vector<std::shared_ptr<acceleration::MovePack>> spare_packs;
  std::vector<std::shared_ptr<acceleration::MovePack>> concur_packs;  // ConcurScan's scratch
  std::vector<acceleration::Block> concur_blocks;
  std::vector<std::vector<float>> melt_states;
  std::vector<std::pair<float, float>> melt_points;  // MeltFlowAdjust's result and scratch
  std::vector<float> melt_scratch[3];
  acceleration::Legs extrusion_pieces, extrusion_legs;  // AdjustExtrusionSpeeds's scratch
};

// The settings that govern the junction of two blocks: the stricter impulse limits.
const BotSettings& JunctionSettingsOf(const BotSettings& older, const BotSettings& newer);

// Per-axis start speeds of the first legs (first) or end speeds of the last legs; empty for none.
acceleration::AxisList<float> PackBoundarySpeeds(
    const std::shared_ptr<acceleration::MovePack>& pack, bool first);
acceleration::AxisList<float> PackBoundarySpeeds(const acceleration::MovePack* pack, bool first);
// Caps a junction speed so that this axis does not jump past its allowed change against the
// neighbour's signed axis speed.
void LimitJunctionSpeed(float& speed, const JunctionLimit& limit, float neighbour, float ratio,
                        float length);

#endif  // ACCELERATION_ACCELERATION_MANAGER_IMPL_H_
