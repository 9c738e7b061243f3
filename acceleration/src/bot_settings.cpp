// Reading, checking and deriving one settings record.
#include "bot_settings.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "logging.h"
#include "machine/axis_name.h"
#include "safe_json.h"

using Palvorin::SafeJson::Value;

namespace {

// The stepper controller's own tick periods and step fractions, for a configuration that names
// neither per axis nor a common "tickrate_us": the motion axes (x, y, z) tick every 14.007 us and
// count 1/2^32 step, the toolhead axes tick four times slower (56.03 us) and count 1/2^31 step.
constexpr std::size_t kMotionAxes = 3;
constexpr double kMotionTickUs = 14.007;
constexpr double kToolheadTickUs = 56.03;
constexpr std::uint8_t kMotionRadix = 32;
constexpr std::uint8_t kToolheadRadix = 31;
// With a common "tickrate_us" every axis counts at the finer fraction.
constexpr std::uint8_t kCommonRadix = 32;

// Melt-flow legs are cut into straight pieces; the chord of a curve f over a piece of length h
// strays from it by at most h^2 |f''| / 8, so the piece length whose error stays within "mf_error"
// is sqrt(8 mf_error / |f''|). The gain keeps the 8 so the step is one reciprocal square root.
constexpr float kChordErrorFactor = 8.0f;

}  // namespace

// The zeros in tick_times_us and step_radices double as "not given": Validate fills in an entry
// that is still 0. The starting slip table is the straight line y = x up to 1000, so a rate of 250
// comes back as 250, and the empty melt-flow lists leave melt_flow false.
BotSettings::BotSettings(std::uint64_t axes, std::uint64_t toolheads)
    : axis_count(axes),
      toolhead_axis_count(toolheads),
      max_speed_mm_per_second(axes, 0.0f),
      rate_mm_per_s_sq(axes, 0.0f),
      max_speed_change_mm_per_s(axes, 0.0f),
      min_speed_change_mm_per_s(axes, 0.0f),
      impulse_speed_limit_mm_per_s(axes, 0.0f),
      drop_threshold(axes, 0.0f),
      solver_limits(axes),
      slip_compensation_table(toolheads, std::vector<FloatPoint>{{0, 0}, {1000, 1000}}),
      extruder_tau_accel_s(toolheads, 0.0f),
      extruder_tau_decel_s(toolheads, 0.0f),
      min_sit_s(toolheads, 0.0f),
      concurrent_offset_ticks(toolheads, 0),
      mf_tau_s(toolheads),
      mf_xi(toolheads),
      mf_alpha(toolheads),
      mf_keep(toolheads),
      mf_gain(toolheads),
      mf_decay(toolheads),
      retract_dist(toolheads, 0.0f),
      steps_per_mm(axes, 0.0f),
      tick_times_us(axes, 0.0),
      step_radices(axes, 0) {}

namespace {

// Stores the number only when it is integral and at most max; otherwise out keeps what the caller
// put there. With max 65535, a value of 70000 leaves the former one in place.
void ReadUnsigned(const Value& v, std::uint64_t& out, std::uint64_t max) {
  if (v.absent()) return;
  if (!v.json().isIntegral()) return v.TypeError("integral");
  // Throws for a negative value; LoadSettings answers that with its parse-failure code.
  const Json::LargestUInt value = v.json().asLargestUInt();
  if (value <= max) out = value;
}

}  // namespace

