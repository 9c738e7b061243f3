// The kernel's face adding, step for step, on arrays grown in bulk.
#include "quarnet/shell_builder.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace quarnet {

namespace {

// The size to grow an array of `size` elements to when `need` elements are wanted: in steps, so
// the kernel's per-array bookkeeping runs rarely, and not past what was reserved while that holds.
// Steps stay short: what a step adds is written at once, and the room reserved for holes that
// a closed shell never uses must stay untouched. Past the reservation a step is at most the size
// itself: a small shell that outgrows its arrays doubles them rather than taking thousands of
// elements it will never use (the arrays keep what they took until the shell is gone).
std::size_t grown(std::size_t need, std::size_t size, std::size_t reserved) {
  if (need <= size) return size;
  std::size_t step = std::clamp<std::size_t>(size / 8, 4096, 16384);
  if (need <= reserved) return std::min(need + step, reserved);
  step = std::min(step, std::max<std::size_t>(size, 1));
  return need + step;
}

// Calls f(first, bytes) for every per-vertex, per-edge, per-halfedge and per-face array of the
// shell that has elements, as if it held nv vertices, ne edges and nf faces.
template <typename F>
void forEachArray(LibWrenna::ConnectedMesh& m, std::size_t nv, std::size_t ne, std::size_t nf,
                  F&& f) {
  auto array = [&f](auto const* first, std::size_t n) { f(first, n * sizeof *first); };
  if (m.n_vertices() != 0) {
    OpenMesh::VertexHandle const v(0);
    array(&m.vertex(v), nv);
    array(m.points(), nv);
    array(&m.data(v), nv);
    if (m.has_vertex_status()) array(&m.status(v), nv);
    if (m.has_vertex_normals()) array(&m.normal(v), nv);
  }
  if (m.n_edges() != 0) {
    OpenMesh::EdgeHandle const e(0);
    OpenMesh::HalfedgeHandle const h(0);
    array(&m.edge(e), ne);
    array(&m.data(e), ne);
    array(&m.data(h), 2 * ne);
    if (m.has_edge_status()) array(&m.status(e), ne);
    if (m.has_halfedge_status()) array(&m.status(h), 2 * ne);
    if (m.has_halfedge_normals()) array(&m.normal(h), 2 * ne);
  }
  if (m.n_faces() != 0) {
    OpenMesh::FaceHandle const fh(0);
    array(&m.face(fh), nf);
    array(&m.data(fh), nf);
    if (m.has_face_status()) array(&m.status(fh), nf);
    if (m.has_face_normals()) array(&m.normal(fh), nf);
  }
}

// The whole 2 MiB pages within [begin, begin + bytes) of a block about to be freed, given back.
// They stay mapped, reading as zeros if touched. The allocator writes its own records at the
// block's two ends as it frees it: the bytes next to them are left alone, so those writes fault
// in no page.
void releaseHugePages(void const* begin, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20, kRecords = 64;
  if (!begin || bytes < kHuge + 2 * kRecords) return;
  std::uintptr_t const at = reinterpret_cast<std::uintptr_t>(begin);
  std::uintptr_t const first = (at + kRecords + kHuge - 1) & ~(kHuge - 1);
  std::uintptr_t const end = (at + bytes - kRecords) & ~(kHuge - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

}  // namespace

void adviseHugePages(void const* begin, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
  std::uintptr_t const at = reinterpret_cast<std::uintptr_t>(begin);
  std::uintptr_t const first = (at + kHuge - 1) & ~(kHuge - 1);
  std::uintptr_t const end = (at + bytes) & ~(kHuge - 1);
  if (begin && end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

void freeShells(std::vector<LibWrenna::ConnectedMesh>& shells, std::size_t keep) {
  while (shells.size() > keep) {
    LibWrenna::ConnectedMesh& s = shells.back();
    forEachArray(s, s.n_vertices(), s.n_edges(), s.n_faces(), releaseHugePages);
    shells.pop_back();
  }
}

// Edges: vertices + faces - 2 for a closed shell of one piece (3/2 of the faces), one more for
// every hole, never more than three a face. Beyond that, room for the boundary of an open shell
// (scans and exports often have holes): every boundary edge adds half a vertex and half an edge to
// what a closed shell of as many faces has; room for one boundary edge in sixteen faces. It is
// only reserved, not advised for huge pages, so it costs address space where it goes unused,
// while growing past the reservation would move and double the arrays. The room scales with the
// shell and none is kept beyond three edges a face: a triangle soup is a million shells of one
// face each, whose arrays hold what they reserve.
ShellBuilder::ShellBuilder(LibWrenna::ConnectedMesh& shell, std::size_t vertices, std::size_t faces)
    : m_(shell),
      ev_(vertices),
      ee_(std::min(std::max(faces * 3 / 2, std::min(vertices + faces, faces * 3)) + 3, faces * 3)),
      cv_(ev_ + faces / 32),
      ce_(std::min(ee_ + faces / 32, faces * 3)),
      cf_(faces) {
  m_.reserve(cv_, ce_, cf_);
  pieces_.reserve(cv_);
}

void ShellBuilder::grow(std::size_t vertices, std::size_t edges, std::size_t faces) {
  sv_ = grown(vertices, sv_, cv_);
  se_ = grown(edges, se_, ce_);
  sf_ = grown(faces, sf_, cf_);
  m_.resize(sv_, se_, sf_);
  adviseArrays();
}

// Once the arrays exist (the first growth), and again whenever growing past the reservation
// moved them: every per-vertex, per-edge and per-face array of the shell, as far as expected.
void ShellBuilder::adviseArrays() {
  void const* const now[3] = {sv_ ? &m_.vertex(VH(0)) : nullptr,
                              se_ ? &m_.edge(OpenMesh::EdgeHandle(0)) : nullptr,
                              sf_ ? &m_.face(OpenMesh::FaceHandle(0)) : nullptr};
  if (std::equal(now, now + 3, advised_)) return;
  std::copy(now, now + 3, advised_);
  forEachArray(m_, std::max(sv_, ev_), std::max(se_, ee_), std::max(sf_, cf_), adviseHugePages);
}

OpenMesh::VertexHandle ShellBuilder::addVertex(LibWrenna::MeshKernel::Point const& p) {
  if (nv_ == sv_) grow(nv_ + 1, ne_, nf_);
  VH const v(static_cast<int>(nv_++));
  m_.set_point(v, p);
  pieces_.add();
  return v;
}

bool ShellBuilder::boundaryVertex(VH v) const {
  HH const h = m_.halfedge_handle(v);
  return !(h.is_valid() && m_.face_handle(h).is_valid());
}

// Circling the outgoing halfedges clockwise from the vertex's own, as the kernel's circulator.
OpenMesh::HalfedgeHandle ShellBuilder::findHalfedge(VH from, VH to) const {
  HH const first = m_.halfedge_handle(from);
  if (!first.is_valid()) return HH();
  HH h = first;
  do {
    if (m_.to_vertex_handle(h) == to) return h;
    h = m_.next_halfedge_handle(m_.opposite_halfedge_handle(h));
  } while (h.is_valid() && h != first);
  return HH();
}

void ShellBuilder::adjustOutgoingHalfedge(VH v) {
  HH const first = m_.halfedge_handle(v);
  if (!first.is_valid()) return;
  HH h = first;
  do {
    if (boundary(h)) {
      m_.set_halfedge_handle(v, h);
      return;
    }
    h = m_.next_halfedge_handle(m_.opposite_halfedge_handle(h));
  } while (h.is_valid() && h != first);
}

OpenMesh::HalfedgeHandle ShellBuilder::newEdge(VH from, VH to) {
  if (ne_ == se_) grow(nv_, ne_ + 1, nf_);
  HH const h(static_cast<int>(2 * ne_++));
  m_.set_vertex_handle(h, to);
  m_.set_vertex_handle(m_.opposite_halfedge_handle(h), from);
  return h;
}

bool ShellBuilder::known(VH v) const {
  return v.idx() >= 0 && static_cast<std::size_t>(v.idx()) < nv_;
}

bool ShellBuilder::addFace(VH a, VH b, VH c) {
  // A corner twice or one never added would make the steps below read and write past the
  // arrays: such a face is refused like any other the kernel would refuse.
  if (a == b || b == c || a == c || !known(a) || !known(b) || !known(c)) return false;
  VH const v[3] = {a, b, c};
  HH he[3];
  bool fresh[3];
  bool adjust[3] = {false, false, false};
  for (int i = 0; i < 3; ++i) {
    int const ii = (i + 1) % 3;
    if (!boundaryVertex(v[i])) return false;  // a corner with no free side
    he[i] = findHalfedge(v[i], v[ii]);
    fresh[i] = !he[i].is_valid();
    if (!fresh[i] && !boundary(he[i])) return false;  // an edge with faces on both sides
  }

  // The next links to set, gathered first and set at the end, as the kernel does.
  std::pair<HH, HH> links[18];
  int nLinks = 0;
  auto link = [&](HH from, HH to) { links[nLinks++] = std::make_pair(from, to); };

  // Two existing edges in a row that are not linked: the patch between them moves aside.
  for (int i = 0; i < 3; ++i) {
    int const ii = (i + 1) % 3;
    if (fresh[i] || fresh[ii]) continue;
    HH const innerPrev = he[i], innerNext = he[ii];
    if (m_.next_halfedge_handle(innerPrev) == innerNext) continue;
    HH boundaryPrev = m_.opposite_halfedge_handle(innerNext);
    do boundaryPrev = m_.opposite_halfedge_handle(m_.next_halfedge_handle(boundaryPrev));
    while (!boundary(boundaryPrev));
    HH const boundaryNext = m_.next_halfedge_handle(boundaryPrev);
    if (boundaryPrev == innerPrev) return false;  // no free gap to move it to
    HH const patchStart = m_.next_halfedge_handle(innerPrev);
    HH const patchEnd = m_.prev_halfedge_handle(innerNext);
    link(boundaryPrev, patchStart);
    link(patchEnd, boundaryNext);
    link(innerPrev, innerNext);
  }

  for (int i = 0; i < 3; ++i)
    if (fresh[i]) he[i] = newEdge(v[i], v[(i + 1) % 3]);
  if (nf_ == sf_) grow(nv_, ne_, nf_ + 1);
  OpenMesh::FaceHandle const f(static_cast<int>(nf_++));
  m_.set_halfedge_handle(f, he[2]);

  for (int i = 0; i < 3; ++i) {
    int const ii = (i + 1) % 3;
    VH const corner = v[ii];
    HH const innerPrev = he[i], innerNext = he[ii];
    int const which = (fresh[i] ? 1 : 0) | (fresh[ii] ? 2 : 0);
    if (which != 0) {
      HH const outerPrev = m_.opposite_halfedge_handle(innerNext);
      HH const outerNext = m_.opposite_halfedge_handle(innerPrev);
      switch (which) {
        case 1: {  // the edge before the corner is new, the one after it exists
          link(m_.prev_halfedge_handle(innerNext), outerNext);
          m_.set_halfedge_handle(corner, outerNext);
          break;
        }
        case 2: {  // the edge after the corner is new
          HH const boundaryNext = m_.next_halfedge_handle(innerPrev);
          link(outerPrev, boundaryNext);
          m_.set_halfedge_handle(corner, boundaryNext);
          break;
        }
        default: {  // both are new
          if (!m_.halfedge_handle(corner).is_valid()) {
            m_.set_halfedge_handle(corner, outerNext);
            link(outerPrev, outerNext);
          } else {
            HH const boundaryNext = m_.halfedge_handle(corner);
            HH const boundaryPrev = m_.prev_halfedge_handle(boundaryNext);
            link(boundaryPrev, outerNext);
            link(outerPrev, boundaryNext);
          }
          break;
        }
      }
      link(innerPrev, innerNext);
    } else {
      adjust[ii] = m_.halfedge_handle(corner) == innerNext;
    }
    m_.set_face_handle(he[i], f);
  }

  for (int i = 0; i < nLinks; ++i) m_.set_next_halfedge_handle(links[i].first, links[i].second);
  for (int i = 0; i < 3; ++i)
    if (adjust[i]) adjustOutgoingHalfedge(v[i]);
  merges_ +=
      pieces_.unite(static_cast<std::uint32_t>(a.idx()), static_cast<std::uint32_t>(b.idx()));
  merges_ +=
      pieces_.unite(static_cast<std::uint32_t>(a.idx()), static_cast<std::uint32_t>(c.idx()));
  return true;
}

void ShellBuilder::addApart(VH a, VH b, VH c) {
  if (!known(a) || !known(b) || !known(c))
    throw LibWrenna::MeshError(LibWrenna::MeshError::kVertexIndexOutOfRange);
  VH fresh[3];
  VH const corners[3] = {a, b, c};
  for (int k = 0; k < 3; ++k) {
    VH const original = originalVertex(m_, corners[k]);
    LibWrenna::MeshKernel::Point const p =
        m_.point(corners[k]);  // a copy: adding a vertex may move them
    fresh[k] = addVertex(p);
    m_.data(fresh[k]).twin = original.idx();
    merges_ += pieces_.unite(static_cast<std::uint32_t>(original.idx()),
                             static_cast<std::uint32_t>(fresh[k].idx()));
  }
  addFace(fresh[0], fresh[1], fresh[2]);
  OpenMesh::FaceHandle const f(static_cast<int>(nf_ - 1));
  if (m_.has_face_normals()) m_.set_normal(f, m_.calc_face_normal(f));
}

void ShellBuilder::finish() {
  sv_ = nv_;
  se_ = ne_;
  sf_ = nf_;
  m_.resize(nv_, ne_, nf_);
}

}  // namespace quarnet
