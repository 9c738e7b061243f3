// What the slicer estimates of a model before printing it, for scoring print orientations.
//
// MeshEstimate measures the mesh itself (as placed: dropped onto the plate); SliceEstimate
// measures its slice stack. Both are made by the slicer (SliceOrientProblem) and read by callers;
// their regions fill caches on const access, so one estimate is read by one thread at a time.
#ifndef KVL_ESTIMATES_H
#define KVL_ESTIMATES_H

#include <memory>
#include <vector>

#include "garvel/containment.h"
#include "garvel/limits.h"
#include "garvel/region.h"
#include "garvel/vector.h"
#include "kvl/chunk_stack.h"
#include "kvl/configuration.h"
#include "kvl/export.h"

namespace kvl {

// The downward-facing surface of one shell that needs help to print, mm².
struct UnsupportedArea {
  double total = 0;       // faces steeper than the support angle, their own area
  double projected = 0;   // the same faces projected onto the plate
  double unplated = 0;    // projected area of those not lying on the plate
  double bridgeable = 0;  // projected area of those spanning between supported parts
  garvel::Limits limits;  // bounds of the shell
};

class KVL_EXPORT MeshEstimate {
 public:
  struct Data {
    bool manifold = false;
    bool watertight = false;
    double volume = 0;                              // mm³, from the signed face volumes
    double surfaceArea = 0;                         // mm²
    garvel::Vector3 centerOfMass;                   // of the solid
    garvel::Vector3 shellCenterOfMass;              // of the surface
    garvel::Region platedRegion;                    // faces lying on the plate, projected
    garvel::Region platedHull;                      // convex hull of platedRegion
    std::vector<UnsupportedArea> unsupportedAreas;  // one per shell
  };

  MeshEstimate() = default;
  explicit MeshEstimate(Data data) : d_(std::move(data)) {}

  bool isManifold() const { return d_.manifold; }
  bool isWatertight() const { return d_.watertight; }
  double getVolume() const { return d_.volume; }
  double getSurfaceArea() const { return d_.surfaceArea; }
  garvel::Vector3 const& getCenterOfMass() const { return d_.centerOfMass; }
  garvel::Vector3 const& getShellCenterOfMass() const { return d_.shellCenterOfMass; }
  garvel::Region const& getPlatedRegion() const { return d_.platedRegion; }
  garvel::Region const& getPlatedHull() const { return d_.platedHull; }
  std::vector<UnsupportedArea> const& getUnsupportedAreas() const { return d_.unsupportedAreas; }

 private:
  Data d_;
};

// One island of a layer that starts there: nothing of the layer below lies under it.
struct FloorIsland {
  Chunk const* chunk = nullptr;    // the layer (owned by the estimate's stack)
  garvel::DiscreteRegion outline;  // the island: outline and holes
  garvel::Region bridge;           // part of it that can span between supported parts
  garvel::Region toSupport;        // part of it that needs support
};

class KVL_EXPORT SliceEstimate {
 public:
  struct Data {
    std::shared_ptr<ChunkStack const> stack;  // the regioned stack the estimate was made from
    double volume = 0;                        // sum of layer area times layer height, mm³
    garvel::Vector3 centerOfMass;
    garvel::Region platedRegion;  // the first layer's region
    garvel::Region platedHull;    // its convex hull
    std::vector<FloorIsland> floorIslands;
  };

  SliceEstimate() = default;
  explicit SliceEstimate(Data data) : d_(std::move(data)) {}

  // Measures a regioned stack: volume, centre of mass, the plated first layer and every floor
  // island, with the bridging and support settings of the configuration.
  static SliceEstimate fromStack(std::shared_ptr<ChunkStack const> stack,
                                 Configuration const& configuration);

  double getVolume() const { return d_.volume; }
  garvel::Vector3 const& getCenterOfMass() const { return d_.centerOfMass; }
  garvel::Region const& getPlatedRegion() const { return d_.platedRegion; }
  garvel::Region const& getPlatedHull() const { return d_.platedHull; }
  std::vector<FloorIsland> const& getFloorIslands() const { return d_.floorIslands; }
  std::shared_ptr<ChunkStack const> const& getStack() const { return d_.stack; }
  // True when the island lies on the plate: its layer starts at z (within a hundredth of a
  // millimetre), z being the model's lowest point.
  bool isPlatedIsland(FloorIsland const& island, double z) const;

  // The default configuration with these five settings.
  static Configuration getBasicConfiguration(double layerHeight, double nozzleDiameter, bool doRaft,
                                             bool doBridging, bool doSupport);

 private:
  Data d_;
};

// One shell of a candidate: its bounds, how many of its faces print over air, and (for shells of
// at least the problem's minimum surface area) the estimate of its slices.
struct LocalSliceEstimate {
  garvel::Limits limits;
  int numUnsupported = 0;
  std::shared_ptr<SliceEstimate const> estimate;  // null for a shell too small to slice
};

}  // namespace kvl

#endif
