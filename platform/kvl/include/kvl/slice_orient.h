// The slice-based orientation problem: print orientations of a group of meshes scored by the
// slicer's estimates of the sliced model, searched with LibWrenna::SASearch.
//
// A candidate is a rotation given as Euler angles (x, y, z) in radians, Rx(x) Ry(y) Rz(z) about the
// fixed axes, as LibWrenna::OrientProblem takes them. Building it rotates a simplified copy of the
// group (at most desiredFacesPerMesh faces per mesh), drops it onto the plate, measures the mesh
// (MeshEstimate), cuts every shell of at least minSurfaceAreaPerMesh into a regioned stack (the
// lowest three layers at the configuration's layer height, the rest in at most 50 layers no
// thinner) and measures it (SliceEstimate). How the pose meets the plate is measured on the group
// as given, turned the same way: its first layer cut as the slicer cuts it, and its centre of mass.
// Its scores, by name:
//   "supportArea"     area that needs support, over every floor island not on the plate, mm²
//   "floorIslands"    number of floor islands not on the plate
//   "overhangArea"    projected unsupported surface of the mesh, mm²
//   "platedArea"      area of the first layer, mm²
//   "platedHullArea"  area of its convex hull, mm²
//   "printedArea"     what the first layer lays down (its path length times the line width), mm²
//   "firstLayerHolds" 1 when that is at least a disc as wide as the nozzle (the slicing run
//                     refuses less), else 0
//   "contactArea"     area of the first layer that prints (what is narrower than a line
//                     dropped), mm²; 0 when the pose touches the plate at points or edges only
//   "contactHullArea" area of the convex hull of that, mm²
//   "tipsOver"        1 when the centre of mass lies outside that hull, seen from above, else 0
//   "contactPenalty"  how badly the pose stands, as support area: a tenth of the surface area
//                     times the larger of the share of the wanted hull (a twentieth of the
//                     surface area) that the contact hull lacks, and the share that the centre of
//                     mass lacks of lying half its height inside the hull's edge (all of it
//                     outside the hull), mm²
//   "footArea"        area of the model's own faces lying on the plate (every corner within
//                     0.01 mm of it), mm²; 0 on points, edges and curved surfaces
//   "restsOnFace"     1 when those faces cover at least a disc five line widths across and hold
//                     the centre of mass with room: seen from above it lies inside their convex
//                     hull at least a line width from its edge and far enough in to stay there
//                     when the part leans by 5 degrees; else 0
//   "height"          the model's height, mm
// A pose whose first layer does not hold loses to every pose whose first layer does; then (with
// stabilityScoring) a pose that tips over loses to every pose that stands, and one that does not
// rest on a face (restsOnFace 0) to every one that does. Then one candidate is
// better than another when it needs less support plus contact penalty (the penalty only with
// stabilityScoring, the support only with surfaceScoring), then (with stabilityScoring) when it
// stands on a larger contact hull, then when it is lower; differences below 1e-3 of the larger
// value count as ties.
//
// A problem and its candidates are used by one thread at a time, also through const operations
// (they update the statistics). Copies of a candidate share its group and estimates.
#ifndef KVL_SLICE_ORIENT_H
#define KVL_SLICE_ORIENT_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "garvel/vector.h"
#include "kvl/chunk_stack.h"
#include "kvl/configuration.h"
#include "kvl/estimates.h"
#include "kvl/export.h"
#include "kvl/named_timer.h"
#include "wrenna/search.h"
#include "wrenna/stop.h"

namespace LibWrenna {
class Gaggle;
}

namespace kvl {

class KVL_EXPORT SlicedCandidate {
 public:
  SlicedCandidate();
  SlicedCandidate(SlicedCandidate const&) = default;
  SlicedCandidate(SlicedCandidate&&) = default;
  // Member-wise: the parts held by shared reference are shared, not duplicated. Defined in
  // src/addon_ops.cpp (object library kvl_addon_ops), which the addon and libkvl's tests link.
  SlicedCandidate& operator=(SlicedCandidate const& other);
  SlicedCandidate& operator=(SlicedCandidate&&) = default;
  ~SlicedCandidate();

