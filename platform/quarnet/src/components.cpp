// Connected pieces, duplicated corners, and the manifold and watertight tests.
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/throw_exception.hpp>
#include <exception>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>

#include "internal.h"
#include "quarnet/quarnet.h"
#include "quarnet/shell_builder.h"

namespace LibWrenna {

using namespace quarnet::detail;

namespace {
bool usable(Mesh const& m, VH v) {
  return v.is_valid() && static_cast<std::size_t>(v.idx()) < m.n_vertices() &&
         !m.status(v).deleted();
}
}  // namespace

OpenMesh::FaceHandle ConnectedMesh::addDisconnectedFace(
    std::vector<OpenMesh::VertexHandle> const& c) {
  if (c.size() < 3) return FH();
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (!usable(*this, c[i])) return FH();
    for (std::size_t j = 0; j < i; ++j)
      if (c[i] == c[j]) return FH();
  }
  std::vector<VH> fresh;
  fresh.reserve(c.size());
  for (VH v : c) {
    VH const o = quarnet::originalVertex(*this, v);
    Point const p = point(v);  // a copy: adding a vertex may move the point storage
    VH const n = add_vertex(p);
    data(n).twin = o.idx();
    fresh.push_back(n);
  }
  FH const f = add_face(fresh);
  if (f.is_valid() && has_face_normals()) update_normal(f);
  return f;
}

