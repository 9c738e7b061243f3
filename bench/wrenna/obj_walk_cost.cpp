// What our walk of OBJ text costs beside the whole read: a torus of N triangles written as OBJ
// (plain "v x y z" and "f a b c" lines, and again with texture coordinates and normals, "f a/b/c"),
// walked in memory (the best of R walks) and read whole through Mesh::fromFileName (the best of R
// reads), each in this one process. Prints the sizes, both times and the walk's share of the read.
// Usage: obj_walk_cost [N] [R] (defaults 1000000 and 3); the files go to /tmp and are removed.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "obj_walk.h"
#include "wrenna/mesh.h"

namespace {

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// A torus of about `triangles` triangles, every number with six decimals as exporters write them.
void writeTorus(std::string const& path, long triangles, bool attributes) {
  int const nv = static_cast<int>(std::sqrt(triangles / 4.0));
  int const nu = static_cast<int>(triangles / 2 / nv);
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) std::exit(2);
  std::fprintf(f, "# torus\no torus\n");
  double const pi = std::acos(-1.0);
  for (int i = 0; i < nu; ++i) {
    for (int j = 0; j < nv; ++j) {
      double const u = 2 * pi * i / nu, v = 2 * pi * j / nv;
      std::fprintf(f, "v %.6f %.6f %.6f\n", (20 + 8 * std::cos(v)) * std::cos(u),
                   (20 + 8 * std::cos(v)) * std::sin(u), 8 * std::sin(v));
      if (attributes) {
        std::fprintf(f, "vt %.6f %.6f\n", static_cast<double>(i) / nu, static_cast<double>(j) / nv);
        std::fprintf(f, "vn %.6f %.6f %.6f\n", std::cos(v) * std::cos(u), std::cos(v) * std::sin(u),
                     std::sin(v));
      }
    }
  }
  auto at = [nu, nv](int i, int j) { return (i % nu) * nv + (j % nv) + 1; };
  for (int i = 0; i < nu; ++i) {
    for (int j = 0; j < nv; ++j) {
      int const a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
      if (attributes) {
        std::fprintf(f, "f %d/%d/%d %d/%d/%d %d/%d/%d\n", a, a, a, b, b, b, c, c, c);
        std::fprintf(f, "f %d/%d/%d %d/%d/%d %d/%d/%d\n", a, a, a, c, c, c, d, d, d);
      } else {
        std::fprintf(f, "f %d %d %d\nf %d %d %d\n", a, b, c, a, c, d);
      }
    }
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  long const n = argc > 1 ? std::atol(argv[1]) : 1000000;
  int const runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (n < 8 || runs < 1) return 2;
  for (bool attributes : {false, true}) {
    std::string const path =
        "/tmp/obj_walk_cost_" + std::to_string(n) + (attributes ? "_vtn" : "") + ".obj";
    writeTorus(path, n, attributes);
    std::ifstream in(path, std::ios::binary);
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    double walk = 1e30, read = 1e30;
    std::size_t faces = 0;
    bool sane = true;
    for (int r = 0; r < runs; ++r) {
      auto const start = std::chrono::steady_clock::now();
      LibWrenna::detail::ObjWalk const w = LibWrenna::detail::walkObj(text.data(), text.size());
      walk = std::min(walk, seconds(start));
      sane = sane && w.misread.empty() && w.failingFace == std::string::npos;
    }
    for (int r = 0; r < runs; ++r) {
      auto const start = std::chrono::steady_clock::now();
      LibWrenna::Mesh::Ptr const m = LibWrenna::Mesh::fromFileName(path, "torus");
      read = std::min(read, seconds(start));
      faces = 0;
      for (auto const& s : m->getConnectedMeshes()) faces += s.n_faces();
    }
    std::printf(
        "%-34s %8.1f MB %9zu faces  walk %7.3f s (%6.0f MB/s)  read %7.3f s  walk/read %5.1f "
        "%%%s\n",
        attributes ? "torus, v/vt/vn lines, f a/b/c" : "torus, v and f lines",
        static_cast<double>(text.size()) / 1e6, faces, walk,
        static_cast<double>(text.size()) / 1e6 / walk, read, 100 * walk / read,
        sane ? "" : "  (the walk found something: wrong)");
    std::remove(path.c_str());
  }
  return 0;
}
