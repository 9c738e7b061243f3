// The exact solver: the junction speeds allowed by every axis, as the intersection of regions.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "axis_list.h"
#include "bot_settings.h"
#include "impulse_solver.h"
#include "records.h"
#include "solver_common.h"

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

void SetOrigin(SolverRegion& out) {
  out.clear();
  out.push_back(SolverVertex(0, 0));
}

// A single-vertex region: the segment from its vertex to its end point (or the point alone).
void IntersectDegenerate(const SolverRegion& d, const SolverRegion& other, SolverRegion& out) {
  const SolverVertex& v = d.front();
  Pt lo{v.x, v.y};
  Pt hi = v.end ? Pt{v.end->first, v.end->second} : lo;
  if (Norm2(hi) < Norm2(lo)) std::swap(lo, hi);
  if (IsOrigin(hi)) return SetOrigin(out);
  Pt limit;
  if (other.size() == 1) {
    const SolverVertex& o = other.front();
    Pt olo{o.x, o.y};
    Pt ohi = o.end ? Pt{o.end->first, o.end->second} : olo;
    if (Norm2(ohi) < Norm2(olo)) std::swap(olo, ohi);
    if (IsOrigin(ohi) || !Collinear(ohi, hi)) return SetOrigin(out);
    if (Norm2(olo) > Norm2(lo)) lo = olo;
    limit = ohi;
  } else {
    limit = ExtentPoint(other, hi, BoundaryPoint(other, hi));
  }
  if (Norm2(lo) > Norm2(limit)) return SetOrigin(out);
  const Pt top = Nearer(hi, limit);
  out.clear();
  out.push_back(MakeVertex(lo, &top));
}

// The region operations write into storage of their caller's (out must not be a or b), with
// scratch lists kept per thread, so that solving allocates nothing once warmed up.
void SolverBoxInto(double a, double b, SolverRegion& out) {
  out.clear();
  if (a != 0 && b != 0) {
    out.push_back(SolverVertex(a, 0));
    out.push_back(SolverVertex(a, b));
    out.push_back(SolverVertex(0, b));
  } else if (a == 0 && b == 0) {
    out.push_back(SolverVertex(0, 0));
  } else {
    out.push_back(SolverVertex(0, 0, {a, b}));
  }
}

void IntersectRegionsInto(const SolverRegion& a, const SolverRegion& b, SolverRegion& out) {
  if (a.empty() || b.empty()) return SetOrigin(out);
  if (a.size() == 1) return IntersectDegenerate(a, b, out);
  if (b.size() == 1) return IntersectDegenerate(b, a, out);

  // Every direction where either boundary has a vertex, from the x axis towards the y axis.
  thread_local std::vector<Pt> dirs, unique;
  dirs.clear();
  unique.clear();
  for (const SolverRegion* r : {&a, &b})
    for (const SolverVertex& v : *r)
      if (!IsOrigin(Pt{v.x, v.y})) dirs.push_back(Pt{v.x, v.y});
  std::sort(dirs.begin(), dirs.end(), [](Pt p, Pt q) { return KeyGreater(p, q); });
  for (Pt d : dirs)
    if (unique.empty() || !Collinear(unique.back(), d)) unique.push_back(d);

  out.clear();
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
}

// region = region ∩ other, through a scratch result copied back into region's own storage.
void IntersectInPlace(SolverRegion& region, const SolverRegion& other) {
  thread_local SolverRegion result;
  IntersectRegionsInto(region, other, result);
  region.assign(result.begin(), result.end());
}

}  // namespace

SolverVertex::SolverVertex(double x_, double y_) : x(x_), y(y_), key(KeyOf(x_, y_)) {}
SolverVertex::SolverVertex(double x_, double y_, std::pair<double, double> end_)
    : x(x_), y(y_), key(KeyOf(x_, y_)), end(end_) {}

