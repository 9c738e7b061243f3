// Velocity trapezoids: one block becomes a pack of per-axis constant-acceleration legs of whole
// ticks. The plan is made on the dominant axis (speeds vs → V → ve over length L, plateau P,
// acceleration A, shortest leg T) and projected onto every axis.
#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

#include "acceleration_manager_impl.h"
#include "logging.h"
#include "rounding.h"

using acceleration::AxisMove;
using acceleration::Block;
using acceleration::MovePack;

namespace {

// One leg of a plan after projection: speeds and accelerations differ by axis, while the shared
// duration and ticks keep the axes in step.
struct TrapezoidLeg {
  acceleration::AxisList<float> start_speeds, end_speeds, accels;
  float duration = 0;
  std::uint32_t ticks = 0;
};
// The legs of one plan: at most three, kept in place (one plan per block).
class Plan {
 public:
  Plan() = default;
  // Copies without a bounds check, so a list must not exceed the three slots.
  Plan(std::initializer_list<TrapezoidLeg> legs) {
    for (const TrapezoidLeg& l : legs) legs_[size_++] = l;
  }
  std::size_t size() const { return size_; }
  const TrapezoidLeg* begin() const { return legs_; }
  const TrapezoidLeg* end() const { return legs_ + size_; }

 private:
  TrapezoidLeg legs_[3];
  std::size_t size_ = 0;
};

float Dist(float u, float w, float A) { return AccelerationMath::DistanceForSpeedChange(u, w, A); }

// NaN and negative counts give 0, and counts past 32 bits saturate.
std::uint32_t RoundTicks(double v) {
  const double r = acceleration::RoundHalfAway(v);
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(r);
}

// Builds the leg from u to w over distance d on the dominant axis. The ideal time t is rounded to
// whole ticks, and the projected values are then corrected by the ratio q. The tick period must
// not be zero.
TrapezoidLeg MakeLeg(const Block& b, float u, float w, float d) {
  const BotSettings& s = *b.settings;
  const float a = AccelerationMath::AccelerationForSpeedChange(u, w, d);
  const float t = AccelerationMath::TimeForDistance(u, w, d);
  std::uint32_t ticks = RoundTicks(static_cast<double>(t) / s.tick_period_s);
  if (ticks == 0) {
    VLOG(warning) << "Unacheivably short leg at parser index " << b.parser_index;
    // At least one tick, or q would divide by zero.
    ticks = 1;
  }
  TrapezoidLeg leg;
  leg.ticks = ticks;
  leg.duration = static_cast<float>(s.tick_period_s * ticks);
  // Above 1 when rounding shortened the leg. 100.4 ticks become 100, q is 1.004, and gantry speeds
  // raised by that much still cover the distance; at 10.4 ticks q is 1.04 and the speeds stop at
  // 1.01.
  const float q = t / leg.duration;
  // The gantry axes keep within 1 % of the planned speeds while the acceleration follows the change
  // of duration.
  const float c = std::min(std::max(q, 0.99f), 1.01f);
  const std::size_t n = b.move_lengths.size();
  leg.start_speeds.assign(n, 0.0f);
  leg.end_speeds.assign(n, 0.0f);
  leg.accels.assign(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    if (b.move_lengths[i] == 0) continue;
    float k = b.move_lengths[i] < 0 ? -b.direction_ratios[i] : b.direction_ratios[i];
    if (i < 3) k *= c;
    leg.start_speeds[i] = k * u;
    leg.end_speeds[i] = k * w;
    // With q the acceleration fits the rounded duration, so start speed plus acceleration times
    // duration still gives the end speed, whether or not k includes c.
    leg.accels[i] = q * k * a;
  }
  return leg;
}

// The acceleration follows from the speeds and the length and is not held to A.
Plan MakeSingleLegTrapezoid(const Block& b) {
  return {MakeLeg(b, b.start_junction_speed, b.end_junction_speed,
                  std::fabs(b.move_lengths[b.dominant_axis]))};
}

float PlanSeconds(const Plan& p) {
  float sum = 0;
  for (const auto& l : p) sum += l.duration;
  return sum;
}

}  // namespace

