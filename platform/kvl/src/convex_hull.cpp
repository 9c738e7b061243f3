// Quickhull in 3-D with a thick plane, and the flat faces of the hull it finds.
#include "convex_hull.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace kvl {
namespace detail {

namespace {

using Vec = Eigen::Vector3d;

// Corners on an integer grid, so that which side of a face a point lies on is decided exactly.
using Grid = std::array<std::int64_t, 3>;
__extension__ typedef __int128 Wide;

struct Face {
  std::array<int, 3> v{};
  std::array<int, 3> nb{};   // the face across the edge v[k] -> v[k + 1]
  Vec normal = Vec::Zero();  // unit, in grid steps
  double offset = 0;         // normal . corner
  // The points more than the tolerance above this face, seen first from it: a list through
  // Quickhull::next_.
  int outside = -1;
  int farthest = -1;
  double farthestDistance = 0;
  bool alive = true;
  unsigned visit = 0;
};

struct HorizonEdge {
  int from, to;  // as in the visible face: counter-clockwise seen from outside
  int across;    // the face that stays
  int slot;      // the edge's index in `across`
};

// Grid steps: a 2^30th of the largest extent, far below any tolerance that matters to a mesh and
// far above what rounding leaves in a double's distance. Each point is moved by a few steps, by a
// hash of its index, so that the exact coincidences of real models (a lattice, a face on a plane of
// the axes: four points in one plane, three on one line) are gone but for chance, and every face
// made has a direction.
constexpr double kGridSteps = 1073741824.0;  // 2^30
constexpr std::int64_t kJiggle = 3;

std::int64_t jiggle(std::size_t index, std::uint64_t axis) {
  std::uint64_t h = (static_cast<std::uint64_t>(index) + 1) * 0x9E3779B97F4A7C15ull + axis;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  return static_cast<std::int64_t>(h % (2 * kJiggle + 1)) - kJiggle;
}

class Quickhull {
 public:
  // `tolerance` in the points' units.
  Quickhull(std::vector<Vec> const& points, double tolerance) : p_(points) {
    Vec lo = points.front(), hi = points.front();
    for (Vec const& p : points) {
      lo = lo.cwiseMin(p);
      hi = hi.cwiseMax(p);
    }
    double const extent = (hi - lo).maxCoeff();
    step_ = extent > 0 ? extent / kGridSteps : 1;
    Vec const mid = (lo + hi) / 2;
    grid_.reserve(points.size());
    at_.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      Grid g{};
      for (std::size_t k = 0; k < 3; ++k)
        g[k] = std::llround(
                   (points[i][static_cast<Eigen::Index>(k)] - mid[static_cast<Eigen::Index>(k)]) /
                   step_) +
               jiggle(i, k);
      grid_.push_back(g);
      at_.emplace_back(static_cast<double>(g[0]), static_cast<double>(g[1]),
                       static_cast<double>(g[2]));
    }
    // Distances in doubles are good to far less than a step, so a point this far outside a face
    // lies outside it exactly.
    eps_ = std::max(tolerance / step_, 4.0 * static_cast<double>(kJiggle));
  }

  ConvexHull run() {
    ConvexHull out;
    std::array<int, 4> simplex{};
    if (!startSimplex(simplex, out)) return out;
    next_.assign(p_.size(), -1);
    for (std::size_t i = 0; i < p_.size(); ++i) {
      int const index = static_cast<int>(i);
      if (std::find(simplex.begin(), simplex.end(), index) != simplex.end()) continue;
      assign(index, 0, faces_.size());
    }
    for (std::size_t f = 0; f < faces_.size(); ++f)
      if (faces_[f].outside >= 0) pending_.push_back(static_cast<int>(f));
    while (!pending_.empty()) {
      int const f = pending_.back();
      pending_.pop_back();
      if (faces_[static_cast<std::size_t>(f)].alive &&
          faces_[static_cast<std::size_t>(f)].outside >= 0)
        grow(f);
    }
    collect(out);
    return out;
  }

 private:
  std::vector<Vec> const& p_;
  std::vector<Grid> grid_;
  std::vector<Vec> at_;  // grid_ as doubles (exactly)
  double step_ = 1;
  double eps_ = 0;  // in grid steps
  std::vector<Face> faces_;
  std::vector<int> next_;  // the next point of the same outside list, or -1
  std::vector<int> pending_;
  unsigned stamp_ = 0;