namespace {

// The connected pieces of a shell: faces joined by shared vertices, a duplicated corner counting
// as its original, numbered in the order of their first face.
struct Pieces {
  std::size_t count = 0;
  bool clean = true;  // one piece, no vertex outside a face, nothing deleted: the shell as it is
  std::vector<char> used;
  std::vector<std::uint32_t> orig;
  std::vector<std::int32_t> pieceOfVertex;
  std::vector<std::int32_t> pieceOfFace;
};

Pieces findPieces(Mesh const& m) {
  Pieces r;
  std::size_t const nv = m.n_vertices();
  UnionFind uf(nv);
  r.used.assign(nv, 0);
  for (auto f : m.faces()) {
    VH c[3];
    corners(m, f, c);
    r.used[c[0].idx()] = r.used[c[1].idx()] = r.used[c[2].idx()] = 1;
    uf.unite(c[0].idx(), c[1].idx());
    uf.unite(c[0].idx(), c[2].idx());
  }
  bool anyTwin = false;
  for (std::size_t v = 0; v < nv && !anyTwin; ++v)
    anyTwin = m.data(VH(static_cast<int>(v))).twin >= 0;
  if (anyTwin) {
    r.orig = originals(m);
    for (std::size_t v = 0; v < nv; ++v)
      if (r.orig[v] != v) uf.unite(static_cast<std::uint32_t>(v), r.orig[v]);
  }

  // The common case first, without the numbering arrays: one piece over every vertex.
  std::size_t roots = 0;
  r.clean = true;
  for (std::size_t v = 0; v < nv; ++v) {
    if (!r.used[v] || m.status(VH(static_cast<int>(v))).deleted()) r.clean = false;
    if (r.used[v] && uf.find(static_cast<std::uint32_t>(v)) == v) ++roots;
  }
  if (r.clean && roots == 1) {
    for (auto f : m.all_faces())
      if (m.status(f).deleted()) {
        r.clean = false;
        break;
      }
    if (r.clean) {
      r.count = 1;
      return r;
    }
  }
  r.clean = false;
  if (!anyTwin) {
    r.orig.resize(nv);
    std::iota(r.orig.begin(), r.orig.end(), 0u);
  }
  std::vector<std::int32_t> pieceOfRoot(nv, -1);
  r.pieceOfFace.assign(m.n_faces(), -1);
  for (auto f : m.faces()) {
    std::uint32_t const root = uf.find(m.to_vertex_handle(m.halfedge_handle(f)).idx());
    if (pieceOfRoot[root] < 0) pieceOfRoot[root] = static_cast<std::int32_t>(r.count++);
    r.pieceOfFace[f.idx()] = pieceOfRoot[root];
  }
  r.pieceOfVertex.assign(nv, -1);
  for (std::size_t v = 0; v < nv; ++v)
    if (r.used[v]) r.pieceOfVertex[v] = pieceOfRoot[uf.find(static_cast<std::uint32_t>(v))];
  return r;
}

// Shells of at least this many faces get their face normals on helper threads.
constexpr std::size_t kThreadedNormals = 200000;

// The face normals of a shell, shared out over `threads` threads, the calling one included. Each
// face's normal depends on its corners only.
void threadedNormals(Mesh& s, unsigned threads) {
  std::size_t const nf = s.n_faces();
  auto part = [&s, nf, threads](unsigned t) {
    for (std::size_t f = nf * t / threads; f < nf * (t + 1) / threads; ++f) {
      FH const h(static_cast<int>(f));
      s.set_normal(h, s.calc_face_normal(h));
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(part, t);
    } catch (std::system_error const&) {
      part(t);  // no thread to be had: this part here
    }
  }
  part(0);
  for (std::thread& h : helpers) h.join();
}

unsigned normalThreads() { return std::min(4u, std::max(1u, std::thread::hardware_concurrency())); }

// A shell that is one clean piece, made ready to be a mesh's shell.
void finishWhole(Mesh& s) {
  s.clearZIndexingData();
  if (!s.has_face_normals()) s.request_face_normals();
  if (s.n_faces() < kThreadedNormals) {
    s.update_face_normals();
    return;
  }
  threadedNormals(s, normalThreads());
}

void copyPieces(Mesh const& m, Pieces const& pieces, std::vector<Mesh>& out) {
  std::size_t const nv = m.n_vertices();
  std::size_t const first = out.size();
  out.resize(first + pieces.count);
  std::vector<int> newIndex(nv, -1);
  std::vector<std::size_t> vcount(pieces.count, 0), fcount(pieces.count, 0);
  for (std::size_t v = 0; v < nv; ++v)
    if (pieces.used[v]) ++vcount[pieces.pieceOfVertex[v]];
  for (auto f : m.faces()) ++fcount[pieces.pieceOfFace[f.idx()]];
  for (std::size_t p = 0; p < pieces.count; ++p) {
    out[first + p].reserve(vcount[p], fcount[p] * 3 / 2 + 3, fcount[p]);
    out[first + p].request_face_normals();
  }
  for (std::size_t v = 0; v < nv; ++v) {
    if (!pieces.used[v]) continue;
    VH const vh(static_cast<int>(v));
    if (m.status(vh).deleted()) continue;
    newIndex[v] = out[first + pieces.pieceOfVertex[v]].add_vertex(m.point(vh)).idx();
  }
  // Links to originals, renumbered (an original outside every face leaves its twin an original).
  for (std::size_t v = 0; v < nv; ++v) {
    if (newIndex[v] < 0 || pieces.orig[v] == v) continue;
    Mesh& s = out[first + pieces.pieceOfVertex[v]];
    s.data(VH(newIndex[v])).twin = newIndex[pieces.orig[v]];
  }
  for (auto f : m.faces()) {
    VH c[3];
    corners(m, f, c);
    Mesh& s = out[first + pieces.pieceOfFace[f.idx()]];
    addFaceOrApart(s, VH(newIndex[c[0].idx()]), VH(newIndex[c[1].idx()]), VH(newIndex[c[2].idx()]));
  }
  for (std::size_t p = 0; p < pieces.count; ++p) out[first + p].update_face_normals();
}

}  // namespace

void ConnectedMesh::separateIntoConnectedComponents(std::vector<ConnectedMesh>& out) const {
  Pieces const pieces = findPieces(*this);
  if (pieces.count == 0) return;
  out.reserve(out.size() + pieces.count);
  if (pieces.clean) {
    out.push_back(*this);
    finishWhole(out.back());
    return;
  }
  copyPieces(*this, pieces, out);
}

namespace {

bool anyTwin(Mesh const& m) {
  std::size_t const nv = m.n_vertices();
  for (std::size_t v = 0; v < nv; ++v) {
    VH const h(static_cast<int>(v));
    if (m.data(h).twin >= 0 && !m.status(h).deleted()) return true;
  }
  return false;
}

// Calls f(h) for every live boundary halfedge until f answers false; plain index loops, since
// the kernel's skipping iterators cost more than the test itself on big shells.
template <typename F>
void forEachBoundaryHalfedge(Mesh const& m, F&& f) {
  std::size_t const nh = m.n_halfedges();
  for (std::size_t i = 0; i < nh; ++i) {
    HH const h(static_cast<int>(i));
    if (!m.face_handle(h).is_valid() && !m.status(h).deleted() && !f(h)) return;
  }
}

}  // namespace