  garvel::Vector3 const& getEulerAngles() const { return eulerAngles_; }
  std::map<std::string, double> const& getScores() const { return scores_; }
  // The rotated, simplified group, dropped onto the plate (null for a default candidate).
  std::shared_ptr<LibWrenna::Gaggle> const& getGaggle() const { return gaggle_; }
  std::shared_ptr<MeshEstimate const> const& getMeshEstimate() const { return meshEstimate_; }
  // One entry per shell of the group, in instance and shell order.
  std::vector<LocalSliceEstimate> const& getLocalSliceEstimates() const;
  // The regioned stack of the whole group.
  std::shared_ptr<ChunkStack const> const& getStack() const { return stack_; }
  NamedTimer const& getTimer() const { return timer_; }

 private:
  friend class SliceOrientProblem;

  garvel::Vector3 eulerAngles_;
  std::shared_ptr<LibWrenna::Gaggle> gaggle_;
  std::shared_ptr<MeshEstimate const> meshEstimate_;
  std::shared_ptr<std::vector<LocalSliceEstimate> const> localSliceEstimates_;
  std::shared_ptr<ChunkStack const> stack_;
  std::map<std::string, double> scores_;
  NamedTimer timer_;
  std::shared_ptr<Configuration const> configuration_;
};

class KVL_EXPORT SliceOrientProblem : public LibWrenna::MetricSearchProblem<SlicedCandidate> {
 public:
  struct Options {
    Options();
    int desiredFacesPerMesh;       // 2000; 0 or less: no simplification
    double minSurfaceAreaPerMesh;  // 1 mm²: smaller shells are not sliced
    bool stabilityScoring;         // true
    bool surfaceScoring;           // true
  };

  // Simplifies the group's meshes once. Throws kvl::Exception for a null or empty group, one with
  // a coordinate that is not finite, or one of which no shell of at least minSurfaceAreaPerMesh
  // keeps a face. Simplifying a big mesh takes long: `stop` is asked while it runs (see
  // LibWrenna::OrientProblem::buildSimpleMesh), and once it answers true LibWrenna::Stopped is
  // thrown.
  SliceOrientProblem(Configuration const& configuration, std::shared_ptr<LibWrenna::Gaggle> gaggle,
                     Options const& options, LibWrenna::StopAsked const& stop = {});
  ~SliceOrientProblem() override;
  SliceOrientProblem(SliceOrientProblem const&) = delete;
  SliceOrientProblem& operator=(SliceOrientProblem const&) = delete;

  // A candidate for the given Euler angles, built and scored.
  SlicedCandidate buildCandidate(garvel::Vector3 const& eulerAngles) const;

  Configuration const& getConfiguration() const;
  Options const& getOptions() const;
  // Time spent per step over every candidate built ("simplify", "buildCandidate", "slice",
  // "meshEstimate", "sliceEstimate", "contact").
  NamedTimer const& getStats() const;

  // A third of the time each: a resting pose (a face of the group's convex hull that holds the
  // centre of mass, drawn in proportion to its area; of those only the ones on which it rests on
  // faces of its own, as restsOnFace measures it, when it has any) turned down, a face of the
  // simplified mesh turned down, or uniform angles. Without resting poses half the time each of
  // the last two.
  SlicedCandidate randomCandidate(LibWrenna::SimpleRandom& random) const override;
  // The same three moves from the candidate's pose: a resting face or a face of the simplified
  // mesh turned down (keeping the candidate's heading), or a step of up to 10 degrees about x and
  // y.
  SlicedCandidate randomNeighbor(SlicedCandidate const& candidate,
                                 LibWrenna::SimpleRandom& random) const override;
  bool isBetter(SlicedCandidate const& a, SlicedCandidate const& b) const override;
  // Difference of the first score the comparison looks at that differs.
  float getDistance(SlicedCandidate const& a, SlicedCandidate const& b) const override;

 private:
  struct KVL_HIDDEN Private;
  std::unique_ptr<Private> p_;
};

}  // namespace kvl

#endif
