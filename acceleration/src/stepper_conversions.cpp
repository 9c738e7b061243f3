/*
 * Converts packs of per-axis legs in mm and seconds into integer records for one of two
 * transceiver interfaces, and turns the reported fstep totals back into mm. LoadSettings fills the
 * shared converter's per-axis factors, which serve both directions, so a converter has to be
 * attached with Initialize before settings are loaded or a pack is moved. The constructor used
 * decides the route: V2 gets one flat record list with unsigned rates and a direction flag, V1
 * gets one list per leg with signed values. A do-nothing V1 transceiver closes the code.
 */
#include "stepper_conversions.h"

#include <algorithm>
#include <boost/throw_exception.hpp>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "logging.h"
#include "rounding.h"

namespace {

// Half away from zero, then into the integer type; out-of-range values saturate and NaN gives 0,
// where a plain conversion would be undefined.
template <typename T>
T RoundTo(double v) {
  // NaN is unequal to itself. It has to leave here, because both range tests below are false for
  // it and it would reach the cast.
  if (!(v == v)) return 0;
  const double r = acceleration::RoundHalfAway(v);
  // For an unsigned type the minimum is 0, so a negative value becomes 0 instead of wrapping.
  if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}

template <typename T>
T RoundFloatTo(float v) {
  return RoundTo<T>(static_cast<double>(acceleration::RoundHalfAway(v)));
}

}  // namespace

// Rebuilds the tables for n axes, so nothing of an earlier load survives. Input lists may be
// shorter than n, with missing entries counting as zero; entries past n are ignored. A negative
// steps value marks a reversed axis, and its sign carries into the velocity and acceleration
// factors.
void UnitConverter::Initialize(std::size_t n, const std::vector<float>& s,
                               const std::vector<double>& tick,
                               const std::vector<std::uint8_t>& r) {
  steps_per_mm.assign(n, 0.0f);
  mm_per_fstep.assign(n, 0.0);
  ticks_per_sec.assign(n, 0.0f);
  vel_conv_factor.assign(n, 0.0f);
  accel_conv_factor.assign(n, 0.0f);
  tick_scale.assign(n, 0);
  // The longest tick time among the loaded axes is the reference for tick_scale: 50 and 25 µs give
  // scales 1 and 2.
  double longest = 0;
  for (std::size_t i = 0; i < n && i < tick.size(); ++i)
    if (i == 0 || tick[i] > longest) longest = tick[i];
  for (std::size_t i = 0; i < n; ++i) {
    const float steps = i < s.size() ? s[i] : 0.0f;
    const double tick_us = i < tick.size() ? tick[i] : 0.0;
    const unsigned radix = i < r.size() ? r[i] : 0;
    steps_per_mm[i] = steps;
    // K is the number of fsteps in a step, 256 for radix 8. The modulo keeps the shift below the
    // 64-bit width, where it would become undefined.
    const double K = static_cast<double>(std::uint64_t(1) << (radix % 64));
    const double t = tick_us * 1e-6;
    // Validation refuses zero steps and tick times; keep the factors finite anyway.
    mm_per_fstep[i] = steps != 0 ? (1.0 / K) / steps : 0.0;
    ticks_per_sec[i] = t > 0 ? static_cast<float>(1.0 / t) : 0.0f;
    // Turns mm/s into fsteps per tick. With 80 steps/mm, radix 16 and 50 µs it is 80 * 65536 *
    // 0.00005 = 262.144, so 100 mm/s becomes a rate of 26214.
    vel_conv_factor[i] = static_cast<float>(steps * K * t);
    // The second factor t makes it per tick squared: 262.144 * 0.00005 = 0.0131, so 1000 mm/s²
    // becomes 13. At radix 8 the same acceleration rounds to 0.
    accel_conv_factor[i] = static_cast<float>(static_cast<double>(vel_conv_factor[i]) * t);
    // A whole factor, so a tick time that does not divide the longest evenly makes the axis's
    // duration approximate: 50 / 20 = 2.5 gives 3.
    tick_scale[i] = tick_us > 0 ? RoundTo<std::int32_t>(longest / tick_us) : 1;
    VLOG(info) << "STEPPER CONVERSIONS: Axis " << i << " steps per mm: " << steps_per_mm[i]
               << " mm per fstep: " << mm_per_fstep[i] << " ticks per sec: " << ticks_per_sec[i]
               << " vel conv factor " << vel_conv_factor[i] << " accel conv factor "
               << accel_conv_factor[i] << " tick scale " << tick_scale[i];
  }
}