// Chooses one to three legs by the length available; where it takes more than one, none is planned
// shorter than T. The lambda fills plan, and its early returns continue at the pack below. M and m
// are the faster and the slower end speed.
MovePack AccelerationManagerImpl::GetBaseMoveTrapezoid(const Block& b) const {
  const BotSettings& s = *b.settings;
  const std::size_t dom = b.dominant_axis;
  const float vs = b.start_junction_speed, ve = b.end_junction_speed;
  const float L = std::fabs(b.move_lengths[dom]);
  const float P = b.plateau_speeds[dom], A = b.acceleration_rates[dom], T = s.min_move_leg_s;
  const float M = std::max(vs, ve), m = std::min(vs, ve);
  Plan plan;
  [&] {
    if (!acceleration_on) {
      plan = {MakeLeg(b, P, P, L)};
      return;
    }
    // A single leg between the end speeds lasts at most 2T here, which leaves no room for two.
    if ((vs + ve) * T >= L) {
      plan = MakeSingleLegTrapezoid(b);
      return;
    }
    // Length of the ramp between the end speeds, at rate A or stretched to last T if that is
    // longer.
    const float h = std::max(Dist(vs, ve, A), (vs + ve) * T / 2);
    if (L < T * M + h) {
      plan = MakeSingleLegTrapezoid(b);
      return;
    }
    const bool full = L > 2 * T * M + h;
    if ((!full && !s.allow_triangle_moves) || M == P) {
      // A negligible speed change rides along the whole length as one leg, but only while that
      // costs at most a tick: at low speeds the ramp (2L / (vs + ve)) can take twice the cruise.
      const double ramp_excess = double(L - h) * double(M - m) / (double(M) * double(M + m));
      // ramp_excess is the time one leg loses against ramp plus cruise: with 10 and 9.9 mm/s and
      // 20 mm beyond h, about 0.01 s.
      if (Dist(vs, ve, A) < 0.0001220703125f && !(ramp_excess > s.tick_period_s)) {
        plan = MakeSingleLegTrapezoid(b);
      } else if (vs > ve) {
        plan = {MakeLeg(b, M, M, L - h), MakeLeg(b, vs, ve, h)};
      } else {
        plan = {MakeLeg(b, vs, ve, h), MakeLeg(b, M, M, L - h)};
      }
      return;
    }
    // m1 is the speed reachable from the slower end within T, capped at the plateau. R is L less
    // the end speeds' share of two side legs of T.
    const float m1 = std::min(m + T * A, P);
    const float R = L - (vs + ve) * T / 2;
    Plan trapezoid;
    if (full) {
      float V, a, bb;
      // Three legs of exactly T cover (vs + ve) * T / 2 + 2 * T * V. With vs = ve = 10, T = 0.01,
      // A = 1000, P = 100 and L = 0.4, m1 is 20 and R is 0.3, so V is 15 and the legs are 0.125,
      // 0.15 and 0.125 long.
      if (2 * T * m1 >= R) {
        V = R / (2 * T);
        a = (vs + V) * T / 2;
        bb = (ve + V) * T / 2;
      } else if (m1 == P) {
        V = P;
        a = (vs + P) * T / 2;
        bb = (ve + P) * T / 2;
      } else {
        const float M1 = std::min(M + T * A, P);
        bool sides = true;
        float sl = 0;
        const float bound = static_cast<float>(double(T) * (1.5 * double(M1) + 0.5 * double(M)) +
                                               double(Dist(m, M1, A)));
        // Up to bound, the faster side and the cruise last T and the slower side ramps at A, so
        // V²/(2A) + 1.5 * T * V = K. V is the positive root, in a form that subtracts no close
        // values.
        if (L <= bound) {
          const float K = (m * m / A - M * T) / 2 + L;
          V = K / (std::sqrt(K / (2 * A) + (0.75f * T) * (0.75f * T)) + 0.75f * T);
          sl = Dist(m, V, A);
        } else if (M1 == P) {
          V = P;
          sl = Dist(m, P, A);
        } else {
          sides = false;
          V = P;
          a = Dist(vs, P, A);
          bb = Dist(P, ve, A);
          // Both sides ramp at A. If that leaves less than T of cruise at P, V drops until the
          // cruise lasts exactly T, where V²/A + T * V = K.
          if (L < T * P + a + bb) {
            const float K = (M * M + m * m) / (2 * A) + L;
            V = K / (std::sqrt(K / A + (T / 2) * (T / 2)) + T / 2);
            a = Dist(vs, V, A);
            bb = Dist(V, ve, A);
          }
        }
        if (sides) {
          // The side of the higher end speed gets a leg of exactly T, the other accelerates at A.
          if (ve > vs) {
            a = sl;
            bb = (ve + V) * T / 2;
          } else {
            a = (vs + V) * T / 2;
            bb = sl;
          }
        }
      }
      trapezoid = {MakeLeg(b, vs, V, a), MakeLeg(b, V, V, L - a - bb), MakeLeg(b, V, ve, bb)};
      if (!s.allow_triangle_moves || V == P) {
        plan = std::move(trapezoid);
        return;
      }
    }
    // Triangle: no cruise, peak speed U.
    float U, c;
    // Two legs of exactly T. The numbers above with L = 0.25 give R = 0.15, U = 15 and c = 0.125,
    // c being the length of the slower end's leg.
    if (T * m1 >= R) {
      U = R / T;
      c = T * (m + U) / 2;
    } else if (m1 == P) {
      U = P;
      c = T * (m + P) / 2;
    } else {
      const float M1 = std::min(M + T * A, P);
      if (L <= (M + M1) * T / 2 + Dist(m, M1, A)) {
        const float K = (m * m / A - M * T) / 2 + L;
        U = K / (std::sqrt(K / (2 * A) + (T / 4) * (T / 4)) + T / 4);
        c = Dist(m, U, A);
      } else {
        U = P;
        c = Dist(m, P, A);
        if (M1 != P) {
          // e is how far both ramps to P overrun the block. Lowering the peak to U shortens them
          // together by (P² - U²) / A, which is set equal to e. Without an overrun the faster
          // end's leg is stretched instead.
          const float e = Dist(M, P, A) + c - L;
          if (e > 0) {
            U = std::sqrt(P * P - e * A);
            c = Dist(m, U, A);
          }
        }
      }
    }
    Plan triangle = vs < ve ? Plan{MakeLeg(b, vs, U, c), MakeLeg(b, U, ve, L - c)}
                            : Plan{MakeLeg(b, vs, U, L - c), MakeLeg(b, U, ve, c)};
    // full must be tested, because an unfilled trapezoid sums to 0 seconds and would win. A tie
    // goes to the triangle.
    if (full && PlanSeconds(trapezoid) < PlanSeconds(triangle))
      plan = std::move(trapezoid);
    else
      plan = std::move(triangle);
  }();

  MovePack pack;
  const std::size_t n = b.move_lengths.size();
  pack.moves.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // An axis that does not move gets no legs, which the converter turns into an idle record.
    if (b.move_lengths[i] == 0) continue;
    auto& legs = pack.moves[i];
    legs.reserve(plan.size());
    for (const TrapezoidLeg& l : plan)
      legs.push_back(
          AxisMove{l.start_speeds[i], l.end_speeds[i], l.accels[i], l.duration, l.ticks});
  }
  // Summed in 64 bits, since a single leg may already hold the 32-bit maximum.
  std::uint64_t ticks = 0;
  for (const TrapezoidLeg& l : plan) ticks += l.ticks;
  pack.ticks = static_cast<std::uint32_t>(std::min<std::uint64_t>(ticks, 0xFFFFFFFFu));
  pack.parser_index = b.parser_index;
  pack.command_index = b.command_index;
  pack.settings = b.settings;
  return pack;
}

