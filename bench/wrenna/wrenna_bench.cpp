// Mesh import and cutting. The big binary STL files are generated into /tmp on first use (a torus
// of the requested number of triangles, also as ASCII STL) and removed at the end; nothing large
// is checked in.
//
// Run one size per process to read its peak memory:
//   wrenna_bench --benchmark_filter='Import/1000000'
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <assimp/Importer.hpp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "garvel/open_path.h"
#include "wrenna/mesh.h"

namespace {

// nu * nv * 2 triangles.
void torusGrid(long triangles, int& nu, int& nv) {
  nv = static_cast<int>(std::sqrt(triangles / 4.0));
  nu = static_cast<int>(triangles / 2 / nv);
}

std::string const& stlFile(long triangles) {
  static std::map<long, std::string> files;
  auto it = files.find(triangles);
  if (it != files.end()) return it->second;
  std::string const path = "/tmp/wrenna_bench_" + std::to_string(triangles) + ".stl";
  int nu, nv;
  torusGrid(triangles, nu, nv);
  double const R = 40, r = 15, pi = std::acos(-1.0);
  auto point = [&](int i, int j, float* out) {
    double const u = 2 * pi * (i % nu) / nu, w = 2 * pi * ((j % nv) + 0.5) / nv;
    out[0] = static_cast<float>((R + r * std::cos(w)) * std::cos(u));
    out[1] = static_cast<float>((R + r * std::cos(w)) * std::sin(u));
    out[2] = static_cast<float>(r + r * std::sin(w));
  };
  std::ofstream os(path, std::ios::binary);
  char header[80] = "wrenna benchmark torus";
  os.write(header, 80);
  std::uint32_t const count = static_cast<std::uint32_t>(2L * nu * nv);
  os.write(reinterpret_cast<char const*>(&count), 4);
  std::vector<char> rec(50, 0);
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j) {
      float p[4][3];
      point(i, j, p[0]);
      point(i + 1, j, p[1]);
      point(i + 1, j + 1, p[2]);
      point(i, j + 1, p[3]);
      int const tris[2][3] = {{0, 1, 2}, {0, 2, 3}};
      for (auto const& t : tris) {
        std::memset(rec.data(), 0, 12);
        for (int c = 0; c < 3; ++c) std::memcpy(rec.data() + 12 + 12 * c, p[t[c]], 12);
        os.write(rec.data(), 50);
      }
    }
  return files[triangles] = path;
}

// The same torus as ASCII STL, every number in "%e" form as exporters write them (about 230 bytes
// a facet).
std::string const& asciiStlFile(long triangles) {
  static std::map<long, std::string> files;
  auto it = files.find(triangles);
  if (it != files.end()) return it->second;
  std::string const path = "/tmp/wrenna_bench_ascii_" + std::to_string(triangles) + ".stl";
  std::ifstream in(stlFile(triangles), std::ios::binary);
  std::vector<char> binary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  FILE* out = std::fopen(path.c_str(), "w");
  if (!out) return files[triangles] = path;
  std::fprintf(out, "solid torus\n");
  for (std::size_t at = 84; at + 50 <= binary.size(); at += 50) {
    float c[9];
    std::memcpy(c, binary.data() + at + 12, sizeof c);
    std::fprintf(out,
                 "facet normal 0.000000e+00 0.000000e+00 1.000000e+00\nouter loop\n"
                 "vertex %e %e %e\nvertex %e %e %e\nvertex %e %e %e\nendloop\nendfacet\n",
                 c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8]);
  }
  std::fprintf(out, "endsolid torus\n");
  std::fclose(out);
  return files[triangles] = path;
}

