// Slices arbitrary small meshes (self-intersecting, open, degenerate, inside out): every input must
// end in a toolpath, a slicer error or a project-library error, never a crash or a hang. The bytes
// give the settings (first four), then triangles of nine signed bytes each, in quarter millimetres.
// The same group goes through one candidate of the orientation problem.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "kvl/kvl.h"
#include "run.h"
#include "wrenna/mesh.h"
#include "wrenna/scene.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 + 9) return 0;
  Json::Value settings(Json::objectValue);
  settings["layerHeight"] = 0.2 + (data[0] % 4) * 0.2;
  settings["shells"] = data[1] % 4;
  settings["infillDensity"] = (data[2] % 11) / 10.0;
  settings["doRaft"] = (data[3] & 1) != 0;
  settings["solidLayers"] = (data[3] >> 1) % 4;
  kvl::Configuration c;
  c.readFromJson(settings);

  std::vector<LibWrenna::Vertex> vertices;
  std::vector<LibWrenna::IndexedTriangle> triangles;
  for (std::size_t i = 4; i + 9 <= size && triangles.size() < 200; i += 9) {
    std::uint32_t const base = static_cast<std::uint32_t>(vertices.size());
    for (int k = 0; k < 3; ++k) {
      auto coordinate = [&](int j) {
        return static_cast<std::int8_t>(data[i + 3 * k + j]) * 0.25f;
      };
      vertices.push_back(LibWrenna::Vertex{coordinate(0), coordinate(1), coordinate(2)});
    }
    triangles.push_back(LibWrenna::IndexedTriangle{base, base + 1, base + 2});
  }
  try {
    auto mesh = LibWrenna::Mesh::emptyMesh("fuzz", false);
    mesh->meshFromTriangleList(vertices, triangles);
    auto gaggle = std::make_shared<LibWrenna::Gaggle>("fuzz", true);
    gaggle->addInstance(mesh, LibWrenna::Transform(), "");
    gaggle->prepareForSlicing();
    std::ostringstream out, progress;
    std::atomic<bool> cancel{false};
    kvl::detail::RunReport report;
    kvl::detail::writeToolpath(*gaggle, "fuzz", c, out, progress, cancel, report);

    kvl::SliceOrientProblem const problem(c, gaggle, kvl::SliceOrientProblem::Options());
    problem.buildCandidate(garvel::Vector3(data[0] * 0.05, data[1] * 0.05, 0));
  } catch (kvl::Exception const&) {
  } catch (std::runtime_error const&) {  // the project library's errors (MeshError, IOError, ...)
  } catch (std::invalid_argument const&) {
  }
  return 0;
}