bool ConnectedMesh::isManifold() const {
  if (anyTwin(*this)) return false;
  // A vertex with two fans has two outgoing boundary halfedges (the kernel's own test, circling
  // each vertex, reaches the same answer in one scan of the halfedges).
  std::vector<char> boundaryOut;
  bool manifold = true;
  forEachBoundaryHalfedge(*this, [&](HH h) {
    if (boundaryOut.empty()) boundaryOut.assign(n_vertices(), 0);
    char& seen = boundaryOut[from_vertex_handle(h).idx()];
    if (seen) manifold = false;
    seen = 1;
    return manifold;
  });
  return manifold;
}

bool ConnectedMesh::isWatertight(bool requireOutward, garvel::Vector3 const&) const {
  bool any = false;
  for (auto f : faces()) {
    (void)f;
    any = true;
    break;
  }
  if (!any || anyTwin(*this)) return false;
  // Without a boundary halfedge no vertex can have two fans: manifold follows.
  bool closed = true;
  forEachBoundaryHalfedge(*this, [&closed](HH) { return closed = false; });
  if (!closed) return false;
  if (requireOutward && !(quarnet::signedVolume(*this) > 0)) return false;
  return true;
}

}  // namespace LibWrenna

namespace quarnet {

using namespace detail;

OpenMesh::VertexHandle originalVertex(LibWrenna::ConnectedMesh const& m, OpenMesh::VertexHandle v) {
  std::size_t const nv = m.n_vertices();
  // Links always point to an original in a well-formed shell; the bound guards against cycles.
  for (std::size_t steps = 0; steps < nv; ++steps) {
    std::int32_t const t = m.data(v).twin;
    if (t < 0 || static_cast<std::size_t>(t) >= nv || t == v.idx()) return v;
    v = VH(t);
  }
  return v;
}

namespace {

// Shells of at least this many faces have their pieces built on helper threads.
constexpr std::size_t kThreadedPieces = 100000;

// Stable grouping of 0 .. n-1 by group: the members of group g are
// order[start[g]] .. order[start[g + 1] - 1], in ascending order.
void groupBy(std::vector<std::int32_t> const& groupOf, std::size_t groups,
             std::vector<std::uint32_t>& start, std::vector<std::uint32_t>& order) {
  start.assign(groups + 1, 0);
  for (std::int32_t g : groupOf)
    if (g >= 0) ++start[g + 1];
  for (std::size_t g = 0; g < groups; ++g) start[g + 1] += start[g];
  order.resize(start[groups]);
  std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < groupOf.size(); ++i)
    if (groupOf[i] >= 0) order[next[groupOf[i]]++] = static_cast<std::uint32_t>(i);
}

// Empty shells made between two calls of the caller's check.
constexpr std::size_t kPiecesBetweenChecks = 4096;

// Replaces the last shell by its pieces: the shells copyPieces makes (the same vertices, faces
// and links in the same order), but with the points, corners and links taken out first and the
// shell freed before the pieces are built, so a big shell and its pieces are never held together.
// Its memory goes back to the system as it is freed: the pieces need not land where it was, and
// what they leave of it would stay resident with the allocator.
void split(std::vector<LibWrenna::ConnectedMesh>& shells, LibWrenna::Pieces const& pieces,
           std::function<void()> const& check) {
  std::size_t const count = pieces.count;
  std::vector<std::int32_t> pieceOfVertex(pieces.pieceOfVertex);
  std::vector<int> newIndex;
  std::vector<Mesh::Point> points;
  std::vector<std::int32_t> twin;
  std::vector<std::array<int, 3>> corners;
  {
    Mesh const& m = shells.back();
    std::size_t const nv = m.n_vertices();
    newIndex.assign(nv, -1);
    std::vector<int> vcount(count, 0);
    for (std::size_t v = 0; v < nv; ++v) {
      VH const vh(static_cast<int>(v));
      if (!pieces.used[v] || m.status(vh).deleted()) {
        pieceOfVertex[v] = -1;
        continue;
      }
      newIndex[v] = vcount[pieces.pieceOfVertex[v]]++;
    }
    points.resize(nv);
    twin.assign(nv, -1);
    for (std::size_t v = 0; v < nv; ++v) {
      if (newIndex[v] < 0) continue;
      points[v] = m.point(VH(static_cast<int>(v)));
      // An original outside every face leaves its twin an original.
      if (pieces.orig[v] != v) twin[v] = newIndex[pieces.orig[v]];
    }
    corners.resize(m.n_faces());
    for (auto f : m.faces()) {
      VH c[3];
      quarnet::detail::corners(m, f, c);
      corners[f.idx()] = {newIndex[c[0].idx()], newIndex[c[1].idx()], newIndex[c[2].idx()]};
    }
  }
  freeShells(shells, shells.size() - 1);
  std::vector<std::uint32_t> vstart, vorder, fstart, forder;
  groupBy(pieceOfVertex, count, vstart, vorder);
  groupBy(pieces.pieceOfFace, count, fstart, forder);
  std::size_t const first = shells.size();
  shells.reserve(first + count);
  if (!check) {
    shells.resize(first + count);
  } else {
    // A soup's million empty shells take seconds to make: asked between every few thousand.
    try {
      for (std::size_t p = 0; p < count; ++p) {
        if (p % kPiecesBetweenChecks == 0) check();
        shells.emplace_back();
      }
    } catch (...) {
      shells.resize(first);
      throw;
    }
  }
  auto build = [&](std::size_t p) {
    Mesh& s = shells[first + p];
    s.request_face_normals();
    ShellBuilder builder(s, vstart[p + 1] - vstart[p], fstart[p + 1] - fstart[p]);
    for (std::uint32_t k = vstart[p]; k < vstart[p + 1]; ++k) builder.addVertex(points[vorder[k]]);
    for (std::uint32_t k = vstart[p]; k < vstart[p + 1]; ++k)
      if (twin[vorder[k]] >= 0) s.data(VH(newIndex[vorder[k]])).twin = twin[vorder[k]];
    for (std::uint32_t k = fstart[p]; k < fstart[p + 1]; ++k) {
      std::array<int, 3> const& c = corners[forder[k]];
      builder.addFaceOrApart(VH(c[0]), VH(c[1]), VH(c[2]));
    }
    builder.finish();
    LibWrenna::finishWhole(s);
  };
  // The pieces are independent: a big shell's are built on a few threads.
  std::atomic<std::size_t> next{0};
  std::exception_ptr error;
  std::mutex errorLock;
  auto work = [&] {
    for (std::size_t p; (p = next++) < count;) {
      try {
        if (check) check();
        build(p);
      } catch (...) {
        std::lock_guard<std::mutex> lock(errorLock);
        if (!error) error = std::current_exception();
        next = count;
      }
    }
  };
  unsigned const threads =
      corners.size() < kThreadedPieces
          ? 1u
          : static_cast<unsigned>(std::min<std::size_t>(count, LibWrenna::normalThreads()));
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (std::system_error const&) {
      break;  // fewer threads, the same work
    }
  }
  work();
  for (std::thread& h : helpers) h.join();
  if (error) {
    shells.resize(first);  // nothing added
    std::rethrow_exception(error);
  }
}

}  // namespace