void peak(benchmark::State& state) {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_MB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The whole road: importer, joining, shells, split, orientation check, manifold and watertight.
void Import(benchmark::State& state) {
  std::string const& path = stlFile(state.range(0));
  std::size_t faces = 0;
  for (auto _ : state) {
    auto m = LibWrenna::Mesh::fromFileName(path, "bench");
    benchmark::DoNotOptimize(m->isManifold());
    benchmark::DoNotOptimize(m->isWatertight());
    faces = 0;
    for (auto const& s : m->getConnectedMeshes()) faces += s.n_faces();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(faces));
  peak(state);
}
BENCHMARK(Import)
    ->Arg(100000)
    ->Arg(1000000)
    ->Arg(5000000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Where the time goes: the importer alone (read, then the join and clean-up steps).
void AssimpOnly(benchmark::State& state) {
  std::string const& path = stlFile(state.range(0));
  for (auto _ : state) {
    Assimp::Importer imp;
    aiScene const* s = imp.ReadFile(path, 0);
    benchmark::DoNotOptimize(s);
    state.PauseTiming();
    for (unsigned i = 0; s && i < s->mNumMeshes; ++i) {
      delete[] s->mMeshes[i]->mNormals;
      s->mMeshes[i]->mNormals = nullptr;
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(imp.ApplyPostProcessing(0x1800A));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(AssimpOnly)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The importer's own share of reading ASCII STL, as our road sets it up (only its STL reader,
// points and lines sorted out, no area test for degenerates): the read, then the clean-up and
// joining steps. Run one size per process to read its peak memory.
void AssimpOnlyAscii(benchmark::State& state) {
  std::string const& path = asciiStlFile(state.range(0));
  for (auto _ : state) {
    Assimp::Importer imp;
    imp.SetPropertyInteger(AI_CONFIG_PP_SBP_REMOVE, aiPrimitiveType_POINT | aiPrimitiveType_LINE);
    imp.SetPropertyBool(AI_CONFIG_PP_FD_CHECKAREA, false);
    aiScene const* s = imp.ReadFile(path, 0);
    benchmark::DoNotOptimize(s);
    for (unsigned i = 0; s && i < s->mNumMeshes; ++i) {
      delete[] s->mMeshes[i]->mNormals;
      s->mMeshes[i]->mNormals = nullptr;
    }
    benchmark::DoNotOptimize(imp.ApplyPostProcessing(0x1800A));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  peak(state);
}
BENCHMARK(AssimpOnlyAscii)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Our whole road for the same ASCII STL file.
void ImportAscii(benchmark::State& state) {
  std::string const& path = asciiStlFile(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(LibWrenna::Mesh::fromFileName(path, "bench"));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  peak(state);
}
BENCHMARK(ImportAscii)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void AssimpReadOnly(benchmark::State& state) {
  std::string const& path = stlFile(state.range(0));
  for (auto _ : state) {
    Assimp::Importer imp;
    benchmark::DoNotOptimize(imp.ReadFile(path, 0));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(AssimpReadOnly)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Shells from a triangle list already in memory (no importer).
void ShellsFromList(benchmark::State& state) {
  int nu, nv;
  torusGrid(state.range(0), nu, nv);
  std::vector<LibWrenna::Vertex> v;
  std::vector<LibWrenna::IndexedTriangle> t;
  double const R = 40, r = 15, pi = std::acos(-1.0);
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j) {
      double const u = 2 * pi * i / nu, w = 2 * pi * (j + 0.5) / nv;
      v.push_back({static_cast<float>((R + r * std::cos(w)) * std::cos(u)),
                   static_cast<float>((R + r * std::cos(w)) * std::sin(u)),
                   static_cast<float>(r + r * std::sin(w))});
    }
  auto at = [&](int i, int j) { return static_cast<std::uint32_t>((i % nu) * nv + (j % nv)); };
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j) {
      t.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      t.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  for (auto _ : state) {
    auto m = LibWrenna::Mesh::emptyMesh("list", false);
    m->meshFromTriangleList(v, t);
    benchmark::DoNotOptimize(m->isWatertight());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(t.size()));
}
BENCHMARK(ShellsFromList)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

LibWrenna::ConnectedMesh& slicingShell() {
  static LibWrenna::Mesh::Ptr m = LibWrenna::Mesh::fromFileName(stlFile(1000000), "slice");
  static LibWrenna::ConnectedMesh s = m->getConnectedMeshes()[0];
  return s;
}

void LayerMatch(benchmark::State& state) {
  LibWrenna::ConnectedMesh s = slicingShell();
  for (auto _ : state) s.layerMatch(0.001);
  state.SetItemsProcessed(state.iterations() * static_cast<long>(s.n_faces()));
}
BENCHMARK(LayerMatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every 0.2 mm through the 30 mm high part; items are cut segments (one per crossed face).
void Slice(benchmark::State& state) {
  LibWrenna::ConnectedMesh s = slicingShell();
  bool const indexed = state.range(0) != 0;
  if (indexed) s.layerMatch(0.001);
  std::size_t segments = 0, loopsMade = 0;
  for (auto _ : state) {
    segments = loopsMade = 0;
    for (double z = 0.1; z < 30; z += 0.2) {
      std::list<garvel::Loop> loops;
      std::vector<garvel::OpenPath> paths;
      s.generatePaths(z, loops, paths);
      loopsMade += loops.size();
      for (auto const& l : loops) segments += l.size();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(segments));
  state.counters["loops"] = static_cast<double>(loopsMade);
  state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(Slice)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (long n : {100000L, 1000000L, 5000000L}) {
    std::remove(("/tmp/wrenna_bench_" + std::to_string(n) + ".stl").c_str());
    std::remove(("/tmp/wrenna_bench_ascii_" + std::to_string(n) + ".stl").c_str());
  }
  return 0;
}
