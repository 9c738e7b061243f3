// Stepper conversion: turns move packs (legs in mm and seconds) into records in stepper units for a
// transceiver, and the transceiver's reported totals back into millimetres.
//
// A rate is in fsteps per tick (1 fstep = 1 / 2^radix step), an acceleration in fsteps per tick².
// Pack tick counts are periods of the longest tick time; tick_scale turns them into an axis's
// ticks.
#ifndef ACCELERATION_STEPPER_CONVERSIONS_H_
#define ACCELERATION_STEPPER_CONVERSIONS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "acceleration/transceiver.h"
#include "machine/axis_name.h"
#include "machine/error.h"
#include "records.h"

class UnitConverter {
 public:
  UnitConverter() = default;
  void Initialize(std::size_t axis_count, const std::vector<float>& steps_per_mm,
                  const std::vector<double>& tick_times_us,
                  const std::vector<std::uint8_t>& step_radices);

  std::int32_t MMtoSteps(machine::AxisName axis, float mm) const;
  double StepsToMMPrecise(machine::AxisName axis, std::int64_t fsteps) const;
  std::int32_t GetSignedStepsPerPeriod(machine::AxisName axis, float speed) const;
  std::uint32_t GetStepsPerPeriod(machine::AxisName axis, float speed) const;
  std::int32_t GetStepsPerPeriodSq(machine::AxisName axis, float accel) const;
  std::uint32_t SecondsToTicks(machine::AxisName axis, float seconds) const;
  std::uint32_t ScaleTicks(machine::AxisName axis, std::uint32_t ticks) const;
  bool AxisIsReversed(machine::AxisName axis) const;
  std::size_t AxisCount() const { return steps_per_mm.size(); }
  // The largest tick_scale: how much a pack tick count can grow when converted to an axis's ticks.
  std::int32_t MaxTickScale() const;

  std::vector<float> steps_per_mm;
  std::vector<double> mm_per_fstep;
  std::vector<float> ticks_per_sec;
  std::vector<float> vel_conv_factor;
  std::vector<float> accel_conv_factor;
  std::vector<std::int32_t> tick_scale;
};

class StepperConversions {
 public:
  explicit StepperConversions(std::shared_ptr<AbstractTransceiverV1> transceiver);
  explicit StepperConversions(std::shared_ptr<AbstractTransceiverV2> transceiver);

  virtual void Initialize(std::shared_ptr<UnitConverter> converter);
  virtual void LoadSettings(std::size_t axis_count, const std::vector<float>& steps_per_mm,
                            const std::vector<double>& tick_times_us,
                            const std::vector<std::uint8_t>& step_radices);
  // Sends one pack; when out is given, writes there the mm the transceiver reports for x, y and z.
  virtual void Move(const acceleration::MovePack& pack, double* out);
  virtual machine::Error SetFilamentFan(std::uint8_t tool, bool on);
  virtual machine::Error SetFilamentFanDuty(std::uint8_t tool, float duty);
  virtual bool BufferIsFull(bool has_suspend);
  // Last, so the operations keep their slots; a subclass may be destroyed through this type.
  virtual ~StepperConversions() = default;

  // Records ordered by pass, then by axis: all first legs (an idle record for an axis without
  // legs), then the second legs of the axes that have one, and so on.
  std::vector<AbstractTransceiverV2::ConvertedMove> ConvertMoves(
      const acceleration::MovePack& pack) const;
  // The same into records, which keeps its storage from pack to pack.
  void ConvertMoves(const acceleration::MovePack& pack,
                    std::vector<AbstractTransceiverV2::ConvertedMove>& records) const;
  std::vector<std::vector<AbstractTransceiverV1::ConvertedMove>> ConvertMovesLegacy(
      const acceleration::MovePack& pack) const;
  void FillMove(const acceleration::AxisMove& leg,
                AbstractTransceiverV2::ConvertedMove& record) const;
  void FillMove(const acceleration::AxisMove& leg,
                AbstractTransceiverV1::ConvertedMove& record) const;
  void ComputeSuspend(const acceleration::MovePack& pack, machine::AxisName axis,
                      std::int32_t* decel, std::uint32_t* ticks) const;

  const std::shared_ptr<UnitConverter>& converter() const { return converter_; }

 private:
  void CloseRecord(const acceleration::MovePack& pack,
                   AbstractTransceiverV2::ConvertedMove& record) const;

  std::shared_ptr<UnitConverter> converter_;
  std::shared_ptr<AbstractTransceiverV1> transceiver_v1_;
  std::shared_ptr<AbstractTransceiverV2> transceiver_v2_;
  InPlaceTransceiverV2* in_place_ = nullptr;  // transceiver_v2_'s in-place base, when it has one
  std::vector<AbstractTransceiverV2::ConvertedMove> records_;  // Move's records, reused
  std::vector<std::int64_t> totals_;                           // and the transceiver's totals
};

#endif  // ACCELERATION_STEPPER_CONVERSIONS_H_
