/*
 * Exercises a closed ring of points kept as indexed nodes with previous and next links, where ring
 * order is separate from storage order. The tests build rings by insertion, copying, moving and
 * conversion from clipper paths, then read them back through iterators or directly through the
 * nodes. Iteration starts at the head and follows the links once round. The geometric queries also
 * use the closing edge from the last point to the head, so the ring never repeats its first point
 * to close itself.
 */
#include "garvel/loop.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "garvel/region.h"

namespace garvel {
namespace {

std::vector<Vector2> points(Loop const& l) { return std::vector<Vector2>(l.begin(), l.end()); }

std::string text(Loop const& l) {
  std::ostringstream os;
  os << l;
  return os.str();
}

// Runs counter-clockwise with y up. Its closing edge is (0, 10) to (0, 0), which is not written as
// a pair in the list.
Loop const kSquare(std::vector<Vector2>{{0, 0}, {10, 0}, {10, 10}, {0, 10}});

TEST(LoopTest, InsertIntoEmptyLoop) {
  Loop l;
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(l.head(), Loop::npos);
  EXPECT_EQ(l.begin(), l.end());
  l.insert(l.end(), Vector2(1, 2));
  ASSERT_EQ(l.size(), 1u);
  // A lone node is its own neighbour on both sides, so the segment after it starts and ends at the
  // same point.
  EXPECT_EQ(l.nodes()[0].previous, 0u);
  EXPECT_EQ(l.nodes()[0].next, 0u);
  LineSegment2 const edge = l.segmentAfterPoint(l.begin());
  EXPECT_EQ(edge.start, Vector2(1, 2));
  EXPECT_EQ(edge.end, Vector2(1, 2));
}

TEST(LoopTest, InsertBeforeHeadAppends) {
  Loop a(std::vector<Vector2>{{0, 0}, {1, 0}, {2, 0}});
  Loop b = a;
  // Inserting before the head does not move the head. In a ring, the place before the first point
  // is also the place after the last, so this gives the same order as inserting at the end.
  a.insert(a.begin(), Vector2(3, 0));
  b.insert(b.end(), Vector2(3, 0));
  std::vector<Vector2> const want{{0, 0}, {1, 0}, {2, 0}, {3, 0}};
  EXPECT_EQ(points(a), want);
  EXPECT_EQ(points(b), want);
  // Reverse traversal: the head, then from the last point backwards.
  EXPECT_EQ(std::vector<Vector2>(a.rbegin(), a.rend()),
            (std::vector<Vector2>{{0, 0}, {3, 0}, {2, 0}, {1, 0}}));
}

TEST(LoopTest, CopiesAreCompacted) {
  Loop l;
  auto c = l.insert(l.end(), Vector2(3, 0));
  l.insert(c, Vector2(2, 0));  // goes before (3, 0), i.e. last
  auto second = l.begin();
  ++second;
  l.insert(second, Vector2(1, 0));  // between the head and (2, 0)
  EXPECT_EQ(points(l), (std::vector<Vector2>{{3, 0}, {1, 0}, {2, 0}}));
  EXPECT_EQ(l.nodes()[1].point, Vector2(2, 0));  // storage order differs from ring order
  Loop const copy(l);
  EXPECT_EQ(copy.head(), 0u);
  // Copying renumbers the nodes in ring order, so the links become plain steps modulo the size.
  // For i = 0 the next node is 1 and the previous one is 2, the last.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(copy.nodes()[i].next, (i + 1) % 3);
    EXPECT_EQ(copy.nodes()[i].previous, (i + 2) % 3);
  }
  EXPECT_EQ(points(copy), points(l));
  EXPECT_EQ(copy.nodes()[1].point, Vector2(1, 0));
  Loop& alias = l;
  l = alias;  // self-assignment compacts
  EXPECT_EQ(l.nodes()[1].point, Vector2(1, 0));
  EXPECT_EQ(points(l), points(copy));
}

TEST(LoopTest, Moves) {
  Loop a(std::vector<Vector2>{{0, 0}, {1, 0}});
  Loop b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.head(), Loop::npos);
  EXPECT_EQ(b.size(), 2u);
  Loop c(std::vector<Vector2>{{5, 5}});
  // Move assignment exchanges the contents, so b ends up with the point c held before. Move
  // construction above leaves its source empty instead.
  c = std::move(b);
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(points(b), (std::vector<Vector2>{{5, 5}}));
}

