// Z-indexes and horizontal cuts.
//
// A cut follows the mesh: a corner counts as above the plane when its z is greater than the
// height, otherwise below, so every face that the plane crosses has exactly one edge where the
// surface goes down through it (entry) and one where it comes up (exit). The point on an edge is
// computed from its lower to its upper corner, so both faces of the edge get the same point and
// the walk from face to face never compares coordinates.
#include <algorithm>
#include <exception>
#include <functional>
#include <thread>

#include "internal.h"
#include "quarnet/quarnet.h"

namespace LibWrenna {

using namespace quarnet::detail;

namespace {

struct Item {
  double lo, hi;
  int idx;
};

// Items inserted into a z-index between two calls of the caller's check.
constexpr std::size_t kItemsPerCheck = 8192;

// Inserted in ascending order of their low ends: every descent then follows the same right
// spine, which is far kinder to the cache than element order.
template <typename Tree, typename Handle>
void fill(Tree& tree, std::vector<Item>& items, std::function<void()> const& check) {
  std::sort(items.begin(), items.end(), [](Item const& a, Item const& b) {
    return a.lo < b.lo || (a.lo == b.lo && a.idx < b.idx);
  });
  tree.reserve(items.size());
  std::size_t inserted = 0;
  for (Item const& it : items) {
    if (check && ++inserted % kItemsPerCheck == 0) check();
    tree.insert(typename Tree::value_type({it.lo, it.hi}, Handle(it.idx)));
  }
}

}  // namespace

void ConnectedMesh::layerMatch(double tolerance) { layerMatch(tolerance, {}); }

void ConnectedMesh::layerMatch(double tolerance, std::function<void()> const& check) {
  clearZIndexingData();
  std::vector<Item> faceItems;
  faceItems.reserve(n_faces());
  for (auto f : faces()) {
    VH c[3];
    quarnet::detail::corners(*this, f, c);
    double lo = point(c[0])[2], hi = lo;
    for (int i = 1; i < 3; ++i) {
      double const z = point(c[i])[2];
      lo = std::min(lo, z);
      hi = std::max(hi, z);
    }
    faceItems.push_back({lo - tolerance, hi + tolerance, f.idx()});
  }
  std::vector<Item> vertexItems;
  vertexItems.reserve(n_vertices());
  for (auto v : vertices()) {
    double const z = point(v)[2];
    vertexItems.push_back({z - tolerance, z + tolerance, v.idx()});
  }
  // The two trees are independent: on a big shell the vertex tree is built beside the face tree.
  if (vertexItems.size() < 50000) {
    try {
      fill<FaceZIndex, FH>(faceZIndex_, faceItems, check);
      fill<VertexZIndex, VH>(vertexZIndex_, vertexItems, check);
    } catch (...) {
      clearZIndexingData();
      throw;
    }
    return;
  }
  std::exception_ptr failed;
  std::thread side([&] {
    try {
      fill<VertexZIndex, VH>(vertexZIndex_, vertexItems, check);
    } catch (...) {
      failed = std::current_exception();
    }
  });
  try {
    fill<FaceZIndex, FH>(faceZIndex_, faceItems, check);
  } catch (...) {
    side.join();
    clearZIndexingData();
    throw;
  }
  side.join();
  if (failed) {
    clearZIndexingData();
    std::rethrow_exception(failed);
  }
}

void ConnectedMesh::clearZIndexingData() {
  faceZIndex_.clear();
  vertexZIndex_.clear();
}

namespace {

struct Cutter {
  Mesh& m;
  double z;

