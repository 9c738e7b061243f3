// The first byte picks the format hint (STL, OBJ or none); the rest is the file. Every read must
// end in shells or in IOError / MeshError; shells are then tested, cut and written.
#include <cstddef>
#include <cstdint>
#include <list>
#include <sstream>
#include <vector>

#include "garvel/open_path.h"
#include "wrenna/io_error.h"
#include "wrenna/mesh.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  static char const* const hints[] = {"stl", ".obj", ""};
  char const* hint = hints[data[0] % 3];
  std::vector<char> bytes(reinterpret_cast<char const*>(data) + 1,
                          reinterpret_cast<char const*>(data) + size);
  LibWrenna::Mesh::Ptr mesh;
  try {
    mesh = LibWrenna::Mesh::fromMemory(bytes, "fuzz", "fuzz", hint);
  } catch (LibWrenna::IOError const&) {
    return 0;
  } catch (LibWrenna::MeshError const&) {
    return 0;
  }
  mesh->isManifold();
  mesh->isWatertight();
  auto const& box = mesh->aabb();
  double const z = (static_cast<double>(box.min().z()) + box.max().z()) / 2;
  std::list<garvel::Loop> loops;
  std::vector<garvel::OpenPath> paths;
  bool open = false;
  for (auto shell : mesh->getConnectedMeshes()) {
    double w = 0;
    shell.getCenterOfMass(&w);
    shell.layerMatch(0.001);
    open = shell.generatePaths(z, loops, paths) || open;
  }
  if (open) garvel::pathsToLoops(paths, 0.0001, loops);
  std::ostringstream os;
  mesh->writeStlBinary(&os, nullptr);
  mesh->writeStlAscii(&os, nullptr);
  return 0;
}
