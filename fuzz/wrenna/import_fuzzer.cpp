// The first byte picks the format hint (STL, OBJ, none or PLY) and where the rest comes from:
// memory, a file of that extension, or a folder of that name (the rest ignored). Values 0 to 8 are
// the first three hints times the three sources; 9 to 11 are PLY from each source. Every read must
// end in shells or in IOError / MeshError; shells are then tested, cut and written.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "garvel/open_path.h"
#include "wrenna/io_error.h"
#include "wrenna/mesh.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  static char const* const hints[] = {"stl", ".obj", "", ".ply"};
  int const pick = data[0] % 12;
  char const* hint = hints[pick < 9 ? pick % 3 : 3];
  std::vector<char> bytes(reinterpret_cast<char const*>(data) + 1,
                          reinterpret_cast<char const*>(data) + size);
  int const source = pick < 9 ? pick / 3 : pick - 9;
  static std::string const base = "/tmp/wrenna_fuzz_" + std::to_string(getpid());
  std::string const path = base + (hint[0] == '.' ? hint : std::string(*hint ? "." : "") + hint);
  if (source == 1) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  } else if (source == 2 && mkdir(path.c_str(), 0700) != 0) {
    return 0;
  }
  LibWrenna::Mesh::Ptr mesh;
  try {
    mesh = source == 0 ? LibWrenna::Mesh::fromMemory(bytes, "fuzz", "fuzz", hint)
                       : LibWrenna::Mesh::fromFileName(path, "fuzz");
  } catch (LibWrenna::IOError const&) {
  } catch (LibWrenna::MeshError const&) {
  }
  if (source == 1) std::remove(path.c_str());
  if (source == 2) rmdir(path.c_str());
  if (!mesh) return 0;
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