TEST(LoopTest, WindingOnTheEdges) {
  Loop const reversed(std::vector<Vector2>{{0, 10}, {10, 10}, {10, 0}, {0, 0}});
  struct Case {
    Vector2 p;
    bool inside;
  } const cases[] = {
      {{5, 5}, true},   {{0, 5}, true},   {{5, 0}, true},   {{0, 0}, true},
      {{10, 5}, false}, {{5, 10}, false}, {{10, 0}, false}, {{10, 10}, false},
      {{0, 10}, false}, {{-1, 5}, false}, {{5, 11}, false}, {{std::nan(""), 5}, false},
  };
  // Edges are half-open: points on the left and bottom edges are inside, those on the right and
  // top edges are outside. Thus (0, 0) is in, but (10, 0) and (0, 10) are out, and two squares
  // side by side would not both claim a point on their shared edge. The direction of the ring must
  // not alter the answer.
  for (auto const& c : cases) {
    EXPECT_EQ(kSquare.windingContains(c.p), c.inside) << c.p;
    EXPECT_EQ(reversed.windingContains(c.p), c.inside) << c.p;
  }
  EXPECT_FALSE(Loop().windingContains({0, 0}));
  // Twice around the point still contains it.
  Loop const twice(
      std::vector<Vector2>{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}, {10, 0}, {10, 10}, {0, 10}});
  EXPECT_TRUE(twice.windingContains({5, 5}));
}

TEST(LoopTest, OnLoop) {
  EXPECT_TRUE(kSquare.onLoop({5, 0}));
  EXPECT_TRUE(kSquare.onLoop({0, 5}));  // the closing edge
  EXPECT_TRUE(kSquare.onLoop({10, 10}));
  EXPECT_FALSE(kSquare.onLoop({5, 5}));
  EXPECT_FALSE(Loop().onLoop({0, 0}));
}

TEST(LoopTest, SegmentsAfterPoints) {
  auto last = kSquare.begin();
  for (int i = 0; i < 3; ++i) ++last;
  EXPECT_EQ(kSquare.segmentAfterPoint(last), LineSegment2({0, 10}, {0, 0}));
  // With a reverse iterator the segment runs to the point visited next in that direction, so from
  // the head it goes back along the closing edge.
  EXPECT_EQ(kSquare.segmentAfterPoint(kSquare.rbegin()), LineSegment2({0, 0}, {0, 10}));
  EXPECT_EQ(kSquare.segmentAfterPoint(kSquare.begin()), LineSegment2({0, 0}, {10, 0}));
}

TEST(LoopTest, Normalized) {
  Loop const l(std::vector<Vector2>{{3, 1}, {0, 2}, {0, 1}, {2, 0}});
  // The ring is rotated to start at the smallest x, with the smaller y deciding a tie: (0, 1) wins
  // over (0, 2). The cyclic order stays, so (0, 2), which came just before it, is now last.
  EXPECT_EQ(points(l.normalized()), (std::vector<Vector2>{{0, 1}, {2, 0}, {3, 1}, {0, 2}}));
  EXPECT_TRUE(Loop().normalized().empty());
  // An equal point later in the ring does not replace the first.
  Loop const twins(std::vector<Vector2>{{1, 1}, {0, 0}, {2, 2}, {0, 0}});
  EXPECT_EQ(points(twins.normalized()), (std::vector<Vector2>{{0, 0}, {2, 2}, {0, 0}, {1, 1}}));
}

TEST(LoopTest, Text) {
  EXPECT_EQ(text(Loop(std::vector<Vector2>{{0, 0}, {10, 0}, {10, 10}})),
            "[[0, 0],[10, 0],[10, 10]]");
  EXPECT_EQ(text(Loop()), "[]");
  EXPECT_EQ(text(Loop(std::vector<Vector2>{{1.5, 2}})), "[[1.5, 2]]");
}

TEST(LoopTest, FromClipperPaths) {
  Loop l;
  ClPolygonToLoop(ClipperPath{{65536, 0}, {131072, 65536}}, l);
  // Coordinates are divided by 65536 and the path is read backwards, so its last point, (131072,
  // 65536), comes first as (2, 1).
  EXPECT_EQ(points(l), (std::vector<Vector2>{{2, 1}, {1, 0}}));
  ClPolygonToLoop(ClipperPath{{0, 65536 * 3}}, l);  // appends, does not clear
  EXPECT_EQ(l.size(), 3u);

  std::list<Loop> loops(2);
  // Unlike the single-loop form, the list form replaces what the list held. It yields one loop per
  // path, and an empty path still gives an empty loop.
  ClPolygonToLoop(ClipperPaths{{{65536, 0}}, {}}, loops);
  ASSERT_EQ(loops.size(), 2u);
  EXPECT_EQ(points(loops.front()), (std::vector<Vector2>{{1, 0}}));
  EXPECT_TRUE(loops.back().empty());
  ClPolygonToLoop(ClipperPaths{}, loops);
  EXPECT_TRUE(loops.empty());
}

}  // namespace
}  // namespace garvel