  Face& face(int f) { return faces_[static_cast<std::size_t>(f)]; }
  Vec const& at(int i) const { return at_[static_cast<std::size_t>(i)]; }
  Grid const& grid(int i) const { return grid_[static_cast<std::size_t>(i)]; }
  double distance(Face const& f, int i) const { return f.normal.dot(at(i)) - f.offset; }

  // Twice the area vector of a b c, exactly: every term is below 2^63.
  std::array<Wide, 3> cross(int a, int b, int c) const {
    Grid const &pa = grid(a), &pb = grid(b), &pc = grid(c);
    Wide const ux = pb[0] - pa[0], uy = pb[1] - pa[1], uz = pb[2] - pa[2];
    Wide const vx = pc[0] - pa[0], vy = pc[1] - pa[1], vz = pc[2] - pa[2];
    return {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
  }
  // Whether p lies strictly above the plane of a b c (counter-clockwise seen from above), exactly.
  bool above(int a, int b, int c, int p) const {
    std::array<Wide, 3> const n = cross(a, b, c);
    Grid const &pa = grid(a), &pp = grid(p);
    return n[0] * (pp[0] - pa[0]) + n[1] * (pp[1] - pa[1]) + n[2] * (pp[2] - pa[2]) > 0;
  }
  bool above(Face const& f, int p) const { return above(f.v[0], f.v[1], f.v[2], p); }

  // The unit normal of a b c; false when they lie exactly on one line.
  bool plane(int a, int b, int c, Face& f) const {
    std::array<Wide, 3> const n = cross(a, b, c);
    if (n[0] == 0 && n[1] == 0 && n[2] == 0) return false;
    f.normal = Vec(static_cast<double>(n[0]), static_cast<double>(n[1]), static_cast<double>(n[2]))
                   .normalized();
    f.offset = f.normal.dot(at(a));
    return true;
  }

  // The first of the faces [from, to) that `i` lies outside of takes it; no face: it is inside.
  void assign(int i, std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      Face& f = faces_[k];
      double const d = distance(f, i);
      if (d > eps_) {
        next_[static_cast<std::size_t>(i)] = f.outside;
        f.outside = i;
        if (f.farthest < 0 || d > f.farthestDistance) {
          f.farthest = i;
          f.farthestDistance = d;
        }
        return;
      }
    }
  }

  // Four points spanning a tetrahedron thicker than the tolerance, or a flat result in `out`.
  bool startSimplex(std::array<int, 4>& s, ConvexHull& out) {
    out.flat = true;
    std::array<int, 6> extreme{};
    for (int axis = 0; axis < 3; ++axis) {
      int lo = 0, hi = 0;
      for (std::size_t i = 1; i < at_.size(); ++i) {
        if (at_[i][axis] < at(lo)[axis]) lo = static_cast<int>(i);
        if (at_[i][axis] > at(hi)[axis]) hi = static_cast<int>(i);
      }
      extreme[static_cast<std::size_t>(2 * axis)] = lo;
      extreme[static_cast<std::size_t>(2 * axis + 1)] = hi;
    }
    double best = -1;
    for (int a : extreme)
      for (int b : extreme) {
        double const d = (at(a) - at(b)).squaredNorm();
        if (d > best) {
          best = d;
          s[0] = a;
          s[1] = b;
        }
      }
    if (!(std::sqrt(best) > eps_)) return false;  // a point
    Vec const dir = (at(s[1]) - at(s[0])).normalized();
    best = -1;
    for (std::size_t i = 0; i < at_.size(); ++i) {
      double const d = (at_[i] - at(s[0])).cross(dir).norm();
      if (d > best) {
        best = d;
        s[2] = static_cast<int>(i);
      }
    }
    if (!(best > eps_)) return false;  // a line
    Vec const n = (at(s[1]) - at(s[0])).cross(at(s[2]) - at(s[0])).normalized();
    best = -1;
    for (std::size_t i = 0; i < at_.size(); ++i) {
      double const d = std::fabs(n.dot(at_[i] - at(s[0])));
      if (d > best) {
        best = d;
        s[3] = static_cast<int>(i);
      }
    }
    if (!(best > eps_)) {
      Vec const normal =
          (p_[static_cast<std::size_t>(s[1])] - p_[static_cast<std::size_t>(s[0])])
              .cross(p_[static_cast<std::size_t>(s[2])] - p_[static_cast<std::size_t>(s[0])])
              .normalized();
      flatOutline(normal, out);
      return false;
    }
    out.flat = false;
    int const corners[4][4] = {{0, 1, 2, 3}, {0, 3, 1, 2}, {0, 2, 3, 1}, {1, 3, 2, 0}};
    for (auto const& c : corners) {
      Face f;
      f.v = {s[static_cast<std::size_t>(c[0])], s[static_cast<std::size_t>(c[1])],
             s[static_cast<std::size_t>(c[2])]};
      // Outward: the fourth corner below.
      if (above(f, s[static_cast<std::size_t>(c[3])])) std::swap(f.v[1], f.v[2]);
      plane(f.v[0], f.v[1], f.v[2], f);
      faces_.push_back(std::move(f));
    }
    for (std::size_t a = 0; a < 4; ++a)
      for (std::size_t k = 0; k < 3; ++k) {
        int const from = faces_[a].v[k], to = faces_[a].v[(k + 1) % 3];
        for (std::size_t b = 0; b < 4; ++b)
          for (std::size_t j = 0; j < 3; ++j)
            if (faces_[b].v[j] == to && faces_[b].v[(j + 1) % 3] == from)
              faces_[a].nb[k] = static_cast<int>(b);
      }
    return true;
  }

