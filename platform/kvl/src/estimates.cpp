// Estimates of a sliced model: volume, centre of mass, the plated first layer and the floor
// islands (what each layer puts over air).
#include "kvl/estimates.h"

#include <cmath>

#include "slicer.h"

namespace kvl {

namespace {

using detail::kPi;
using detail::kPlateTolerance;
// Overhang pieces smaller than this are slivers of the offsets, not islands (mm²).
constexpr double kMinIslandArea = 0.01;
// The longest span a bridge crosses between two supported parts (mm).
constexpr double kBridgeSpan = 10.0;

garvel::Region closing(garvel::Region const& region, double distance) {
  return garvel::Region::offset(garvel::Region::offset(region, distance, true, 2.0), -distance,
                                true, 2.0);
}

}  // namespace

SliceEstimate SliceEstimate::fromStack(std::shared_ptr<ChunkStack const> stack,
                                       Configuration const& c) {
  Data d;
  d.stack = stack;
  if (!stack || stack->size() == 0) return SliceEstimate(std::move(d));
  // How far a layer may reach past the one below without support, per millimetre of its
  // thickness.
  double const reach = std::tan(c.supportAngleDegrees() * kPi / 180);
  double mx = 0, my = 0, mz = 0;
  garvel::Region const* below = nullptr;
  for (std::size_t k = 0; k < stack->size(); ++k) {
    Chunk const& chunk = (*stack)[k];
    garvel::Region const& region = chunk.getRegion();
    double const h = chunk.getUpperZ() - chunk.getLowerZ();
    double const area = region.area();
    if (area > 0) {
      garvel::Vector2 const centroid = region.centroid();
      d.volume += area * h;
      mx += centroid.x * area * h;
      my += centroid.y * area * h;
      mz += (chunk.getLowerZ() + chunk.getUpperZ()) / 2 * area * h;
    }
    bool const onPlate = chunk.getLowerZ() <= kPlateTolerance;
    if (onPlate && d.platedRegion.empty()) d.platedRegion = region;

    // The part of this layer that the layer below does not hold up.
    garvel::Region overhang = region;
    if (below && !below->empty())
      overhang =
          garvel::Region::subtract(region, garvel::Region::offset(*below, reach * h, false, 2.0));
    // What bridges can span: two offsets of the layer below, made only for a layer that has an
    // island to measure (most layers have none).
    garvel::Region spanned;
    bool spannedMade = false;
    for (garvel::DiscreteRegion& island : garvel::Region::discreteIslands(overhang)) {
      if (std::fabs(island.getRegion().area()) < kMinIslandArea) continue;
      FloorIsland f;
      f.chunk = &chunk;
      if (!onPlate) {
        if (!spannedMade && below && c.doBridging() && !below->empty())
          spanned = closing(*below, kBridgeSpan / 2);
        spannedMade = true;
        f.bridge = spanned.empty() ? garvel::Region()
                                   : garvel::Region::intersect(island.getRegion(), spanned);
        f.toSupport = f.bridge.empty() ? island.getRegion()
                                       : garvel::Region::subtract(island.getRegion(), f.bridge);
      }
      f.outline = std::move(island);
      d.floorIslands.push_back(std::move(f));
    }
    below = &region;
  }
  if (d.volume > 0) d.centerOfMass = garvel::Vector3(mx / d.volume, my / d.volume, mz / d.volume);
  d.platedHull = garvel::Region::convexRegion(d.platedRegion);
  return SliceEstimate(std::move(d));
}

bool SliceEstimate::isPlatedIsland(FloorIsland const& island, double z) const {
  return island.chunk != nullptr && island.chunk->getLowerZ() <= z + kPlateTolerance;
}

Configuration SliceEstimate::getBasicConfiguration(double layerHeight, double nozzleDiameter,
                                                   bool doRaft, bool doBridging, bool doSupport) {
  Json::Value settings(Json::objectValue);
  settings["layerHeight"] = layerHeight;
  settings["nozzleDiameter"] = nozzleDiameter;
  settings["doRaft"] = doRaft;
  settings["doBridging"] = doBridging;
  settings["doSupport"] = doSupport;
  Configuration c;
  c.readFromJson(settings);
  return c;
}

}  // namespace kvl
