// The check mode: each pack's x and y legs are paired and replayed to follow the nozzle's x/y
// position, which must stay within a small distance of the straight path of the command the legs
// belong to; every leg's start speed is compared with the previous leg's end speed on its axis
// (the junction jerk) and its speed and acceleration with the axis's limits.
//
// Units: legs come in fsteps per tick; one motor step is 2^radix fsteps, with the axis's step radix
// as the planner configures it, and a tick is the axis's own tick time.
#include "durando/testing_transceiver.h"

#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace {

constexpr const char kAxisKeys[] = "xyzab";
constexpr std::size_t kMaxCheckedAxes = 5;

// A member of an object as a double; 0 when absent or not a number (the planner's own settings load
// reports such a configuration, with the JSON path).
double Number(const Json::Value& object, const char* key) {
  if (!object.isObject()) return 0;
  const Json::Value* v = object.find(key, key + std::strlen(key));
  return v && v->isNumeric() ? v->asDouble() : 0;
}
const Json::Value& Member(const Json::Value& object, const char* key) {
  static const Json::Value kNull;
  if (!object.isObject()) return kNull;
  const Json::Value* v = object.find(key, key + std::strlen(key));
  return v ? *v : kNull;
}

bool SkipsToolheadChecks(const std::vector<Palvorin::ToolpathTag>& tags) {
  for (Palvorin::ToolpathTag t : tags)
    if (t == Palvorin::LeakyTravelMove || t == Palvorin::TravelMove ||
        t == Palvorin::TrailingExtrusionMove || t == Palvorin::Retract || t == Palvorin::Restart)
      return true;
  return false;
}

// A retract or restart moves only its toolhead axis; x/y motion in its packs is the neighbouring
// travel, which the planner's concurrent-retract merge runs at the same time.
bool MovesOnlyToolhead(const ManagementAccelerator::StoredMove& move) {
  for (Palvorin::ToolpathTag t : move.tags)
    if (t == Palvorin::Retract || t == Palvorin::Restart || t == Palvorin::LongRetract ||
        t == Palvorin::LongRestart)
      return true;
  return false;
}

bool IsRest(const AbstractTransceiverV2::ConvertedMove& m) {
  return m.start_rate == 0 && m.accel == 0;
}

[[noreturn]] void Raise(const char* what) { throw std::runtime_error(what); }

}  // namespace

void XYSegment::Set(double sx, double sy, double ex, double ey) {
  start_x = sx;
  start_y = sy;
  end_x = ex;
  end_y = ey;
  direction_x = ex - sx;
  direction_y = ey - sy;
  squared_length = direction_x * direction_x + direction_y * direction_y;
  const double scale = std::max({std::fabs(sx), std::fabs(sy), std::fabs(ex), std::fabs(ey)});
  valid = squared_length != 0 && squared_length / scale > 1e-8;
  end_compare = false;
  last_projection = 0;
}

double XYSegment::Distance(double px, double py) {
  end_compare = false;
  if (valid) {
    last_projection = (px - start_x) * direction_x + (py - start_y) * direction_y;
    const double t = std::clamp(last_projection / squared_length, 0.0, 1.0);
    return std::hypot(px - (start_x + t * direction_x), py - (start_y + t * direction_y));
  }
  return std::min(std::hypot(px - start_x, py - start_y), std::hypot(px - end_x, py - end_y));
}

void XYSegment::Dump() const {
  std::cerr << "Current Segment: (" << start_x << ", " << start_y << ") - (" << end_x << ", "
            << end_y << ")\n";
  if (end_compare)
    std::cerr << "Last compare was distance to end";
  else if (last_projection < 0)
    std::cerr << "Last compare was before the start point";
  else if (last_projection > squared_length)
    std::cerr << "Last compare was past the end point";
  else
    std::cerr << "Last compare was " << last_projection * 100 / squared_length
              << "% of the way from start to end";
  std::cerr << '\n';
  std::cerr.flush();
}

void JerkLimit::Init(double m, double M, double I) {
  min_speed_change = m;
  max_speed_change = M;
  impulse_speed_limit = I;
  pieces[0].Set(0, M, M, M);
  pieces[1].Set(M, M, I, m);
  pieces[2].Set(I, m, I, 0);
  SetTolerance(kDefaultTolerance);
}

