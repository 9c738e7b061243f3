// One placed copy of a mesh: the mesh, its transform, a material name, and the transformed shells
// (copies of the mesh's shells under the transform, each with its z-index) used for slicing.
//
// Any number of instances may share one mesh; an instance never changes its mesh, only its own
// transformed copies. Used by one thread at a time.
#ifndef WRENNA_INSTANCE_H
#define WRENNA_INSTANCE_H

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "garvel/limits.h"
#include "garvel/loop.h"
#include "wrenna/connected_mesh.h"
#include "wrenna/mesh.h"
#include "wrenna/transform.h"

namespace LibWrenna {

class Instance {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  Instance(std::shared_ptr<Mesh> mesh, Transform const& transform, std::string material);
  // Copies start without transformed shells.
  Instance(Instance const& o);
  Instance& operator=(Instance const& o);

  std::shared_ptr<Mesh> mesh() const { return mesh_; }
  Transform const& transform() const { return transform_; }
  std::string materialString() const { return material_; }
  // The untransformed mesh's watertight test.
  bool isWatertight() const;

  // Rebuilds the transformed shells and their z-indexes.
  void prepareForSlicing();
  void clearSlicingData();
  // The transformed shells, built first when there are none.
  std::vector<ConnectedMesh>& getTransformedMeshes();
  // The closed loops of every transformed shell cut at z; open pieces are stitched together.
  // Empty when the instance has no transformed shells.
  std::list<garvel::Loop> getLoops(double z);
  // The bounds of the transformed shells; the empty box without them.
  garvel::Limits calculateLimits() const;
  // Moves the transformed shells (clearing their z-indexes) and the translation by dz.
  void changeZHeight(double dz);
  // Drops the transformed shells, then sets the transform's post-scale.
  void updateScale(float x, float y, float z);

  // Faces and vertices of the untransformed mesh, deleted ones not counted.
  std::uint32_t numberFaces() const;
  std::uint32_t numberVerts() const;

 private:
  std::shared_ptr<Mesh> mesh_;
  Transform transform_;
  std::string material_;
  std::vector<ConnectedMesh> transformed_;
};

}  // namespace LibWrenna

#endif
