// Face regions: islands of chosen faces, their boundary loops, areas and grouping by distance.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_set>

#include "internal.h"

namespace LibWrenna {

using namespace quarnet::detail;

// Flood fills from each chosen face in input order, so islands come out in the order of their
// first listed face. Invalid, out-of-range and deleted handles are skipped, and a face listed
// twice counts once. With byEdges false, faces that touch at a single vertex already join one
// island.
std::vector<FaceRegion> FaceRegion::discreteIslands(ConnectedMesh const& mesh,
                                                    std::vector<OpenMesh::FaceHandle> const& faces,
                                                    bool byEdges) {
  std::size_t const nf = mesh.n_faces();
  std::vector<char> chosen(nf, 0);
  for (FH f : faces)
    if (f.is_valid() && static_cast<std::size_t>(f.idx()) < nf && !mesh.status(f).deleted())
      chosen[f.idx()] = 1;
  std::vector<char> seen(nf, 0);
  std::vector<FaceRegion> out;
  std::vector<FH> stack;
  // Marks a face when it is pushed, not when it is popped, so it enters the stack at most once.
  // The validity test comes first because the far side of a mesh border has no face to index with.
  auto take = [&](FH g) {
    if (g.is_valid() && chosen[g.idx()] && !seen[g.idx()]) {
      seen[g.idx()] = 1;
      stack.push_back(g);
    }
  };
  for (FH f0 : faces) {
    if (!f0.is_valid() || static_cast<std::size_t>(f0.idx()) >= nf || !chosen[f0.idx()] ||
        seen[f0.idx()])
      continue;
    FaceRegion region(&mesh);
    seen[f0.idx()] = 1;
    stack.assign(1, f0);
    while (!stack.empty()) {
      FH const f = stack.back();
      stack.pop_back();
      region.faces_.insert(f);
      if (byEdges) {
        for (auto h : mesh.fh_range(f)) take(mesh.face_handle(mesh.opposite_halfedge_handle(h)));
      } else {
        for (auto v : mesh.fv_range(f))
          for (auto g : mesh.vf_range(v)) take(g);
      }
    }
    // Boundary loops: halfedges of the region whose other side is outside it, chained around
    // their end vertex.
    auto inside = [&](HH h) {
      FH const g = mesh.face_handle(h);
      return g.is_valid() && region.faces_.count(g) != 0;
    };
    std::unordered_set<int> used;
    for (FH f : region.faces_) {
      for (auto h0 : mesh.fh_range(f)) {
        // Every halfedge on the outline starts a loop unless an earlier loop took it, so a region
        // with a hole gets one loop for each outline.
        if (inside(mesh.opposite_halfedge_handle(h0)) || used.count(h0.idx())) continue;
        EdgeLoop loop;
        loop.mesh = &mesh;
        HH h = h0;
        std::size_t guard = 0;
        // The walk ends when it reaches a halfedge already used. A lone triangle gives three
        // halfedges, then the fourth insert fails. The guards only bound the walk if the links
        // never close.
        while (used.insert(h.idx()).second && guard++ <= mesh.n_halfedges()) {
          loop.halfedges.push_back(h);
          HH g = mesh.next_halfedge_handle(h);
          std::size_t turns = 0;
          // Turns about the end vertex of h, crossing one region face at a time, until the
          // halfedge has the outside on its other side. Two triangles sharing an edge thus give
          // one loop of four.
          while (inside(mesh.opposite_halfedge_handle(g)) && turns++ <= mesh.n_halfedges())
            g = mesh.next_halfedge_handle(mesh.opposite_halfedge_handle(g));
          h = g;
        }
        region.boundaries_.push_back(std::move(loop));
      }
    }
    out.push_back(std::move(region));
  }
  return out;
}

namespace {

struct Box {
  // Starts inside out, so the first point sets both ends.
  double lo[3] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                  std::numeric_limits<double>::max()};
  double hi[3] = {-std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                  -std::numeric_limits<double>::max()};
};

std::vector<Mesh::Point> cornersOf(FaceRegion const& r) {
  std::vector<Mesh::Point> pts;
  if (!r.mesh()) return pts;
  Mesh const& m = *r.mesh();
  for (FH f : r) {
    VH c[3];
    corners(m, f, c);
    for (VH v : c) pts.push_back(m.point(v));
  }
  // Sorting by x is what near() relies on; the y and z ties bring equal points together so that
  // unique drops corners shared between faces.
  std::sort(pts.begin(), pts.end(), [](Mesh::Point const& a, Mesh::Point const& b) {
    return a[0] != b[0] ? a[0] < b[0] : (a[1] != b[1] ? a[1] < b[1] : a[2] < b[2]);
  });
  pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
  return pts;
}

// Whether some corner of a lies within d of some corner of b (both sorted by x).
bool near(std::vector<Mesh::Point> const& a, std::vector<Mesh::Point> const& b, double d) {
  double const d2 = d * d;
  // Never moves back: a rises in x, so a point of b too far left for this p is too far left for
  // later ones.
  std::size_t start = 0;
  for (auto const& p : a) {
    while (start < b.size() && b[start][0] < p[0] - d) ++start;
    for (std::size_t j = start; j < b.size() && b[j][0] <= p[0] + d; ++j)
      if ((b[j] - p).sqrnorm() <= d2) return true;
  }
  return false;
}

}  // namespace