void JerkLimit::SetTolerance(double t) {
  tolerance = t;
  const double M = max_speed_change, I = impulse_speed_limit, m = min_speed_change;
  low_knee = M + t;
  if (M + t / 4 > I) {
    high_knee = 0;  // no sloped part
  } else {
    high_knee = I + t;
    slope = (m - M) / (I - M);
    intercept = (M + t) - slope * (M + t);
  }
}

double JerkLimit::Allowed(double speed) const {
  // The curve falls off a cliff at the impulse speed limit, so it is read at the planned speed:
  // the lowest one the planner's speed clamp can have scaled up to what the legs show.
  const double planned = speed / (1 + kSpeedClamp);
  double allowed;
  if (planned < low_knee)
    allowed = low_knee;
  else if (planned < high_knee)
    allowed = slope * planned + intercept;
  else
    allowed = tolerance;
  return allowed + kSpeedShare * speed;
}

double JerkLimit::Distance(double speed, double change) {
  double d = change;
  for (XYSegment& piece : pieces) d = std::min(d, piece.Distance(speed, change));
  return d;
}

TestingTransceiver::TestingTransceiver(const ManagementAccelerator& feeding,
                                       const Json::Value& config, bool fast_test)
    : feeding_(feeding), fast_test_(fast_test) {
  const Json::Value& steps = Member(config, "steps_per_mm");
  const std::size_t n = steps.isObject() ? steps.size() : 0;
  if (n > kMaxCheckedAxes) Raise("Assist axes not supported");
  const Json::Value& acceleration = Member(config, "acceleration");
  const Json::Value& radices = Member(acceleration, "step_radices");
  // The planner's defaults: 2^32 fsteps per step with a "libstepper" tick rate, else 2^31 on the
  // toolhead axes. Taking 2^32 everywhere would halve every extruder speed.
  const bool stepper_clock = Number(Member(config, "libstepper"), "tickrate_us") != 0;
  mm_per_fstep_.assign(n, 0.0);
  last_axis_speeds_.assign(n, 0.0);
  auto read_limits = [&](const Json::Value& root, const Limits* base) {
    const Json::Value& acc = Member(root, "acceleration");
    Limits l;
    l.jerk.resize(n);
    l.max_speed.assign(n, 0.0);
    l.max_acceleration.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const char key[2] = {kAxisKeys[i], 0};
      auto value = [&](const Json::Value& group, double fallback) {
        return group.isObject() && group.isMember(key) ? Number(group, key) : fallback;
      };
      const JerkLimit* b = base ? &base->jerk[i] : nullptr;
      l.jerk[i].Init(
          value(Member(acc, "min_speed_change_mm_per_s"), b ? b->min_speed_change : 0),
          value(Member(acc, "max_speed_change_mm_per_s"), b ? b->max_speed_change : 0),
          value(Member(acc, "impulse_speed_limit_mm_per_s"), b ? b->impulse_speed_limit : 0));
      l.max_speed[i] =
          value(Member(root, "max_speed_mm_per_second"), base ? base->max_speed[i] : 0);
      l.max_acceleration[i] =
          value(Member(acc, "rate_mm_per_s_sq"), base ? base->max_acceleration[i] : 0);
    }
    return l;
  };
  tag_limits_.push_back(read_limits(config, nullptr));
  tag_limit_index_.assign(Palvorin::kToolpathTagCount, 0);
  const Json::Value& bead_mode = Member(config, "bead_mode");
  for (unsigned t = 0; t < Palvorin::kToolpathTagCount; ++t) {
    const Json::Value& overrides = Member(bead_mode, ToolpathTagToString(t).c_str());
    if (!overrides.isObject()) continue;
    tag_limit_index_[t] = static_cast<int>(tag_limits_.size());
    tag_limits_.push_back(read_limits(overrides, &tag_limits_[0]));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const char key[2] = {kAxisKeys[i], 0};
    // The planner's rule: an integral radix below 256 is kept (others are ignored), 0 takes the
    // default, and 2^(radix mod 64) fsteps make a step.
    const Json::Value& given = Member(radices, key);
    unsigned radix = given.isUInt() && given.asUInt() < 256 ? given.asUInt() : 0;
    if (radix == 0) radix = stepper_clock || i < 3 ? 32 : 31;
    const double steps_per_mm = Number(steps, key);
    mm_per_fstep_[i] = steps_per_mm != 0
                           ? (1.0 / steps_per_mm) * std::ldexp(1.0, -static_cast<int>(radix % 64))
                           : 0.0;
  }
}