  // The outline of a flat set, counter-clockwise about `n` (Andrew's monotone chain).
  void flatOutline(Vec const& n, ConvexHull& out) const {
    Vec const e1 = n.unitOrthogonal(), e2 = n.cross(e1);
    std::vector<std::pair<Eigen::Vector2d, int>> q;
    q.reserve(p_.size());
    for (std::size_t i = 0; i < p_.size(); ++i)
      q.emplace_back(Eigen::Vector2d(e1.dot(p_[i]), e2.dot(p_[i])), static_cast<int>(i));
    std::sort(q.begin(), q.end(), [](auto const& a, auto const& b) {
      return a.first.x() < b.first.x() || (a.first.x() == b.first.x() && a.first.y() < b.first.y());
    });
    auto turn = [](Eigen::Vector2d const& o, Eigen::Vector2d const& a, Eigen::Vector2d const& b) {
      return (a.x() - o.x()) * (b.y() - o.y()) - (a.y() - o.y()) * (b.x() - o.x());
    };
    std::vector<int> chain;
    std::vector<Eigen::Vector2d> at;
    auto push = [&](std::size_t i, std::size_t floor) {
      while (at.size() >= floor + 2 && turn(at[at.size() - 2], at.back(), q[i].first) <= 0) {
        at.pop_back();
        chain.pop_back();
      }
      at.push_back(q[i].first);
      chain.push_back(q[i].second);
    };
    for (std::size_t i = 0; i < q.size(); ++i) push(i, 0);
    std::size_t const lower = at.size() - 1;
    for (std::size_t i = q.size() - 1; i-- > 0;) push(i, lower);
    chain.pop_back();  // the first point again
    if (chain.size() < 3) return;
    out.flatNormal = n;
    for (int i : chain) out.points.push_back(p_[static_cast<std::size_t>(i)]);
  }

