/*
 * Cuts placed meshes at a height z into closed loops grouped by material. Preparing an instance
 * bakes its transform into copies of the mesh's shells and indexes them by z; getLoops cuts those
 * copies and joins open pieces, and Gaggle gathers the results by material string. Preparation has
 * to come before getLoops or getSlice, which find no loops in an instance whose transformed_ is
 * empty. A caller's stop travels up as an exception.
 */
#include "wrenna/scene.h"

#include <functional>
#include <utility>

#include "garvel/open_path.h"

namespace LibWrenna {

namespace {
// Gap below which open cut pieces are joined into one loop (compared with squared distances).
constexpr double kStitchTolerance = 0.0001;
// Half-width of the z-index intervals of the transformed shells.
constexpr double kLayerMatchTolerance = 0.001;
// Shells cut between two questions to the caller's stop: a one-facet shell's cut is about a
// microsecond, and a big shell's cut is bounded by its own size.
constexpr std::size_t kShellsPerStopCheck = 4096;
}  // namespace

Instance::Instance(std::shared_ptr<Mesh> mesh, Transform const& transform, std::string material)
    : mesh_(std::move(mesh)), transform_(transform), material_(std::move(material)) {}

// The copy shares the mesh but starts without transformed shells, so it has to be prepared itself.
Instance::Instance(Instance const& other)
    : mesh_(other.mesh_), transform_(other.transform_), material_(other.material_) {}

Instance& Instance::operator=(Instance const& other) {
  if (this != &other) {
    mesh_ = other.mesh_;
    transform_ = other.transform_;
    material_ = other.material_;
    // The old shells were made from the previous mesh and transform.
    transformed_.clear();
  }
  return *this;
}

bool Instance::isWatertight() const { return mesh_->isWatertight(); }

void Instance::prepareForSlicing() { prepareForSlicing(StopAsked()); }

void Instance::prepareForSlicing(StopAsked const& stop) {
  transformed_.clear();
  mesh_->getTransformedConnectedMeshes(transform_, transformed_, stop);
  std::function<void()> check;
  if (stop) check = [&stop] { throwIfStopped(&stop); };
  try {
    for (auto& shell : transformed_) {
      if (check) check();
      shell.layerMatch(kLayerMatchTolerance, check);
    }
  } catch (Stopped const&) {
    // Shells left half indexed would pass for prepared, since getTransformedMeshes tests only for
    // emptiness.
    transformed_.clear();
    throw;
  }
}

// Swapping with a temporary gives the memory back; clear() would keep the vector's capacity.
void Instance::clearSlicingData() { std::vector<ConnectedMesh>().swap(transformed_); }

std::vector<ConnectedMesh>& Instance::getTransformedMeshes() {
  if (transformed_.empty()) prepareForSlicing();
  return transformed_;
}

std::list<garvel::Loop> Instance::getLoops(double z) { return getLoops(z, StopAsked()); }

std::list<garvel::Loop> Instance::getLoops(double z, StopAsked const& stop) {
  std::list<garvel::Loop> loops;
  std::vector<garvel::OpenPath> open;
  // A path's deque cannot move without allocating, so a growing vector copies every path it
  // holds; room for a path per shell (a soup's cut) saves those copies, and room that is never
  // written costs no memory.
  if (transformed_.size() > 1) open.reserve(transformed_.size());
  bool anyOpen = false;
  std::size_t cut = 0;
  for (auto& shell : transformed_) {
    // With 10000 shells this asks at the 4096th and the 8192nd; an instance with fewer than 4096
    // relies on getSlice asking before it.
    if (++cut % kShellsPerStopCheck == 0) throwIfStopped(&stop);
    // The call stands left of || so that it runs for every shell; the other way round, the shells
    // after the first open one would go uncut.
    anyOpen = shell.generatePaths(z, loops, open) || anyOpen;
  }
  if (anyOpen) {
    if (stop)
      garvel::pathsToLoops(open, kStitchTolerance, loops, [&stop] { throwIfStopped(&stop); });
    else
      garvel::pathsToLoops(open, kStitchTolerance, loops);
  }
  return loops;
}

// Measures the transformed shells, so an instance that is not prepared returns the box as
// constructed.
garvel::Limits Instance::calculateLimits() const {
  garvel::Limits box;
  bool first = true;
  for (auto const& shell : transformed_) {
    for (auto v : shell.vertices()) {
      auto const& p = shell.point(v);
      if (first) {
        box.reset(p[0], p[1], p[2]);
        first = false;
      } else {
        box.grow(p[0], p[1], p[2]);
      }
    }
  }
  return box;
}

// Moves the prepared shells and the transform together, so that preparing again later puts the
// shells at the same height. The z index is dropped because it was built for the old heights.
void Instance::changeZHeight(double dz) {
  for (auto& shell : transformed_) {
    for (auto v : shell.vertices()) shell.point(v)[2] += dz;
    shell.clearZIndexingData();
  }
  transform_.translation.z() =
      static_cast<float>(static_cast<double>(transform_.translation.z()) + dz);
}

void Instance::updateScale(float x, float y, float z) {
  // The shells carry the old scale; the instance needs preparing again before it is cut.
  clearSlicingData();
  transform_.updateScale(x, y, z);
}

namespace {
// Live (not deleted) elements of a range of every shell.
template <typename Range>
std::uint32_t countAll(Mesh const& mesh, Range range) {
  std::uint32_t n = 0;
  for (auto const& shell : mesh.getConnectedMeshes())
    for (auto element : range(shell)) {
      (void)element;
      ++n;
    }
  return n;
}
}  // namespace

// Walks the shared mesh, not the transformed copies, so it works before preparation and costs a
// full pass per call.
std::uint32_t Instance::numberFaces() const {
  return countAll(*mesh_, [](ConnectedMesh const& s) { return s.faces(); });
}

std::uint32_t Instance::numberVerts() const {
  return countAll(*mesh_, [](ConnectedMesh const& s) { return s.vertices(); });
}

Gaggle::Gaggle(std::string name, bool preserveHeight)
    : garvel::Model(std::move(name)), preserveHeight_(preserveHeight) {}

// An instance added after prepareForSlicing contributes no loops until that is called again.
void Gaggle::addInstance(std::shared_ptr<Mesh> mesh, Transform const& transform,
                         std::string material) {
  Instance const instance(std::move(mesh), transform, std::move(material));
  instances_.push_back(instance);
}

void Gaggle::clearSlicingData() {
  for (auto& instance : instances_) instance.clearSlicingData();
}

bool Gaggle::isManifold() const {
  for (auto const& instance : instances_)
    if (!instance.mesh()->isManifold()) return false;
  return true;
}

bool Gaggle::isWatertight() const {
  for (auto const& instance : instances_)
    if (!instance.isWatertight()) return false;
  return true;
}

void Gaggle::prepareForSlicing() { prepareForSlicing(StopAsked()); }

void Gaggle::prepareForSlicing(StopAsked const& stop) {
  // A stop thrown here leaves limits_ untouched and the earlier instances prepared.
  for (auto& instance : instances_) instance.prepareForSlicing(stop);
  if (instances_.empty()) return;
  auto it = instances_.begin();
  // The increment keeps the first box from being added twice; limits already set are grown by
  // every instance instead.
  if (limits_.uninitialized()) limits_ = (it++)->calculateLimits();
  for (; it != instances_.end(); ++it) limits_.grow(it->calculateLimits());
  if (!preserveHeight_) {
    double const zmin = limits_.zmin;
    // Sets the whole group on z = 0 with one common shift, keeping the instances' relative
    // heights: limits from -2 to 8 move up by 2 and become 0 to 10.
    for (auto& instance : instances_) instance.changeZHeight(-zmin);
    limits_.zmax -= zmin;
    limits_.zmin = 0;
  }
}

garvel::Limits Gaggle::getLimits() const { return limits_; }

garvel::ZSlice Gaggle::getSlice(double z) { return getSlice(z, StopAsked()); }

garvel::ZSlice Gaggle::getSlice(double z, StopAsked const& stop) {
  garvel::ZSlice slice;
  for (auto& instance : instances_) {
    throwIfStopped(&stop);
    auto& loops = slice[instance.materialString()];
    // Instances of the same material share one list, and splice moves the loops into it without
    // copying them.
    loops.splice(loops.end(), instance.getLoops(z, stop));
  }
  return slice;
}

void Gaggle::updateScale(float x, float y, float z) {
  for (auto& instance : instances_) instance.updateScale(x, y, z);
}

}  // namespace LibWrenna