TestingTransceiver::Limits& TestingTransceiver::LimitsOf(
    const ManagementAccelerator::StoredMove& move) {
  for (Palvorin::ToolpathTag t : move.tags)
    if (t < tag_limit_index_.size() && tag_limit_index_[t]) return tag_limits_[tag_limit_index_[t]];
  return tag_limits_[0];
}

TestingTransceiver::~TestingTransceiver() {
  if (fast_test_) return;
  try {
    std::ostream& out = OutputStream();
    out << "Time: " << Seconds() << '\n' << std::flush;
    if (position_error_ > 0)
      out << "Position error (mm): " << position_error_ << '\n' << std::flush;
    if (jerk_error_ > 0) out << "Jerk error (mm/s): " << jerk_error_ << '\n' << std::flush;
    if (velocity_error_ > 0)
      out << "Velocity error: " << velocity_error_ * 100 << "%" << '\n' << std::flush;
    if (acceleration_error_ > 0)
      out << "Accel error: " << acceleration_error_ * 100 << "%" << '\n' << std::flush;
  } catch (...) {
    // A stream set to throw: the error stays in its state.
  }
}

double TestingTransceiver::Seconds() const {
  return tick_times_.empty() ? 0.0 : static_cast<double>(total_ticks_) * tick_times_[0] * 0.000001;
}

