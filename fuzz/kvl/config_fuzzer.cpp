// Slicer configuration texts from outside (a file's or a caller's JSON): every text ends in a
// configuration or a ConfigException, and an accepted configuration reads back to itself, holds
// every setting in its range and slices a small box without a crash or a hang.
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kvl/configuration.h"
#include "kvl/errors.h"
#include "run.h"
#include "wrenna/mesh.h"
#include "wrenna/scene.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::shared_ptr<LibWrenna::Gaggle> cube() {
  static std::vector<LibWrenna::Vertex> const v = {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0},
                                                   {0, 0, 2}, {4, 0, 2}, {4, 4, 2}, {0, 4, 2}};
  static std::vector<LibWrenna::IndexedTriangle> const f = {
      {0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
      {2, 3, 7}, {2, 7, 6}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}};
  auto mesh = LibWrenna::Mesh::emptyMesh("cube", false);
  mesh->meshFromTriangleList(v, f);
  auto gaggle = std::make_shared<LibWrenna::Gaggle>("cube", true);
  gaggle->addInstance(mesh, LibWrenna::Transform(), "");
  gaggle->prepareForSlicing();
  return gaggle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string const text(reinterpret_cast<char const*>(data), size);
  // A text that does not start with "{" names a file: not this target's input.
  std::size_t const first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos || text[first] != '{') return 0;
  kvl::Configuration c;
  try {
    c = kvl::Configuration::fromText(text);
  } catch (kvl::ConfigException const& e) {
    check(e.message()[0] != '\0');
    return 0;
  }
  kvl::Configuration again;
  again.readFromJson(c.getJson());
  check(again.getJson() == c.getJson());
  check(c.layerHeight() >= 0.01 && c.layerHeight() <= 10);
  check(c.nozzleDiameter() >= 0.01 && c.nozzleDiameter() <= 10);
  check(c.shells() >= 0 && c.shells() <= 20);
  check(c.infillDensity() >= 0 && c.infillDensity() <= 1);
  check(c.solidLayers() >= 0 && c.solidLayers() <= 100);
  check(c.printSpeed() > 0 && c.infillSpeed() > 0 && c.travelSpeed() > 0 && c.retractSpeed() > 0);
  check(std::isfinite(c.raftThickness()) && c.raftThickness() >= 0);

  // A raft margin has no upper bound and its fill grows with the margin's square: a margin of
  // metres is honoured with a toolpath of gigabytes, which is not this target's question.
  if (c.doRaft() && c.raftMargin() > 50) return 0;
  static std::shared_ptr<LibWrenna::Gaggle> const model = cube();
  std::ostringstream out, progress;
  std::atomic<bool> cancel{false};
  kvl::detail::RunReport report;
  try {
    kvl::detail::writeToolpath(*model, "fuzz", c, out, progress, cancel, report);
  } catch (kvl::Exception const&) {
  } catch (std::runtime_error const&) {
  }
  return 0;
}
