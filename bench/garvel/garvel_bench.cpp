// Benchmarks of the geometry library's hot paths.
//
//   Union/Difference  N loops of m points each: our Region operations side by side with the same
//                     operation called on Clipper directly. "Cached" regions already hold their
//                     fixed-point paths (chains of operations); "FromLoops" includes converting the
//                     operands from loops and the result back to loops.
//   PathsToLoops      stitching n open paths: a closed outline cut into n pieces and shuffled, or
//                     a triangle soup's cut (n separate segments in grid order); its order is
//                     checked against the plain scan's first (up to 10,000 paths). The copy of the
//                     input and the freeing of the result are not timed. PathsToLoopsPlain: the
//                     plain scan's ordering alone.
//   Contains          10,000 point tests on a region of 1,000 loops.
//   ConvexHull        10^6 points.
//
// Before timing, each comparison checks that both sides give the same area.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "garvel/garvel.h"

using garvel::ClipperPaths;
using garvel::Loop;
using garvel::Region;
using garvel::Vector2;

namespace {

// N circles of m points on a grid, each overlapping its neighbours.
std::list<Loop> circles(int n, int m) {
  std::list<Loop> loops;
  int const side = static_cast<int>(std::ceil(std::sqrt(n)));
  for (int k = 0; k < n; ++k) {
    double const cx = (k % side) * 1.5, cy = (k / side) * 1.5;
    std::vector<Vector2> pts;
    pts.reserve(m);
    for (int i = 0; i < m; ++i) {
      double const a = -2 * M_PI * i / m;  // clockwise
      pts.emplace_back(cx + std::cos(a), cy + std::sin(a));
    }
    loops.emplace_back(pts);
  }
  return loops;
}

void split(std::list<Loop> const& all, std::list<Loop>& first, std::list<Loop>& second) {
  int i = 0;
  for (Loop const& l : all) (i++ % 2 ? second : first).push_back(l);
}

double clipperArea(ClipperPaths const& p) {
  double a = 0;
  for (auto const& path : p) a += ClipperLib::Area(path);
  return a / 4294967296.0;
}

ClipperPaths clipperDirect(ClipperLib::ClipType t, ClipperPaths const& a, ClipperPaths const& b) {
  ClipperLib::Clipper c;
  c.AddPaths(a, ClipperLib::ptSubject, true);
  c.AddPaths(b, ClipperLib::ptClip, true);
  ClipperPaths out;
  c.Execute(t, out, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
  return out;
}

void checkAgree(double ours, double theirs, char const* what) {
  if (std::fabs(ours - theirs) > 1e-9 * std::max(1.0, std::fabs(theirs))) {
    std::fprintf(stderr, "%s: areas differ (%.12g vs %.12g)\n", what, ours, theirs);
    std::abort();
  }
}

struct Operands {
  Region a, b;
  ClipperPaths pa, pb;
  std::list<Loop> la, lb;
};

Operands operands(int n, int m, bool difference) {
  Operands o;
  std::list<Loop> all = circles(n, m);
  if (difference) {
    split(all, o.la, o.lb);
  } else {
    o.la = std::move(all);
  }
  o.a = Region(o.la);
  o.b = Region(o.lb);
  o.pa = o.a.getClipperPaths();
  o.pb = o.b.getClipperPaths();
  return o;
}

Region ours(bool difference, Region const& a, Region const& b) {
  return difference ? Region::subtract(a, b) : Region::combine(a, b);
}

void BM_Ours(benchmark::State& state, bool difference, bool fromLoops) {
  Operands const o = operands(state.range(0), state.range(1), difference);
  auto const type = difference ? ClipperLib::ctDifference : ClipperLib::ctUnion;
  checkAgree(ours(difference, o.a, o.b).area(), clipperArea(clipperDirect(type, o.pa, o.pb)),
             "our clipping");
  for (auto _ : state) {
    if (fromLoops) {
      Region const a(o.la), b(o.lb);
      Region r = ours(difference, a, b);
      benchmark::DoNotOptimize(r.getLoops().size());
    } else {
      Region r = ours(difference, o.a, o.b);
      benchmark::DoNotOptimize(r.getClipperPaths().size());
    }
  }
  state.counters["points"] = static_cast<double>(state.range(0)) * state.range(1);
}

void BM_Clipper(benchmark::State& state, bool difference) {
  Operands const o = operands(state.range(0), state.range(1), difference);
  auto const type = difference ? ClipperLib::ctDifference : ClipperLib::ctUnion;
  for (auto _ : state) benchmark::DoNotOptimize(clipperDirect(type, o.pa, o.pb).size());
  state.counters["points"] = static_cast<double>(state.range(0)) * state.range(1);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int n : {10, 100, 1000})
    for (int m : {100, 1000, 10000})
      if (static_cast<long>(n) * m <= 1000000) b->Args({n, m});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_Clipper, Union, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Ours, UnionCached, false, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Ours, UnionFromLoops, false, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Clipper, Difference, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Ours, DifferenceCached, true, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Ours, DifferenceFromLoops, true, true)->Apply(sizes);

// The outline of a circle cut into n two-point open paths, shuffled.
std::vector<garvel::OpenPath> shuffledOutline(int n) {
  std::vector<garvel::OpenPath> paths;
  for (int i = 0; i < n; ++i) {
    double const a0 = 2 * M_PI * i / n, a1 = 2 * M_PI * (i + 1) / n;
    paths.push_back(garvel::OpenPath{{std::cos(a0) * 100, std::sin(a0) * 100},
                                     {std::cos(a1) * 100, std::sin(a1) * 100}});
  }
  std::mt19937 rng(3);
  std::shuffle(paths.begin(), paths.end(), rng);
  return paths;
}

// What a triangle soup's layer gives (bench/wrenna/make_meshes.py soup, cut at 0.1): one segment
// 0.3 long per facet, the facets 1 apart on a square grid, none joining another, in grid order.
std::vector<garvel::OpenPath> soupCut(int n) {
  std::vector<garvel::OpenPath> paths;
  int const side = static_cast<int>(std::ceil(std::sqrt(n)));
  for (int i = 0; i < n; ++i) {
    double const x = i % side, y = i / side + 0.2;
    paths.push_back(garvel::OpenPath{{x + 0.3, y}, {x, y}});
  }
  return paths;
}

std::vector<garvel::OpenPath> stitchInput(benchmark::State const& state) {
  return state.range(1) == 0 ? shuffledOutline(static_cast<int>(state.range(0)))
                             : soupCut(static_cast<int>(state.range(0)));
}

// The greedy order written plainly over findClosestPath.
void plainOrder(std::vector<garvel::OpenPath>& paths) {
  for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
    auto closest = paths.end();
    garvel::findClosestPath(paths[i].back(), paths.begin() + i + 1, paths.end(), closest);
    if (closest != paths.end()) std::swap(paths[i + 1], *closest);
  }
}

