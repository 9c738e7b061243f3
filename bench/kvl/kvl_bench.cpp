// The slicing run from a mesh file to a toolpath file: a torus (ring radius 40 mm, tube radius
// 15 mm, 30 mm high) of the given number of triangles, generated into a temporary folder on first
// use and removed at the end, sliced at the given layer height (in hundredths of a millimetre).
//
// Counters: the seconds of each step (load: reading the mesh and building its z-indexes; zslice:
// cutting; regions: the union of each cut into a region; paths: perimeter offsets, infill lines
// and thinning; skins: finding the solid part of each layer, part of paths; write: the commands'
// JSON text; commit: flushing the file into place), cut segments per second of the zslice step,
// segments per layer, commands written, and the process's peak resident set (one size per process,
// e.g. --benchmark_filter='Run/1000000/20').
//
// RunSoup: the same road on a triangle soup of the given number of facets (writeSoup, as
// `bench/wrenna/make_meshes.py soup` writes it: every facet a shell of its own, two layers at the
// default 0.2 mm), e.g. --benchmark_filter='RunSoup/200000/'. Its cut has no area, so the run
// refuses the first layer once it is built (the label says so; no step times then). SoupLayer:
// the same soup read, prepared and cut at its first layer by hand, with the time and resident set
// of each step (e.g. --benchmark_filter='SoupLayer/1000000/').
//
// Hull: the convex hull of the orientation problem's resting poses (0.01 mm tolerance) and its
// flat faces, on the corners of the same torus (the argument: its triangles; half as many
// corners) and on as many points scattered on a sphere of radius 40 mm (every one of them on the
// hull, the hardest case). OrientProblem: building the slice-based orientation problem on the
// torus file at the default 2000 faces (mesh import excluded), of which the hull is part.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "convex_hull.h"
#include "fixtures.h"
#include "kvl/errors.h"
#include "kvl/slice_orient.h"
#include "run.h"
#include "slicer.h"
#include "wrenna/mesh.h"
#include "wrenna/scene.h"

namespace {

kvltest::TempDir& folder() {
  static kvltest::TempDir dir;
  return dir;
}

std::string const& torus(long triangles) {
  static std::map<long, std::string> files;
  auto it = files.find(triangles);
  if (it != files.end()) return it->second;
  int const nv = static_cast<int>(std::sqrt(triangles / 4.0));
  int const nu = static_cast<int>(triangles / 2 / nv);
  std::string const path = folder().file("torus_" + std::to_string(triangles) + ".stl");
  kvltest::writeTorus(path, 40, 15, nu, nv);
  return files.emplace(triangles, path).first->second;
}

double seconds(kvl::NamedTimer const& t, char const* name) {
  auto const it = t.getTimesMicros().find(name);
  return it == t.getTimesMicros().end() ? 0.0 : it->second / 1e6;
}

std::string const& soup(long triangles) {
  static std::map<long, std::string> files;
  auto it = files.find(triangles);
  if (it != files.end()) return it->second;
  std::string const path = folder().file("soup_" + std::to_string(triangles) + ".stl");
  kvltest::writeSoup(path, triangles);
  return files.emplace(triangles, path).first->second;
}

double peakMB() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void runOn(benchmark::State& state, std::string const& model, double layerHeight) {
  std::string const output = folder().file("out.json");
  kvl::Configuration c;
  Json::Value settings(Json::objectValue);
  settings["layerHeight"] = layerHeight;
  c.readFromJson(settings);
  kvl::NamedTimer steps;
  kvl::detail::RunReport report;
  for (auto _ : state) {
    std::ostringstream progress;
    std::atomic<bool> cancel{false};
    kvl::CommitDecision decision(cancel);
    try {
      report = kvl::detail::runSlicing(model, output, progress, decision, c, "");
    } catch (kvl::Exception const& e) {
      // A soup's cut has no area: the run refuses its first layer, once it has built it.
      std::string const text = e.message();
      state.SetLabel(text.substr(0, text.find(':')));
    }
    steps.merge(report.timer);
  }
  double const runs = static_cast<double>(state.iterations());
  for (char const* name : {"load", "zslice", "regions", "paths", "skins", "commit"})
    state.counters[std::string(name) + "_s"] = seconds(steps, name) / runs;
  state.counters["write_s"] = (seconds(steps, "toolpath") - seconds(steps, "paths")) / runs;
  state.counters["layers"] = static_cast<double>(report.layers);
  state.counters["segments"] = static_cast<double>(report.segments);
  state.counters["zslice_seg_per_s"] =
      static_cast<double>(report.segments) * runs / seconds(steps, "zslice");
  state.counters["commands"] = static_cast<double>(report.commands);
  state.counters["peak_MB"] = peakMB();
  // The triangles a layer cuts: the measure of work per layer the run should be linear in.
  state.counters["segments_per_layer"] =
      static_cast<double>(report.segments) / static_cast<double>(report.layers);
}

void Run(benchmark::State& state) { runOn(state, torus(state.range(0)), state.range(1) / 100.0); }

// A triangle soup of a million shells, each cut into an open path of its own: the stitching and
// the union see one piece per facet.
void RunSoup(benchmark::State& state) { runOn(state, soup(state.range(0)), 0.2); }

double residentMB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  // In the unit of peakMB (ru_maxrss / 1024: mebibytes).
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Where a soup's first layer spends its time and memory: the mesh read, the group prepared (its
// transformed, z-indexed copies of the shells), then the layer's cut (every shell cut, the open
// pieces stitched) and its union, with the resident set after each step.
void SoupLayer(benchmark::State& state) {
  std::string const& model = soup(state.range(0));
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto mesh = LibWrenna::Mesh::fromFileName(model, "soup");
    auto t1 = std::chrono::steady_clock::now();
    state.counters["read_MB"] = residentMB();
    auto gaggle = std::make_shared<LibWrenna::Gaggle>("soup", true);
    gaggle->addInstance(mesh, LibWrenna::Transform(), "");
    gaggle->prepareForSlicing();
    auto t2 = std::chrono::steady_clock::now();
    state.counters["prepared_MB"] = residentMB();
    kvl::NamedTimer timer;
    std::size_t segments = 0;
    garvel::Region const region =
        kvl::detail::cutRegion(*gaggle, gaggle->getLimits().zmin + 0.1, &timer, &segments);
    state.counters["layer_peak_MB"] = peakMB();
    state.counters["read_s"] = std::chrono::duration<double>(t1 - t0).count();
    state.counters["prepare_s"] = std::chrono::duration<double>(t2 - t1).count();
    state.counters["cut_s"] = seconds(timer, "zslice");
    state.counters["union_s"] = seconds(timer, "regions");
    state.counters["pieces"] = static_cast<double>(segments) / 2;
    benchmark::DoNotOptimize(region.empty());
  }
}

