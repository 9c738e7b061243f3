// The planner's output interfaces. A transceiver stands for the step generator: the planner hands
// it each finished move pack as per-axis constant-acceleration legs in stepper units and gets back
// how far each axis moved.
//
// Units: an fstep (fractional step) is 1 / 2^radix of a motor step, with the axis's step radix;
// rates are fsteps per tick, accelerations fsteps per tick², totals fsteps. Ticks are the axis's
// own stepper ticks (its tick time from the machine configuration).
//
// Every call comes from the thread that drives the planner. An implementation may throw: the
// planner's AddMove, AddDelay and Iterate catch it and answer kMachineDriverFailure.
#ifndef ACCELERATION_TRANSCEIVER_H_
#define ACCELERATION_TRANSCEIVER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "acceleration/export.h"
#include "machine/axis_name.h"
#include "machine/error.h"

// The current transceiver interface (the time estimator implements it).
class VELOMAR_EXPORT AbstractTransceiverV2 {
 public:
  // One constant-acceleration leg of one axis.
  struct ConvertedMove {
    std::uint32_t start_rate = 0;  // magnitude of the start speed, fsteps per tick
    std::int32_t accel = 0;        // change of the rate per tick; positive while the rate grows
    std::uint32_t ticks = 0;       // length of the leg in this axis's ticks
    std::int32_t suspend_decel =
        0;  // deceleration for a suspend after this leg (<= 0); x and y only
    std::uint32_t suspend_ticks = 0;
    std::int32_t parser_index = -1;  // toolpath command of the pack
    std::uint16_t command_index = 0;
    machine::AxisName axis = machine::x;
    bool positive_direction = true;
    bool can_pause = false;      // last leg of the axis in a pack after which the machine may pause
    bool last_of_input = false;  // last leg of the axis in a pack that ends its command
  };

  virtual ~AbstractTransceiverV2() = default;
  // Runs the legs of one pack; returns per axis (indexed by axis) the signed total of fsteps the
  // legs produce (negative for legs whose positive_direction is false).
  virtual std::vector<std::int64_t> Move(const std::vector<ConvertedMove>& moves) = 0;
  // Whether the transceiver cannot take a pack now; the flag tells that the pack about to be sent
  // carries a suspend deceleration.
  virtual bool BufferIsFull(bool has_suspend) = 0;
  // Called by the transceiver's owner with AccelerationManager::GetTickTimes after loading
  // settings.
  virtual void SetTickTimes(std::uint64_t axis_count, const std::vector<double>& tick_times_us) = 0;
  // No further virtual member: transceivers built elsewhere rely on exactly these slots.
};

// A second base that a V2 transceiver may add to take its totals in storage the planner keeps from
// pack to pack, sparing the allocation of Move's result per pack. The planner looks for it once,
// when it is given the transceiver, and calls Move on transceivers without it.
class VELOMAR_EXPORT InPlaceTransceiverV2 {
 public:
  // Move, with the totals written into `totals`.
  virtual void MoveInto(const std::vector<AbstractTransceiverV2::ConvertedMove>& moves,
                        std::vector<std::int64_t>& totals) = 0;

 protected:
  ~InPlaceTransceiverV2() = default;
};

// Opaque tool description; only named by AbstractTransceiverV1::ChangeTool.
class ExtruderInterface;

// The older transceiver interface; its only implementation here is NullTransceiver.
class VELOMAR_EXPORT AbstractTransceiverV1 {
 public:
  struct VELOMAR_EXPORT ConvertedMove {
    std::int32_t axis = 0;
    std::int32_t velocity = 0;  // signed start speed, fsteps per tick
    std::int32_t accel = 0;
    std::uint32_t ticks = 0;
    std::int32_t qh_advance = 0;  // 0 or 1
    std::int32_t parser_index = -1;
    std::uint16_t command_index = 0;
    std::int32_t steps = 0;  // whole steps of the leg
    bool positive_direction = true;
    bool can_pause = false;
    std::int32_t suspend_decel = 0;
    std::uint32_t suspend_ticks = 0;
    bool last_of_input = false;

    std::string to_string() const;
  };
  using Totals = std::vector<std::int64_t>;

  virtual ~AbstractTransceiverV1() = default;
  virtual Totals Move(const std::vector<ConvertedMove>& moves) = 0;
  virtual std::array<Totals, 3> MoveTrapezoid(
      const std::array<std::vector<ConvertedMove>, 3>& phases) = 0;
  virtual machine::Error SetPosition(machine::AxisName axis, int position) = 0;
  virtual void ChangeTool(std::shared_ptr<ExtruderInterface> tool) = 0;
  virtual machine::Error SetFilamentFan(std::uint8_t tool, bool on) = 0;
  virtual machine::Error SetFilamentFanDuty(std::uint8_t tool, float duty) = 0;
  virtual bool BufferIsFull(bool has_suspend) const = 0;
  virtual std::vector<double> GetTickTimes() const = 0;
  virtual std::vector<std::uint8_t> GetRadices() const = 0;
  virtual machine::Error GetAxesPositions(std::vector<int>* positions) const = 0;
  virtual std::size_t AxisCount() const = 0;
  virtual std::size_t MaxAxisCount() const = 0;
  virtual bool IsValidToolhead(machine::AxisName axis) const = 0;
  virtual std::vector<machine::AxisName> GetToolheadAxes() const = 0;
  virtual std::vector<machine::AxisName> GetGantryAxes() const = 0;
  virtual std::vector<machine::AxisName> GetAssistAxes() const = 0;
};

// A V1 transceiver that accepts everything and moves nothing: four axes, zero totals.
class VELOMAR_EXPORT NullTransceiver : public AbstractTransceiverV1 {
 public:
  Totals Move(const std::vector<ConvertedMove>& moves) override;
  std::array<Totals, 3> MoveTrapezoid(
      const std::array<std::vector<ConvertedMove>, 3>& phases) override;
  machine::Error SetPosition(machine::AxisName axis, int position) override;
  void ChangeTool(std::shared_ptr<ExtruderInterface> tool) override;
  machine::Error SetFilamentFan(std::uint8_t tool, bool on) override;
  machine::Error SetFilamentFanDuty(std::uint8_t tool, float duty) override;
  bool BufferIsFull(bool has_suspend) const override;
  std::vector<double> GetTickTimes() const override;
  std::vector<std::uint8_t> GetRadices() const override;
  machine::Error GetAxesPositions(std::vector<int>* positions) const override;
  std::size_t AxisCount() const override;
  std::size_t MaxAxisCount() const override;
  bool IsValidToolhead(machine::AxisName axis) const override;
  std::vector<machine::AxisName> GetToolheadAxes() const override;
  std::vector<machine::AxisName> GetGantryAxes() const override;
  std::vector<machine::AxisName> GetAssistAxes() const override;
};

#endif  // ACCELERATION_TRANSCEIVER_H_