std::vector<std::int64_t> TestingTransceiver::Move(const std::vector<ConvertedMove>& moves) {
  std::vector<const ConvertedMove*> xs, ys;
  for (const ConvertedMove& m : moves) {
    if (m.axis == machine::x) xs.push_back(&m);
    if (m.axis == machine::y) ys.push_back(&m);
  }
  const bool x_rest = xs.size() == 1 && IsRest(*xs[0]);
  const bool y_rest = ys.size() == 1 && IsRest(*ys[0]);
  if ((xs.size() != ys.size() && !x_rest && !y_rest) || xs.empty() != ys.empty())
    Raise("Mismatched xy move counts");
  const std::size_t pairs = std::max(xs.size(), ys.size());
  for (std::size_t k = 0; k < pairs; ++k) {
    if (y_rest && !x_rest) {
      // A rest on y pairs with each x leg for that leg's length: an x leg that stands still (a
      // wait, or a motor at rest on an H-bot) would otherwise count the whole pack again.
      ConvertedMove rest = *ys[0];
      rest.ticks = xs[k]->ticks;
      CheckXYLeg(*xs[k], rest);
    } else {
      CheckXYLeg(*xs[x_rest ? 0 : k], *ys[y_rest ? 0 : k]);
    }
  }

  const bool check_toolheads =
      !SkipsToolheadChecks(current_.tags) && !SkipsToolheadChecks(last_.tags);
  Limits& limits = LimitsOf(current_);
  const double longest_tick_us =
      tick_times_.empty() ? 0.0 : *std::max_element(tick_times_.begin(), tick_times_.end());
  for (const ConvertedMove& m : moves) {
    if (m.ticks == 0) continue;
    const auto A = static_cast<std::size_t>(m.axis);
    if (A >= mm_per_fstep_.size() || A >= tick_times_.size())
      continue;  // no limits to check against
    const bool checked = A < 3 || check_toolheads;
    // fsteps per tick to mm/s. The magnitude: a reversed axis (negative steps) moves as fast.
    const double f = std::fabs(mm_per_fstep_[A]) * 1000000.0 / tick_times_[A];
    JerkLimit& limit = limits.jerk[A];

    const double start_speed = m.start_rate * f;
    const double p = last_axis_speeds_[A];
    const double L = std::max(std::fabs(p), std::fabs(start_speed));
    const double allowed = limit.Allowed(L);
    const double jerk = std::fabs(start_speed - p);
    if (checked && jerk > allowed) {
      std::cerr << "Exceeded allowed jerk on axis " << A << "\nPrevious axis speed: " << p
                << "\nCurrent axis speed: " << start_speed << "\nAxis jerk: " << jerk
                << "\nAllowed jerk: " << allowed << '\n'
                << std::flush;
      DumpState();
      DumpConvertedMoves(moves);
      if (fast_test_) Raise("Jerk error");
      jerk_error_ = std::max(jerk_error_, limit.Distance(L, jerk));
      for (Limits& l : tag_limits_)
        for (JerkLimit& j : l.jerk)
          j.SetTolerance(std::max(j.tolerance, jerk_error_) * kRaiseFactor);
    }

    const double end_speed =
        (static_cast<double>(m.start_rate) + static_cast<double>(m.ticks) * m.accel) * f;
    last_axis_speeds_[A] = end_speed;
    if (!checked) continue;

    const double V = std::max(std::fabs(end_speed), std::fabs(start_speed));
    const double rv = V / limits.max_speed[A] - 1;
    if (rv > allowed_velocity_excess_) {
      std::cerr << "Axis " << A << " speed " << V << " exceeds max " << limits.max_speed[A]
                << " by a factor of " << rv << '\n'
                << std::flush;
      DumpState();
      DumpConvertedMoves(moves);
      if (fast_test_) Raise("Velocity error");
      velocity_error_ = rv;
      allowed_velocity_excess_ = kRaiseFactor * rv;
    }

    // Signed: a decelerating leg is never too fast in this sense (its speed check covers it).
    const double acc =
        m.accel * std::fabs(mm_per_fstep_[A]) * 1e12 / (tick_times_[A] * tick_times_[A]);
    // The planner rounds each leg to whole ticks of its own period (the longest tick time) and
    // keeps the leg's speed change, so a leg shortened by up to half a tick accelerates faster by
    // that share: a limit-rate leg of n ticks may show (n + 1/2) / n of the rate. That rounding is
    // taken out before the allowance is applied; what remains is a planning fault.
    const double leg_ticks = static_cast<double>(m.ticks) * tick_times_[A] / longest_tick_us;
    const double rounding = leg_ticks > 0 ? (leg_ticks + 0.5) / leg_ticks : 1.0;
    const double ra = acc / (limits.max_acceleration[A] * rounding) - 1;
    if (ra > allowed_acceleration_excess_) {
      std::cerr << "Axis " << A << " accel " << acc << " exceeds max " << limits.max_acceleration[A]
                << " by a factor of " << ra << '\n'
                << std::flush;
      DumpState();
      DumpConvertedMoves(moves);
      if (fast_test_) Raise("Accel error");
      acceleration_error_ = ra;
      allowed_acceleration_excess_ = kRaiseFactor * ra;
    }
  }
  return SumAxisSteps(moves);
}