// Yields whole steps, since the radix does not enter. It is not the inverse of StepsToMMPrecise,
// which takes fsteps: at 80 steps/mm and radix 8, 1 mm gives 80 here, while 20480 fsteps give 1 mm
// there.
std::int32_t UnitConverter::MMtoSteps(machine::AxisName axis, float mm) const {
  return RoundFloatTo<std::int32_t>(mm * steps_per_mm[axis]);
}
double UnitConverter::StepsToMMPrecise(machine::AxisName axis, std::int64_t fsteps) const {
  return static_cast<double>(fsteps) * mm_per_fstep[axis];
}
std::int32_t UnitConverter::GetSignedStepsPerPeriod(machine::AxisName axis, float speed) const {
  return RoundFloatTo<std::int32_t>(speed * vel_conv_factor[axis]);
}
// Gives the magnitude, as the V2 record carries the direction in a flag. Without fabs a negative
// product would saturate to 0.
std::uint32_t UnitConverter::GetStepsPerPeriod(machine::AxisName axis, float speed) const {
  return RoundFloatTo<std::uint32_t>(std::fabs(speed * vel_conv_factor[axis]));
}
// On a reversed axis the result has the opposite sign of accel. The V2 FillMove and CloseRecord
// correct for that; the V1 record keeps it.
std::int32_t UnitConverter::GetStepsPerPeriodSq(machine::AxisName axis, float accel) const {
  return RoundFloatTo<std::int32_t>(accel * accel_conv_factor[axis]);
}
// Uses the axis's own tick rate, so the result must not go through ScaleTicks as well.
std::uint32_t UnitConverter::SecondsToTicks(machine::AxisName axis, float seconds) const {
  return RoundFloatTo<std::uint32_t>(seconds * ticks_per_sec[axis]);
}
// The product is formed in 64 bits so that the clamp can see an overflow. A negative scale counts
// as 0 instead of turning into a huge unsigned factor.
std::uint32_t UnitConverter::ScaleTicks(machine::AxisName axis, std::uint32_t ticks) const {
  // Saturates instead of wrapping; move intake keeps packs short enough that this never happens.
  const std::uint64_t scaled =
      std::uint64_t(ticks) * static_cast<std::uint64_t>(std::max(tick_scale[axis], 0));
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(scaled, std::numeric_limits<std::uint32_t>::max()));
}
bool UnitConverter::AxisIsReversed(machine::AxisName axis) const { return steps_per_mm[axis] < 0; }
std::int32_t UnitConverter::MaxTickScale() const {
  std::int32_t m = 1;
  for (std::int32_t s : tick_scale) m = std::max(m, s);
  return m;
}

StepperConversions::StepperConversions(std::shared_ptr<AbstractTransceiverV1> transceiver)
    : transceiver_v1_(std::move(transceiver)) {}
// in_place_ stays null for a transceiver without the in-place interface. It borrows the object
// that transceiver_v2_ keeps alive, and transceiver_v2_ must stay declared ahead of it, because
// members are initialised in declaration order.
StepperConversions::StepperConversions(std::shared_ptr<AbstractTransceiverV2> transceiver)
    : transceiver_v2_(std::move(transceiver)),
      in_place_(dynamic_cast<InPlaceTransceiverV2*>(transceiver_v2_.get())) {}

void StepperConversions::Initialize(std::shared_ptr<UnitConverter> converter) {
  converter_ = std::move(converter);
}

// Changes the converter in place, so whoever shares it sees the new factors at once.
void StepperConversions::LoadSettings(std::size_t axis_count,
                                      const std::vector<float>& steps_per_mm,
                                      const std::vector<double>& tick_times_us,
                                      const std::vector<std::uint8_t>& step_radices) {
  converter_->Initialize(axis_count, steps_per_mm, tick_times_us, step_radices);
}