// Grouping is transitive: if A is near B and B near C, all three share a group however far A is
// from C. Distance is taken between corners, not surfaces. The sets point into regions, so that
// vector must not reallocate while they are in use.
std::list<std::set<FaceRegion*>> FaceRegion::groupNearby(std::vector<FaceRegion>& regions,
                                                         double distance) {
  std::size_t const n = regions.size();
  std::vector<std::vector<Mesh::Point>> pts(n);
  std::vector<Box> boxes(n);
  for (std::size_t i = 0; i < n; ++i) {
    pts[i] = cornersOf(regions[i]);
    for (auto const& p : pts[i])
      for (int k = 0; k < 3; ++k) {
        boxes[i].lo[k] = std::min(boxes[i].lo[k], p[k]);
        boxes[i].hi[k] = std::max(boxes[i].hi[k], p[k]);
      }
  }
  UnionFind uf(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      if (uf.find(static_cast<std::uint32_t>(i)) == uf.find(static_cast<std::uint32_t>(j)))
        continue;
      // A region without corners is near nothing and stays in a group of its own.
      bool overlap = !pts[i].empty() && !pts[j].empty();
      // Cheap rejection before comparing corners: with distance 1, a box ending at 3 and one
      // starting at 5 fail, as 5 - 1 > 3.
      for (int k = 0; k < 3 && overlap; ++k)
        overlap = boxes[i].lo[k] - distance <= boxes[j].hi[k] &&
                  boxes[j].lo[k] - distance <= boxes[i].hi[k];
      if (overlap && near(pts[i], pts[j], distance))
        uf.unite(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
    }
  std::list<std::set<FaceRegion*>> groups;
  // Pointers to the sets stay valid as groups grows, because a list does not move its elements.
  std::map<std::uint32_t, std::set<FaceRegion*>*> byRoot;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t const r = uf.find(static_cast<std::uint32_t>(i));
    auto it = byRoot.find(r);
    if (it == byRoot.end()) {
      groups.emplace_back();
      it = byRoot.emplace(r, &groups.back()).first;
    }
    it->second->insert(&regions[i]);
  }
  return groups;
}

std::list<std::set<FaceRegion*>> FaceRegion::groupTrivial(std::vector<FaceRegion>& regions) {
  std::list<std::set<FaceRegion*>> groups;
  for (FaceRegion& r : regions) groups.push_back({&r});
  return groups;
}

double FaceRegion::getArea() const {
  if (!mesh_) return 0;
  double area = 0;
  for (FH f : faces_) {
    VH c[3];
    corners(*mesh_, f, c);
    auto const& a = mesh_->point(c[0]);
    area += ((mesh_->point(c[1]) - a) % (mesh_->point(c[2]) - a)).norm() / 2;
  }
  return area;
}

double FaceRegion::getProjectedArea(garvel::Vector3 const& direction) const {
  if (!mesh_) return 0;
  Mesh::Point const d(direction.x, direction.y, direction.z);
  double area = 0;
  for (FH f : faces_) {
    VH c[3];
    corners(*mesh_, f, c);
    auto const& a = mesh_->point(c[0]);
    // Signed and not normalised: a triangle of area 6 facing a unit direction adds 6, facing away
    // it subtracts 6, and a direction of length 2 doubles both.
    area += (((mesh_->point(c[1]) - a) % (mesh_->point(c[2]) - a)) | d) / 2;
  }
  return area;
}

}  // namespace LibWrenna