// No axis gets legs, so the pack is time alone: 0.5 s at a 50 µs period is 10000 ticks.
MovePack AccelerationManagerImpl::GetPauseMoveTrapezoid(const Block& b) const {
  MovePack pack;
  pack.moves.resize(b.move_lengths.size());
  pack.ticks = RoundTicks(double(b.delay_seconds) / b.settings->tick_period_s);
  pack.parser_index = b.parser_index;
  pack.command_index = b.command_index;
  pack.settings = b.settings;
  return pack;
}

MovePack AccelerationManagerImpl::GetMoveTrapezoid(const Block& b) {
  MovePack pack =
      b.move_type == acceleration::kDelay ? GetPauseMoveTrapezoid(b) : GetBaseMoveTrapezoid(b);
  if (acceleration_on) {
    // With melt flow the extrusion adjustment waits for stream order in the post-processing queue.
    if (b.settings->adjust_extrusion && !b.settings->melt_flow) AdjustExtrusionSpeeds(pack);
    // Runs after the adjustment above, so the pause decision sees the speeds it leaves.
    if (b.end_of_command) {
      MakePausable(pack, b);
      pack.last_of_input = true;
    }
  }
  return pack;
}

// Scales d until the first cap is met. For d = (0.8, 0.6), caps (10, 10) give (10, 7.5) and caps
// (10, 5) give about (6.67, 5). Zero components are handled first because the others divide by
// them.
void AccelerationManagerImpl::ScaleToDirection(const float d[2], const float caps[2],
                                               float out[2]) {
  const float cx = d[0] < 0 ? -std::fabs(caps[0]) : std::fabs(caps[0]);
  const float cy = d[1] < 0 ? -std::fabs(caps[1]) : std::fabs(caps[1]);
  if (d[0] == 0) {
    out[0] = 0;
    out[1] = cy;
  } else if (d[1] == 0) {
    out[0] = cx;
    out[1] = 0;
  } else if (d[0] > d[1]) {
    const float y = d[1] * cx / d[0];
    if (cy > y) {
      out[0] = cx;
      out[1] = y;
    } else {
      out[0] = d[0] * cy / d[1];
      out[1] = cy;
    }
  } else {
    const float x = d[0] * cy / d[1];
    if (cx > x) {
      out[0] = x;
      out[1] = cy;
    } else {
      out[0] = cx;
      out[1] = d[1] * cx / d[0];
    }
  }
}