  // Adds the farthest point outside face `f`: every face it lies above is replaced by a cone of
  // faces from it to their outline.
  void grow(int f) {
    int const eye = face(f).farthest;
    ++stamp_;
    std::vector<int> visible{f};
    face(f).visit = stamp_;
    for (std::size_t k = 0; k < visible.size(); ++k)
      for (int g : face(visible[k]).nb) {
        if (face(g).visit == stamp_) continue;
        if (above(face(g), eye)) {
          face(g).visit = stamp_;
          visible.push_back(g);
        }
      }
    std::vector<HorizonEdge> horizon;
    for (int v : visible)
      for (std::size_t k = 0; k < 3; ++k) {
        int const g = face(v).nb[k];
        if (face(g).visit == stamp_) continue;
        HorizonEdge e{face(v).v[k], face(v).v[(k + 1) % 3], g, -1};
        for (std::size_t j = 0; j < 3; ++j)
          if (face(g).v[j] == e.to && face(g).v[(j + 1) % 3] == e.from)
            e.slot = static_cast<int>(j);
        horizon.push_back(e);
      }
    std::vector<HorizonEdge> loop;
    std::vector<Face> made;
    // With exact sides and no coincidences the faces seen always form one disc and a new face
    // always has a direction; should chance bring a coincidence, the point is left out.
    if (!chain(horizon, loop) || !makeFaces(loop, eye, made)) {
      leaveOut(f, eye);
      return;
    }
    std::size_t const first = faces_.size();
    std::size_t const n = loop.size();
    for (std::size_t i = 0; i < n; ++i) {
      Face& m = made[i];
      m.nb = {loop[i].across, static_cast<int>(first + (i + 1) % n),
              static_cast<int>(first + (i + n - 1) % n)};
      face(loop[i].across).nb[static_cast<std::size_t>(loop[i].slot)] = static_cast<int>(first + i);
      faces_.push_back(std::move(m));
    }
    for (int v : visible) {
      face(v).alive = false;
      for (int i = face(v).outside; i >= 0;) {
        int const following = next_[static_cast<std::size_t>(i)];
        if (i != eye) assign(i, first, faces_.size());
        i = following;
      }
      face(v).outside = -1;
    }
    for (std::size_t i = first; i < faces_.size(); ++i)
      if (faces_[i].outside >= 0) pending_.push_back(static_cast<int>(i));
  }

  // The horizon's edges in order around it; false unless they form one simple loop.
  static bool chain(std::vector<HorizonEdge> const& edges, std::vector<HorizonEdge>& loop) {
    if (edges.size() < 3) return false;
    std::vector<std::pair<int, std::size_t>> byStart;
    for (std::size_t i = 0; i < edges.size(); ++i) {
      if (edges[i].slot < 0) return false;
      byStart.emplace_back(edges[i].from, i);
    }
    std::sort(byStart.begin(), byStart.end());
    for (std::size_t i = 1; i < byStart.size(); ++i)
      if (byStart[i].first == byStart[i - 1].first) return false;  // a vertex met twice
    std::size_t at = 0;
    for (std::size_t step = 0; step < edges.size(); ++step) {
      loop.push_back(edges[at]);
      auto const next = std::lower_bound(byStart.begin(), byStart.end(),
                                         std::make_pair(edges[at].to, std::size_t{0}));
      if (next == byStart.end() || next->first != edges[at].to) return false;
      at = next->second;
      if (at == 0 && step + 1 != edges.size()) return false;  // a shorter loop
    }
    return at == 0;
  }

  bool makeFaces(std::vector<HorizonEdge> const& loop, int eye, std::vector<Face>& made) const {
    for (HorizonEdge const& e : loop) {
      Face m;
      m.v = {e.from, e.to, eye};
      if (!plane(m.v[0], m.v[1], m.v[2], m)) return false;
      made.push_back(std::move(m));
    }
    return true;
  }

  void leaveOut(int f, int eye) {
    Face& g = face(f);
    int* link = &g.outside;
    while (*link != eye) link = &next_[static_cast<std::size_t>(*link)];
    *link = next_[static_cast<std::size_t>(eye)];
    g.farthest = -1;
    g.farthestDistance = 0;
    for (int i = g.outside; i >= 0; i = next_[static_cast<std::size_t>(i)]) {
      double const d = distance(g, i);
      if (g.farthest < 0 || d > g.farthestDistance) {
        g.farthest = i;
        g.farthestDistance = d;
      }
    }
    if (g.outside >= 0) pending_.push_back(f);
  }

  void collect(ConvexHull& out) const {
    std::vector<int> faceNumber(faces_.size(), -1), pointNumber(p_.size(), -1);
    for (std::size_t f = 0; f < faces_.size(); ++f) {
      if (!faces_[f].alive) continue;
      faceNumber[f] = static_cast<int>(out.triangles.size());
      std::array<int, 3> t{};
      for (std::size_t k = 0; k < 3; ++k) {
        int& number = pointNumber[static_cast<std::size_t>(faces_[f].v[k])];
        if (number < 0) {
          number = static_cast<int>(out.points.size());
          out.points.push_back(p_[static_cast<std::size_t>(faces_[f].v[k])]);
        }
        t[k] = number;
      }
      out.triangles.push_back(t);
    }
    for (std::size_t f = 0; f < faces_.size(); ++f) {
      if (!faces_[f].alive) continue;
      std::array<int, 3> nb{};
      for (std::size_t k = 0; k < 3; ++k)
        nb[k] = faceNumber[static_cast<std::size_t>(faces_[f].nb[k])];
      out.neighbours.push_back(nb);
    }
  }
};

Vec triangleNormal(std::array<Vec, 3> const& t) { return (t[1] - t[0]).cross(t[2] - t[0]); }

}  // namespace

