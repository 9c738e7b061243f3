// The slicing road's orientation search as the addon runs it for the example, for the tests and
// the pose sweep: at most 500 faces, 0.3 mm layers, the pose as modelled first, then six steps of
// ten candidates at a temperature of 20.
#ifndef KVL_TESTS_ORIENT_ROAD_H
#define KVL_TESTS_ORIENT_ROAD_H

#include <memory>
#include <string>

#include "kvl/kvl.h"
#include "wrenna/mesh.h"
#include "wrenna/scene.h"
#include "wrenna/search.h"

namespace kvltest {

// One part read from `path`, as a group of its own.
inline std::shared_ptr<LibWrenna::Gaggle> groupOf(std::string const& path) {
  auto gaggle = std::make_shared<LibWrenna::Gaggle>("gaggle", false);
  gaggle->addInstance(LibWrenna::Mesh::fromFileName(path, "part"), LibWrenna::Transform(), "");
  return gaggle;
}

struct Road {
  kvl::SlicedCandidate start, best;
};

inline Road searchAsTheSlicingRoadDoes(kvl::SliceOrientProblem const& problem, float coolingFactor,
                                       int seed = 1) {
  Road road{problem.buildCandidate(garvel::Vector3(0, 0, 0)), {}};
  LibWrenna::SASearch<kvl::SlicedCandidate> search(LibWrenna::SASchedule{20.0f, coolingFactor},
                                                   seed);
  search.setInitialCandidate(road.start);
  for (int step = 0; step < 6; ++step) road.best = search.search(problem, -1, 10, nullptr);
  return road;
}

inline std::unique_ptr<kvl::SliceOrientProblem> roadProblem(std::string const& path) {
  kvl::Configuration configuration;
  Json::Value settings(Json::objectValue);
  settings["layerHeight"] = 0.3;
  configuration.readFromJson(settings);
  kvl::SliceOrientProblem::Options options;
  options.desiredFacesPerMesh = 500;
  return std::make_unique<kvl::SliceOrientProblem>(configuration, groupOf(path), options);
}

}  // namespace kvltest

#endif
