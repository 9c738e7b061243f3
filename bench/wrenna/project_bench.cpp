// Project files, mesh writers and ray picking. Meshes are tori made in memory; files go to /tmp
// and are removed at the end.
//
// Run one benchmark per process to read its peak memory:
//   project_bench --benchmark_filter='ReadProject'
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "safefile/zip_layout.h"
#include "wrenna/io_error.h"
#include "wrenna/ray_pick.h"
#include "wrenna/thing.h"
#include "zip_bomb.h"

using namespace LibWrenna;

namespace {

void peak(benchmark::State& state) {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_MB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}

// A torus of about `triangles` triangles, offset by `shift` in x.
Mesh::Ptr torus(long triangles, std::string const& name, float shift = 0) {
  int const nv = static_cast<int>(std::sqrt(triangles / 4.0));
  int const nu = static_cast<int>(triangles / 2 / nv);
  double const R = 40, r = 15, pi = std::acos(-1.0);
  std::vector<Vertex> vertices;
  std::vector<IndexedTriangle> faces;
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j) {
      double const u = 2 * pi * i / nu, w = 2 * pi * (j + 0.5) / nv;
      vertices.push_back({static_cast<float>((R + r * std::cos(w)) * std::cos(u)) + shift,
                          static_cast<float>((R + r * std::cos(w)) * std::sin(u)),
                          static_cast<float>(r + r * std::sin(w))});
    }
  auto at = [&](int i, int j) { return static_cast<std::uint32_t>((i % nu) * nv + (j % nv)); };
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j) {
      faces.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      faces.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  auto mesh = Mesh::emptyMesh(name, true);
  mesh->meshFromTriangleList(vertices, faces);
  return mesh;
}

std::string const kProject = "/tmp/wrenna_project_bench.thing";

Thing& tenMeshes() {
  static Thing* thing = [] {
    auto* t = new Thing;
    for (int i = 0; i < 10; ++i)
      t->addInstance("g" + std::to_string(i % 2),
                     torus(100000, "torus" + std::to_string(i), 120.0f * i), Transform(),
                     i % 2 ? "leftExtruder" : "rightExtruder");
    return t;
  }();
  return *thing;
}

// Mesh files for AddMeshFiles: `count` binary STLs of one tetrahedron each under
// /tmp/wrenna_add_bench/, named m0.stl, m1.stl, ... in one folder, or (sameName) each called
// part.stl in a folder of its own. Made once per process.
std::string const kAddFolder = "/tmp/wrenna_add_bench";

std::vector<std::string> const& meshFiles(long count, bool sameName) {
  static std::map<std::pair<long, bool>, std::vector<std::string>> made;
  std::vector<std::string>& files = made[{count, sameName}];
  if (!files.empty()) return files;
  float const corners[4][3] = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}};
  int const faces[4][3] = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
  std::string stl(80, '\0');
  std::uint32_t const n = 4;
  stl.append(reinterpret_cast<char const*>(&n), 4);
  for (auto const& f : faces) {
    float const normal[3] = {0, 0, 0};
    stl.append(reinterpret_cast<char const*>(normal), sizeof normal);
    for (int c : f) stl.append(reinterpret_cast<char const*>(corners[c]), sizeof corners[c]);
    stl.append(2, '\0');
  }
  std::string const folder =
      kAddFolder + (sameName ? "/same" : "/distinct") + std::to_string(count);
  for (long i = 0; i < count; ++i) {
    std::string path = folder + "/m" + std::to_string(i) + ".stl";
    if (sameName) path = folder + "/" + std::to_string(i) + "/part.stl";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << stl;
    files.push_back(path);
  }
  return files;
}

