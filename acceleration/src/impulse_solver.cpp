// Junction limits, the null and iterative solvers, and the exact solver's region geometry.
#include "impulse_solver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "axis_list.h"
#include "bot_settings.h"
#include "records.h"

JunctionLimit::JunctionLimit(float max_change_mm_s, float min_change_mm_s, float impulse_limit_mm_s)
    : max_change(max_change_mm_s), min_change(min_change_mm_s), knee(max_change),
      impulse_limit(impulse_limit_mm_s) {
  if (max_change < min_change) min_change = max_change;
  // Below a 1 mm/s ramp the slope would be noise: the full change applies up to the impulse limit.
  if (impulse_limit - knee > Q14::FromRaw(16384)) slope = (min_change - max_change) / (impulse_limit - knee);
}

namespace acceleration {

std::uint16_t NullSolver::Solve(Block&, Block&) { return 0; }

IterativeSolver::IterativeSolver(const std::vector<JunctionLimit>& limits, bool smooth)
    : limits_(limits), smooth_(smooth) {}

namespace {

bool AxisInJunction(const Block& b, std::size_t axis) {
  return b.settings && axis < 32 && (b.settings->junction_axes >> axis & 1u);
}

// Smoothing flattens small triangle moves: a block that would rise to a peak below its plateau and
// fall again, by no more than the allowed speed change of its dominant axis (r), cruises at its
// junction speed instead. Any other block keeps its plateau: scaled, a block with room for its
// plateau would crawl at its corner speed all along, a short move between two sharp corners at the
// corner speed instead of speeding up in between, and a block that only ramps up to the end it can
// reach (the newest block, or one in an accelerating chain) would never speed up again. Its end
// counts as no more than it can reach from its start.
void ScalePlateaus(Block& b, float factor, const JunctionLimit& r) {
  const std::size_t d = b.dominant_axis;
  const float P = b.plateau_speeds[d], A = b.acceleration_rates[d], L = std::fabs(b.move_lengths[d]);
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
    ScalePlateaus(b, std::max(b.start_junction_speed, b.end_junction_speed) / b.plateau_speeds[b.dominant_axis], r);
  }
}

}  // namespace

std::uint16_t ImpulseSolver::SolveRepeatedly(Block& first, Block& second, int max_calls) {
  std::uint16_t flags = 0;
  for (int i = 0; i < max_calls; ++i) {
    const std::uint16_t f = Solve(first, second);
    if (f == 0) break;
    flags |= f;
  }
  return flags;
}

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
  const std::uint32_t axes = F.settings && S.settings ? F.settings->junction_axes & S.settings->junction_axes : 0;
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
  return Step(LiveJunction{F, S, std::min({F.move_lengths.size(), S.move_lengths.size(), limits_.size()})}, F, S);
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
          S.start_junction_speed = std::min(S.start_junction_speed, S.plateau_speeds[S.dominant_axis]);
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
  // The change must also be allowed at the speed the faster side ends up with: on the falling part of
  // the curve the allowance at the slower side is more than at the faster one.
  Q14 al = lim.AllowedChange(min(a, b));
  const Q14 al_faster = lim.AllowedChange(min(a, b) + al);
  if (al_faster < al) al = al_faster;
  if (D <= al) return 0;
  if (b > a) {
    if (al > Q14()) {
      S.start_junction_speed *= ((a + al) / b).ToFloat();
      if (smooth_) ScalePlateaus(S, std::fabs(S.start_junction_speed / S.plateau_speeds[S.dominant_axis]), limS);
      S.end_junction_speed = std::min(S.end_junction_speed, S.plateau_speeds[S.dominant_axis]);
    } else {
      S.start_junction_speed *= (a / b).ToFloat();
      if (smooth_) PlateauSmoothing(S, limS);
    }
    return 0x100;
  }
  if (al > Q14()) {
    F.end_junction_speed *= ((b + al) / a).ToFloat();
    if (smooth_) ScalePlateaus(F, std::fabs(F.end_junction_speed / F.plateau_speeds[F.dominant_axis]), limF);
    F.start_junction_speed = std::min(F.start_junction_speed, F.plateau_speeds[F.dominant_axis]);
  } else {
    F.end_junction_speed *= (b / a).ToFloat();
    if (smooth_) PlateauSmoothing(F, limF);
  }
  return 0x001;
}

}  // namespace acceleration