// Reads record.axis, so the caller sets it first.
void StepperConversions::FillMove(const acceleration::AxisMove& leg,
                                  AbstractTransceiverV2::ConvertedMove& record) const {
  const machine::AxisName axis = record.axis;
  const bool rev = converter_->AxisIsReversed(axis);
  record.start_rate = converter_->GetStepsPerPeriod(axis, leg.start_speed);
  const std::int32_t A = converter_->GetStepsPerPeriodSq(axis, leg.accel);
  // The sum of both speeds gives the direction even when one end is at rest. In a leg from 0 to
  // -50 mm/s accel is negative while the rate grows, so on an unreversed axis A is negated below.
  // The minimum has no positive counterpart and becomes the maximum.
  const bool d = leg.start_speed + leg.end_speed > 0;
  // accel_conv_factor is negative on a reversed axis: this makes a positive accel a growing rate.
  record.accel = d == rev ? (A == std::numeric_limits<std::int32_t>::min()
                                 ? std::numeric_limits<std::int32_t>::max()
                                 : -A)
                          : A;
  record.positive_direction = d != rev;
  record.ticks = converter_->ScaleTicks(axis, leg.ticks);
}

// Signs stay in velocity and accel here. record.axis must be set beforehand, and the ticks are
// left to ConvertMovesLegacy.
void StepperConversions::FillMove(const acceleration::AxisMove& leg,
                                  AbstractTransceiverV1::ConvertedMove& record) const {
  const auto axis = static_cast<machine::AxisName>(record.axis);
  record.velocity = converter_->GetSignedStepsPerPeriod(axis, leg.start_speed);
  record.accel = converter_->GetStepsPerPeriodSq(axis, leg.accel);
  // Mean speed times duration: 0 to 60 mm/s in 0.1 s is 3 mm, or 240 steps at 80 steps/mm.
  const float D = (leg.start_speed + leg.end_speed) * leg.duration_s * 0.5f;
  record.steps = converter_->MMtoSteps(axis, D);
  record.positive_direction = (D > 0) != converter_->AxisIsReversed(axis);
}

void StepperConversions::ComputeSuspend(const acceleration::MovePack& pack, machine::AxisName axis,
                                        std::int32_t* decel, std::uint32_t* ticks) const {
  *decel = 0;
  *ticks = 0;
  if ((axis != machine::x && axis != machine::y) || !pack.can_pause) return;
  *decel = converter_->GetStepsPerPeriodSq(axis, pack.suspend_decel[axis]);
  *ticks = converter_->SecondsToTicks(axis, pack.suspend_time_s);
}

// Adds what belongs to the end of an axis's part in the pack, so ConvertMoves calls it on the
// axis's last record.
void StepperConversions::CloseRecord(const acceleration::MovePack& pack,
                                     AbstractTransceiverV2::ConvertedMove& record) const {
  record.can_pause = pack.can_pause;
  if ((record.axis == machine::x || record.axis == machine::y) && pack.can_pause) {
    record.suspend_ticks = converter_->SecondsToTicks(record.axis, pack.suspend_time_s);
    const std::int32_t d =
        converter_->GetStepsPerPeriodSq(record.axis, pack.suspend_decel[record.axis]);
    // V2 rates are magnitudes, so slowing down needs a negative value whatever the sign of the
    // axis. The minimum is already negative, and abs would overflow on it.
    record.suspend_decel = d == std::numeric_limits<std::int32_t>::min() ? d : -std::abs(d);
  } else {
    record.suspend_ticks = 0;
    record.suspend_decel = 0;
  }
  record.last_of_input = pack.last_of_input;
}

std::vector<AbstractTransceiverV2::ConvertedMove> StepperConversions::ConvertMoves(
    const acceleration::MovePack& pack) const {
  std::vector<AbstractTransceiverV2::ConvertedMove> records;
  ConvertMoves(pack, records);
  return records;
}

void StepperConversions::ConvertMoves(
    const acceleration::MovePack& pack,
    std::vector<AbstractTransceiverV2::ConvertedMove>& records) const {
  const std::size_t n = pack.moves.size();
  // passes starts at 1 so that a pack without legs, such as a pause, still gives an idle record
  // per axis. With 3, 0 and 1 legs on three axes, count is 5 and passes is 3.
  std::size_t count = 0, passes = 1;
  for (std::size_t j = 0; j < n; ++j) {
    count += std::max<std::size_t>(pack.moves[j].size(), 1);
    passes = std::max(passes, pack.moves[j].size());
  }
  records.clear();
  records.reserve(count);
  for (std::size_t pass = 0; pass < passes; ++pass) {
    for (std::size_t j = 0; j < n; ++j) {
      const auto& legs = pack.moves[j];
      const auto axis = static_cast<machine::AxisName>(j);
      if (legs.empty()) {
        // One idle record covers the whole pack time, so later passes skip the axis. Being also
        // its last record, it is closed right away.
        if (pass != 0) continue;
        AbstractTransceiverV2::ConvertedMove idle;
        idle.axis = axis;
        idle.ticks = converter_->ScaleTicks(axis, pack.ticks);
        idle.parser_index = pack.parser_index;
        idle.command_index = pack.command_index;
        CloseRecord(pack, idle);
        records.push_back(idle);
        continue;
      }
      if (pass >= legs.size()) continue;
      AbstractTransceiverV2::ConvertedMove record;
      record.axis = axis;
      FillMove(legs[pass], record);
      record.parser_index = pack.parser_index;
      record.command_index = pack.command_index;
      if (pass + 1 == legs.size()) CloseRecord(pack, record);
      records.push_back(record);
    }
  }
}

