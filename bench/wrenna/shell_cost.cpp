// What a shell costs in memory before and after it holds one face: N shells made side by side in
// one vector, the resident set read after each step. Steps: the shells as constructed (the kernel
// with its property objects and status masks, both z-indexes), with face normals requested (as
// every shell of a mesh has), then one face each added through the shell builder as the import's
// split adds a one-face piece. Usage: shell_cost [N] (default 1000000)
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "quarnet/shell_builder.h"
#include "wrenna/connected_mesh.h"

namespace {

long residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4096;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t const n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  if (n == 0) return 2;
  long const start = residentBytes();
  std::vector<LibWrenna::ConnectedMesh> shells(n);
  long const made = residentBytes();
  for (auto& s : shells) s.request_face_normals();
  long const normals = residentBytes();
  for (auto& s : shells) {
    quarnet::ShellBuilder builder(s, 3, 1);
    OpenMesh::VertexHandle const a = builder.addVertex({0, 0, 0});
    OpenMesh::VertexHandle const b = builder.addVertex({1, 0, 0});
    OpenMesh::VertexHandle const c = builder.addVertex({0, 1, 0});
    builder.addFace(a, b, c);
    builder.finish();
    s.update_face_normals();
  }
  long const faced = residentBytes();
  auto perShell = [n, start](long at) { return double(at - start) / double(n); };
  std::printf(
      "%zu shells, bytes per shell (resident set): object %zu, constructed %.0f, "
      "with face normals %.0f, with one face %.0f; total %.0f MB\n",
      n, sizeof(LibWrenna::ConnectedMesh), perShell(made), perShell(normals), perShell(faced),
      double(faced - start) / 1048576.0);
  return 0;
}
