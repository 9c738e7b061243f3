#include "garvel/open_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <stdexcept>

namespace garvel {
namespace {

std::vector<Vector2> points(Loop const& l) { return std::vector<Vector2>(l.begin(), l.end()); }

std::string text(OpenPath const& p) {
  std::ostringstream os;
  os << p;
  return os.str();
}

TEST(OpenPathTest, SegmentsLengthAndText) {
  OpenPath const p{{0, 0}, {3, 4}, {3, 0}};
  EXPECT_EQ(p.distance(), 9);
  EXPECT_EQ(OpenPath().distance(), 0);
  EXPECT_EQ((OpenPath{{1, 1}}.distance()), 0);
  EXPECT_EQ(p.segmentAfterPoint(p.begin()), LineSegment2({0, 0}, {3, 4}));
  EXPECT_EQ(p.segmentAfterPoint(std::prev(p.end())), LineSegment2({3, 0}, {3, 0}));
  EXPECT_EQ(p.segmentAfterPoint(p.rbegin()), LineSegment2({3, 0}, {3, 4}));
  EXPECT_EQ(p.segmentAfterPoint(std::prev(p.rend())), LineSegment2({0, 0}, {0, 0}));
  EXPECT_EQ(text(OpenPath{{0, 0}, {1, 1}}), "[[0, 0],[1, 1](end)]");
  EXPECT_EQ(text(OpenPath()), "[(end)]");
}

TEST(OpenPathTest, FindClosestPath) {
  std::vector<OpenPath> paths{{{5, 5}}, {{1, 0}}, {{0, 1}}, {}};
  auto closest = paths.begin();
  EXPECT_EQ(findClosestPath({0, 0}, paths.begin(), paths.end(), closest), 1);
  EXPECT_EQ(closest, paths.begin() + 1);  // the tie keeps the earlier path
  EXPECT_EQ(findClosestPath({0, 0}, paths.end(), paths.end(), closest), 1e100);
  EXPECT_EQ(closest, paths.end());
  EXPECT_EQ(findClosestPath({std::nan(""), 0}, paths.begin(), paths.end(), closest), 1e100);
  EXPECT_EQ(closest, paths.end());
}

TEST(PathsToLoopsTest, WorkedExample) {
  OpenPath const a{{0, 0}, {1, 0}}, b{{5, 5}, {6, 5}}, c{{1, 1}, {0, 0}}, d{{1, 0}, {1, 1}};
  std::vector<OpenPath> paths{a, b, c, d};
  std::list<Loop> loops(1, Loop(std::vector<Vector2>{{9, 9}}));  // already there: stays first
  pathsToLoops(paths, 0.0001, loops);
  ASSERT_EQ(loops.size(), 3u);
  auto it = loops.begin();
  EXPECT_EQ(points(*it++), (std::vector<Vector2>{{9, 9}}));
  EXPECT_EQ(points(*it++), (std::vector<Vector2>{{0, 0}, {1, 0}, {1, 0}, {1, 1}, {1, 1}, {0, 0}}));
  EXPECT_EQ(points(*it++), (std::vector<Vector2>{{5, 5}, {6, 5}}));
  EXPECT_EQ(paths, (std::vector<OpenPath>{a, d, c, b}));
}

TEST(PathsToLoopsTest, Tolerances) {
  struct Case {
    double gap, tolerance;
    std::size_t loops;
  } const cases[] = {
      {0.009, 0.0001, 1},  // squared gap 0.000081 joins
      {0.02, 0.0001, 2},   // squared gap 0.0004 does not
      {0, 0, 2},           // a tolerance of 0 joins nothing
      {0, -1, 2},
  };
  for (auto const& c : cases) {
    std::vector<OpenPath> paths{{{0, 0}, {1, 0}}, {{1 + c.gap, 0}, {1, 1}}};
    std::list<Loop> loops;
    pathsToLoops(paths, c.tolerance, loops);
    EXPECT_EQ(loops.size(), c.loops) << "gap " << c.gap << " tolerance " << c.tolerance;
  }
}

TEST(PathsToLoopsTest, SmallCases) {
  std::vector<OpenPath> none;
  std::list<Loop> loops(2);
  pathsToLoops(none, 0.0001, loops);
  EXPECT_EQ(loops.size(), 2u);

  std::vector<OpenPath> one{{{0, 0}, {100, 0}, {100, 100}}};
  loops.clear();
  pathsToLoops(one, 0.0001, loops);
  ASSERT_EQ(loops.size(), 1u);
  EXPECT_EQ(loops.front().size(), 3u);

  // Two candidates at the same distance: the earlier one is chained first.
  std::vector<OpenPath> tie{{{0, 0}, {1, 0}}, {{1, 1}, {2, 2}}, {{1, -1}, {3, 3}}};
  loops.clear();
  pathsToLoops(tie, 10, loops);
  EXPECT_EQ(tie[1].front(), Vector2(1, 1));
}

TEST(PathsToLoopsTest, EmptyPathsAddNothing) {
  std::vector<OpenPath> paths{{}, {{0, 0}, {1, 0}}, {}, {{1, 0}, {0, 0}}, {}};
  std::list<Loop> loops;
  pathsToLoops(paths, 0.0001, loops);
  ASSERT_EQ(loops.size(), 1u);
  EXPECT_EQ(points(loops.front()), (std::vector<Vector2>{{0, 0}, {1, 0}, {1, 0}, {0, 0}}));
  std::vector<OpenPath> empties{{}, {}};
  pathsToLoops(empties, 0.0001, loops);
  EXPECT_EQ(loops.size(), 1u);
}

// The stitching written plainly: each step scans the later paths with findClosestPath.
std::list<Loop> plainPathsToLoops(std::vector<OpenPath>& paths, double tolerance) {
  std::stable_partition(paths.begin(), paths.end(), [](OpenPath const& p) { return !p.empty(); });
  std::size_t n = 0;
  while (n < paths.size() && !paths[n].empty()) ++n;
  std::vector<double> gaps{0};
  for (std::size_t i = 0; i + 1 < n; ++i) {
    auto const end = paths.begin() + static_cast<std::ptrdiff_t>(n);
    auto closest = end;
    double const d = findClosestPath(paths[i].back(), paths.begin() + i + 1, end, closest);
    if (closest != end) std::swap(paths[i + 1], *closest);
    gaps.push_back(closest == end ? 1e100 : d);
  }
  std::list<Loop> loops;
  for (std::size_t i = 0; i < n;) {
    Loop l;
    do {
      for (Vector2 const& p : paths[i]) l.push_back(p);
      ++i;
    } while (i < n && gaps[i] < tolerance);
    loops.push_back(std::move(l));
  }
  return loops;
}

// Inputs that make a nearest-point search go wrong: duplicates and equal distances (integer grids,
// one point for all, points on a line), single-point paths, closed outlines cut and shuffled,
// points that are not finite or so far that their squared distance passes 1e100, empty paths.
std::vector<OpenPath> randomPaths(std::mt19937& rng, int kind, std::size_t n) {
  std::uniform_real_distribution<double> real(-50, 50);
  std::uniform_int_distribution<int> small(0, 6), coin(0, 9);
  auto point = [&]() -> Vector2 {
    switch (kind) {
      case 0:
        return {real(rng), real(rng)};
      case 1:
        return {small(rng) * 0.5, small(rng) * 0.5};  // a 7 x 7 grid
      case 2:
        return {3, 3};  // one point for all
      case 3:
        return {static_cast<double>(small(rng)), 0};  // on a line
      case 4:
        return {small(rng) * 1e60, small(rng) * 1e-3};  // gaps beyond 1e100
      default: {
        int const c = coin(rng);
        double const odd[] = {std::nan(""), INFINITY, -INFINITY};
        if (c < 3) return {odd[c], real(rng)};
        if (c == 3) return {1, odd[small(rng) % 3]};
        return {std::round(real(rng)), std::round(real(rng))};
      }
    }
  };
  std::vector<OpenPath> paths;
  if (kind == 6) {
    // Outlines of squares with corners on an integer grid, each edge a path, all shuffled.
    for (std::size_t k = 0; paths.size() < n; ++k) {
      double const x = small(rng) * 2, y = small(rng) * 2, s = 1 + small(rng);
      Vector2 const c[] = {{x, y}, {x + s, y}, {x + s, y + s}, {x, y + s}};
      for (int e = 0; e < 4; ++e) paths.push_back(OpenPath{c[e], c[(e + 1) % 4]});
    }
    std::shuffle(paths.begin(), paths.end(), rng);
    return paths;
  }
  for (std::size_t i = 0; i < n; ++i) {
    OpenPath p;
    int const points = coin(rng) == 0 ? 0 : 1 + small(rng) % 3;  // some empty, some single
    for (int j = 0; j < points; ++j) p.push_back(point());
    paths.push_back(std::move(p));
  }
  return paths;
}

TEST(PathsToLoopsTest, SameOrderAndLoopsAsThePlainScan) {
  std::mt19937 rng(7);
  int cases = 0;
  for (int kind = 0; kind < 7; ++kind)
    for (std::size_t n : {1, 2, 3, 9, 17, 64, 200, 1500})
      for (double tolerance : {0.3, 1.0001, 1e101}) {
        std::vector<OpenPath> paths = randomPaths(rng, kind, n);
        std::vector<OpenPath> expected = paths;
        std::list<Loop> const want = plainPathsToLoops(expected, tolerance);
        std::list<Loop> got(1, Loop(std::vector<Vector2>{{9, 9}}));
        pathsToLoops(paths, tolerance, got);
        got.pop_front();
        ++cases;
        std::string const name = "case " + std::to_string(cases) + ": kind " +
                                 std::to_string(kind) + ", " + std::to_string(n) + " paths";
        // NaN points compare unequal to themselves: compare the text.
        ASSERT_EQ(paths.size(), expected.size()) << name;
        for (std::size_t i = 0; i < paths.size(); ++i)
          ASSERT_EQ(text(paths[i]), text(expected[i])) << name << ", path " << i;
        ASSERT_EQ(got.size(), want.size()) << name;
        auto w = want.begin();
        for (auto g = got.begin(); g != got.end(); ++g, ++w) {
          std::ostringstream a, b;
          for (Vector2 const& p : *g) a << p;
          for (Vector2 const& p : *w) b << p;
          ASSERT_EQ(a.str(), b.str()) << name;
        }
      }
}

// The check is called while the paths are ordered and while they are joined; whichever call
// throws, the paths stay in the vector and the list of loops is as it was.
TEST(PathsToLoopsTest, ACheckThatThrowsStopsAndLeavesTheLoops) {
  std::vector<OpenPath> paths;
  for (int i = 0; i < 20000; ++i) paths.push_back(OpenPath{{i * 2.0, 0}, {i * 2.0 + 1, 0}});
  std::vector<OpenPath> const before = paths;
  // A check that lets it run gives what the form without one gives.
  std::vector<OpenPath> a = before, b = before;
  std::list<Loop> la, lb;
  int calls = 0;
  pathsToLoops(a, 0.0001, la, [&] { ++calls; });
  pathsToLoops(b, 0.0001, lb);
  EXPECT_EQ(a, b);
  EXPECT_EQ(la.size(), lb.size());
  EXPECT_GE(calls, 8);  // every few million distances while ordering, few thousand paths joining
  for (int throwAt : {1, calls}) {
    std::vector<OpenPath> stopped = before;
    std::list<Loop> loops(1);
    int n = 0;
    auto check = [&] {
      if (++n == throwAt) throw std::runtime_error("stop");
    };
    EXPECT_THROW(pathsToLoops(stopped, 0.0001, loops, check), std::runtime_error) << throwAt;
    EXPECT_EQ(loops.size(), 1u) << throwAt;
    EXPECT_TRUE(std::is_permutation(stopped.begin(), stopped.end(), before.begin())) << throwAt;
  }
}

TEST(PathsToLoopsTest, ConsumingFormJoinsAtTheTolerance) {
  std::vector<OpenPath> paths{{{0, 0}, {1, 0}}, {{1, 0.5}, {0, 0}}};
  std::list<Loop> const loops = pathsToLoops(paths, 0.25);
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(loops.size(), 1u);
}

}  // namespace
}  // namespace garvel