  bool above(VH v) const { return m.point(v)[2] > z; }
  // The halfedge of f that goes down through the plane, and the one that comes up.
  bool crossing(FH f, HH& entry, HH& exit) const {
    HH h = m.halfedge_handle(f);
    bool found = false;
    for (int i = 0; i < 3; ++i) {
      bool const a = above(m.from_vertex_handle(h)), b = above(m.to_vertex_handle(h));
      if (a && !b) {
        entry = h;
        found = true;
      } else if (!a && b) {
        exit = h;
      }
      h = m.next_halfedge_handle(h);
    }
    return found;
  }
  garvel::Vector2 cutPoint(HH h) const {
    Mesh::Point p = m.point(m.from_vertex_handle(h)), q = m.point(m.to_vertex_handle(h));
    if (p[2] > q[2]) std::swap(p, q);
    double const t = (z - p[2]) / (q[2] - p[2]);
    return garvel::Vector2(p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1]));
  }
  static void append(std::vector<garvel::Vector2>& pts, garvel::Vector2 const& p) {
    if (pts.empty() || pts.back() != p) pts.push_back(p);
  }
  // Walks from face f, entered through `entry`, until the walk closes or leaves the surface.
  // Returns true when it closed.
  bool walk(FH f, HH entry, std::vector<garvel::Vector2>& pts) {
    FH const start = f;
    pts.clear();
    append(pts, cutPoint(entry));
    for (;;) {
      m.status(f).set_tagged2(true);
      HH in, out;
      crossing(f, in, out);
      append(pts, cutPoint(out));
      HH const next = m.opposite_halfedge_handle(out);
      FH const g = m.face_handle(next);
      if (!g.is_valid()) return false;
      if (m.status(g).tagged2()) return g == start;
      f = g;
    }
  }
};

}  // namespace

bool ConnectedMesh::generatePaths(double z, std::list<garvel::Loop>& loops,
                                  std::vector<garvel::OpenPath>& paths) {
  std::vector<FH> candidates;
  if (!faceZIndex_.empty()) {
    candidates = quarnet::facesAt(*this, z);
  } else {
    candidates.reserve(n_faces());
    for (auto f : faces()) candidates.push_back(f);
  }
  Cutter cut{*this, z};
  std::vector<FH> crossing;
  std::vector<HH> entries;
  for (FH f : candidates) {
    if (!f.is_valid() || static_cast<std::size_t>(f.idx()) >= n_faces() || status(f).deleted())
      continue;
    HH in, out;
    if (!cut.crossing(f, in, out)) continue;
    crossing.push_back(f);
    entries.push_back(in);
  }
  bool open = false;
  std::vector<garvel::Vector2> pts;
  // First the pieces that start at the surface's boundary, so each is walked from its beginning.
  for (std::size_t i = 0; i < crossing.size(); ++i) {
    if (status(crossing[i]).tagged2()) continue;
    if (face_handle(opposite_halfedge_handle(entries[i])).is_valid()) continue;
    cut.walk(crossing[i], entries[i], pts);
    if (pts.size() >= 2) {
      paths.emplace_back(pts.begin(), pts.end());
      open = true;
    }
  }
  for (std::size_t i = 0; i < crossing.size(); ++i) {
    if (status(crossing[i]).tagged2()) continue;
    bool const closed = cut.walk(crossing[i], entries[i], pts);
    if (closed) {
      // The last point is the first one again.
      while (pts.size() > 1 && pts.back() == pts.front()) pts.pop_back();
      if (pts.size() >= 3) loops.emplace_back(pts);
    } else if (pts.size() >= 2) {
      // A walk that ran into a face already walked (only on broken surfaces).
      paths.emplace_back(pts.begin(), pts.end());
      open = true;
    }
  }
  for (FH f : crossing) status(f).set_tagged2(false);
  return open;
}

}  // namespace LibWrenna

namespace quarnet {

std::vector<OpenMesh::FaceHandle> facesAt(LibWrenna::ConnectedMesh const& mesh, double z) {
  std::vector<OpenMesh::FaceHandle> out;
  stab(mesh.faceZIndex(), z, [&](OpenMesh::FaceHandle f) { out.push_back(f); });
  return out;
}

}  // namespace quarnet