// Builds one list per leg with a record for each axis, so the moving axes must agree in leg count;
// differing counts throw. A pack without legs gives an empty result.
std::vector<std::vector<AbstractTransceiverV1::ConvertedMove>>
StepperConversions::ConvertMovesLegacy(const acceleration::MovePack& pack) const {
  const std::size_t n = pack.moves.size();
  std::size_t legs = 0;
  const acceleration::Legs* timing = nullptr;
  for (std::size_t j = 0; j < n; ++j) {
    if (pack.moves[j].empty()) continue;
    if (!timing) {
      timing = &pack.moves[j];
      legs = timing->size();
    } else if (pack.moves[j].size() != legs) {
      BOOST_THROW_EXCEPTION(std::runtime_error("V1 transceiver invalid MovePack"));
    }
  }
  std::vector<std::vector<AbstractTransceiverV1::ConvertedMove>> lists(legs);
  for (std::size_t b = 0; b < legs; ++b) {
    lists[b].resize(n);
    for (std::size_t j = 0; j < n; ++j) {
      auto& rec = lists[b][j];
      const auto axis = static_cast<machine::AxisName>(j);
      rec.axis = static_cast<std::int32_t>(j);
      // Ticks come from the first axis that has legs, which gives idle axes a duration too and
      // assumes that leg b lasts equally long on the moving axes.
      rec.ticks = converter_->ScaleTicks(axis, (*timing)[b].ticks);
      if (!pack.moves[j].empty()) FillMove(pack.moves[j][b], rec);
      rec.qh_advance = pack.qh_advance ? 1 : 0;
      rec.parser_index = pack.parser_index;
      rec.command_index = pack.command_index;
      if (b + 1 == legs) {
        rec.can_pause = pack.can_pause;
        ComputeSuspend(pack, axis, &rec.suspend_decel, &rec.suspend_ticks);
        rec.last_of_input = pack.last_of_input;
      }
    }
  }
  return lists;
}

void StepperConversions::Move(const acceleration::MovePack& pack, double* out) {
  if (transceiver_v2_) {
    // The V2 route overwrites these members on each call, so calls on one object must not overlap.
    ConvertMoves(pack, records_);
    std::vector<std::int64_t>& totals = totals_;
    if (in_place_)
      in_place_->MoveInto(records_, totals);
    else
      totals = transceiver_v2_->Move(records_);
    // out needs room for three values; an axis missing from the totals or the converter reads as
    // 0.
    if (out)
      for (std::size_t i = 0; i < 3; ++i)
        out[i] = i < totals.size() && i < converter_->AxisCount()
                     ? converter_->StepsToMMPrecise(static_cast<machine::AxisName>(i), totals[i])
                     : 0.0;
    return;
  }
  auto lists = ConvertMovesLegacy(pack);
  std::array<std::vector<AbstractTransceiverV1::ConvertedMove>, 3> phases;
  // MoveTrapezoid takes exactly three legs. A shorter pack is padded with records that carry axis
  // and source indices but no leg data. Of five legs, three go here and two follow as single Move
  // calls, which keeps their order.
  for (std::size_t b = 0; b < 3; ++b) {
    if (b < lists.size()) {
      phases[b] = std::move(lists[b]);
    } else {
      phases[b].resize(pack.moves.size());
      for (std::size_t j = 0; j < pack.moves.size(); ++j) {
        phases[b][j].axis = static_cast<std::int32_t>(j);
        phases[b][j].parser_index = pack.parser_index;
        phases[b][j].command_index = pack.command_index;
      }
    }
  }
  std::vector<AbstractTransceiverV1::Totals> collected;
  for (auto& t : transceiver_v1_->MoveTrapezoid(phases)) collected.push_back(std::move(t));
  for (std::size_t b = 3; b < lists.size(); ++b)
    collected.push_back(transceiver_v1_->Move(lists[b]));
  if (out) {
    for (std::size_t i = 0; i < 3; ++i) {
      // Adding the integer totals of the separate calls before converting keeps rounding error
      // from building up.
      std::int64_t sum = 0;
      for (const auto& t : collected)
        if (i < t.size()) sum += t[i];
      out[i] = i < converter_->AxisCount()
                   ? converter_->StepsToMMPrecise(static_cast<machine::AxisName>(i), sum)
                   : 0.0;
    }
  }
}

