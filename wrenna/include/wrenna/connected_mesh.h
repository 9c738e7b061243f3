// One shell of a mesh (LibWrenna::ConnectedMesh), the face regions of a shell
// (LibWrenna::FaceRegion) and the mesh error (LibWrenna::MeshError).
//
// This header fixes the layout of those classes for the whole system. Their computing members
// (splitting into connected pieces, orienting, the manifold and watertight tests, z-indexing and
// cutting, centres of mass, face regions) are defined in the mesh utility library libquarnet,
// which includes this header; libwrenna and everything above it link libquarnet. Copying,
// assignment and destruction are inline here, so libquarnet needs nothing of libwrenna.
//
// A shell is used by one thread at a time.
#ifndef WRENNA_CONNECTED_MESH_H
#define WRENNA_CONNECTED_MESH_H

#include <OpenMesh/Core/Mesh/TriMesh_ArrayKernelT.hh>
#include <OpenMesh/Core/Utils/typename.hh>
#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "garvel/loop.h"
#include "garvel/open_path.h"
#include "garvel/vector.h"
#include "quarnet/export.h"
#include "wrenna/interval_tree.h"

namespace LibWrenna {

struct AdaptorTraits : public OpenMesh::DefaultTraits {
  typedef OpenMesh::VectorT<double, 3> Point;
  typedef OpenMesh::VectorT<double, 3> Normal;

  VertexAttributes(OpenMesh::Attributes::Status);
  HalfedgeAttributes(OpenMesh::Attributes::Status);
  EdgeAttributes(OpenMesh::Attributes::Status);
  FaceAttributes(OpenMesh::Attributes::Status);

  // Per-vertex scratch of the mesh utility library. `twin` is the index of the vertex of the same
  // shell that this one duplicates (a corner of a face the kernel refused), or -1.
  VertexTraits {
    std::int32_t twin = -1;
    double scratchA = 0;
    double scratchB = 0;
    void* scratchPointer = nullptr;
  };
};

using MeshKernel = OpenMesh::TriMesh_ArrayKernelT<AdaptorTraits>;
}  // namespace LibWrenna

// The kernel keeps the type name of every property in each shell, as a string of its own; the
// traits records' mangled names run to a hundred characters, a heap block per property and shell
// (about half a kilobyte a shell, an eighth of what a one-face shell of a triangle soup holds).
// Short names of these four types, unique among the kernel's, fit in the string itself.
namespace OpenMesh {
template <>
inline std::string get_type_name<LibWrenna::MeshKernel::VertexData>() {
  return "wrenna:vtraits";
}
template <>
inline std::string get_type_name<LibWrenna::MeshKernel::HalfedgeData>() {
  return "wrenna:htraits";
}
template <>
inline std::string get_type_name<LibWrenna::MeshKernel::EdgeData>() {
  return "wrenna:etraits";
}
template <>
inline std::string get_type_name<LibWrenna::MeshKernel::FaceData>() {
  return "wrenna:ftraits";
}
}  // namespace OpenMesh

namespace LibWrenna {
using FaceZIndex = garvel::basic_interval_tree<double, OpenMesh::FaceHandle>;
using VertexZIndex = garvel::basic_interval_tree<double, OpenMesh::VertexHandle>;

class QUARNET_EXPORT ConnectedMesh : public MeshKernel {
 public:
  ConnectedMesh() = default;
  ConnectedMesh(ConnectedMesh const& o)
      : MeshKernel(o), faceZIndex_(o.faceZIndex_), vertexZIndex_(o.vertexZIndex_) {}
  ConnectedMesh& operator=(ConnectedMesh const& o) {
    MeshKernel::operator=(o);
    if (this != &o) {
      faceZIndex_ = FaceZIndex(o.faceZIndex_);
      vertexZIndex_ = VertexZIndex(o.vertexZIndex_);
    }
    return *this;
  }
  ~ConnectedMesh() override {}

  // --- Computing members, defined in libquarnet. ---

  // Appends one shell for every connected piece (faces joined by shared vertices, a duplicated
  // corner counting as its original), keeping what `out` held. Vertices of no face are dropped.
  void separateIntoConnectedComponents(std::vector<ConnectedMesh>& out) const;
  // A copy with consistent windings (outward for closed pieces) and refused faces rejoined where
  // they now fit, or null when the shell is already consistent. The caller deletes it.
  ConnectedMesh* orientMesh() const;
  // Adds a face the kernel refused, on new vertices at the same places (each remembering its
  // original in `twin`). Faces with fewer than three distinct valid corners are refused: the
  // result is then the invalid handle.
  OpenMesh::FaceHandle addDisconnectedFace(std::vector<OpenMesh::VertexHandle> const& corners);
  // No vertex with two fans and no duplicated corner (no face left apart).
  bool isManifold() const;
  // Has faces, is manifold and has no boundary edge. With `requireOutward` the enclosed volume
  // must also be positive. `up` is the building direction; it does not change the answer.
  bool isWatertight(bool requireOutward, garvel::Vector3 const& up) const;