// Thing::addInstance of range(0) mesh files, one after another, into a new layout; range(1) 1:
// every file has the same name (each gets the next free key, part(1), part(2), ...). Adding a mesh
// should cost the same at any size of the layout: compare time per mesh at 1,000 and 3,000.
void AddMeshFiles(benchmark::State& state) {
  std::vector<std::string> const& files = meshFiles(state.range(0), state.range(1) != 0);
  for (auto _ : state) {
    Thing thing;
    for (std::string const& f : files) thing.addInstance("g", f, Transform(), "unset");
    benchmark::DoNotOptimize(thing.meshes().size());
  }
  // Seconds per mesh added.
  state.counters["per_mesh"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(AddMeshFiles)
    ->Args({1000, 0})
    ->Args({3000, 0})
    ->Args({1000, 1})
    ->Args({3000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void WriteProject(benchmark::State& state) {
  Thing& thing = tenMeshes();
  for (auto _ : state) thing.write(kProject, kFileFormatThing);
  state.counters["MB"] =
      static_cast<double>(std::ifstream(kProject, std::ios::ate | std::ios::binary).tellg()) / 1e6;
  peak(state);
}
BENCHMARK(WriteProject)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void ReadProject(benchmark::State& state) {
  if (std::ifstream(kProject).fail()) tenMeshes().write(kProject, kFileFormatThing);
  for (auto _ : state) {
    Thing thing;
    if (!thing.loadLayout(kProject)) state.SkipWithError("project did not load");
    benchmark::DoNotOptimize(thing.meshes().size());
  }
  peak(state);
}
BENCHMARK(ReadProject)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Times refusing the project of `bytes`, written to a file of its own, with its size and the
// resident growth while it runs.
void timeRefusal(benchmark::State& state, char const* kind, std::string const& bytes) {
  std::string const path =
      std::string("/tmp/project_") + kind + "_" + std::to_string(::getpid()) + ".thing";
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
  state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
  bool const measured = zip_bomb::resetPeakResident();
  std::uint64_t const before = zip_bomb::residentBytes();
  for (auto _ : state) {
    std::map<std::string, std::vector<char>> entries;
    try {
      readZipFile(entries, path.c_str());
      state.SkipWithError("read, not refused");
    } catch (IOError const&) {
    }
  }
  if (measured)
    state.counters["peak_growth_MB"] =
        static_cast<double>(zip_bomb::peakResidentBytes() - before) / 1e6;
  std::remove(path.c_str());
}

// Refusing a project bomb: one mesh entry of N MiB of zeros (about 1 kB per MiB), with the peak
// resident growth while it runs.
void ProjectBombRefused(benchmark::State& state) {
  timeRefusal(state, "bomb",
              zip_bomb::archive({zip_bomb::zeros("a.stl", static_cast<unsigned>(state.range(0)))}));
}
BENCHMARK(ProjectBombRefused)->Arg(2047)->Unit(benchmark::kMicrosecond);

// Refusing ten central entries over one local header, each 200 MiB from 2 MiB (100 to 1), with
// a manifest: the entries' data overlap, found before anything is inflated. Arg: 0 one directory,
// 1 with a second behind a zip64 locator in the archive comment, 2 behind a locator of two disks.
void ProjectSharedEntriesRefused(benchmark::State& state) {
  timeRefusal(state, "shared",
              zip_bomb::sharedMeshesProject("{}", 200, 10,
                                            static_cast<zip_bomb::Wrapping>(state.range(0))));
}
BENCHMARK(ProjectSharedEntriesRefused)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// What the check that entries lie apart costs on 60,000 entries of a few bytes, alone and as part
// of reading the whole archive.
std::string const& manyEntries() {
  struct File {
    std::string path = "/tmp/project_many_" + std::to_string(::getpid()) + ".thing";
    File() {
      std::vector<zip_bomb::Entry> entries;
      for (int i = 0; i < 60000; ++i)
        entries.push_back(zip_bomb::text("m" + std::to_string(i) + ".stl", "solid"));
      std::string const bytes = zip_bomb::archive(entries);
      std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
    }
    ~File() { std::remove(path.c_str()); }
  };
  static File const file;
  return file.path;
}
void ZipLayoutCheckManyEntries(benchmark::State& state) {
  int const fd = ::open(manyEntries().c_str(), O_RDONLY | O_CLOEXEC);
  {
    safefile::ZipSource source(fd);
    unzFile zip = source.open(manyEntries().c_str());
    if (!zip) state.SkipWithError("minizip cannot open it");
    for (auto _ : state)
      if (!zip || !safefile::zipLayoutProblem(source, zip).empty()) state.SkipWithError("refused");
    if (zip) unzClose(zip);
  }
  state.counters["file_MB"] = static_cast<double>(::lseek(fd, 0, SEEK_END)) / 1e6;
  ::close(fd);
}
BENCHMARK(ZipLayoutCheckManyEntries)->Unit(benchmark::kMillisecond);
void ReadManyEntries(benchmark::State& state) {
  for (auto _ : state) {
    std::map<std::string, std::vector<char>> entries;
    readZipFile(entries, manyEntries().c_str());
    if (entries.size() != 60000) state.SkipWithError("short read");
  }
}
BENCHMARK(ReadManyEntries)->Unit(benchmark::kMillisecond)->Iterations(3);

Thing& millionTriangles() {
  static Thing* thing = [] {
    auto* t = new Thing;
    t->addInstance("g", torus(1000000, "million"), Transform(), "unset");
    return t;
  }();
  return *thing;
}

FileFormat const* const kFormats[] = {kFileFormatStlAscii, kFileFormatStlBinary, kFileFormatObj,
                                      kFileFormatPlyAscii, kFileFormatPlyBinary};

std::string outputOf(int index) {
  return "/tmp/wrenna_bench_out_" + std::to_string(index) + "." + kFormats[index]->extension;
}

void WriteMesh(benchmark::State& state) {
  FileFormat const* const format = kFormats[state.range(0)];
  Thing& thing = millionTriangles();
  std::string const out = outputOf(static_cast<int>(state.range(0)));
  for (auto _ : state) thing.write(out, format);
  long const bytes =
      static_cast<long>(std::ifstream(out, std::ios::ate | std::ios::binary).tellg());
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetLabel(format->name);
}
BENCHMARK(WriteMesh)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same bytes as each format's file, written with one fwrite (and flushed to disk as the
// writers do), for comparison.
void Fwrite(benchmark::State& state) {
  FileFormat const* const format = kFormats[state.range(0)];
  std::string const out = outputOf(static_cast<int>(state.range(0)));
  if (std::ifstream(out).fail()) millionTriangles().write(out, format);
  std::ifstream in(out, std::ios::binary);
  std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string const copy = out + ".fwrite";
  for (auto _ : state) {
    std::FILE* f = std::fopen(copy.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fflush(f);
    ::fsync(fileno(f));
    std::fclose(f);
  }
  std::remove(copy.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<long>(bytes.size()));
  state.SetLabel(format->name);
}
BENCHMARK(Fwrite)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Rays from a sphere around the torus towards points near its middle: most hit.
std::vector<Eigen::Vector3f> rays(int n) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<Eigen::Vector3f> out;
  for (int i = 0; i < n; ++i) {
    Eigen::Vector3f const o = Eigen::Vector3f(u(random), u(random), u(random)).normalized() * 150;
    Eigen::Vector3f const target(u(random) * 50, u(random) * 50, 15 + u(random) * 10);
    out.push_back(o);
    out.push_back((target - o).normalized());
  }
  return out;
}

void RayPickTree(benchmark::State& state) {
  Mesh::Ptr mesh = millionTriangles().gaggles()[0]->instances()[0].mesh();
  RayPicker const picker(*mesh);
  std::vector<Eigen::Vector3f> const r = rays(4096);
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    float t;
    hits += picker.intersectRay(r[i], r[i + 1], &t);
    i = (i + 2) % r.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["hit_fraction"] =
      static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(RayPickTree);

void RayPickTreeBuild(benchmark::State& state) {
  Mesh::Ptr mesh = millionTriangles().gaggles()[0]->instances()[0].mesh();
  for (auto _ : state) RayPicker const picker(*mesh);
}
BENCHMARK(RayPickTreeBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void RayPickEveryFace(benchmark::State& state) {
  Mesh::Ptr mesh = millionTriangles().gaggles()[0]->instances()[0].mesh();
  std::vector<Eigen::Vector3f> const r = rays(64);
  std::size_t i = 0;
  for (auto _ : state) {
    float t;
    benchmark::DoNotOptimize(mesh->intersectRay(r[i], r[i + 1], &t));
    i = (i + 2) % r.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RayPickEveryFace)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(kProject.c_str());
  for (int i = 0; i < 5; ++i) std::remove(outputOf(i).c_str());
  std::filesystem::remove_all(kAddFolder);
  return 0;
}