// ---------------------------------------------------------------------------------------------
// Exact solver. A region is a star-shaped set of speed pairs (J1, J2) >= 0 around the origin,
// kept as its boundary vertices from the x axis towards the y axis (decreasing key x / y). A
// vertex with an end point carries a radial line piece: the set also holds that segment.

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double KeyOf(double x, double y) {
  if (y == 0) return x == 0 ? 0.0 : kInf;
  return x / y;
}

std::int64_t HighBits(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return static_cast<std::int64_t>(bits >> 32);
}

struct Pt {
  double x, y;
};
double Norm2(Pt p) { return p.x * p.x + p.y * p.y; }

// Same direction from the origin, within the tolerance of the products' upper 32 bits.
bool Collinear(Pt a, Pt b) {
  const double p1 = a.x * b.y, p2 = b.x * a.y;
  if (p1 == p2) return true;
  return std::llabs(HighBits(p1) - HighBits(p2)) < 256;
}

// a lies closer to the x axis than b (larger key).
bool KeyGreater(Pt a, Pt b) { return !Collinear(a, b) && a.x * b.y > b.x * a.y; }

bool IsOrigin(Pt p) { return p.x == 0 && p.y == 0; }

// Where the ray along u leaves the polygonal part of region r (the origin when outside its span).
Pt BoundaryPoint(const SolverRegion& r, Pt u) {
  for (std::size_t i = 0; i < r.size(); ++i) {
    const Pt v{r[i].x, r[i].y};
    if (!IsOrigin(v) && Collinear(v, u)) {
      // Several vertices on one ray: the farthest bounds the region.
      Pt best = v;
      for (std::size_t j = i + 1; j < r.size(); ++j) {
        const Pt w{r[j].x, r[j].y};
        if (IsOrigin(w) || !Collinear(w, u)) break;
        if (Norm2(w) > Norm2(best)) best = w;
      }
      return best;
    }
    if (i + 1 < r.size()) {
      const Pt w{r[i + 1].x, r[i + 1].y};
      if (KeyGreater(v, u) && KeyGreater(u, w)) {
        const Pt e{w.x - v.x, w.y - v.y};
        const double denom = u.x * e.y - u.y * e.x;
        if (denom == 0) return Norm2(v) > Norm2(w) ? v : w;
        const double t = -(u.x * v.y - u.y * v.x) / denom;
        return Pt{v.x + t * e.x, v.y + t * e.y};
      }
    }
  }
  return Pt{0, 0};
}

// The farthest point of r along u, its radial pieces included.
Pt ExtentPoint(const SolverRegion& r, Pt u, Pt boundary) {
  Pt best = boundary;
  for (const SolverVertex& v : r) {
    if (!v.end) continue;
    const Pt e{v.end->first, v.end->second};
    const Pt base{v.x, v.y};
    const Pt dir = IsOrigin(base) ? e : base;
    if (IsOrigin(dir) || !Collinear(dir, u)) continue;
    if (Norm2(e) > Norm2(best)) best = e;
    if (Norm2(base) > Norm2(best)) best = base;
  }
  return best;
}

Pt Nearer(Pt a, Pt b) { return Norm2(a) <= Norm2(b) ? a : b; }

SolverVertex MakeVertex(Pt p, const Pt* end) {
  if (end && Norm2(*end) > Norm2(p)) return SolverVertex(p.x, p.y, {end->x, end->y});
  return SolverVertex(p.x, p.y);
}

// A single-vertex region: the segment from its vertex to its end point (or the point alone).
SolverRegion IntersectDegenerate(const SolverRegion& d, const SolverRegion& other) {
  const SolverVertex& v = d.front();
  Pt lo{v.x, v.y};
  Pt hi = v.end ? Pt{v.end->first, v.end->second} : lo;
  if (Norm2(hi) < Norm2(lo)) std::swap(lo, hi);
  if (IsOrigin(hi)) return {SolverVertex(0, 0)};
  Pt limit;
  if (other.size() == 1) {
    const SolverVertex& o = other.front();
    Pt olo{o.x, o.y};
    Pt ohi = o.end ? Pt{o.end->first, o.end->second} : olo;
    if (Norm2(ohi) < Norm2(olo)) std::swap(olo, ohi);
    if (IsOrigin(ohi) || !Collinear(ohi, hi)) return {SolverVertex(0, 0)};
    if (Norm2(olo) > Norm2(lo)) lo = olo;
    limit = ohi;
  } else {
    limit = ExtentPoint(other, hi, BoundaryPoint(other, hi));
  }
  if (Norm2(lo) > Norm2(limit)) return {SolverVertex(0, 0)};
  const Pt top = Nearer(hi, limit);
  return {MakeVertex(lo, &top)};
}

}  // namespace

