/*
 * Checks how nested loops are split into islands with holes, how points are tested against them,
 * and convex hulls. Island results are turned into short texts, so one string comparison covers
 * grouping, holes and order together. The same text is also built independently by walking the
 * public containment tree, and the two must agree, for fixed cases as well as for random loops.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "garvel/containment.h"
#include "garvel/region.h"

namespace garvel {
namespace {

// The first corner given is the lower left one, and the texts below identify a loop by it.
Loop rect(double x0, double y0, double x1, double y1) {
  return Loop(std::vector<Vector2>{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
}

std::vector<Vector2> points(Loop const& l) { return std::vector<Vector2>(l.begin(), l.end()); }

// An island as text: its outline's first point and its holes' first points.
std::string describe(std::vector<DiscreteRegion> const& islands) {
  // A square at (0, 0) with a hole at (2, 2) reads "[0, 0]{[2, 2]}".
  std::ostringstream os;
  for (DiscreteRegion const& d : islands) {
    os << d.getOutline().front() << "{";
    auto holes = d.getHoles();
    for (auto it = holes.first; it != holes.second; ++it) os << it->front();
    os << "}";
  }
  return os.str();
}

// The island walk over the public containment tree, exactly as the tree types describe it.
std::string describeWithTree(std::list<Loop> const& loops) {
  // The root has no loop of its own; the outermost loops become its children.
  ContainmentTree<bool> root;
  for (Loop const& l : loops) root.insert(ContainmentTree<bool>(l, false));
  // A std::function, because the lambda calls itself. Values alternate with depth: false at the
  // root, true for outlines, false for holes, true again for islands within holes.
  std::function<void(ContainmentTree<bool>&, bool)> mark = [&](ContainmentTree<bool>& n, bool v) {
    n.setValue(v);
    for (auto& c : n.children()) mark(c, !v);
  };
  mark(root, false);
  std::vector<ContainmentTree<bool> const*> stack;
  for (auto const& c : root.children()) stack.push_back(&c);
  std::ostringstream os;
  for (;;) {
    // Holes and other false nodes are replaced by their children until an outline is on top.
    while (!stack.empty() && !stack.back()->value()) {
      auto const* n = stack.back();
      stack.pop_back();
      for (auto const& c : n->children()) stack.push_back(&c);
    }
    if (stack.empty()) return os.str();
    auto const* n = stack.back();
    stack.pop_back();
    os << n->loop().front() << "{";
    // The children of an outline are its holes. They are printed now and also pushed, so that the
    // loop above later reaches the islands inside them.
    for (auto const& c : n->children()) {
      stack.push_back(&c);
      os << c.loop().front();
    }
    os << "}";
  }
}

TEST(IslandsTest, DisjointSquaresComeLastFirst) {
  Region const r(std::list<Loop>{rect(0, 0, 1, 1), rect(5, 0, 6, 1)});
  std::vector<DiscreteRegion> const islands = Region::discreteIslands(r);
  // The walk takes loops from a stack, so the loop added last comes out first.
  EXPECT_EQ(describe(islands), "[5, 0]{}[0, 0]{}");
  for (DiscreteRegion const& d : islands) {
    EXPECT_EQ(d.numHoles(), 0u);
    EXPECT_EQ(d.getRegion().size(), 1u);
  }
}

TEST(IslandsTest, NestedLoopsInAnyOrder) {
  Loop const s = rect(0, 0, 10, 10), h = rect(2, 2, 8, 8), i = rect(4, 4, 6, 6);
  std::vector<Loop> order{s, h, i};
  // next_permutation reaches all six orders only when it starts from the sorted one. The first
  // corners have x = 0, 2 and 4, so this comparison never ties.
  std::sort(order.begin(), order.end(),
            [](Loop const& a, Loop const& b) { return a.front().x < b.front().x; });
  do {
    Region const r(std::list<Loop>(order.begin(), order.end()));
    std::vector<DiscreteRegion> const islands = Region::discreteIslands(r);
    EXPECT_EQ(describe(islands), "[0, 0]{[2, 2]}[4, 4]{}");
    EXPECT_EQ(describeWithTree(r.getLoops()), "[0, 0]{[2, 2]}[4, 4]{}");
    // Nesting depth decides: (1, 1) is inside one loop, (3, 3) inside two, (5, 5) inside three and
    // (11, 5) inside none; odd depths are in the region.
    EXPECT_TRUE(r.contains({1, 1}));
    EXPECT_FALSE(r.contains({3, 3}));
    EXPECT_TRUE(r.contains({5, 5}));
    EXPECT_FALSE(r.contains({11, 5}));
    EXPECT_TRUE(islands[0].contains({1, 1}));
    EXPECT_FALSE(islands[0].contains({5, 5}));  // islands in a hole are separate
    // The outline plus one loop for each hole.
    EXPECT_EQ(islands[0].getRegion().size(), islands[0].numHoles() + 1);
  } while (std::next_permutation(order.begin(), order.end(), [](Loop const& a, Loop const& b) {
    return a.front().x < b.front().x;
  }));
}

TEST(IslandsTest, EqualLoopsAreTwoIslands) {
  Region const r(std::list<Loop>{rect(0, 0, 1, 1), rect(0, 0, 1, 1)});
  // Neither of two equal loops may count as a hole of the other.
  EXPECT_EQ(Region::discreteIslands(r).size(), 2u);
}

TEST(IslandsTest, EmptyRegionAndEmptyLoops) {
  EXPECT_FALSE(Region().contains({0, 0}));
  EXPECT_TRUE(Region::discreteIslands(Region()).empty());
  Region const bad(std::list<Loop>{rect(0, 0, 1, 1), Loop()});
  // The second pass checks that a failed attempt leaves nothing behind that would let the next
  // call succeed.
  for (int i = 0; i < 2; ++i) {
    try {
      bad.contains({0.5, 0.5});
      FAIL() << "no exception";
    } catch (ContainmentException const& e) {
      EXPECT_STREQ(e.what(), "Attempted to construct ContainmentTree from empty loop!");
    }
    EXPECT_THROW(Region::discreteIslands(bad), ContainmentException);
  }
  EXPECT_THROW(ContainmentTree<bool>{Loop()}, ContainmentException);
  DiscreteRegion const none;
  EXPECT_EQ(none.numHoles(), 0u);
  EXPECT_TRUE(none.getOutline().empty());
  EXPECT_FALSE(none.contains({0, 0}));
  // With no holes the iterator pair must be an empty range.
  EXPECT_EQ(none.getHoles().first, none.getHoles().second);
}

TEST(IslandsTest, CachedNestingFollowsChanges) {
  Region r(rect(0, 0, 10, 10));
  EXPECT_TRUE(r.contains({5, 5}));
  r.addLoop(rect(2, 2, 8, 8));
  EXPECT_FALSE(r.contains({5, 5}));
  std::list<Loop>& loops = r.getMutableLoops();
  // Queried after the reference was handed out and before the change, so a nesting kept from this
  // call would give the wrong answer below.
  EXPECT_FALSE(r.contains({5, 5}));
  loops.pop_back();  // changed behind the region's back
  EXPECT_TRUE(r.contains({5, 5}));
  Region copy = r;
  // The copy must not share its nesting with the original: the new hole covers (5, 5) in the copy
  // only.
  copy.addLoop(rect(4, 4, 6, 6));
  EXPECT_TRUE(r.contains({5, 5}));
  EXPECT_FALSE(copy.contains({5, 5}));
  EXPECT_TRUE(copy.contains({3, 3}));
}

TEST(IslandsTest, MatchesThePublicTreeOnRandomLoops) {
  // The fixed seed repeats the same sequence on every run, so a failing round can be reproduced.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> pos(0, 100), size(1, 40);
  for (int round = 0; round < 20; ++round) {
    std::list<Loop> loops;
    for (int k = 0; k < 30; ++k) {
      double const x = pos(rng), y = pos(rng), w = size(rng), h = size(rng);
      // Rectangles with sides from 1 to 40 in a field of 100 often overlap partly, a case the
      // hand-written tests don't cover.
      loops.push_back(rect(x, y, x + w, y + h));
    }
    Region const r(loops);
    EXPECT_EQ(describe(Region::discreteIslands(r)), describeWithTree(loops)) << "round " << round;
    std::vector<DiscreteRegion> const islands = Region::discreteIslands(r);
    for (int q = 0; q < 50; ++q) {
      Vector2 const p(pos(rng), pos(rng));
      // A point is in the region exactly when one of its islands holds it, which ties the two
      // point tests together.
      bool const expected = std::any_of(islands.begin(), islands.end(),
                                        [&](DiscreteRegion const& d) { return d.contains(p); });
      EXPECT_EQ(r.contains(p), expected) << p;
    }
  }
}

TEST(ConvexHullTest, Cases) {
  // Includes a repeated corner and a point in the middle of an edge; neither may appear in the
  // hull.
  Region const square(Loop(std::vector<Vector2>{{0, 0}, {1, 0}, {0.5, 0}, {1, 1}, {0, 1}, {1, 1}}));
  Region const hull = Region::convexRegion(square);
  ASSERT_EQ(hull.size(), 1u);
  // The hull starts at the leftmost point, the lower one on a tie, and runs clockwise with y
  // pointing up.
  EXPECT_EQ(points(hull.getLoops().front()),
            (std::vector<Vector2>{{0, 0}, {0, 1}, {1, 1}, {1, 0}}));

  for (Region const& r : {Region(), Region(Loop(std::vector<Vector2>{{3, 3}}))}) {
    Region const h = Region::convexRegion(r);
    // Too few points give one empty loop, not a region without loops, so front() can still be
    // called.
    EXPECT_EQ(h.size(), 1u);
    EXPECT_TRUE(h.getLoops().front().empty());
  }
  Region const line(Loop(std::vector<Vector2>{{1, 1}, {0, 0}, {2, 2}}));
  // Points on one line reduce to the two ends.
  EXPECT_EQ(points(Region::convexRegion(line).getLoops().front()),
            (std::vector<Vector2>{{0, 0}, {2, 2}}));
  Region const pair(Loop(std::vector<Vector2>{{1, 0}, {0, 0}}));
  EXPECT_EQ(points(Region::convexRegion(pair).getLoops().front()),
            (std::vector<Vector2>{{0, 0}, {1, 0}}));
  // The hull of clipping results shares their orientation: positive area.
  EXPECT_DOUBLE_EQ(hull.area(), 1);
}

}  // namespace
}  // namespace garvel
