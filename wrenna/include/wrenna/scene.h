// The scene model: placed copies of meshes (instances) and named groups of them (gaggles), which
// are the models the slicer cuts.
//
// A gaggle builds transformed copies of its instances' shells on prepareForSlicing, keeps their
// common bounds, drops itself onto the plate unless told to keep its height, and cuts its
// instances at a height into closed loops grouped by material. Everything runs on the caller's
// thread; one scene object is used by one thread at a time.
#ifndef WRENNA_SCENE_H
#define WRENNA_SCENE_H

#include <Eigen/StdVector>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "garvel/limits.h"
#include "garvel/loop.h"
#include "garvel/slicing.h"
#include "wrenna/connected_mesh.h"
#include "wrenna/export.h"
#include "wrenna/mesh.h"
#include "wrenna/stop.h"
#include "wrenna/transform.h"

namespace LibWrenna {

// One placed copy of a mesh: the mesh (shared), its transform and the material (the extruder)
// that prints it. The transformed shells are slicing data: built by prepareForSlicing, owned by
// the instance, never copied.
class WRENNA_EXPORT Instance {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  Instance(std::shared_ptr<Mesh> mesh, Transform const& transform, std::string material);
  Instance(Instance const& other);
  Instance(Instance&&) = default;
  // Copies the mesh, the transform and the material, and drops the target's slicing data.
  Instance& operator=(Instance const& other);
  Instance& operator=(Instance&&) = default;

  std::shared_ptr<Mesh> const& mesh() const { return mesh_; }
  Transform const& transform() const { return transform_; }
  std::string materialString() const { return material_; }

  // The mesh's own test, on the untransformed mesh.
  bool isWatertight() const;

  // Rebuilds the transformed shells and their z-indexes.
  void prepareForSlicing();
  // The same, asking `stop` between shells and every few thousand vertices and z-index items of a
  // shell; Stopped leaves no slicing data.
  void prepareForSlicing(StopAsked const& stop);
  void clearSlicingData();
  // The transformed shells, built first when there are none.
  std::vector<ConnectedMesh>& getTransformedMeshes();
  // Closed loops of every transformed shell at height z (open pieces stitched); empty when the
  // instance is not prepared.
  std::list<garvel::Loop> getLoops(double z);
  // The same, asking `stop` every few thousand shells and while the open pieces are stitched (a
  // soup of a million facets is a million shells, each cut on its own); Stopped comes out and
  // nothing of the cut is kept.
  std::list<garvel::Loop> getLoops(double z, StopAsked const& stop);
  // Bounds of the transformed shells; the empty box when not prepared.
  garvel::Limits calculateLimits() const;
  // Moves the transformed shells and the transform's translation by dz, for good.
  void changeZHeight(double dz);
  // Drops the slicing data and sets the transform's post-scale.
  void updateScale(float x, float y, float z);

  // Faces and vertices of the untransformed mesh's shells (deleted elements not counted).
  std::uint32_t numberFaces() const;
  std::uint32_t numberVerts() const;

 private:
  std::shared_ptr<Mesh> mesh_;
  Transform transform_;
  std::string material_;
  std::vector<ConnectedMesh> transformed_;
};

using InstanceVector = std::vector<Instance, Eigen::aligned_allocator<Instance>>;

// A named group of instances, sliced as one model.
class WRENNA_EXPORT Gaggle : public garvel::Model {
 public:
  Gaggle(std::string name, bool preserveHeight);

  // Appends a copy of a new instance (without slicing data); the cached limits stay.
  void addInstance(std::shared_ptr<Mesh> mesh, Transform const& transform, std::string material);
  InstanceVector const& instances() const { return instances_; }
  bool preserveHeight() const { return preserveHeight_; }

  void clearSlicingData();
  // Both true without instances; they stop at the first instance that fails.
  bool isManifold() const;
  bool isWatertight() const override;

  // Prepares every instance and grows the cached limits by their boxes; without preserveHeight
  // the instances are then moved so that the lowest point lies at z = 0.
  void prepareForSlicing() override;
  // The same, asking `stop` as Instance::prepareForSlicing does; Stopped leaves the limits as
  // they were.
  void prepareForSlicing(StopAsked const& stop);
  // A copy of the limits the last prepareForSlicing left (the empty box before the first).
  garvel::Limits getLimits() const override;
  // One entry per material of the instances; loops of one material keep instance order.
  garvel::ZSlice getSlice(double z) override;
  // The same, asking `stop` as Instance::getLoops does; Stopped comes out.
  garvel::ZSlice getSlice(double z, StopAsked const& stop);
  // Sets every instance's post-scale and drops its slicing data; the cached limits stay, and the
  // next prepareForSlicing only grows them.
  void updateScale(float x, float y, float z) override;

 private:
  bool preserveHeight_;
  InstanceVector instances_;
  garvel::Limits limits_;
};

}  // namespace LibWrenna

#endif