void TestingTransceiver::CheckXYLeg(const ConvertedMove& x, const ConvertedMove& y) {
  const std::vector<ConvertedMove> pair = {x, y};
  const std::vector<std::int64_t> totals = SumAxisSteps(pair);
  std::uint32_t length;
  if (IsRest(x)) {
    length = y.ticks;
  } else {
    length = x.ticks;
    if (!IsRest(y) && x.ticks != y.ticks) Raise("Mismatched xy move lengths");
  }
  total_ticks_ += length;

  const std::int32_t i = x.parser_index;
  if (i < 0) {
    std::cerr << "Got move with invalid index " << i << '\n';
    Raise("Move bad parser index");
  }
  if (i < current_.index) {
    std::cerr << "Out of order indexing: " << i << " after " << current_.index << '\n';
    Raise("Bad parser index");
  }
  if (i == current_.index) {
    ++move_index_within_parser_move_;
  } else {
    CheckEndOfMove();
    last_ = current_;
    current_ = feeding_.FindStoredMove(i);
    if (current_.index != i) Raise("Move fell out of range");
    double ex = current_.position.size() > 0 ? current_.position[0] : 0;
    double ey = current_.position.size() > 1 ? current_.position[1] : 0;
    if (current_.relative.size() > 0 && current_.relative[0]) ex += position_x_;
    if (current_.relative.size() > 1 && current_.relative[1]) ey += position_y_;
    segment_.Set(position_x_, position_y_, ex, ey);
    move_index_within_parser_move_ = 0;
  }

  cumulative_x_ += totals.size() > 0 ? totals[0] : 0;
  cumulative_y_ += totals.size() > 1 ? totals[1] : 0;
  position_x_ = cumulative_x_ * (mm_per_fstep_.size() > 0 ? mm_per_fstep_[0] : 0.0);
  position_y_ = cumulative_y_ * (mm_per_fstep_.size() > 1 ? mm_per_fstep_[1] : 0.0);
  // The planner got H-bot motor distances (x + y, x - y); undo the mixing by the same rule the
  // feeding used to apply it.
  if (feeding_.IsHbot()) {
    const double a = position_x_, b = position_y_;
    position_x_ = (a + b) / 2;
    position_y_ = (a - b) / 2;
  }

  if (MovesOnlyToolhead(current_)) return;
  const double d = segment_.Distance(position_x_, position_y_);
  if (d > allowed_xy_error_) {
    std::cerr << "Exceeded allowed xy error"
              << "\nError: " << d << '\n';
    DumpState();
    segment_.Dump();
    DumpConvertedMoves(pair);
    RecordPositionError(d);
  }
}

void TestingTransceiver::CheckEndOfMove() {
  if (current_.index < 0 || MovesOnlyToolhead(current_)) return;
  segment_.end_compare = true;
  const double d = std::hypot(position_x_ - segment_.end_x, position_y_ - segment_.end_y);
  if (d > allowed_xy_error_) {
    std::cerr << "Exceeded allowed xy error at end of move"
              << "\nError: " << d << '\n';
    DumpState();
    segment_.Dump();
    RecordPositionError(d);
  }
}

void TestingTransceiver::RecordPositionError(double distance) {
  if (fast_test_) Raise("Position error");
  position_error_ = distance;
  allowed_xy_error_ = kRaiseFactor * distance;
}

void TestingTransceiver::DumpStoredMove(const ManagementAccelerator::StoredMove& move) {
  std::cerr << "\tPoint:";
  for (float v : move.position) std::cerr << ' ' << v;
  std::cerr << "\n\tDelta:";
  for (float v : move.deltas) std::cerr << ' ' << v;
  std::cerr << "\n\tRelative:";
  for (bool r : move.relative) std::cerr << ' ' << (r ? 1 : 0);
  std::cerr << "\n\tTags:";
  for (Palvorin::ToolpathTag t : move.tags) std::cerr << ' ' << ToolpathTagToString(t);
  std::cerr << "\n\tParser index: " << move.index;
}

void TestingTransceiver::DumpState() const {
  std::cerr << "Current parsed move:\n";
  DumpStoredMove(current_);
  std::cerr << "\nLast parsed move:\n";
  DumpStoredMove(last_);
  std::cerr << "\nMove index within parser move: " << move_index_within_parser_move_
            << "\nCum. pos: " << cumulative_x_ << ' ' << cumulative_y_
            << "\nCum. pos (mm): " << position_x_ << ' ' << position_y_
            << "\nLast move vel. (mm/s):";
  for (double v : last_axis_speeds_) std::cerr << ' ' << v;
  std::cerr << '\n' << std::flush;
}

void TestingTransceiver::DumpConvertedMoves(const std::vector<ConvertedMove>& moves) const {
  std::cerr << "Current converted Move:";
  for (const ConvertedMove& m : moves) {
    const std::int64_t sign = m.positive_direction ? 1 : -1;
    std::cerr << "\n  " << AxisNameToString(m.axis) << ": "
              << sign * static_cast<std::int64_t>(m.start_rate) << ' '
              << sign * static_cast<std::int64_t>(m.accel) << ' ' << m.ticks;
  }
  std::cerr << "\nPosition correction:";
  try {
    for (std::int64_t t : SumAxisSteps(moves)) std::cerr << ' ' << t;
  } catch (const std::exception&) {
    std::cerr << " (a leg beyond the axis count)";
  }
  std::cerr << '\n' << std::flush;
}
