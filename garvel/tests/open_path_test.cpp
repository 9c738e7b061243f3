#include "garvel/open_path.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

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

TEST(PathsToLoopsTest, MatchesFindClosestPathStepByStep) {
  // The fast chaining must pick exactly what findClosestPath picks at every step.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> coord(0, 20);
  std::vector<OpenPath> paths(200);
  for (OpenPath& p : paths) {
    int const n = 1 + coord(rng) % 3;
    for (int i = 0; i < n; ++i) p.push_back(Vector2(coord(rng) * 0.5, coord(rng) * 0.5));
  }
  std::vector<OpenPath> expected = paths;
  std::vector<double> gaps{0};
  for (std::size_t i = 0; i + 1 < expected.size(); ++i) {
    auto closest = expected.end();
    double const d =
        findClosestPath(expected[i].back(), expected.begin() + i + 1, expected.end(), closest);
    if (closest != expected.end()) std::swap(expected[i + 1], *closest);
    gaps.push_back(closest == expected.end() ? 1e100 : d);
  }
  std::list<Loop> want;
  for (std::size_t i = 0; i < expected.size();) {
    Loop l;
    do {
      for (Vector2 const& p : expected[i]) l.push_back(p);
      ++i;
    } while (i < expected.size() && gaps[i] < 0.3);
    want.push_back(std::move(l));
  }
  std::list<Loop> got;
  pathsToLoops(paths, 0.3, got);
  EXPECT_EQ(paths, expected);
  ASSERT_EQ(got.size(), want.size());
  for (auto g = got.begin(), w = want.begin(); g != got.end(); ++g, ++w)
    EXPECT_EQ(points(*g), points(*w));
}

TEST(PathsToLoopsTest, ConsumingFormJoinsAtTheTolerance) {
  std::vector<OpenPath> paths{{{0, 0}, {1, 0}}, {{1, 0.5}, {0, 0}}};
  std::list<Loop> const loops = pathsToLoops(paths, 0.25);
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(loops.size(), 1u);
}

}  // namespace
}  // namespace garvel
