// Shared pieces of the mesh utility library's sources.
#ifndef QUARNET_INTERNAL_H
#define QUARNET_INTERNAL_H

#include <cstdint>
#include <vector>

#include "quarnet/quarnet.h"
#include "wrenna/connected_mesh.h"

namespace quarnet {
namespace detail {

using Mesh = LibWrenna::ConnectedMesh;
using VH = OpenMesh::VertexHandle;
using FH = OpenMesh::FaceHandle;
using HH = OpenMesh::HalfedgeHandle;
using quarnet::UnionFind;

// The three corners of a triangle in winding order.
inline void corners(Mesh const& m, FH f, VH out[3]) {
  HH h = m.halfedge_handle(f);
  for (int i = 0; i < 3; ++i) {
    out[i] = m.to_vertex_handle(h);
    h = m.next_halfedge_handle(h);
  }
}

// For each vertex, the original it stands for (itself unless it is a duplicated corner).
std::vector<std::uint32_t> originals(Mesh const& m);

// Adds a face on existing vertices; a refused face goes onto duplicates of its own. Faces with
// equal corners are skipped (invalid handle). Throws MeshError(kFaceNotAdded) when even that fails.
FH addFaceOrApart(Mesh& m, VH a, VH b, VH c);

}  // namespace detail
}  // namespace quarnet

#endif
