// Extrusion adjustment: extruder legs get an advance proportional to their acceleration, minus the
// output of the toolhead's melt-flow model (a sum of exponentially decaying modes), mapped through
// the slip table; legs whose speed crosses zero are split there.
#include <cmath>
#include <cstring>

#include "acceleration_manager_impl.h"
#include "logging.h"
#include "rounding.h"

using acceleration::AxisMove;
using acceleration::MovePack;

namespace {

// A fast reciprocal square root with one Newton step; coarse, but only the sampling step depends on
// it.
float FastRsqrt(float s) {
  // Halving the exponent by a shift gives the first guess, and the last line refines it. For s = 0
  // the result is about 2e19, so a caller comparing it with a leg's duration finds no room for a
  // step.
  std::uint32_t bits;
  std::memcpy(&bits, &s, sizeof bits);
  bits = 0x5F375A86u - (bits >> 1);
  float h;
  std::memcpy(&h, &bits, sizeof h);
  return h * (1.5f - 0.5f * s * h * h);
}

// Saturates instead of converting out of range, which would be undefined: NaN and negatives give
// 0, huge values the largest tick count.
std::uint32_t RoundTicksF(float v) {
  const float r = acceleration::RoundHalfAway(v);
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(r);
}

}  // namespace

// Returns (model output, time) points from 0 to T and leaves the modes at their values at T, so
// legs must be passed once each, in time order. The result is a shared buffer that the next call
// overwrites.
const std::vector<std::pair<float, float>>& AccelerationManagerImpl::MeltFlowAdjust(
    const BotSettings& s, std::size_t k, float /*u*/, float a, float T) {
  const std::size_t n = s.mf_tau_s[k].size();
  std::vector<float>& state = melt_states[k];
  state.resize(n, 0.0f);
  const auto& tau = s.mf_tau_s[k];
  const auto& xi = s.mf_xi[k];
  const auto& lambda = s.mf_decay[k];
  const auto& gamma = s.mf_gain[k];
  const float p = static_cast<float>(s.tick_period_s);
  std::vector<std::pair<float, float>>& points = melt_points;
  points.clear();
  float first = 0;
  for (std::size_t i = 0; i < n; ++i) first += state[i] * xi[i];
  points.emplace_back(first, 0.0f);
  std::vector<float>&Dv = melt_scratch[0], &Ev = melt_scratch[1], &ov = melt_scratch[2];
  Dv.assign(n, 0.0f);
  Ev.assign(n, 0.0f);
  ov.assign(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    Dv[i] = tau[i] * a;
    Ev[i] = Dv[i] + state[i];
    // In closed form a mode is exp(lambda * t) * Ev - Dv: with Dv = 20 and a state of 5, Ev is 25
    // and t = 0 gives back 5. The state jumps to T here, so the start value had to be summed
    // before; the loop below needs only Ev and Dv.
    state[i] = std::exp(lambda[i] * T) * Ev[i] - Dv[i];
    ov[i] = std::fabs(Ev[i]);
  }
  float t = 0;
  for (;;) {
    float S = 0;
    for (std::size_t i = 0; i < n; ++i) S += ov[i] * gamma[i];
    const float h = FastRsqrt(S);
    if (!(t + h <= T)) break;
    // With less than two steps left, the remainder is halved: 1.5 h becomes two pieces of 0.75 h,
    // not a full one and a sliver.
    const float step = t + 2 * h > T ? (T - t) / 2 : h;
    std::uint64_t j =
        static_cast<std::uint64_t>(std::min(acceleration::RoundHalfAway(step / p), 1e15f));
    // A step under half a tick rounds to 0 and would never advance t.
    if ((j & 0xFFFFFFFFu) == 0) j = 1;
    const float next = t + static_cast<float>(j) * p;
    // Stop where float time no longer advances (long legs), and never place an interior point
    // within half a tick of the end: that piece would have no ticks and an undefined acceleration.
    if (!(next > t) || next > T - p / 2) break;
    t = next;
    float value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float m = std::exp(lambda[i] * t) * Ev[i];
      ov[i] = std::fabs(m);
      value += (m - Dv[i]) * xi[i];
    }
    points.emplace_back(value, t);
  }
  float last = 0;
  for (std::size_t i = 0; i < n; ++i) last += state[i] * xi[i];
  points.emplace_back(last, T);
  return points;
}

