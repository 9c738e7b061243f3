// The simplified mesh of the orientation scores: grid vertex clustering.
//
// The scores read face normals, areas, footprints and cuts, never the fine shape, so a shell over
// its face budget is clustered on a uniform grid: every vertex of a cell moves to the one point
// that fits the planes of the cell's faces best (the least-squares point of their area-weighted
// quadrics), so flat faces stay flat, edges and corners stay where they were, and a face whose
// corners fall into fewer than three cells vanishes. The grid size is searched so that the face
// count lands just under the budget. Linear in the faces, where an edge-collapse decimator keeps a
// priority queue and rewrites the kernel's topology at every step.
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "orient_internal.h"
#include "quarnet/shell_builder.h"

namespace LibWrenna {
namespace detail {

namespace {

struct Triangle {
  std::uint32_t v[3];
};

// The shell's live faces as corner indexes, and its points.
struct Soup {
  std::vector<Eigen::Vector3d> points;
  std::vector<Triangle> faces;
};

Soup soupOf(ConnectedMesh const& s) {
  Soup out;
  out.points.resize(s.n_vertices());
  for (std::size_t i = 0; i < s.n_vertices(); ++i) {
    auto const& p = s.point(OpenMesh::VertexHandle(static_cast<int>(i)));
    out.points[i] = Eigen::Vector3d(p[0], p[1], p[2]);
  }
  out.faces.reserve(s.n_faces());
  for (auto f : s.faces()) {
    OpenMesh::HalfedgeHandle h = s.halfedge_handle(f);
    Triangle t;
    for (int k = 0; k < 3; ++k) {
      t.v[k] = static_cast<std::uint32_t>(s.to_vertex_handle(h).idx());
      h = s.next_halfedge_handle(h);
    }
    out.faces.push_back(t);
  }
  return out;
}

// Open addressing from a cell's packed grid coordinates to its number.
class CellTable {
 public:
  explicit CellTable(std::size_t expected) {
    std::size_t n = 16;
    while (n < 2 * expected) n <<= 1;
    keys_.assign(n, kEmpty);
    ids_.assign(n, 0);
    mask_ = n - 1;
  }
  // The cell's number, a new one (the count so far) for a key not seen before.
  std::uint32_t find(std::uint64_t key) {
    std::size_t i = mix(key) & mask_;
    while (keys_[i] != kEmpty) {
      if (keys_[i] == key) return ids_[i];
      i = (i + 1) & mask_;
    }
    keys_[i] = key;
    ids_[i] = count_;
    return count_++;
  }
  std::uint32_t count() const { return count_; }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t(0);
  static std::size_t mix(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return static_cast<std::size_t>(k);
  }
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> ids_;
  std::size_t mask_ = 0;
  std::uint32_t count_ = 0;
};

// One clustering at cell size `cell`: the cell of every vertex and the faces that keep three
// cells, each face once. Two faces on the same three cells with opposite windings are the two
// sides of a wall thinner than a cell: both go, as the wall has no inside left.
struct Clustering {
  std::vector<std::uint32_t> cellOf;  // per input vertex
  std::uint32_t cells = 0;
  std::vector<Triangle> faces;  // in cell numbers, in input order
};

Clustering cluster(Soup const& soup, Eigen::Vector3d const& origin, double cell) {
  Clustering c;
  std::size_t const nv = soup.points.size();
  c.cellOf.resize(nv);
  CellTable table(std::min<std::size_t>(nv, 1u << 24));
  for (std::size_t i = 0; i < nv; ++i) {
    Eigen::Vector3d const q = (soup.points[i] - origin) / cell;
    auto const axis = [](double x) {
      return static_cast<std::uint64_t>(std::min(std::max(std::floor(x), 0.0), 2097151.0));
    };
    c.cellOf[i] = table.find(axis(q.x()) | axis(q.y()) << 21 | axis(q.z()) << 42);
  }
  c.cells = table.count();

  struct Keyed {
    std::uint32_t sorted[3];
    bool even;  // winding of the cells as sorted
    std::uint32_t index;
  };
  std::vector<Keyed> kept;
  kept.reserve(soup.faces.size() / 4);
  for (std::size_t f = 0; f < soup.faces.size(); ++f) {
    std::uint32_t const a = c.cellOf[soup.faces[f].v[0]], b = c.cellOf[soup.faces[f].v[1]],
                        d = c.cellOf[soup.faces[f].v[2]];
    if (a == b || b == d || a == d) continue;
    Keyed k{{a, b, d}, true, static_cast<std::uint32_t>(f)};
    // Three swaps at most: each flips the winding.
    if (k.sorted[0] > k.sorted[1]) std::swap(k.sorted[0], k.sorted[1]), k.even = !k.even;
    if (k.sorted[1] > k.sorted[2]) std::swap(k.sorted[1], k.sorted[2]), k.even = !k.even;
    if (k.sorted[0] > k.sorted[1]) std::swap(k.sorted[0], k.sorted[1]), k.even = !k.even;
    kept.push_back(k);
  }
  std::vector<std::uint32_t> order(kept.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  auto const less = [&](std::uint32_t x, std::uint32_t y) {
    Keyed const &p = kept[x], &q = kept[y];
    if (p.sorted[0] != q.sorted[0]) return p.sorted[0] < q.sorted[0];
    if (p.sorted[1] != q.sorted[1]) return p.sorted[1] < q.sorted[1];
    if (p.sorted[2] != q.sorted[2]) return p.sorted[2] < q.sorted[2];
    return p.index < q.index;
  };
  std::sort(order.begin(), order.end(), less);
  std::vector<char> keep(kept.size(), 0);
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i;
    int even = 0, odd = 0;
    auto const same = [&](std::uint32_t x, std::uint32_t y) {
      return kept[x].sorted[0] == kept[y].sorted[0] && kept[x].sorted[1] == kept[y].sorted[1] &&
             kept[x].sorted[2] == kept[y].sorted[2];
    };
    for (; j < order.size() && same(order[i], order[j]); ++j) (kept[order[j]].even ? even : odd)++;
    // One face per winding that outnumbers the other; the first of it in input order.
    if (even != odd) {
      bool const want = even > odd;
      for (std::size_t k = i; k < j; ++k)
        if (kept[order[k]].even == want) {
          keep[order[k]] = 1;
          break;
        }
    }
    i = j;
  }
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (keep[i]) {
      Triangle const& t = soup.faces[kept[i].index];
      c.faces.push_back({{c.cellOf[t.v[0]], c.cellOf[t.v[1]], c.cellOf[t.v[2]]}});
    }
  return c;
}

// The point of every cell: the least-squares fit of the planes of the faces touching it, found
// from the mean of its vertices along the directions the planes fix (the others keep the mean).
std::vector<Eigen::Vector3d> cellPoints(Soup const& soup, Clustering const& c, double cell) {
  struct Sum {
    Eigen::Matrix3d a = Eigen::Matrix3d::Zero();
    Eigen::Vector3d b = Eigen::Vector3d::Zero();
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    double n = 0;
  };
  std::vector<Sum> sums(c.cells);
  for (std::size_t i = 0; i < soup.points.size(); ++i) {
    sums[c.cellOf[i]].mean += soup.points[i];
    sums[c.cellOf[i]].n += 1;
  }
  for (Triangle const& t : soup.faces) {
    Eigen::Vector3d const& p0 = soup.points[t.v[0]];
    Eigen::Vector3d const n = (soup.points[t.v[1]] - p0).cross(soup.points[t.v[2]] - p0);
    double const twice = n.norm();
    if (!(twice > 0)) continue;
    Eigen::Vector3d const u = n / twice;
    double const w = twice / 2, d = -u.dot(p0);
    Eigen::Matrix3d const a = w * u * u.transpose();
    Eigen::Vector3d const b = -w * d * u;
    std::uint32_t const cells[3] = {c.cellOf[t.v[0]], c.cellOf[t.v[1]], c.cellOf[t.v[2]]};
    for (int k = 0; k < 3; ++k) {
      if (k > 0 && cells[k] == cells[0]) continue;
      if (k > 1 && cells[k] == cells[1]) continue;
      sums[cells[k]].a += a;
      sums[cells[k]].b += b;
    }
  }
  std::vector<Eigen::Vector3d> out(c.cells);
  for (std::uint32_t i = 0; i < c.cells; ++i) {
    Sum const& s = sums[i];
    Eigen::Vector3d const mean = s.n > 0 ? Eigen::Vector3d(s.mean / s.n) : Eigen::Vector3d::Zero();
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen;
    eigen.computeDirect(s.a);
    Eigen::Vector3d const lambda = eigen.eigenvalues();
    double const largest = lambda.cwiseAbs().maxCoeff();
    Eigen::Vector3d const r = eigen.eigenvectors().transpose() * (s.b - s.a * mean);
    // Nearly parallel planes fix a point far away along their common line: then only the
    // clearly fixed directions move it, and at worst it stays at the mean.
    out[i] = mean;
    for (double threshold : {1e-3, 1e-1}) {
      Eigen::Vector3d step = Eigen::Vector3d::Zero();
      for (int k = 0; k < 3; ++k)
        if (largest > 0 && std::fabs(lambda[k]) > threshold * largest) step[k] = r[k] / lambda[k];
      Eigen::Vector3d const moved = eigen.eigenvectors() * step;
      if (moved.allFinite() && moved.norm() <= cell) {
        out[i] = mean + moved;
        break;
      }
    }
  }
  return out;
}

}  // namespace

ConnectedMesh clusterShell(ConnectedMesh const& shell, std::size_t budget) {
  Soup const soup = soupOf(shell);
  Eigen::Vector3d lo = Eigen::Vector3d::Constant(HUGE_VAL), hi = -lo;
  for (Eigen::Vector3d const& p : soup.points) {
    lo = lo.cwiseMin(p);
    hi = hi.cwiseMax(p);
  }
  double area = 0;
  for (Triangle const& t : soup.faces) {
    Eigen::Vector3d const& p0 = soup.points[t.v[0]];
    area += (soup.points[t.v[1]] - p0).cross(soup.points[t.v[2]] - p0).norm() / 2;
  }
  double const extent = std::max((hi - lo).maxCoeff(), 1e-9);
  // A closed surface of area A on cells of size s keeps about 3 A / s² faces.
  double cell = std::sqrt(3 * std::max(area, 1e-18) / static_cast<double>(budget));
  cell = std::min(std::max(cell, extent / 2e6), extent);

  // Bisection on the cell size for the most faces within the budget, a few passes at most: each
  // pass is one sweep over the faces.
  Clustering best;
  double bestCell = 0;
  Clustering fallback;  // the fewest faces above the budget, for budgets no grid meets
  double fallbackCell = 0;
  double small = 0, large = 0;  // cell sizes known to give too many faces / few enough
  for (int pass = 0; pass < 8; ++pass) {
    Clustering c = cluster(soup, lo, cell);
    std::size_t const n = c.faces.size();
    if (n <= budget && n > 0) {
      if (n > best.faces.size()) {
        best = std::move(c);
        bestCell = cell;
      }
      large = cell;
      if (static_cast<double>(best.faces.size()) >= 0.8 * static_cast<double>(budget)) break;
    } else if (n > budget) {
      if (fallback.faces.empty() || n < fallback.faces.size()) {
        fallback = std::move(c);
        fallbackCell = cell;
      }
      small = cell;
    } else {
      large = cell;  // everything collapsed
    }
    if (small > 0 && large > 0) {
      cell = std::sqrt(small * large);
    } else if (large > 0) {
      cell = large * 0.8;
    } else {
      double const ratio = n > 0 ? std::sqrt(static_cast<double>(n) / budget) : 2.0;
      cell = cell * std::max(1.1, ratio * 1.05);
    }
  }
  if (best.faces.empty()) {
    best = std::move(fallback);
    bestCell = fallbackCell;
  }

  ConnectedMesh out;
  if (best.faces.empty()) return out;
  std::vector<Eigen::Vector3d> const points = cellPoints(soup, best, bestCell);
  // Only cells that corner a kept face become vertices, numbered in order of first use.
  std::vector<std::int32_t> vertexOf(best.cells, -1);
  std::vector<std::uint32_t> used;
  for (Triangle const& t : best.faces)
    for (std::uint32_t v : t.v)
      if (vertexOf[v] < 0) {
        vertexOf[v] = static_cast<std::int32_t>(used.size());
        used.push_back(v);
      }
  out.request_face_normals();
  {
    quarnet::ShellBuilder builder(out, used.size(), best.faces.size());
    for (std::uint32_t v : used)
      builder.addVertex(MeshKernel::Point(points[v].x(), points[v].y(), points[v].z()));
    for (Triangle const& t : best.faces)
      builder.addFaceOrApart(OpenMesh::VertexHandle(vertexOf[t.v[0]]),
                             OpenMesh::VertexHandle(vertexOf[t.v[1]]),
                             OpenMesh::VertexHandle(vertexOf[t.v[2]]));
    builder.finish();
  }
  out.update_face_normals();
  return out;
}

}  // namespace detail
}  // namespace LibWrenna
