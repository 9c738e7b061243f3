// The iterative solver: lowers the junction speeds a step at a time, at the axis whose jump most
// exceeds its allowance, in fixed point.
#include <algorithm>
#include <cmath>

#include "axis_list.h"
#include "bot_settings.h"
#include "impulse_solver.h"
#include "records.h"
#include "solver_common.h"

namespace acceleration {

IterativeSolver::IterativeSolver(const std::vector<JunctionLimit>& limits, bool smooth)
    : limits_(limits), smooth_(smooth) {}

namespace {

// Smoothing flattens small triangle moves: a block that would rise to a peak below its plateau and
// fall again, by no more than the allowed speed change of its dominant axis (r), cruises at its
// junction speed instead. Any other block keeps its plateau: scaled, a block with room for its
// plateau would crawl at its corner speed all along, a short move between two sharp corners at the
// corner speed instead of speeding up in between, and a block that only ramps up to the end it can
// reach (the newest block, or one in an accelerating chain) would never speed up again. Its end
// counts as no more than it can reach from its start.
void ScalePlateaus(Block& b, float factor, const JunctionLimit& r) {
  const std::size_t d = b.dominant_axis;
  const float P = b.plateau_speeds[d], A = b.acceleration_rates[d],
              L = std::fabs(b.move_lengths[d]);
  const float vs = b.start_junction_speed;
  const float ve = std::min(b.end_junction_speed, AccelerationMath::ReachableSpeed(vs, A, L));
  const float top = std::max(vs, ve);
  const float peak = std::sqrt(A * L + 0.5f * (vs * vs + ve * ve));
  if (!(peak < P && peak > top * 1.0001f && peak - top <= r.max_change.ToFloat())) return;
  for (float& p : b.plateau_speeds) p *= factor;
}

// With smoothing on, a block whose slower junction is already past the impulse limit cruises at its
// faster junction speed.
void PlateauSmoothing(Block& b, const JunctionLimit& r) {
  if (r.max_change == Q14() || r.impulse_limit == Q14()) return;
  if (Q14(std::min(b.start_junction_speed, b.end_junction_speed)) >= r.impulse_limit) {
    ScalePlateaus(
        b,
        std::max(b.start_junction_speed, b.end_junction_speed) / b.plateau_speeds[b.dominant_axis],
        r);
  }
}

}  // namespace

struct IterativeSolverJunction {
  std::size_t n = 0;      // axes considered; also "no axis" for the worst-axis search
  std::size_t count = 0;  // axes in the junction
  std::size_t axis[kMaxAxes];
  Q14 ratio_first[kMaxAxes], ratio_second[kMaxAxes];
  bool reversed_first[kMaxAxes], reversed_second[kMaxAxes];
};

void IterativeSolver::Prepare(const Block& F, const Block& S, IterativeSolverJunction& j) const {
  j.n = std::min({F.move_lengths.size(), S.move_lengths.size(), limits_.size()});
  j.count = 0;
  // The axes both blocks count for the junction (AxisInJunction of each).
  const std::uint32_t axes =
      F.settings && S.settings ? F.settings->junction_axes & S.settings->junction_axes : 0;
  for (std::size_t i = 0; i < j.n && i < 32; ++i) {
    if (!(axes >> i & 1u)) continue;
    const std::size_t c = j.count++;
    j.axis[c] = i;
    j.ratio_first[c] = Q14(F.direction_ratios[i]);
    j.reversed_first[c] = F.move_lengths[i] < 0;
    j.ratio_second[c] = Q14(S.direction_ratios[i]);
    j.reversed_second[c] = S.move_lengths[i] < 0;
  }
}

// Each axis's signed speeds on both sides of the junction (A for the first block, B for the
// second), from the junction speeds; the prepared form serves repeated solves of one junction.
template <typename Visit>
void ForEachAxis(const IterativeSolverJunction& j, Q14 qF, Q14 qS, Visit&& visit) {
  for (std::size_t c = 0; c < j.count; ++c) {
    Q14 A = qF * j.ratio_first[c];
    if (j.reversed_first[c]) A = -A;
    Q14 B = qS * j.ratio_second[c];
    if (j.reversed_second[c]) B = -B;
    visit(j.axis[c], A, B);
  }
}

struct LiveJunction {
  const Block& F;
  const Block& S;
  std::size_t n;
};

template <typename Visit>
void ForEachAxis(const LiveJunction& j, Q14 qF, Q14 qS, Visit&& visit) {
  const std::uint32_t axes =
      j.F.settings && j.S.settings ? j.F.settings->junction_axes & j.S.settings->junction_axes : 0;
  for (std::size_t i = 0; i < j.n && i < 32; ++i) {
    if (!(axes >> i & 1u)) continue;
    Q14 A = qF * Q14(j.F.direction_ratios[i]);
    if (j.F.move_lengths[i] < 0) A = -A;
    Q14 B = qS * Q14(j.S.direction_ratios[i]);
    if (j.S.move_lengths[i] < 0) B = -B;
    visit(i, A, B);
  }
}

std::uint16_t IterativeSolver::Solve(Block& F, Block& S) {
  return Step(
      LiveJunction{F, S, std::min({F.move_lengths.size(), S.move_lengths.size(), limits_.size()})},
      F, S);
}

// A solve changes only junction and plateau speeds, so one preparation serves every call.
std::uint16_t IterativeSolver::SolveRepeatedly(Block& F, Block& S, int max_calls) {
  IterativeSolverJunction j;
  Prepare(F, S, j);
  std::uint16_t flags = 0;
  for (int i = 0; i < max_calls; ++i) {
    const std::uint16_t f = Step(j, F, S);
    if (f == 0) break;
    flags |= f;
  }
  return flags;
}

std::uint16_t IterativeSolver::Settle(Block& F, Block& S) {
  if (S.settled_known && S.settled_end_q14 == Q14(F.end_junction_speed).raw() &&
      S.settled_start_q14 == Q14(S.start_junction_speed).raw())
    return 0;
  auto settled = [&S, &F] {
    S.settled_known = true;
    S.settled_end_q14 = Q14(F.end_junction_speed).raw();
    S.settled_start_q14 = Q14(S.start_junction_speed).raw();
  };
  // Most visits find nothing to do: the first solve reads the blocks directly, and only a junction
  // that needs more is prepared for the solves that follow.
  float end = F.end_junction_speed, start = S.start_junction_speed;
  std::uint16_t flags = Solve(F, S);
  if (flags == 0) {
    settled();
    return 0;
  }
  if (BarelyMoved(end, F.end_junction_speed, start, S.start_junction_speed)) return flags;
  IterativeSolverJunction j;
  Prepare(F, S, j);
  for (int i = 1; i < kJunctionSolves; ++i) {
    end = F.end_junction_speed;
    start = S.start_junction_speed;
    const std::uint16_t f = Step(j, F, S);
    flags |= f;
    if (f == 0) {
      settled();
      break;
    }
    if (BarelyMoved(end, F.end_junction_speed, start, S.start_junction_speed)) break;
  }
  return flags;
}

template <typename Junction>
std::uint16_t IterativeSolver::Step(const Junction& j, Block& F, Block& S) const {
  const std::size_t n = j.n;
  const Q14 qF(F.end_junction_speed), qS(S.start_junction_speed);
  // The axis whose jump exceeds its allowance the most (the first one on ties).
  std::size_t k = n;
  Q14 D, worst_excess, a_k, b_k;
  ForEachAxis(j, qF, qS, [&](std::size_t i, Q14 A, Q14 B) {
    const Q14 d = abs(B - A);
    const Q14 allow = limits_[i].AllowedChange(max(abs(A), abs(B)));
    if (!(d > allow)) return;
    const Q14 excess = d - allow;
    if (k == n || excess > worst_excess) {
      k = i;
      worst_excess = excess;
      D = d;
      a_k = A;
      b_k = B;
    }
  });
  if (k == n || D <= Q14::FromRaw(2)) return 0;

  const JunctionLimit& lim = limits_[k];
  const JunctionLimit& limF = limits_[std::min<std::size_t>(F.dominant_axis, limits_.size() - 1)];
  const JunctionLimit& limS = limits_[std::min<std::size_t>(S.dominant_axis, limits_.size() - 1)];

  if (min(a_k, b_k) < Q14() && max(a_k, b_k) > Q14()) {
    const Q14 m = lim.max_change;
    const Q14 h = Q14::FromRaw(8192) * m;
    auto apply = [&](Q14 positive_side, Q14 negative_side) {
      const Q14 newF = a_k > Q14() ? positive_side : negative_side;
      const Q14 newS = b_k > Q14() ? positive_side : negative_side;
      F.end_junction_speed *= abs(newF / a_k).ToFloat();
      S.start_junction_speed *= abs(newS / b_k).ToFloat();
    };
    if (D > m) {
      const Q14 mid = Q14::FromRaw(8192) * (a_k + b_k);
      const Q14 x1 = mid - h, x2 = mid + h;
      if (x1 <= Q14() && Q14() <= x2 && min(abs(x1), abs(x2)) > Q14::FromRaw(4096) * m) {
        apply(x2, x1);
        const float cF = F.end_junction_speed + limF.max_change.ToFloat();
        if (cF <= F.start_junction_speed) {
          F.start_junction_speed = cF;
          if (smooth_) ScalePlateaus(F, std::fabs(cF / F.plateau_speeds[F.dominant_axis]), limF);
          F.end_junction_speed = std::min(F.end_junction_speed, F.plateau_speeds[F.dominant_axis]);
        }
        const float cS = S.start_junction_speed + limS.max_change.ToFloat();
        if (cS <= S.end_junction_speed) {
          S.end_junction_speed = cS;
          if (smooth_) ScalePlateaus(S, std::fabs(cS / S.plateau_speeds[S.dominant_axis]), limS);
          S.start_junction_speed =
              std::min(S.start_junction_speed, S.plateau_speeds[S.dominant_axis]);
        }
        return 0x101;
      }
    }
    // Clamped jump: both sides end within half the allowed change of zero.
    Q14 lo = -h, hi = h;
    if (abs(a_k) > h && abs(b_k) > h) {
      lo = max(-h, min(a_k, b_k));
      hi = min(h, max(a_k, b_k));
    } else {
      const Q14 v = abs(a_k) < abs(b_k) ? a_k : b_k;
      if (v >= Q14()) {
        hi = v;
        lo = v - m;
      } else {
        lo = v;
        hi = v + m;
      }
    }
    apply(hi, lo);
    if (smooth_) {
      auto smooth = [](Block& X, const JunctionLimit& r) {
        const float top = std::max(X.start_junction_speed, X.end_junction_speed);
        if (r.max_change != Q14() && Q14(top) > Q14::FromRaw(4096) * r.max_change)
          ScalePlateaus(X, top / X.plateau_speeds[X.dominant_axis], r);
      };
      smooth(F, limF);
      smooth(S, limS);
    }
    return 0x101;
  }

  // Same direction: the faster side comes down to the slower one plus the allowed change.
  const Q14 a = abs(a_k), b = abs(b_k);
  // The change must also be allowed at the speed the faster side ends up with: on the falling part
  // of the curve the allowance at the slower side is more than at the faster one.
  Q14 al = lim.AllowedChange(min(a, b));
  const Q14 al_faster = lim.AllowedChange(min(a, b) + al);
  if (al_faster < al) al = al_faster;
  if (D <= al) return 0;
  if (b > a) {
    if (al > Q14()) {
      S.start_junction_speed *= ((a + al) / b).ToFloat();
      if (smooth_)
        ScalePlateaus(S, std::fabs(S.start_junction_speed / S.plateau_speeds[S.dominant_axis]),
                      limS);
      S.end_junction_speed = std::min(S.end_junction_speed, S.plateau_speeds[S.dominant_axis]);
    } else {
      S.start_junction_speed *= (a / b).ToFloat();
      if (smooth_) PlateauSmoothing(S, limS);
    }
    return 0x100;
  }
  if (al > Q14()) {
    F.end_junction_speed *= ((b + al) / a).ToFloat();
    if (smooth_)
      ScalePlateaus(F, std::fabs(F.end_junction_speed / F.plateau_speeds[F.dominant_axis]), limF);
    F.start_junction_speed = std::min(F.start_junction_speed, F.plateau_speeds[F.dominant_axis]);
  } else {
    F.end_junction_speed *= (b / a).ToFloat();
    if (smooth_) PlateauSmoothing(F, limF);
  }
  return 0x001;
}

}  // namespace acceleration