std::ostream& operator<<(std::ostream& os, const SolverVertex& v) {
  os << "(" << v.x << "," << v.y << ")"
     << "/" << v.key;
  if (v.end)
    os << "+"
       << "(" << v.end->first << "," << v.end->second << ")";
  return os;
}

std::ostream& operator<<(std::ostream& os, const SolverRegion& r) {
  for (std::size_t i = 0; i < r.size(); ++i) os << (i == 0 ? "\n    " : "\n -> ") << r[i];
  return os;
}

namespace acceleration {

SolverRegion SolverBox(double a, double b) {
  SolverRegion out;
  SolverBoxInto(a, b, out);
  return out;
}

SolverRegion IntersectRegions(const SolverRegion& a, const SolverRegion& b) {
  SolverRegion out;
  IntersectRegionsInto(a, b, out);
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
    const double a = l.max_change.ToFloat(), n = l.min_change.ToFloat(),
                 c = l.impulse_limit.ToFloat();
    const double d = std::max(a, c), e = std::min(a, n);
    SolverRegion same, reversal;
    if (a != 0) {
      same.push_back(SolverVertex(a, 0));
      if (e > 0) same.push_back(SolverVertex(d, d - e));
      same.push_back(
          SolverVertex(d, d, {0, 0}));  // the diagonal goes on: equal speeds are always fine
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

std::shared_ptr<ExactSolverData> ExactSolver::NewData() {
  // Junctions leave the ring in order, so the oldest record handed out is the likeliest to be
  // free again (held by no block): reuse it, with its region's storage, or hand out another.
  constexpr std::size_t kMaxRecords = 4096;
  if (!data_pool_.empty()) {
    std::shared_ptr<ExactSolverData>& oldest = data_pool_[next_data_];
    if (oldest.use_count() == 1) {
      next_data_ = (next_data_ + 1) % data_pool_.size();
      ExactSolverData& d = *oldest;
      d.target_first = d.target_second = d.solution_first = d.solution_second = 0;
      d.region.clear();
      return oldest;
    }
  }
  auto data = std::make_shared<ExactSolverData>();
  if (data_pool_.size() < kMaxRecords) {
    // The newest record goes just before the oldest, which stays next in turn.
    data_pool_.insert(data_pool_.begin() + static_cast<std::ptrdiff_t>(next_data_), data);
    next_data_ = (next_data_ + 1) % data_pool_.size();
  }
  return data;
}

std::uint16_t ExactSolver::Solve(Block& F, Block& S) {
  const float T1 = F.end_junction_speed, T2 = S.start_junction_speed;
  auto data = std::dynamic_pointer_cast<ExactSolverData>(F.end_solver_data);
  if (data) {
    if (T1 == static_cast<float>(data->solution_first) &&
        T2 == static_cast<float>(data->solution_second))
      return 0;
    SolverBoxInto(T1, T2, box_);
    IntersectInPlace(data->region, box_);
  } else {
    data = NewData();
    data->target_first = T1;
    data->target_second = T2;
    F.end_solver_data = data;
    S.start_solver_data = data;
    SolverBoxInto(T1, T2, data->region);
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
        SolverBoxInto(data->target_first, bound, box_);
        IntersectInPlace(data->region, box_);
      } else if (h == 0) {
        const double bound = shape.front().x / g;
        if (bound > data->target_first) continue;
        SolverBoxInto(bound, data->target_second, box_);
        IntersectInPlace(data->region, box_);
      } else {
        SolverRegion& mapped = mapped_;
        mapped.clear();
        for (const SolverVertex& v : shape) {
          SolverVertex m(v.x / g, v.y / h);
          if (v.end) {
            std::pair<double, double> e = *v.end;
            if (e.first == 0 && e.second == 0) e = {data->target_first, data->target_first};
            m.end = std::make_pair(e.first / g, e.second / h);
          }
          mapped.push_back(m);
        }
        IntersectInPlace(data->region, mapped);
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