void finishOnePiece(std::vector<LibWrenna::ConnectedMesh>& shells) {
  if (!shells.empty()) LibWrenna::finishWhole(shells.back());
}

void separateLast(std::vector<LibWrenna::ConnectedMesh>& shells,
                  std::function<void()> const& check) {
  if (shells.empty()) return;
  LibWrenna::ConnectedMesh& last = shells.back();
  LibWrenna::Pieces const pieces = LibWrenna::findPieces(last);
  if (pieces.clean) {
    LibWrenna::finishWhole(last);
    return;
  }
  split(shells, pieces, check);
}

namespace detail {

std::vector<std::uint32_t> originals(Mesh const& m) {
  std::size_t const nv = m.n_vertices();
  std::vector<std::uint32_t> o(nv);
  for (std::size_t v = 0; v < nv; ++v) {
    VH const vh(static_cast<int>(v));
    o[v] = m.data(vh).twin < 0 ? static_cast<std::uint32_t>(v)
                               : static_cast<std::uint32_t>(originalVertex(m, vh).idx());
  }
  return o;
}

FH addFaceOrApart(Mesh& m, VH a, VH b, VH c) {
  if (a == b || b == c || a == c) return FH();
  FH f = m.add_face(a, b, c);
  if (f.is_valid()) return f;
  f = m.addDisconnectedFace({a, b, c});
  if (!f.is_valid())
    boost::throw_exception(LibWrenna::MeshError(LibWrenna::MeshError::kFaceNotAdded));
  return f;
}

}  // namespace detail
}  // namespace quarnet