  // Builds both z-indexes: each face under [zmin - tolerance, zmax + tolerance] of its corners,
  // each vertex under [z - tolerance, z + tolerance].
  void layerMatch(double tolerance);
  // The same, calling `check` every few thousand items, also on its helper thread; what it throws
  // leaves both indexes empty.
  void layerMatch(double tolerance, std::function<void()> const& check);
  // Appends the cut at height z: closed loops to `loops`, open pieces (where the surface has a
  // boundary) to `paths`. A corner exactly at z counts as below the plane. Loops of an outward
  // shell run counter-clockwise around material, seen from above. Works with or without the
  // z-indexes (without them every face is looked at). True when open pieces were appended.
  bool generatePaths(double z, std::list<garvel::Loop>& loops,
                     std::vector<garvel::OpenPath>& paths);
  void clearZIndexingData();

  // The centre of the enclosed solid; *weight receives its signed volume.
  garvel::Vector3 getCenterOfMass(double* weight) const;
  // The centre of the surface; *weight receives its area.
  garvel::Vector3 getShellCenterOfMass(double* weight) const;

  FaceZIndex const& faceZIndex() const { return faceZIndex_; }
  VertexZIndex const& vertexZIndex() const { return vertexZIndex_; }

 private:
  FaceZIndex faceZIndex_;
  VertexZIndex vertexZIndex_;
};

// A closed walk of boundary halfedges of a face region, in the region's winding order.
struct EdgeLoop {
  ConnectedMesh const* mesh = nullptr;
  std::vector<OpenMesh::HalfedgeHandle> halfedges;
};

// A set of faces of one shell (the shell must outlive the region).
class QUARNET_EXPORT FaceRegion {
 public:
  using const_iterator = std::set<OpenMesh::FaceHandle>::const_iterator;

  FaceRegion() = default;
  explicit FaceRegion(ConnectedMesh const* mesh) : mesh_(mesh) {}

  // The islands of the given faces: faces joined across shared edges (or, with `byEdges` false,
  // shared vertices), each with its boundary loops. Invalid and deleted handles are ignored.
  static std::vector<FaceRegion> discreteIslands(ConnectedMesh const& mesh,
                                                 std::vector<OpenMesh::FaceHandle> const& faces,
                                                 bool byEdges);
  // Groups regions whose corners come within `distance` of each other (transitively).
  static std::list<std::set<FaceRegion*>> groupNearby(std::vector<FaceRegion>& regions,
                                                      double distance);
  // One group per region.
  static std::list<std::set<FaceRegion*>> groupTrivial(std::vector<FaceRegion>& regions);

  double getArea() const;
  // The area projected onto the plane across `direction` (a unit vector), signed by the faces'
  // facing.
  double getProjectedArea(garvel::Vector3 const& direction) const;

  const_iterator begin() const { return faces_.begin(); }
  const_iterator end() const { return faces_.end(); }
  std::size_t size() const { return faces_.size(); }
  ConnectedMesh const* mesh() const { return mesh_; }
  std::set<OpenMesh::FaceHandle> const& faces() const { return faces_; }
  std::vector<EdgeLoop> const& boundaries() const { return boundaries_; }

 private:
  ConnectedMesh const* mesh_ = nullptr;
  std::set<OpenMesh::FaceHandle> faces_;
  std::vector<EdgeLoop> boundaries_;
};

// What went wrong while building or transforming a shell.
class QUARNET_EXPORT MeshError : public std::runtime_error {
 public:
  enum Type : std::int32_t {
    kVertexIndexOutOfRange = 0,  // a face refers to a vertex outside the vertex list
    kFaceNotAdded = 1,           // a face cannot be added even on vertices of its own
    kDegenerateTransform = 2,    // a transform matrix is degenerate
  };
  explicit MeshError(Type type);
  explicit MeshError(int type) : MeshError(static_cast<Type>(type)) {}
  Type type() const { return type_; }

 private:
  Type type_;
};

}  // namespace LibWrenna

#endif
