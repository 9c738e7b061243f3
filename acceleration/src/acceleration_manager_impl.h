// AccelerationManagerImpl: the planner's state and stages behind AccelerationManager.
//
// Data flow, all on the caller's thread: AddMove and AddDelay queue raw moves, which enter the ring
// of blocks while look-ahead fixes their junction speeds; Iterate pops the oldest blocks, plans each
// as a velocity trapezoid with extrusion adjustment, passes it through the post-processing queue and
// sends finished packs through the stepper conversion to the transceiver.
//
// Queues share one orientation: new work enters at the front, work leaves from the back (oldest
// first); the pending raw moves are first in, first out.
#ifndef ACCELERATION_ACCELERATION_MANAGER_IMPL_H_
#define ACCELERATION_ACCELERATION_MANAGER_IMPL_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <boost/circular_buffer.hpp>
#include <json/value.h>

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
  Command(std::uint32_t parser_index, Action action) : parser_index(parser_index), action_(std::move(action)) {}
  virtual ~Command() = default;
  // Runs the stored action; throws std::bad_function_call without one.
  virtual machine::Error Execute() { return action_(); }

  std::uint32_t parser_index;

 private:
  Action action_;
};

class FanCommand : public Command {
 public:
  FanCommand(std::uint8_t tool, bool on, std::uint32_t parser_index, std::function<machine::Error(std::uint8_t, bool)> f)
      : Command(parser_index, [f, tool, on] { return f(tool, on); }), tool(tool), on(on) {}
  std::uint8_t tool;
  bool on;
};

class TemperatureCommand : public Command {
 public:
  TemperatureCommand(std::uint8_t tool, std::int16_t temperature, std::uint32_t parser_index,
                     std::function<machine::Error(std::uint8_t, std::uint16_t)> f)
      : Command(parser_index, [f, tool, temperature] { return f(tool, static_cast<std::uint16_t>(temperature)); }),
        tool(tool), temperature(temperature) {}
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

class AccelerationManagerImpl {
 public:
  struct PPQEntry {
    std::vector<acceleration::Block> blocks;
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
  std::deque<acceleration::RawMove> pending;
  std::deque<std::shared_ptr<acceleration::Command>> commands;
  std::deque<PPQEntry> ppq;
  std::vector<std::vector<float>> melt_states;
};

#endif  // ACCELERATION_ACCELERATION_MANAGER_IMPL_H_
