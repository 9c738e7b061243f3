// Whether two shells hold the very same arrays: every vertex's point, outgoing halfedge, status and
// duplicate link, every halfedge's vertex, face, next and previous, every face's halfedge and
// status; face normals too when `normals` (only where both were computed).
#ifndef QUARNET_TESTS_SAME_SHELL_H
#define QUARNET_TESTS_SAME_SHELL_H

#include <gtest/gtest.h>

#include <string>

#include "wrenna/connected_mesh.h"

namespace shapes {

inline void expectSameArrays(LibWrenna::ConnectedMesh const& ref,
                             LibWrenna::ConnectedMesh const& ours, std::string const& what,
                             bool normals) {
  ASSERT_EQ(ref.n_vertices(), ours.n_vertices()) << what;
  ASSERT_EQ(ref.n_edges(), ours.n_edges()) << what;
  ASSERT_EQ(ref.n_faces(), ours.n_faces()) << what;
  for (auto v : ref.all_vertices()) {
    ASSERT_EQ(ref.point(v), ours.point(v)) << what << " vertex " << v.idx();
    ASSERT_EQ(ref.halfedge_handle(v), ours.halfedge_handle(v)) << what << " vertex " << v.idx();
    ASSERT_EQ(ref.status(v).bits(), ours.status(v).bits()) << what;
    ASSERT_EQ(ref.data(v).twin, ours.data(v).twin) << what;
  }
  for (auto h : ref.all_halfedges()) {
    ASSERT_EQ(ref.to_vertex_handle(h), ours.to_vertex_handle(h)) << what << " halfedge " << h.idx();
    ASSERT_EQ(ref.face_handle(h), ours.face_handle(h)) << what << " halfedge " << h.idx();
    ASSERT_EQ(ref.next_halfedge_handle(h), ours.next_halfedge_handle(h))
        << what << " halfedge " << h.idx();
    ASSERT_EQ(ref.prev_halfedge_handle(h), ours.prev_halfedge_handle(h))
        << what << " halfedge " << h.idx();
    ASSERT_EQ(ref.status(h).bits(), ours.status(h).bits()) << what;
  }
  for (auto e : ref.all_edges()) ASSERT_EQ(ref.status(e).bits(), ours.status(e).bits()) << what;
  for (auto f : ref.all_faces()) {
    ASSERT_EQ(ref.halfedge_handle(f), ours.halfedge_handle(f)) << what << " face " << f.idx();
    ASSERT_EQ(ref.status(f).bits(), ours.status(f).bits()) << what;
    if (normals) {
      ASSERT_EQ(ref.normal(f), ours.normal(f)) << what << " face " << f.idx();
    }
  }
}

}  // namespace shapes

#endif