void AccelerationManagerImpl::AdjustExtrusionSpeeds(MovePack& pack) {
  if (!pack.settings) {
    VLOG(error) << "Move has no attached settings";
    return;
  }
  const BotSettings& s = *pack.settings;
  const float p = static_cast<float>(s.tick_period_s);
  const std::size_t toolheads = default_settings ? default_settings->toolhead_axis_count : 0;
  for (std::size_t k = 0; k < toolheads && k < s.toolhead_axis_count && k < melt_states.size();
       ++k) {
    const std::size_t axis = 3 + k;
    if (axis >= pack.moves.size()) continue;
    auto& legs = pack.moves[axis];
    if (legs.empty()) {
      // An idle extruder still has melt modes to decay, so it gets a standstill leg spanning the
      // whole pack.
      if (melt_states[k].empty()) continue;
      legs.push_back(AxisMove{0, 0, 0, static_cast<float>(pack.ticks) * p, pack.ticks});
    }
    pack.qh_advance = true;
    // Leftover state counts too: when the settings have no modes, one pass through the model
    // empties it.
    const bool model = !s.mf_tau_s[k].empty() || !melt_states[k].empty();
    acceleration::Legs& rewritten = extrusion_legs;
    rewritten.clear();
    for (const AxisMove& leg : legs) {
      const float u = leg.start_speed, a = leg.accel, T = leg.duration_s;
      const float c = a > 0 ? s.extruder_tau_accel_s[k] * a : s.extruder_tau_decel_s[k] * a;
      // Speed at a time is the leg's own speed plus advance minus melt output: u = 10, a = 100, c
      // = 5 and an output of 2 at 0.1 s give 23 before slip.
      auto piece = [&](float v0, float t0, float v1, float t1) {
        AxisMove m;
        m.start_speed = s.CompensateSlip(k, t0 * a + u + c - v0);
        m.end_speed = s.CompensateSlip(k, t1 * a + u + c - v1);
        m.duration_s = t1 - t0;
        m.ticks = RoundTicksF((t1 - t0) / p);
        // Slip and melt flow bend the ramp, so the leg's own acceleration no longer fits the end
        // speeds.
        m.accel = (m.end_speed - m.start_speed) / m.duration_s;
        return m;
      };
      acceleration::Legs& pieces = extrusion_pieces;
      pieces.clear();
      if (model) {
        const auto& points = MeltFlowAdjust(s, k, u, a, T);
        for (std::size_t i = 1; i < points.size(); ++i)
          pieces.push_back(
              piece(points[i - 1].first, points[i - 1].second, points[i].first, points[i].second));
      } else {
        pieces.push_back(piece(0, 0, 0, T));
      }
      for (AxisMove& m : pieces) {
        if (!((m.start_speed < 0 && m.end_speed > 0) || (m.start_speed > 0 && m.end_speed < 0))) {
          rewritten.push_back(m);
          continue;
        }
        // Split at the tick nearest to the zero crossing.
        const std::uint32_t w = RoundTicksF(std::fabs(m.start_speed) / std::fabs(m.accel) / p);
        // A crossing that rounds to either end leaves no ticks for one side, so the piece stays
        // whole and that end's speed becomes zero.
        if (w == 0) {
          rewritten.push_back(
              AxisMove{0, m.end_speed, m.end_speed / m.duration_s, m.duration_s, m.ticks});
        } else if (w < m.ticks) {
          const float d1 = static_cast<float>(w) * p;
          rewritten.push_back(AxisMove{m.start_speed, 0, -m.start_speed / d1, d1, w});
          const float d2 = m.duration_s - d1;
          rewritten.push_back(AxisMove{0, m.end_speed, m.end_speed / d2, d2, m.ticks - w});
        } else {
          rewritten.push_back(
              AxisMove{m.start_speed, 0, -m.start_speed / m.duration_s, m.duration_s, m.ticks});
        }
      }
    }
    legs = rewritten;
  }
}
