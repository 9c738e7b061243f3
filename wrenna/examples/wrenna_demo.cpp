// Reads a mesh, reports its shells, their soundness and a cut at half height, and writes it back
// as binary STL. Usage: wrenna_demo IN.stl|IN.obj OUT.stl
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <list>

#include "garvel/open_path.h"
#include "wrenna/io_error.h"
#include "wrenna/mesh.h"

namespace {
// Measures a mesh by cutting its shells at half height, then exports it as binary STL. The cut
// gathers loops and open pieces from every shell before joining the pieces and adding up signed
// areas. The area of a loop is half the sum of the cross products of neighbouring points, positive
// when counter-clockwise: a unit square gives 2 / 2 = 1.
double area(garvel::Loop const& loop) {
  double a = 0;
  for (auto it = loop.begin(); it != loop.end(); ++it) a += it->crossProduct(it.following());
  return a / 2;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: wrenna_demo IN.stl|IN.obj OUT.stl\n";
    return 2;
  }
  try {
    LibWrenna::Mesh::Ptr mesh = LibWrenna::Mesh::fromFileName(argv[1], "demo");
    auto const& shells = mesh->getConnectedMeshes();
    std::size_t faces = 0, vertices = 0;
    for (auto const& s : shells) {
      faces += s.n_faces();
      vertices += s.n_vertices();
    }
    std::printf("read %s as \"%s\": %zu shell(s), %zu vertices, %zu faces\n", argv[1],
                mesh->uniqueName().c_str(), shells.size(), vertices, faces);
    std::printf("manifold: %s, watertight: %s\n", mesh->isManifold() ? "yes" : "no",
                mesh->isWatertight() ? "yes" : "no");
    auto const& box = mesh->aabb();
    double const z = (box.min().z() + box.max().z()) / 2;
    std::list<garvel::Loop> loops;
    std::vector<garvel::OpenPath> open;
    bool anyOpen = false;
    // Each shell is copied because indexing and cutting are non-const, while the list is held by
    // const reference.
    for (auto s : shells) {
      s.layerMatch(0.001);
      // The call stands left of the || so that every shell is cut; the other way round, the first
      // open shell would stop later cuts.
      anyOpen = s.generatePaths(z, loops, open) || anyOpen;
    }
    if (anyOpen) garvel::pathsToLoops(open, 0.0001, loops);
    double total = 0;
    std::printf("cut at z = %.3f: %zu loop(s)", z, loops.size());
    for (auto const& l : loops) {
      std::printf(" [%zu points, area %.3f]", l.size(), area(l));
      // Holes run clockwise and count as negative, so an outline of 100 with a hole of 20 adds up
      // to 80.
      total += area(l);
    }
    std::printf(", material area %.3f\n", total);

    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    // Binary STL starts with exactly 80 header bytes, and zero filling pads the short name.
    char header[80] = {};
    std::strcpy(header, "libwrenna_export");
    out.write(header, 80);
    std::uint32_t const count = static_cast<std::uint32_t>(faces);
    out.write(reinterpret_cast<char const*>(&count), 4);
    mesh->writeStlBinary(&out, nullptr);
    out.close();
    // Closing flushes first, so this one test covers a failed open, write or flush.
    if (!out) throw LibWrenna::IOError(LibWrenna::IOError::kOpenForWriteFailed, argv[2]);
    std::printf("wrote %s: %u facets, %zu bytes\n", argv[2], count, 84 + 50 * std::size_t(count));
  } catch (LibWrenna::IOError const& e) {
    std::cerr << e.formattedString() << "\n";
    return 1;
  } catch (std::exception const& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