void BM_PathsToLoops(benchmark::State& state) {
  std::vector<garvel::OpenPath> const input = stitchInput(state);
  if (input.size() <= 10000) {
    std::vector<garvel::OpenPath> plain = input, fast = input;
    plainOrder(plain);
    std::list<Loop> loops;
    garvel::pathsToLoops(fast, 0.0001, loops);
    if (plain != fast) state.SkipWithError("the order differs from the plain scan's");
  }
  std::size_t made = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<garvel::OpenPath> paths = input;
    state.ResumeTiming();
    std::list<Loop> loops;
    garvel::pathsToLoops(paths, 0.0001, loops);
    made = loops.size();
    state.PauseTiming();
    paths = std::vector<garvel::OpenPath>();
    loops = std::list<Loop>();
    state.ResumeTiming();
  }
  state.counters["loops"] = static_cast<double>(made);
}
// Args: paths, input (0 the shuffled outline, 1 the soup's cut).
BENCHMARK(BM_PathsToLoops)
    ->ArgsProduct({{100, 1000, 10000, 100000, 1000000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The ordering alone, written plainly over findClosestPath, for comparison.
void BM_PathsToLoopsPlain(benchmark::State& state) {
  std::vector<garvel::OpenPath> const input = stitchInput(state);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<garvel::OpenPath> paths = input;
    state.ResumeTiming();
    plainOrder(paths);
    benchmark::DoNotOptimize(paths.data());
  }
}
BENCHMARK(BM_PathsToLoopsPlain)
    ->ArgsProduct({{100, 1000, 10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// 1,000 loops: 250 squares, each with a hole holding an island holding a hole.
Region nestedRegion() {
  std::list<Loop> loops;
  for (int k = 0; k < 250; ++k) {
    double const x = (k % 16) * 12, y = (k / 16) * 12;
    for (int d = 0; d < 4; ++d) {
      double const s = 10 - 2 * d;
      loops.emplace_back(std::vector<Vector2>{
          {x + d, y + d}, {x + d, y + d + s}, {x + d + s, y + d + s}, {x + d + s, y + d}});
    }
  }
  std::mt19937 rng(5);
  std::vector<Loop> v(loops.begin(), loops.end());
  std::shuffle(v.begin(), v.end(), rng);
  return Region(std::list<Loop>(v.begin(), v.end()));
}

void BM_Contains(benchmark::State& state) {
  Region const region = nestedRegion();
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> pos(-5, 200);
  std::vector<Vector2> queries;
  for (int i = 0; i < 10000; ++i) queries.emplace_back(pos(rng), pos(rng));
  for (auto _ : state) {
    int inside = 0;
    for (Vector2 const& q : queries) inside += region.contains(q);
    benchmark::DoNotOptimize(inside);
  }
}
BENCHMARK(BM_Contains)->Unit(benchmark::kMillisecond);

void BM_DiscreteIslands(benchmark::State& state) {
  Region const region = nestedRegion();
  for (auto _ : state) {
    Region fresh(region);  // no nesting cached
    benchmark::DoNotOptimize(Region::discreteIslands(fresh).size());
  }
}
BENCHMARK(BM_DiscreteIslands)->Unit(benchmark::kMillisecond);

void BM_ConvexHull(benchmark::State& state) {
  std::mt19937 rng(1);
  std::normal_distribution<double> d(0, 100);
  std::vector<Vector2> pts;
  for (int i = 0; i < 1000000; ++i) pts.emplace_back(d(rng), d(rng));
  Region const cloud{Loop(pts)};
  for (auto _ : state) benchmark::DoNotOptimize(Region::convexRegion(cloud).size());
}
BENCHMARK(BM_ConvexHull)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