SolverVertex::SolverVertex(double x_, double y_) : x(x_), y(y_), key(KeyOf(x_, y_)) {}
SolverVertex::SolverVertex(double x_, double y_, std::pair<double, double> end_)
    : x(x_), y(y_), key(KeyOf(x_, y_)), end(end_) {}

std::ostream& operator<<(std::ostream& os, const SolverVertex& v) {
  os << "(" << v.x << "," << v.y << ")" << "/" << v.key;
  if (v.end) os << "+" << "(" << v.end->first << "," << v.end->second << ")";
  return os;
}

std::ostream& operator<<(std::ostream& os, const SolverRegion& r) {
  for (std::size_t i = 0; i < r.size(); ++i) os << (i == 0 ? "\n    " : "\n -> ") << r[i];
  return os;
}

namespace acceleration {

SolverRegion SolverBox(double a, double b) {
  if (a != 0 && b != 0) return {SolverVertex(a, 0), SolverVertex(a, b), SolverVertex(0, b)};
  if (a == 0 && b == 0) return {SolverVertex(0, 0)};
  return {SolverVertex(0, 0, {a, b})};
}

SolverRegion IntersectRegions(const SolverRegion& a, const SolverRegion& b) {
  if (a.empty() || b.empty()) return {SolverVertex(0, 0)};
  if (a.size() == 1) return IntersectDegenerate(a, b);
  if (b.size() == 1) return IntersectDegenerate(b, a);

  // Every direction where either boundary has a vertex, from the x axis towards the y axis.
  std::vector<Pt> dirs;
  for (const SolverRegion* r : {&a, &b})
    for (const SolverVertex& v : *r)
      if (!IsOrigin(Pt{v.x, v.y})) dirs.push_back(Pt{v.x, v.y});
  std::sort(dirs.begin(), dirs.end(), [](Pt p, Pt q) { return KeyGreater(p, q); });
  std::vector<Pt> unique;
  for (Pt d : dirs)
    if (unique.empty() || !Collinear(unique.back(), d)) unique.push_back(d);

  SolverRegion out;
  Pt prev_a{0, 0}, prev_b{0, 0};
  for (std::size_t j = 0; j < unique.size(); ++j) {
    const Pt u = unique[j];
    const Pt pa = BoundaryPoint(a, u), pb = BoundaryPoint(b, u);
    if (j > 0) {
      // Between two vertex directions both boundaries are straight: add their crossing.
      const double s0 = Norm2(prev_a) - Norm2(prev_b), s1 = Norm2(pa) - Norm2(pb);
      if ((s0 < 0 && s1 > 0) || (s0 > 0 && s1 < 0)) {
        const Pt ea{pa.x - prev_a.x, pa.y - prev_a.y}, eb{pb.x - prev_b.x, pb.y - prev_b.y};
        const double denom = ea.x * eb.y - ea.y * eb.x;
        if (denom != 0) {
          const double t = ((prev_b.x - prev_a.x) * eb.y - (prev_b.y - prev_a.y) * eb.x) / denom;
          const Pt c{prev_a.x + t * ea.x, prev_a.y + t * ea.y};
          if (!IsOrigin(c)) out.push_back(SolverVertex(c.x, c.y));
        }
      }
    }
    const Pt p = Nearer(pa, pb);
    const Pt ext = Nearer(ExtentPoint(a, u, pa), ExtentPoint(b, u, pb));
    if (!IsOrigin(p) || !IsOrigin(ext)) out.push_back(MakeVertex(p, &ext));
    prev_a = pa;
    prev_b = pb;
  }
  if (out.empty()) out.push_back(SolverVertex(0, 0));
  return out;
}

std::pair<double, double> ChooseSolution(const SolverRegion& r, double t1, double t2) {
  auto point_of = [](const SolverVertex& v) {
    return v.end ? std::make_pair(v.end->first, v.end->second) : std::make_pair(v.x, v.y);
  };
  if (r.empty()) return {0, 0};
  if (r.size() == 1) return point_of(r.front());
  for (std::size_t i = 1; i < r.size(); ++i) {
    const SolverVertex& q = r[i - 1];
    const SolverVertex& p = r[i];
    if (p.x >= q.x && p.y >= q.y) continue;
    if (p.x <= q.x && p.y <= q.y) return point_of(q);
    const double ex = p.x - q.x, ey = p.y - q.y;
    const double e2 = ex * ex + ey * ey;
    const double dot = (t1 - q.x) * ex + (t2 - q.y) * ey;
    if (e2 > 0 && e2 > dot) {
      const double f = std::max(dot / e2, 0.0);
      return {q.x + ex * f, q.y + ey * f};
    }
  }
  return {r.back().x, r.back().y};
}

ExactSolver::ExactSolver(const std::vector<JunctionLimit>& limits) {
  for (const JunctionLimit& l : limits) {
    const double a = l.max_change.ToFloat(), n = l.min_change.ToFloat(), c = l.impulse_limit.ToFloat();
    const double d = std::max(a, c), e = std::min(a, n);
    SolverRegion same, reversal;
    if (a != 0) {
      same.push_back(SolverVertex(a, 0));
      if (e > 0) same.push_back(SolverVertex(d, d - e));
      same.push_back(SolverVertex(d, d, {0, 0}));  // the diagonal goes on: equal speeds are always fine
      if (e > 0) same.push_back(SolverVertex(d - e, d));
      same.push_back(SolverVertex(0, a));
      reversal = {SolverVertex(a, 0), SolverVertex(0, a)};
    } else {
      same = {SolverVertex(0, 0, {0, 0})};
      same.front().key = 0;
      reversal = {SolverVertex(0, 0)};
    }
    same_.push_back(std::move(same));
    reversal_.push_back(std::move(reversal));
  }
}

std::uint16_t ExactSolver::Solve(Block& F, Block& S) {
  const float T1 = F.end_junction_speed, T2 = S.start_junction_speed;
  auto data = std::dynamic_pointer_cast<ExactSolverData>(F.end_solver_data);
  if (data) {
    if (T1 == static_cast<float>(data->solution_first) && T2 == static_cast<float>(data->solution_second)) return 0;
    data->region = IntersectRegions(data->region, SolverBox(T1, T2));
  } else {
    data = std::make_shared<ExactSolverData>();
    data->target_first = T1;
    data->target_second = T2;
    F.end_solver_data = data;
    S.start_solver_data = data;
    data->region = SolverBox(T1, T2);
    const std::size_t n = std::min({F.move_lengths.size(), S.move_lengths.size(), same_.size()});
    for (std::size_t i = 0; i < n; ++i) {
      const double g = AxisInJunction(F, i) ? F.direction_ratios[i] : 0.0;
      const double h = AxisInJunction(S, i) ? S.direction_ratios[i] : 0.0;
      const bool same_way = (F.move_lengths[i] > 0 && S.move_lengths[i] > 0) ||
                            (F.move_lengths[i] < 0 && S.move_lengths[i] < 0);
      const SolverRegion& shape = same_way ? same_[i] : reversal_[i];
      if (g == 0 && h == 0) continue;
      if (g == 0) {
        const double bound = shape.back().y / h;
        if (bound > data->target_second) continue;
        data->region = IntersectRegions(data->region, SolverBox(data->target_first, bound));
      } else if (h == 0) {
        const double bound = shape.front().x / g;
        if (bound > data->target_first) continue;
        data->region = IntersectRegions(data->region, SolverBox(bound, data->target_second));
      } else {
        SolverRegion mapped;
        mapped.reserve(shape.size());
        for (const SolverVertex& v : shape) {
          SolverVertex m(v.x / g, v.y / h);
          if (v.end) {
            std::pair<double, double> e = *v.end;
            if (e.first == 0 && e.second == 0) e = {data->target_first, data->target_first};
            m.end = std::make_pair(e.first / g, e.second / h);
          }
          mapped.push_back(m);
        }
        data->region = IntersectRegions(data->region, mapped);
      }
    }
  }
  const auto solution = ChooseSolution(data->region, data->target_first, data->target_second);
  data->solution_first = solution.first;
  data->solution_second = solution.second;
  std::uint16_t flags = 0;
  if (T1 > static_cast<float>(solution.first)) {
    F.end_junction_speed = static_cast<float>(solution.first);
    flags |= 0x001;
  }
  if (static_cast<float>(solution.second) < T2) {
    S.start_junction_speed = static_cast<float>(solution.second);
    flags |= 0x100;
  }
  return flags;
}

}  // namespace acceleration
