// Reads one mesh file and prints its facts (shells, vertices, faces, boundary edges, soundness,
// volume, box): the whole import in a fresh process, for timing with /usr/bin/time -v beside
// other mesh tools. Usage: wrenna_read FILE.stl|FILE.obj
#include <cstdio>
#include <exception>

#include "wrenna/io_error.h"
#include "wrenna/mesh.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wrenna_read FILE.stl|FILE.obj\n");
    return 2;
  }
  try {
    LibWrenna::Mesh::Ptr mesh = LibWrenna::Mesh::fromFileName(argv[1], "read");
    std::size_t vertices = 0, faces = 0, boundary = 0;
    double volume = 0;
    for (auto const& s : mesh->getConnectedMeshes()) {
      vertices += s.n_vertices();
      faces += s.n_faces();
      for (std::size_t i = 0; i < s.n_halfedges(); ++i) {
        OpenMesh::HalfedgeHandle const h(static_cast<int>(i));
        if (s.is_boundary(h) && !s.status(h).deleted()) ++boundary;
      }
      double v = 0;
      s.getCenterOfMass(&v);
      volume += v;
    }
    auto const& box = mesh->aabb();
    std::printf("shells %zu, vertices %zu, faces %zu, boundary edges %zu\n",
                mesh->getConnectedMeshes().size(), vertices, faces, boundary);
    std::printf("manifold %s, watertight %s, volume %.6f\n", mesh->isManifold() ? "yes" : "no",
                mesh->isWatertight() ? "yes" : "no", volume);
    std::printf("box %.6f %.6f %.6f .. %.6f %.6f %.6f\n", box.min().x(), box.min().y(),
                box.min().z(), box.max().x(), box.max().y(), box.max().z());
  } catch (LibWrenna::IOError const& e) {
    std::fprintf(stderr, "%s\n", e.formattedString().c_str());
    return 1;
  } catch (std::exception const& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
