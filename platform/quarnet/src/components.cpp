// Connected pieces, duplicated corners, and the manifold and watertight tests.
#include <algorithm>
#include <boost/throw_exception.hpp>
#include <system_error>
#include <thread>

#include "internal.h"
#include "quarnet/quarnet.h"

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

// The face normals of a shell, shared out over `threads` threads, the calling one included, or
// over helpers only when `helpersOnly` (the caller has other work meanwhile and calls join()).
// Each face's normal depends on its corners only.
class FaceNormals {
 public:
  FaceNormals(Mesh& s, unsigned threads, bool helpersOnly) : s_(s), threads_(threads) {
    for (unsigned t = helpersOnly ? 0 : 1; t < threads; ++t) {
      try {
        helpers_.emplace_back(&FaceNormals::part, this, t);
      } catch (std::system_error const&) {
        part(t);  // no thread to be had: this part here
      }
    }
    if (!helpersOnly) part(0);
  }
  ~FaceNormals() { join(); }
  void join() {
    for (std::thread& h : helpers_)
      if (h.joinable()) h.join();
  }

 private:
  void part(unsigned t) {
    std::size_t const nf = s_.n_faces();
    for (std::size_t f = nf * t / threads_; f < nf * (t + 1) / threads_; ++f) {
      FH const h(static_cast<int>(f));
      s_.set_normal(h, s_.calc_face_normal(h));
    }
  }
  Mesh& s_;
  unsigned const threads_;
  std::vector<std::thread> helpers_;
};

unsigned normalThreads() { return std::min(4u, std::max(1u, std::thread::hardware_concurrency())); }

// A shell that is one clean piece, made ready to be a mesh's shell.
void finishWhole(Mesh& s) {
  s.clearZIndexingData();
  if (!s.has_face_normals()) s.request_face_normals();
  if (s.n_faces() < kThreadedNormals) {
    s.update_face_normals();
    return;
  }
  FaceNormals(s, normalThreads(), false).join();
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

// Replaces the last shell by its pieces.
void split(std::vector<LibWrenna::ConnectedMesh>& shells, LibWrenna::Pieces const& pieces) {
  std::vector<LibWrenna::ConnectedMesh> parts;
  LibWrenna::copyPieces(shells.back(), pieces, parts);
  shells.pop_back();
  if (shells.empty()) {
    shells.swap(parts);
    return;
  }
  shells.reserve(shells.size() + parts.size());
  for (LibWrenna::ConnectedMesh const& s : parts) shells.push_back(s);
}

}  // namespace

void finishOnePiece(std::vector<LibWrenna::ConnectedMesh>& shells) {
  if (!shells.empty()) LibWrenna::finishWhole(shells.back());
}

void separateLast(std::vector<LibWrenna::ConnectedMesh>& shells) {
  if (shells.empty()) return;
  LibWrenna::ConnectedMesh& last = shells.back();
  if (last.n_faces() >= LibWrenna::kThreadedNormals) {
    // A big shell is nearly always one clean piece: its normals are computed while that is
    // checked (and computed again for the pieces when it is not).
    last.clearZIndexingData();
    if (!last.has_face_normals()) last.request_face_normals();
    LibWrenna::FaceNormals normals(last, LibWrenna::normalThreads(), true);
    LibWrenna::Pieces const pieces = LibWrenna::findPieces(last);
    normals.join();
    if (pieces.clean) return;
    split(shells, pieces);
    return;
  }
  LibWrenna::Pieces const pieces = LibWrenna::findPieces(last);
  if (pieces.clean) {
    LibWrenna::finishWhole(last);
    return;
  }
  split(shells, pieces);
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