ConvexHull convexHull(std::vector<Eigen::Vector3d> const& points, double tolerance) {
  for (Vec const& p : points)
    if (!p.allFinite()) return ConvexHull{{}, {}, {}, true, Vec::Zero()};
  if (points.empty()) return ConvexHull{{}, {}, {}, true, Vec::Zero()};
  return Quickhull(points, tolerance).run();
}

bool HullFace::holds(Eigen::Vector3d const& p) const {
  for (std::array<Vec, 3> const& t : triangles) {
    Vec const q = p - normal * normal.dot(p - t[0]);
    bool inside = true;
    for (std::size_t k = 0; k < 3 && inside; ++k) {
      Vec const& a = t[k];
      Vec const& b = t[(k + 1) % 3];
      inside = normal.dot((b - a).cross(q - a)) >= 0;
    }
    if (inside) return true;
  }
  return false;
}

std::vector<HullFace> hullFaces(ConvexHull const& hull, double tolerance) {
  std::vector<HullFace> out;
  if (hull.flat) {
    if (hull.points.size() < 3) return out;
    for (double side : {1.0, -1.0}) {
      HullFace f;
      f.normal = hull.flatNormal * side;
      for (std::size_t i = 1; i + 1 < hull.points.size(); ++i) {
        std::array<Vec, 3> t{hull.points[0], hull.points[i], hull.points[i + 1]};
        if (side < 0) std::swap(t[1], t[2]);
        f.area += triangleNormal(t).norm() / 2;
        f.triangles.push_back(t);
      }
      out.push_back(std::move(f));
    }
    return out;
  }
  auto corners = [&](std::size_t t) {
    std::array<Vec, 3> c;
    for (std::size_t k = 0; k < 3; ++k)
      c[k] = hull.points[static_cast<std::size_t>(hull.triangles[t][k])];
    return c;
  };
  // Faces grow from their largest triangle: a sliver's direction is rounding. A neighbour joins
  // when its corners lie within the tolerance of that triangle's plane and it does not face away.
  std::vector<double> areas;
  for (std::size_t t = 0; t < hull.triangles.size(); ++t)
    areas.push_back(triangleNormal(corners(t)).norm());
  std::vector<std::size_t> seeds(hull.triangles.size());
  for (std::size_t t = 0; t < seeds.size(); ++t) seeds[t] = t;
  std::stable_sort(seeds.begin(), seeds.end(),
                   [&](std::size_t a, std::size_t b) { return areas[a] > areas[b]; });
  std::vector<bool> taken(hull.triangles.size(), false);
  for (std::size_t seed : seeds) {
    if (taken[seed]) continue;
    std::array<Vec, 3> const s = corners(seed);
    Vec const n0 = triangleNormal(s).normalized();
    double const d0 = n0.dot(s[0]);
    std::vector<std::size_t> group{seed};
    taken[seed] = true;
    Vec sum = Vec::Zero();
    HullFace f;
    for (std::size_t k = 0; k < group.size(); ++k) {
      std::array<Vec, 3> const t = corners(group[k]);
      Vec const n = triangleNormal(t);
      sum += n;
      f.area += n.norm() / 2;
      f.triangles.push_back(t);
      for (int g : hull.neighbours[group[k]]) {
        auto const next = static_cast<std::size_t>(g);
        if (taken[next]) continue;
        std::array<Vec, 3> const c = corners(next);
        bool joins = triangleNormal(c).dot(n0) >= 0;
        for (Vec const& x : c) joins = joins && std::fabs(n0.dot(x) - d0) <= tolerance;
        if (!joins) continue;
        taken[next] = true;
        group.push_back(next);
      }
    }
    f.normal = sum.norm() > 0 ? Vec(sum.normalized()) : n0;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace detail
}  // namespace kvl