machine::Error BotSettings::Read(const Value& obj) {
  const Value acc = obj.Get("acceleration");
  const Value opt = acc.Optional();
  ReadBool(opt.Get("smooth_triangle_moves"), smooth_triangle_moves);
  ReadBool(opt.Get("allow_triangle_moves"), allow_triangle_moves);
  // buffer_size is 16 bits wide, so it is read through a 64-bit copy; the limit of 65535 keeps the
  // cast back from cutting off bits.
  std::uint64_t size = buffer_size;
  ReadUnsigned(acc.Get("buffer_size"), size, 65535);
  buffer_size = static_cast<std::uint16_t>(size);
  ReadFloat(acc.Get("split_move_distance_mm"), split_move_distance_mm);
  ReadUnsigned(acc.Get("split_move_recursion_count"), split_move_recursion_count,
               std::numeric_limits<std::uint64_t>::max());
  ReadBool(opt.Get("allow_suspend_decel"), allow_suspend_decel);
  ReadString(obj.Optional().Get("gantry"), gantry);
  ReadString(opt.Get("impulse_solver"), impulse_solver);
  ReadFloat(opt.Get("min_move_leg_s"), min_move_leg_s);
  {
    const Value rate = obj.Silent().Get("libstepper").Get("tickrate_us");
    if (!rate.absent()) {
      if (rate.json().isNumeric())
        tickrate_us = rate.json().asDouble();
      else
        rate.TypeError("numeric");
    }
  }
  ReadFloat(acc.Silent().Get("mf_error"), mf_error);
  ReadAxisFloats(obj.Get("max_speed_mm_per_second"), max_speed_mm_per_second);
  ReadAxisFloats(obj.Get("steps_per_mm"), steps_per_mm);
  ReadAxisFloats(acc.Get("max_speed_change_mm_per_s"), max_speed_change_mm_per_s);
  ReadAxisFloats(acc.Get("min_speed_change_mm_per_s"), min_speed_change_mm_per_s);
  ReadAxisFloats(acc.Get("impulse_speed_limit_mm_per_s"), impulse_speed_limit_mm_per_s);
  ReadAxisFloats(acc.Get("rate_mm_per_s_sq"), rate_mm_per_s_sq);
  ReadAxisFloats(opt.Get("drop_threshold"), drop_threshold);
  ReadAxisDoubles(opt.Get("tick_times_us"), tick_times_us);
  ReadAxisBytes(opt.Get("step_radices"), step_radices);
  ReadToolheadFloats(opt.Get("extruder_tau_accel_s"), extruder_tau_accel_s);
  ReadToolheadFloats(opt.Get("extruder_tau_decel_s"), extruder_tau_decel_s);
  ReadToolheadPointLists(opt.Get("slip_compensation_table"), slip_compensation_table);
  ReadToolheadFloats(opt.Get("min_sit_s"), min_sit_s);
  ReadToolheadFloatLists(opt.Get("mf_tau_s"), mf_tau_s);
  ReadToolheadFloatLists(opt.Get("mf_xi"), mf_xi);
  ReadToolheadFloatLists(opt.Get("mf_alpha"), mf_alpha);
  return FinishRead(obj);
}

// Works on top of the values already in the record: it changes only the acceleration limits and
// adjust_extrusion before FinishRead rebuilds the derived fields, so the other limits must have
// been read before.
machine::Error BotSettings::ReadDrain(const Value& root) {
  const Value acc = root.Get("acceleration");
  ReadAxisFloats(acc.Silent().Get("expend_accel"), rate_mm_per_s_sq);
  adjust_extrusion = false;
  return FinishRead(root);
}

// Turns a record that was already read into one for a retract or restart. It relies on melt_flow,
// which Validate sets at the end of an earlier read, so Read has to come first. Tags other than
// Retract and Restart get no distance or speed here, only the acceleration and the steps after the
// tag branches.
machine::Error BotSettings::ReadRetract(const Value& root, Palvorin::ToolpathTag tag) {
  const Value acc = root.Get("acceleration").Silent();
  const Value accel = acc.Get("retract_accel");
  ReadAxisFloats(accel, rate_mm_per_s_sq);
  defer_trapezoid = !accel.absent();
  bool concurrent = false;
  {
    const Value c = acc.Get("concurrent_retract");
    if (!c.absent()) {
      if (c.json().isBool())
        concurrent = c.json().asBool();
      else
        c.TypeError("boolean");
    }
  }
  if (tag == Palvorin::Restart) {
    is_restart = true;
    concurrent_restart = concurrent;
    ReadToolheadFloats(acc.Get("retract_dist"), retract_dist);
    ReadAxisFloats(acc.Get("retract_rate"), max_speed_mm_per_second);
    // Both rates go into the same list, and the restart rate is read second so that it wins where
    // both are given.
    ReadAxisFloats(acc.Get("restart_rate"), max_speed_mm_per_second);
  } else if (tag == Palvorin::Retract) {
    is_retract = true;
    concurrent_retract = concurrent;
    std::vector<float> dist(toolhead_axis_count, 0.0f);
    ReadToolheadFloats(acc.Get("retract_dist"), dist);
    // A retract stores the configured distance with its sign turned: 1.5 becomes -1.5, while a
    // restart keeps 1.5.
    for (std::size_t k = 0; k < dist.size(); ++k) retract_dist[k] = -dist[k];
    ReadAxisFloats(acc.Get("retract_rate"), max_speed_mm_per_second);
  }
  if (tag == Palvorin::Retract || tag == Palvorin::Restart) {
    if (melt_flow) {
      std::fill(extruder_tau_accel_s.begin(), extruder_tau_accel_s.end(), 0.0f);
      std::fill(extruder_tau_decel_s.begin(), extruder_tau_decel_s.end(), 0.0f);
      defer_trapezoid = true;
      // With any_axes false, Validate refuses the record if a toolhead has a zero retract
      // distance.
      any_axes = false;
    } else {
      adjust_extrusion = false;
    }
  } else {
    adjust_extrusion = false;
  }
  split_move_recursion_count = 0;
  // Takes the toolhead axes out of the junction solvers' mask: two toolheads clear bits 3 and 4,
  // which turns a full mask into 0xFFFFFFE7. The bound 3 + k < 32 is needed because shifting a
  // 32-bit value by 32 or more is undefined.
  for (std::uint64_t k = 0; k < toolhead_axis_count && 3 + k < 32; ++k)
    junction_axes &= ~(1u << (3 + k));
  return FinishRead(root);
}