std::vector<Eigen::Vector3d> hullInput(long triangles, bool sphere) {
  std::vector<Eigen::Vector3d> points;
  if (sphere) {
    std::mt19937 random(1);
    std::normal_distribution<double> n;
    for (long i = 0; i < triangles / 2; ++i)
      points.push_back(40 * Eigen::Vector3d(n(random), n(random), n(random)).normalized());
    return points;
  }
  // The corners writeTorus makes.
  int const nv = static_cast<int>(std::sqrt(triangles / 4.0));
  int const nu = static_cast<int>(triangles / 2 / nv);
  double const pi = std::acos(-1.0);
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j) {
      double const u = 2 * pi * i / nu, v = 2 * pi * j / nv;
      points.push_back(Eigen::Vector3d((40 + 15 * std::cos(v)) * std::cos(u),
                                       (40 + 15 * std::cos(v)) * std::sin(u), 15 * std::sin(v))
                           .cast<float>()
                           .cast<double>());
    }
  return points;
}

void Hull(benchmark::State& state) {
  std::vector<Eigen::Vector3d> const points = hullInput(state.range(0), state.range(1) != 0);
  std::size_t corners = 0, faces = 0;
  for (auto _ : state) {
    kvl::detail::ConvexHull const hull = kvl::detail::convexHull(points, 0.01);
    faces = kvl::detail::hullFaces(hull, 0.01).size();
    corners = hull.points.size();
  }
  state.counters["points"] = static_cast<double>(points.size());
  state.counters["hull_corners"] = static_cast<double>(corners);
  state.counters["hull_faces"] = static_cast<double>(faces);
}

void OrientProblem(benchmark::State& state) {
  auto gaggle = std::make_shared<LibWrenna::Gaggle>("torus", false);
  gaggle->addInstance(LibWrenna::Mesh::fromFileName(torus(state.range(0)), "torus"),
                      LibWrenna::Transform(), "");
  double simplify = 0;
  for (auto _ : state) {
    kvl::SliceOrientProblem const problem(kvl::Configuration(), gaggle,
                                          kvl::SliceOrientProblem::Options());
    simplify += seconds(problem.getStats(), "simplify");
  }
  state.counters["simplify_s"] = simplify / static_cast<double>(state.iterations());
}

BENCHMARK(Hull)
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Args({250000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(OrientProblem)->Arg(1000000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

BENCHMARK(Run)
    ->Args({1000000, 20})
    ->Args({1000000, 40})
    ->Args({250000, 20})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK(SoupLayer)
    ->Arg(1000000)
    ->Arg(200000)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK(RunSoup)
    ->Arg(1000000)
    ->Arg(200000)
    ->Arg(100000)
    ->Arg(50000)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
