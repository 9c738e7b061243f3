// Stubs until the slicer lands.
#include "kvl/kvl.h"

namespace kvl {

char const* const KOLV_VERSION = "1.0.0";

namespace {
[[noreturn]] void notBuilt() { throw Exception("not built yet"); }
}  // namespace

SliceEstimate SliceEstimate::fromStack(std::shared_ptr<ChunkStack const>, Configuration const&) {
  notBuilt();
}
bool SliceEstimate::isPlatedIsland(FloorIsland const&, double) const { notBuilt(); }
Configuration SliceEstimate::getBasicConfiguration(double, double, bool, bool, bool) { notBuilt(); }

SlicedCandidate::SlicedCandidate() = default;
SlicedCandidate::~SlicedCandidate() = default;
std::vector<LocalSliceEstimate> const& SlicedCandidate::getLocalSliceEstimates() const {
  static std::vector<LocalSliceEstimate> const none;
  return localSliceEstimates_ ? *localSliceEstimates_ : none;
}

SliceOrientProblem::Options::Options()
    : desiredFacesPerMesh(2000),
      minSurfaceAreaPerMesh(1.0),
      stabilityScoring(true),
      surfaceScoring(true) {}

struct SliceOrientProblem::Private {
  Configuration configuration;
  Options options;
  NamedTimer stats;
};

SliceOrientProblem::SliceOrientProblem(Configuration const&, std::shared_ptr<LibWrenna::Gaggle>,
                                       Options const&) {
  notBuilt();
}
SliceOrientProblem::~SliceOrientProblem() = default;
SlicedCandidate SliceOrientProblem::buildCandidate(garvel::Vector3 const&) const { notBuilt(); }
Configuration const& SliceOrientProblem::getConfiguration() const { return p_->configuration; }
SliceOrientProblem::Options const& SliceOrientProblem::getOptions() const { return p_->options; }
NamedTimer const& SliceOrientProblem::getStats() const { return p_->stats; }
SlicedCandidate SliceOrientProblem::randomCandidate(LibWrenna::SimpleRandom&) const { notBuilt(); }
SlicedCandidate SliceOrientProblem::randomNeighbor(SlicedCandidate const&,
                                                   LibWrenna::SimpleRandom&) const {
  notBuilt();
}
bool SliceOrientProblem::isBetter(SlicedCandidate const&, SlicedCandidate const&) const {
  notBuilt();
}
float SliceOrientProblem::getDistance(SlicedCandidate const&, SlicedCandidate const&) const {
  notBuilt();
}

}  // namespace kvl