// Decides whether motion can halt after this pack: at once, after a suspend deceleration on x and
// y, or not at all.
void AccelerationManagerImpl::MakePausable(MovePack& pack, const Block& b) const {
  const BotSettings& s = *b.settings;
  auto last_speed = [&](std::size_t axis) {
    return axis < pack.moves.size() && !pack.moves[axis].empty()
               ? std::fabs(pack.moves[axis].back().end_speed)
               : 0.0f;
  };
  auto has_legs = [&](std::size_t axis) {
    return axis < pack.moves.size() && !pack.moves[axis].empty();
  };
  const float ex = last_speed(0), ey = last_speed(1), ez = last_speed(2);
  const auto& c = s.max_speed_change_mm_per_s;
  pack.can_pause = true;
  // The suspend deceleration covers x and y, so a z end speed above its limit rules a pause out.
  if (has_legs(2) && ez > c[2]) {
    pack.can_pause = false;
    return;
  }
  // Both axes are within their permitted speed change, so no suspend deceleration is needed.
  if ((!has_legs(0) || ex <= c[0]) && (!has_legs(1) || ey <= c[1])) return;
  if (!s.allow_suspend_decel) {
    pack.can_pause = false;
    return;
  }
  const float direction[2] = {b.direction_ratios[0], b.direction_ratios[1]};
  const float speed_caps[2] = {c[0], c[1]};
  const float rate_caps[2] = {s.rate_mm_per_s_sq[0], s.rate_mm_per_s_sq[1]};
  float S[2], D[2];
  ScaleToDirection(direction, speed_caps, S);
  ScaleToDirection(direction, rate_caps, D);
  const float sl = std::sqrt(S[0] * S[0] + S[1] * S[1]);
  const float a = std::sqrt(D[0] * D[0] + D[1] * D[1]);
  const float v = std::sqrt(ex * ex + ey * ey);
  // Slowing from v to the permitted speed sl has to fit into distance_to_edge.
  if (Dist(v, sl, a) > b.distance_to_edge) {
    pack.can_pause = false;
    return;
  }
  // From 100 to 20 mm/s at 2000 mm/s² takes 0.04 s.
  pack.suspend_time_s = (v - sl) / a;
  pack.suspend_decel[0] = -D[0];
  pack.suspend_decel[1] = -D[1];
}