// This goes through the V1 interface; on the V2 route it throws instead of returning an error
// code, so callers must expect an exception.
machine::Error StepperConversions::SetFilamentFan(std::uint8_t tool, bool on) {
  if (transceiver_v1_) return transceiver_v1_->SetFilamentFan(tool, on);
  BOOST_THROW_EXCEPTION(
      std::runtime_error("V2 transceiver API does not support virtual machine::Error "
                         "StepperConversions::SetFilamentFan(uint8_t, bool)"));
}

machine::Error StepperConversions::SetFilamentFanDuty(std::uint8_t tool, float duty) {
  if (transceiver_v1_) return transceiver_v1_->SetFilamentFanDuty(tool, duty);
  BOOST_THROW_EXCEPTION(
      std::runtime_error("V2 transceiver API does not support virtual machine::Error "
                         "StepperConversions::SetFilamentFanDuty(uint8_t, float)"));
}

bool StepperConversions::BufferIsFull(bool has_suspend) {
  if (transceiver_v2_) return transceiver_v2_->BufferIsFull(has_suspend);
  return transceiver_v1_ && transceiver_v1_->BufferIsFull(has_suspend);
}

// ---- the V1 record's text and the null transceiver

std::string AbstractTransceiverV1::ConvertedMove::to_string() const {
  std::ostringstream os;
  os << AxisNameToString(static_cast<machine::AxisName>(axis)) << ":\n\t"
     << "  Vel: " << velocity << "\n\t"
     << "  Acc: " << accel << "\n\t"
     << "Ticks: " << ticks << "\n\t"
     << "Steps: " << steps << "\n";
  return os.str();
}

// Reports no movement, so StepperConversions::Move writes 0 mm.
AbstractTransceiverV1::Totals NullTransceiver::Move(const std::vector<ConvertedMove>&) {
  return Totals(AxisCount(), 0);
}
std::array<AbstractTransceiverV1::Totals, 3> NullTransceiver::MoveTrapezoid(
    const std::array<std::vector<ConvertedMove>, 3>&) {
  return {Totals(AxisCount(), 0), Totals(AxisCount(), 0), Totals(AxisCount(), 0)};
}
machine::Error NullTransceiver::SetPosition(machine::AxisName, int) { return machine::kOk; }
void NullTransceiver::ChangeTool(std::shared_ptr<ExtruderInterface>) {}
machine::Error NullTransceiver::SetFilamentFan(std::uint8_t, bool) { return machine::kOk; }
machine::Error NullTransceiver::SetFilamentFanDuty(std::uint8_t, float) { return machine::kOk; }
bool NullTransceiver::BufferIsFull(bool) const { return false; }
// Zero tick times loaded into a converter give zero rates and a tick scale of 1, not a division by
// zero.
std::vector<double> NullTransceiver::GetTickTimes() const {
  return std::vector<double>(AxisCount(), 0.0);
}
std::vector<std::uint8_t> NullTransceiver::GetRadices() const {
  return std::vector<std::uint8_t>(AxisCount(), 1);
}
// Reports success but leaves the caller's vector as it was.
machine::Error NullTransceiver::GetAxesPositions(std::vector<int>*) const { return machine::kOk; }
// Has to agree with the lists below, which name x, y, z and a.
std::size_t NullTransceiver::AxisCount() const { return 4; }
std::size_t NullTransceiver::MaxAxisCount() const { return 4; }
bool NullTransceiver::IsValidToolhead(machine::AxisName) const { return true; }
std::vector<machine::AxisName> NullTransceiver::GetToolheadAxes() const { return {machine::a}; }
std::vector<machine::AxisName> NullTransceiver::GetGantryAxes() const {
  return {machine::x, machine::y, machine::z};
}
std::vector<machine::AxisName> NullTransceiver::GetAssistAxes() const { return {}; }
