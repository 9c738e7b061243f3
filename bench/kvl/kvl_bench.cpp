// The slicing run from a mesh file to a toolpath file: a torus (ring radius 40 mm, tube radius
// 15 mm, 30 mm high) of the given number of triangles, generated into a temporary folder on first
// use and removed at the end, sliced at the given layer height (in hundredths of a millimetre).
//
// Counters: the seconds of each step (load: reading the mesh and building its z-indexes; zslice:
// cutting; regions: the union of each cut into a region; paths: perimeter offsets, infill lines
// and thinning; skins: finding the solid part of each layer, part of paths; write: the commands'
// JSON text; commit: flushing the file into place), cut segments per second of the zslice step,
// segments per layer, commands written, and the process's peak resident set (one size per process,
// e.g.
// --benchmark_filter='Run/1000000/20').
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <map>
#include <sstream>
#include <string>

#include "fixtures.h"
#include "run.h"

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

void Run(benchmark::State& state) {
  long const triangles = state.range(0);
  double const layerHeight = state.range(1) / 100.0;
  std::string const& model = torus(triangles);
  std::string const output = folder().file("torus.json");
  kvl::Configuration c;
  Json::Value settings(Json::objectValue);
  settings["layerHeight"] = layerHeight;
  c.readFromJson(settings);
  kvl::NamedTimer steps;
  kvl::detail::RunReport report;
  for (auto _ : state) {
    std::ostringstream progress;
    std::atomic<bool> cancel{false};
    report = kvl::detail::runSlicing(model, output, progress, cancel, c, "");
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
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_MB"] = usage.ru_maxrss / 1024.0;
  // The triangles a layer cuts: the measure of work per layer the run should be linear in.
  state.counters["segments_per_layer"] =
      static_cast<double>(report.segments) / static_cast<double>(report.layers);
}

BENCHMARK(Run)
    ->Args({1000000, 20})
    ->Args({1000000, 40})
    ->Args({250000, 20})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
