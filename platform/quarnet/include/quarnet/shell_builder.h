// Filling a shell with vertices and triangles in bulk.
#ifndef QUARNET_SHELL_BUILDER_H
#define QUARNET_SHELL_BUILDER_H

#include <cstddef>
#include <vector>

#include "quarnet/quarnet.h"
#include "wrenna/connected_mesh.h"

namespace quarnet {

// Asks the kernel to back the whole 2 MiB pages within [begin, begin + bytes) of a big array,
// not yet touched, with huge pages: filling such arrays page by page costs more in page faults
// than the filling itself. Nothing happens where the system does not offer them.
QUARNET_EXPORT void adviseHugePages(void const* begin, std::size_t bytes);

// Frees the shells after the first `keep`, the last first, and gives the system back at once the
// whole 2 MiB pages of their big arrays. The allocator keeps what a big block leaves inside its
// heap, resident, for blocks to come; a shell that is let go while its successor is in hand (a
// mesh replaced by the next one read) would leave its whole size so, beside the new one.
QUARNET_EXPORT void freeShells(std::vector<LibWrenna::ConnectedMesh>& shells, std::size_t keep = 0);

// Adds vertices and triangles to an empty shell with the very result of the kernel's add_vertex
// and add_face, one call each: the same vertex, halfedge and face numbering, the same next and
// previous links and the same outgoing halfedge of every vertex. It writes the kernel's arrays
// directly, grown in steps rather than per element, and with none of the kernel's per-call
// handle checks, which is most of the time of building a big shell. The shell's counts are only
// right after finish().
class QUARNET_EXPORT ShellBuilder {
 public:
  // `vertices` and `faces`: about how many will come (the arrays are reserved for them once, the
  // edges for a shell of so many vertices and faces, with room for the boundary of an open one).
  ShellBuilder(LibWrenna::ConnectedMesh& shell, std::size_t vertices, std::size_t faces);
  OpenMesh::VertexHandle addVertex(LibWrenna::MeshKernel::Point const& p);
  // False, changing nothing, where the kernel's add_face refuses the face (a corner or an edge
  // with no free side left), and where two corners are one vertex or a corner was never added.
  bool addFace(OpenMesh::VertexHandle a, OpenMesh::VertexHandle b, OpenMesh::VertexHandle c);
  // A face the kernel refused, on new vertices at the same places, each linked to its original:
  // the very result of the shell's addDisconnectedFace (normal included) on existing, distinct
  // corners. Throws MeshError of type 0 for a corner that was never added.
  void addApart(OpenMesh::VertexHandle a, OpenMesh::VertexHandle b, OpenMesh::VertexHandle c);
  // A face of a rebuilt shell: nothing where two corners are the same vertex, else the face, or
  // the face apart where the kernel would refuse it.
  void addFaceOrApart(OpenMesh::VertexHandle a, OpenMesh::VertexHandle b,
                      OpenMesh::VertexHandle c) {
    if (a == b || b == c || a == c) return;
    if (!addFace(a, b, c)) addApart(a, b, c);
  }
  std::size_t faces() const { return nf_; }
  std::size_t vertices() const { return nv_; }
  // The connected pieces of what was added (faces joined by shared corners, a corner added apart
  // counting as its original), a vertex of no face counting as a piece of its own.
  std::size_t pieces() const { return nv_ - merges_; }
  // Trims the arrays to what was added.
  void finish();

 private:
  using HH = OpenMesh::HalfedgeHandle;
  using VH = OpenMesh::VertexHandle;
  bool known(VH v) const;
  bool boundaryVertex(VH v) const;
  bool boundary(HH h) const { return !m_.face_handle(h).is_valid(); }
  HH findHalfedge(VH from, VH to) const;
  void adjustOutgoingHalfedge(VH v);
  HH newEdge(VH from, VH to);
  void grow(std::size_t vertices, std::size_t edges, std::size_t faces);
  void adviseArrays();

  LibWrenna::ConnectedMesh& m_;
  UnionFind pieces_;
  std::size_t merges_ = 0;
  std::size_t nv_ = 0, ne_ = 0, nf_ = 0;                  // added so far
  std::size_t sv_ = 0, se_ = 0, sf_ = 0;                  // the arrays' sizes now
  std::size_t ev_ = 0, ee_ = 0;                           // expected (faces: cf_)
  std::size_t cv_ = 0, ce_ = 0, cf_ = 0;                  // reserved
  void const* advised_[3] = {nullptr, nullptr, nullptr};  // the arrays' places when last advised
};

}  // namespace quarnet

#endif
