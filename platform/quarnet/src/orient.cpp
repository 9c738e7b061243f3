// Consistent face orientation.
//
// Faces the kernel accepted form patches that are consistently wound already (the halfedge
// structure guarantees it). Patches meet only where a refused face sits on duplicated corners;
// there their boundary halfedges share an edge of original vertices, and matching those tells
// which patches must be flipped relative to each other. Each resulting piece is then turned so
// a closed piece encloses positive volume, and an open one keeps most of its area as it was.
#include <algorithm>
#include <array>
#include <deque>
#include <memory>

#include "internal.h"
#include "quarnet/quarnet.h"
#include "quarnet/shell_builder.h"

namespace LibWrenna {

using namespace quarnet::detail;

namespace {

struct BoundaryEdge {
  std::uint32_t lo, hi;  // original vertices, lo < hi
  std::uint32_t patch;
  bool forward;  // the face's own halfedge runs lo -> hi
};

double tetVolume(Mesh::Point const& r, Mesh::Point const& a, Mesh::Point const& b,
                 Mesh::Point const& c) {
  Mesh::Point const u = a - r, v = b - r, w = c - r;
  return (u | (v % w)) / 6.0;
}

}  // namespace

ConnectedMesh* ConnectedMesh::orientMesh() const {
  std::size_t const nf = n_faces();
  std::vector<std::uint32_t> const orig = originals(*this);
  bool anyTwin = false;
  for (std::size_t v = 0; v < orig.size(); ++v)
    if (orig[v] != v) anyTwin = true;

  // Patches: faces joined across kernel edges.
  std::int32_t const none = -1;
  std::vector<std::int32_t> patchOf(nf, none);
  std::vector<double> patchVolume, patchArea;
  std::uint32_t patches = 0;
  Point ref(0, 0, 0);
  for (auto v : vertices()) {
    ref = point(v);
    break;
  }
  std::vector<FH> queue;
  for (auto f0 : faces()) {
    if (patchOf[f0.idx()] != none) continue;
    std::uint32_t const p = patches++;
    patchVolume.push_back(0);
    patchArea.push_back(0);
    queue.clear();
    queue.push_back(f0);
    patchOf[f0.idx()] = static_cast<std::int32_t>(p);
    while (!queue.empty()) {
      FH const f = queue.back();
      queue.pop_back();
      VH c[3];
      corners(*this, f, c);
      patchVolume[p] += tetVolume(ref, point(c[0]), point(c[1]), point(c[2]));
      patchArea[p] += ((point(c[1]) - point(c[0])) % (point(c[2]) - point(c[0]))).norm() / 2;
      for (auto h : fh_range(f)) {
        FH const g = face_handle(opposite_halfedge_handle(h));
        if (g.is_valid() && patchOf[g.idx()] == none) {
          patchOf[g.idx()] = static_cast<std::int32_t>(p);
          queue.push_back(g);
        }
      }
    }
  }
  if (patches == 0) return nullptr;

  // Boundary halfedges of patches, keyed by their edge of original vertices.
  std::vector<BoundaryEdge> edges;
  for (auto h : halfedges()) {
    if (!is_boundary(h)) continue;
    HH const inner = opposite_halfedge_handle(h);
    FH const f = face_handle(inner);
    if (!f.is_valid()) continue;
    std::uint32_t const a = orig[from_vertex_handle(inner).idx()];
    std::uint32_t const b = orig[to_vertex_handle(inner).idx()];
    if (a == b) continue;
    edges.push_back(BoundaryEdge{std::min(a, b), std::max(a, b),
                                 static_cast<std::uint32_t>(patchOf[f.idx()]), a < b});
  }
  std::sort(edges.begin(), edges.end(), [](BoundaryEdge const& x, BoundaryEdge const& y) {
    return x.lo != y.lo ? x.lo < y.lo : x.hi < y.hi;
  });

  // Links between patches: (other patch, whether the two must be flipped relative to each other).
  std::vector<std::vector<std::pair<std::uint32_t, bool>>> links(patches);
  std::vector<char> open(patches, 0);
  for (std::size_t i = 0; i < edges.size();) {
    std::size_t j = i + 1;
    while (j < edges.size() && edges[j].lo == edges[i].lo && edges[j].hi == edges[i].hi) ++j;
    if (j - i == 2) {
      BoundaryEdge const& x = edges[i];
      BoundaryEdge const& y = edges[i + 1];
      bool const flip = x.forward == y.forward;
      if (x.patch != y.patch) {
        links[x.patch].push_back({y.patch, flip});
        links[y.patch].push_back({x.patch, flip});
      }
    } else {
      for (std::size_t k = i; k < j; ++k) open[edges[k].patch] = 1;
    }
    i = j;
  }

  // Pieces: patches joined by links, each flipped relative to its piece's first patch.
  std::vector<std::int32_t> flip(patches, -1);
  std::vector<std::uint32_t> members;
  bool anyFlip = false;
  for (std::uint32_t p0 = 0; p0 < patches; ++p0) {
    if (flip[p0] >= 0) continue;
    members.clear();
    flip[p0] = 0;
    std::deque<std::uint32_t> q{p0};
    while (!q.empty()) {
      std::uint32_t const p = q.front();
      q.pop_front();
      members.push_back(p);
      for (auto const& l : links[p])
        if (flip[l.first] < 0) {
          flip[l.first] = flip[p] ^ static_cast<int>(l.second);
          q.push_back(l.first);
        }
    }
    bool closed = true;
    double volume = 0, keptArea = 0, flippedArea = 0;
    for (std::uint32_t p : members) {
      if (open[p]) closed = false;
      volume += flip[p] ? -patchVolume[p] : patchVolume[p];
      (flip[p] ? flippedArea : keptArea) += patchArea[p];
    }
    // A closed piece faces outward; an open one moves as little area as it can.
    bool const invert = closed ? volume < 0 : flippedArea > keptArea;
    for (std::uint32_t p : members) {
      if (invert) flip[p] ^= 1;
      if (flip[p]) anyFlip = true;
    }
  }
  if (!anyFlip && !anyTwin) return nullptr;

  // A rebuilt shell on the original vertices, flipped faces reversed.
  std::unique_ptr<ConnectedMesh> result(new ConnectedMesh);
  ConnectedMesh& r = *result;
  r.request_face_normals();
  std::vector<int> newIndex(n_vertices(), -1);
  std::size_t kept = 0;
  for (auto v : vertices()) kept += orig[v.idx()] == static_cast<std::uint32_t>(v.idx());
  quarnet::ShellBuilder builder(r, kept, n_faces());
  for (auto v : vertices())
    if (orig[v.idx()] == static_cast<std::uint32_t>(v.idx()))
      newIndex[v.idx()] = builder.addVertex(point(v)).idx();
  for (auto f : faces()) {
    VH c[3];
    corners(*this, f, c);
    VH n[3];
    for (int i = 0; i < 3; ++i) n[i] = VH(newIndex[orig[c[i].idx()]]);
    if (flip[patchOf[f.idx()]]) std::swap(n[1], n[2]);
    builder.addFaceOrApart(n[0], n[1], n[2]);
  }
  builder.finish();
  r.update_face_normals();
  return result.release();
}

}  // namespace LibWrenna
