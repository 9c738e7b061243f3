// Connected pieces, duplicated corners, and the manifold and watertight tests.
#include <boost/throw_exception.hpp>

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

OpenMesh::FaceHandle ConnectedMesh::addDisconnectedFace(std::vector<OpenMesh::VertexHandle> const& c) {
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

void ConnectedMesh::separateIntoConnectedComponents(std::vector<ConnectedMesh>& out) const {
  std::size_t const nv = n_vertices();
  UnionFind uf(nv);
  std::vector<char> used(nv, 0);
  for (auto f : faces()) {
    VH c[3];
    corners(*this, f, c);
    used[c[0].idx()] = used[c[1].idx()] = used[c[2].idx()] = 1;
    uf.unite(c[0].idx(), c[1].idx());
    uf.unite(c[0].idx(), c[2].idx());
  }
  std::vector<std::uint32_t> const orig = originals(*this);
  for (std::size_t v = 0; v < nv; ++v)
    if (orig[v] != v) uf.unite(static_cast<std::uint32_t>(v), orig[v]);

  // Number the pieces in the order of their first face.
  std::vector<std::int32_t> pieceOfRoot(nv, -1);
  std::vector<std::int32_t> pieceOfFace(n_faces(), -1);
  std::size_t pieces = 0;
  for (auto f : faces()) {
    std::uint32_t const r = uf.find(to_vertex_handle(halfedge_handle(f)).idx());
    if (pieceOfRoot[r] < 0) pieceOfRoot[r] = static_cast<std::int32_t>(pieces++);
    pieceOfFace[f.idx()] = pieceOfRoot[r];
  }
  if (pieces == 0) return;

  bool clean = true;  // one piece, no vertex outside a face, nothing deleted: a plain copy will do
  for (std::size_t v = 0; v < nv && clean; ++v)
    if (!used[v] || status(VH(static_cast<int>(v))).deleted()) clean = false;
  if (clean && n_faces() != 0)
    for (auto f : all_faces())
      if (status(f).deleted()) {
        clean = false;
        break;
      }
  out.reserve(out.size() + pieces);
  if (pieces == 1 && clean) {
    out.push_back(*this);
    out.back().clearZIndexingData();
    if (!out.back().has_face_normals()) out.back().request_face_normals();
    out.back().update_face_normals();
    return;
  }

  std::size_t const first = out.size();
  out.resize(first + pieces);
  std::vector<int> newIndex(nv, -1);
  std::vector<std::size_t> vcount(pieces, 0), fcount(pieces, 0);
  for (std::size_t v = 0; v < nv; ++v)
    if (used[v]) ++vcount[pieceOfRoot[uf.find(static_cast<std::uint32_t>(v))]];
  for (auto f : faces()) ++fcount[pieceOfFace[f.idx()]];
  for (std::size_t p = 0; p < pieces; ++p) {
    out[first + p].reserve(vcount[p], fcount[p] * 3 / 2 + 3, fcount[p]);
    out[first + p].request_face_normals();
  }
  for (std::size_t v = 0; v < nv; ++v) {
    if (!used[v]) continue;
    VH const vh(static_cast<int>(v));
    if (status(vh).deleted()) continue;
    ConnectedMesh& s = out[first + pieceOfRoot[uf.find(static_cast<std::uint32_t>(v))]];
    newIndex[v] = s.add_vertex(point(vh)).idx();
  }
  // Links to originals, renumbered (an original outside every face leaves its twin an original).
  for (std::size_t v = 0; v < nv; ++v) {
    if (newIndex[v] < 0 || orig[v] == v) continue;
    ConnectedMesh& s = out[first + pieceOfRoot[uf.find(static_cast<std::uint32_t>(v))]];
    s.data(VH(newIndex[v])).twin = newIndex[orig[v]];
  }
  for (auto f : faces()) {
    VH c[3];
    corners(*this, f, c);
    ConnectedMesh& s = out[first + pieceOfFace[f.idx()]];
    addFaceOrApart(s, VH(newIndex[c[0].idx()]), VH(newIndex[c[1].idx()]), VH(newIndex[c[2].idx()]));
  }
  for (std::size_t p = 0; p < pieces; ++p) out[first + p].update_face_normals();
}

bool ConnectedMesh::isManifold() const {
  for (auto v : vertices()) {
    if (data(v).twin >= 0) return false;
    if (!is_manifold(v)) return false;
  }
  return true;
}

bool ConnectedMesh::isWatertight(bool requireOutward, garvel::Vector3 const&) const {
  if (n_faces() == 0) return false;
  bool any = false;
  for (auto f : faces()) {
    (void)f;
    any = true;
    break;
  }
  if (!any) return false;
  if (!isManifold()) return false;
  for (auto h : halfedges())
    if (is_boundary(h)) return false;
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
  if (!f.is_valid()) boost::throw_exception(LibWrenna::MeshError(LibWrenna::MeshError::kFaceNotAdded));
  return f;
}

}  // namespace detail
}  // namespace quarnet
