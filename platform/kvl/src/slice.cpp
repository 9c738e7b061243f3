// Slice stacks and metadata.
#include <utility>

#include "kvl/kvl.h"
#include "slicer.h"

namespace kvl {

namespace {

Json::Value range(double lo, double hi) {
  Json::Value v(Json::arrayValue);
  v.append(lo);
  v.append(hi);
  return v;
}

}  // namespace

// Cuts the model layer by layer in the orientation of its file. A cancel at any point gives an
// empty stack, never the layers finished so far; a bad configuration or model throws instead.
ChunkStack createSlice(SliceKind kind, std::string const& model, std::string const& configuration,
                       std::atomic<bool>& cancel) {
  std::optional<Configuration> const read = detail::configurationOf(configuration, cancel);
  if (!read || detail::cancelled(cancel)) return ChunkStack();
  Configuration const& config = *read;
  auto gaggle = detail::loadModel(model, Eigen::Quaternionf::Identity(), cancel);
  if (!gaggle) return ChunkStack();
  garvel::Limits const bounds = gaggle->getLimits();
  detail::LayerPlan const plan(bounds, config.layerHeight());
  double const nozzleOffset = config.raftThickness();
  // The width the shells take up: 3 shells with a 0.4 nozzle give 1.2. With no shells it is 0, and
  // a Filled slice then equals a Regioned one.
  double const infillInset = config.shells() * config.nozzleDiameter();

  std::vector<Chunk> chunks;
  chunks.reserve(plan.count());
  // The same flag is polled inside each cut as well as between layers, so one slow layer does not
  // hold up a cancel; there it arrives as Stopped, caught below.
  LibWrenna::StopAsked const stop = [&cancel] { return detail::cancelled(cancel); };
  try {
    for (std::size_t k = 0; k < plan.count(); ++k) {
      if (detail::cancelled(cancel)) return ChunkStack();
      garvel::Region region = detail::cutRegion(*gaggle, plan.cutZ(k), nullptr, nullptr, stop);
      // Regioned matches neither branch and keeps the region as cut, holes included.
      if (kind == SliceKind::Basic)
        region = detail::outlinesOf(region);
      else if (kind == SliceKind::Filled && infillInset > 0)
        region = detail::inset(region, infillInset);
      chunks.emplace_back(std::move(region),
                          ChunkPosition{plan.lowerZ(k), plan.upperZ(k), nozzleOffset});
    }
  } catch (LibWrenna::Stopped const&) {
    return ChunkStack();
  }
  // Chunk heights count from the model's lowest point, so the bounds must too: a model from z = 5
  // to 15 gets 0 to 10. The raft offset travels in each chunk's position and is not added here.
  garvel::Limits stackBounds = bounds;
  stackBounds.zmin = 0;
  stackBounds.zmax = bounds.zmax - bounds.zmin;
  return ChunkStack(kind, stackBounds, std::move(chunks));
}

ChunkStack createBasicSlice(std::string const& model, std::string const& configuration,
                            std::atomic<bool>& cancel) {
  return createSlice(SliceKind::Basic, model, configuration, cancel);
}

ChunkStack createRegionedSlice(std::string const& model, std::string const& configuration,
                               std::atomic<bool>& cancel) {
  return createSlice(SliceKind::Regioned, model, configuration, cancel);
}

ChunkStack createFilledSlice(std::string const& model, std::string const& configuration,
                             std::atomic<bool>& cancel) {
  return createSlice(SliceKind::Filled, model, configuration, cancel);
}

Json::Value getMetadata(std::string const& model, std::string const& configuration,
                        std::atomic<bool>& cancel) {
  return getMetadata(model, configuration, [&cancel] { return detail::cancelled(cancel); });
}

// Gives a null JSON value when stopped, so callers can tell that from a finished object.
Json::Value getMetadata(std::string const& model, std::string const& configuration,
                        LibWrenna::StopAsked const& stop) {
  // An empty callback means the call cannot be stopped; calling it unchecked would throw.
  auto const stopped = [&stop] { return stop && stop(); };
  std::optional<Configuration> const read = detail::configurationOf(configuration, stop);
  if (!read || stopped()) return Json::Value();
  Configuration const& config = *read;
  auto gaggle = detail::loadModel(model, Eigen::Quaternionf::Identity(), stop);
  if (!gaggle || stopped()) return Json::Value();
  garvel::Limits const b = gaggle->getLimits();

  double volume = 0, area = 0;
  for (auto const& instance : gaggle->instances()) {
    // The transformed shells: the volume and area of the model as it stands (scales included).
    for (auto const& shell : detail::shellsOf(instance)) {
      double w = 0;
      // Only w matters here, first as the shell's volume and then as its area; the returned
      // centres are dropped. The sums are plain, so where shells overlap the shared volume counts
      // for each.
      shell.getCenterOfMass(&w);
      volume += w;
      shell.getShellCenterOfMass(&w);
      area += w;
    }
  }

  // Each test walks every face: the cancel is looked at between them.
  if (stopped()) return Json::Value();
  Json::Value m(Json::objectValue);
  m["kolvVersion"] = KOLV_VERSION;
  m["model"] = model;
  m["triangles"] = static_cast<Json::UInt64>(detail::countTriangles(*gaggle));
  m["isManifold"] = gaggle->isManifold();
  // A stop here discards the half-filled object, so no partial metadata gets out.
  if (stopped()) return Json::Value();
  m["isWatertight"] = gaggle->isWatertight();
  m["volume"] = volume;
  m["surfaceArea"] = area;
  Json::Value bounds(Json::objectValue);
  bounds["x"] = range(b.xmin, b.xmax);
  bounds["y"] = range(b.ymin, b.ymax);
  // Shifted to start at 0, as the bounds of a slice stack are, while x and y stay in the model's
  // coordinates.
  bounds["z"] = range(0, b.zmax - b.zmin);
  m["bounds"] = bounds;
  m["layerHeight"] = config.layerHeight();
  // Uses the same plan as createSlice, so the count equals the number of chunks that would be cut.
  // It also throws for a model without height, in which case no metadata is returned at all.
  m["layerCount"] = static_cast<Json::UInt64>(detail::LayerPlan(b, config.layerHeight()).count());
  m["configuration"] = config.getJson();
  return m;
}

}  // namespace kvl