machine::Error BotSettings::FinishRead(const Value& value) {
  bool failed = false;
  if (value.record()) {
    // Taking the messages out and clearing the lists keeps a later FinishRead on the same JSON
    // record from logging them a second time.
    auto errors = std::move(value.record()->errors);
    auto warnings = std::move(value.record()->warnings);
    value.record()->errors.clear();
    value.record()->warnings.clear();
    for (const auto& e : errors) VLOG(error) << e;
    for (const auto& w : warnings) VLOG(warning) << w;
    failed = !errors.empty();
  }
  if (!Validate()) failed = true;
  return failed ? machine::kJsonConfigValueError : machine::kOk;
}

// Notes a failure and goes on, so later steps must cope with values already refused. On a record
// validated before, the tick times and radices it put in place of zeros count as given.
bool BotSettings::Validate() {
  bool ok = true;
  auto fail = [&ok](const std::string& text) {
    VLOG(error) << text;
    ok = false;
  };
  // CompensateSlip looks for the first point beyond the rate, which needs ascending x; the stable
  // sort keeps points with equal x in their configured order.
  for (auto& table : slip_compensation_table)
    std::stable_sort(table.begin(), table.end(),
                     [](const FloatPoint& a, const FloatPoint& b) { return a.x < b.x; });

  if (gantry == "xy")
    hbot = false;
  else if (gantry == "hbot")
    hbot = true;
  else
    fail("Gantry \"" + gantry + "\" not one of 'xy', 'hbot'");

  solver_limits.resize(axis_count);
  for (std::size_t i = 0; i < axis_count; ++i)
    solver_limits[i] = JunctionLimit(max_speed_change_mm_per_s[i], min_speed_change_mm_per_s[i],
                                     impulse_speed_limit_mm_per_s[i]);

  if (impulse_solver == "exact") {
    solver = std::make_shared<acceleration::ExactSolver>(solver_limits);
    // smooth_triangle_moves starts out true, so a configuration that names the exact solver must
    // turn it off.
    if (smooth_triangle_moves) fail("Exact impulse solver cannot smooth triangle moves");
  } else if (impulse_solver == "iterative") {
    solver = std::make_shared<acceleration::IterativeSolver>(solver_limits, smooth_triangle_moves);
  } else if (impulse_solver == "null") {
    solver = std::make_shared<acceleration::NullSolver>();
  } else {
    fail("Bad solver: " + impulse_solver);
  }

  for (std::size_t i = 0; i < axis_count; ++i) {
    if (tickrate_us != 0) {
      if (tick_times_us[i] == 0) tick_times_us[i] = tickrate_us;
      if (step_radices[i] == 0) step_radices[i] = kCommonRadix;
    } else {
      if (tick_times_us[i] == 0)
        tick_times_us[i] = i < kMotionAxes ? kMotionTickUs : kToolheadTickUs;
      if (step_radices[i] == 0) step_radices[i] = i < kMotionAxes ? kMotionRadix : kToolheadRadix;
    }
  }
  double longest = 0;
  for (std::size_t i = 0; i < axis_count; ++i)
    if (i == 0 || tick_times_us[i] > longest) longest = tick_times_us[i];
  tick_period_s = longest * 1e-6;
  if (tick_period_s > 0) {
    // Rounds the shortest leg to whole ticks of the slowest axis, at least one. For 0.001 s and
    // 56.03 us, 17.85 rounds to 18 ticks, or 0.00100854 s; 0 s becomes one tick.
    const double legs = std::max(std::round(double(min_move_leg_s) / tick_period_s), 1.0);
    min_move_leg_s = static_cast<float>(legs * tick_period_s);
  }

  if (mf_error < 1e-7f) fail("Non-positive/unreasonable melt flow error threshold");

  for (std::size_t k = 0; k < toolhead_axis_count; ++k) {
    const std::string th = "Toolhead " + std::to_string(k);
    const std::size_t n = mf_tau_s[k].size();
    if (n > 0) melt_flow = true;
    if (mf_xi[k].size() != n) fail(th + " tau/xi size mismatch");
    if (mf_alpha[k].size() != n) fail(th + " tau/alpha size mismatch");
    for (float tau : mf_tau_s[k])
      if (!(tau > 0)) fail(th + " non-positive melt flow tau");
    for (float xi : mf_xi[k])
      if (xi == 0) fail(th + " needs all xi non-zero");
    if (!any_axes && retract_dist[k] == 0) fail(th + " missing/zero retract distance");
    mf_keep[k].assign(n, 0.0f);
    mf_gain[k].assign(n, 0.0f);
    mf_decay[k].assign(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      const double tau = mf_tau_s[k][i];
      // A list shorter than the tau list has failed above but the loop still runs, so its missing
      // entries count as 0 instead of being read past the end.
      const float xi = i < mf_xi[k].size() ? mf_xi[k][i] : 0.0f;
      const float alpha = i < mf_alpha[k].size() ? mf_alpha[k][i] : 0.0f;
      mf_keep[k][i] = 1 - alpha;
      // With tau 0.5, xi 2 and mf_error 0.001 the gain is 2 / (0.25 * 0.008) = 1000, and the decay
      // below is -1 / 0.5 = -2. A tau refused above gives 0 for both, which avoids dividing by
      // zero.
      mf_gain[k][i] = tau > 0
                          ? static_cast<float>(std::fabs(xi) /
                                               (tau * tau * double(mf_error * kChordErrorFactor)))
                          : 0.0f;
      mf_decay[k][i] = tau > 0 ? static_cast<float>(-1 / static_cast<float>(tau)) : 0.0f;
    }
  }

  // Only what the stepper arithmetic divides by is refused here. Limits that no move may use (a
  // zero acceleration, zero steps per mm, a negative speed) are loaded: move intake refuses a move
  // that moves such an axis.
  for (std::size_t i = 0; i < axis_count; ++i)
    if (!(tick_times_us[i] > 0))
      fail("Axis " + AxisNameToString(static_cast<machine::AxisName>(i)) +
           " needs a positive tick time");
  // Tested on its own because axes with their own tick times would hide a negative common rate
  // from the loop above.
  if (tickrate_us < 0) fail("tickrate_us must not be negative");
  return ok;
}

// Interpolates between the two points around the rate. With points (0,0), (10,12) and (20,26), a
// rate of 15 gives 12 + 5 * 14 / 10 = 19. A toolhead without a table, or with an empty one, gets
// its rate back unchanged.
float BotSettings::CompensateSlip(std::size_t k, float rate) const {
  if (rate < 0) return rate;
  if (k >= slip_compensation_table.size() || slip_compensation_table[k].empty()) return rate;
  const auto& table = slip_compensation_table[k];
  const auto it =
      std::find_if(table.begin(), table.end(), [rate](const FloatPoint& p) { return p.x > rate; });
  // Outside the table the curve is flat: the first y below the first point, the last y from the
  // last point on.
  if (it == table.begin()) return it->y;
  if (it == table.end()) return table.back().y;
  // Here p0.x <= rate < p1.x, so the divisor is above zero even when two points share an x; at
  // such an x the later point counts.
  const FloatPoint& p0 = *(it - 1);
  const FloatPoint& p1 = *it;
  return p0.y + (rate - p0.x) * (p1.y - p0.y) / (p1.x - p0.x);
}
