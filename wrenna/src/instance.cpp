// One placed copy of a mesh and its slicing data.
#include "wrenna/instance.h"

#include <utility>

#include "garvel/open_path.h"

namespace LibWrenna {

namespace {
// Tolerance of the z-index intervals of transformed shells.
constexpr double kLayerMatchTolerance = 0.001;
// Squared gap below which open cut pieces are joined.
constexpr double kStitchTolerance = 0.0001;
}  // namespace

// Pairs a shared mesh with a transform and keeps a cache of the mesh's shells moved by that
// transform. prepareForSlicing fills the cache and getTransformedMeshes fills it on demand, while
// getLoops and calculateLimits use it as it stands and give empty results if it was not filled. A
// copy, an assignment or updateScale leaves it empty; changeZHeight moves it in place.
Instance::Instance(std::shared_ptr<Mesh> mesh, Transform const& transform, std::string material)
    : mesh_(std::move(mesh)), transform_(transform), material_(std::move(material)) {}

Instance::Instance(Instance const& o)
    : mesh_(o.mesh_), transform_(o.transform_), material_(o.material_) {}

Instance& Instance::operator=(Instance const& o) {
  if (this != &o) {
    mesh_ = o.mesh_;
    transform_ = o.transform_;
    material_ = o.material_;
    transformed_.clear();  // they belonged to the old transform
  }
  return *this;
}

bool Instance::isWatertight() const { return mesh_->isWatertight(); }

void Instance::prepareForSlicing() {
  transformed_.clear();
  mesh_->getTransformedConnectedMeshes(transform_, transformed_);
  for (ConnectedMesh& s : transformed_) s.layerMatch(kLayerMatchTolerance);
}

void Instance::clearSlicingData() { transformed_.clear(); }

std::vector<ConnectedMesh>& Instance::getTransformedMeshes() {
  if (transformed_.empty()) prepareForSlicing();
  return transformed_;
}

std::list<garvel::Loop> Instance::getLoops(double z) {
  std::list<garvel::Loop> loops;
  std::vector<garvel::OpenPath> open;
  bool anyOpen = false;
  // generatePaths stands left of the || so that it runs for each shell; the other way round,
  // shells after the first open one would be skipped.
  for (ConnectedMesh& s : transformed_) anyOpen = s.generatePaths(z, loops, open) || anyOpen;
  if (anyOpen) garvel::pathsToLoops(open, kStitchTolerance, loops);
  return loops;
}

garvel::Limits Instance::calculateLimits() const {
  garvel::Limits l;
  for (ConnectedMesh const& s : transformed_)
    for (auto v : s.vertices()) {
      auto const& p = s.point(v);
      l.grow(p[0], p[1], p[2]);
    }
  return l;
}

void Instance::changeZHeight(double dz) {
  for (ConnectedMesh& s : transformed_) {
    for (auto v : s.vertices()) {
      auto p = s.point(v);
      p[2] += dz;
      s.set_point(v, p);
    }
    // The z index was built from the old heights, so it goes once the points have moved.
    s.clearZIndexingData();
  }
  // The transform takes the same shift, so that shells prepared again later land at the new
  // height.
  transform_.translation.z() = static_cast<float>(static_cast<double>(transform_.translation.z()) + dz);
}

void Instance::updateScale(float x, float y, float z) {
  transformed_.clear();
  transform_.updateScale(x, y, z);
}

// Counts the untransformed shells, so it needs no prepared cache.
std::uint32_t Instance::numberFaces() const {
  std::uint32_t n = 0;
  for (ConnectedMesh const& s : mesh_->getConnectedMeshes())
    for (auto f : s.faces()) {
      (void)f;
      ++n;
    }
  return n;
}

std::uint32_t Instance::numberVerts() const {
  std::uint32_t n = 0;
  for (ConnectedMesh const& s : mesh_->getConnectedMeshes())
    for (auto v : s.vertices()) {
      (void)v;
      ++n;
    }
  return n;
}

}  // namespace LibWrenna
