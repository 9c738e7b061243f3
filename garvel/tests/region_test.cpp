/*
 * Tests areas bounded by loops, which a region can hold as loops of doubles, as integer clipper
 * paths, or as both. Boolean operations, offsets and sums are checked mainly by the area of their
 * result, with shapes simple enough to work out by hand. Other tests follow the conversion between
 * the two forms and when a cached form may be reused. Orientation matters throughout: clockwise
 * loops count as positive area and counter-clockwise ones as negative, which is also how holes are
 * expressed.
 */
#include "garvel/region.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "garvel/limits.h"

namespace garvel {
namespace {

// Counter-clockwise (x right, y up) rectangle as a loop.
Loop ccwRect(double x0, double y0, double x1, double y1) {
  return Loop(std::vector<Vector2>{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
}
Loop cwRect(double x0, double y0, double x1, double y1) {
  // Starts at the same corner as ccwRect but goes up first, which reverses the direction and the
  // sign of the area.
  return Loop(std::vector<Vector2>{{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}});
}

// Twice the signed area of a loop followed by its next links: positive when counter-clockwise.
double shoelace(Loop const& l) {
  double a = 0;
  // following() wraps from the last point to the head, so the closing edge is included. For the
  // counter-clockwise unit square the terms are 0, 1, 1 and 0, giving 2.
  for (auto it = l.begin(); it != l.end(); ++it) a += it->crossProduct(it.following());
  return a;
}

std::string text(Region const& r) {
  std::ostringstream os;
  os << r;
  return os.str();
}

TEST(RegionTest, OrientationAndArea) {
  Region const ccw(ccwRect(0, 0, 1, 1));
  EXPECT_EQ(ccw.area(), -1);
  // Combining with an empty region leaves the shape alone but sends it through the clipper, which
  // turns the outline clockwise. The area therefore changes from -1 to 1.
  Region const u = Region::combine(ccw, Region());
  EXPECT_EQ(u.area(), 1);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_LT(shoelace(u.getLoops().front()), 0);  // clipping outlines run clockwise
}

TEST(RegionTest, BooleanOperations) {
  Region const a(cwRect(0, 0, 1, 1));
  Region const b(cwRect(0.5, 0, 1.5, 1));
  struct Case {
    char const* name;
    Region result;
    double area;
  } const cases[] = {
      {"combine", Region::combine(a, b), 1.5},
      {"subtract", Region::subtract(a, b), 0.5},
      {"intersect", Region::intersect(a, b), 0.5},
      {"exclusiveOr", Region::exclusiveOr(a, b), 1.0},
      {"+", a + b, 1.5},
      {"-", a - b, 0.5},
      {"*", a * b, 0.5},
      {"^", a ^ b, 1.0},
  };
  // The squares share the strip from x = 0.5 to 1, of area 0.5. That gives 1 + 1 - 0.5 = 1.5 for
  // the union, 1 - 0.5 = 0.5 for the difference and 1.5 - 0.5 = 1 for the exclusive or.
  for (auto const& c : cases) EXPECT_DOUBLE_EQ(c.result.area(), c.area) << c.name;

  // Each step works on the result of the one before. In x, r covers 0..1.5, then 0..0.5, is
  // unchanged by the intersection with a, and ends as 0.5..1.
  Region r = a;
  r += b;
  EXPECT_DOUBLE_EQ(r.area(), 1.5);
  r -= b;
  EXPECT_DOUBLE_EQ(r.area(), 0.5);
  r *= a;
  EXPECT_DOUBLE_EQ(r.area(), 0.5);
  r ^= a;
  EXPECT_DOUBLE_EQ(r.area(), 0.5);
  Region self = a;
  // Both operands are the same object here, so the result must not overwrite the input while it is
  // still being read.
  self += self;
  EXPECT_DOUBLE_EQ(self.area(), 1);
}

TEST(RegionTest, FixedPointRoundTrip) {
  Region r(Loop(std::vector<Vector2>{{0.3, -0.3}, {1, 0}, {1, 1}}));
  ClipperPaths const& paths = r.getClipperPaths();
  ASSERT_EQ(paths.size(), 1u);
  ASSERT_EQ(paths[0].size(), 3u);
  // The path walks the loop backwards from its head.
  EXPECT_EQ(paths[0][0], ClipperLib::IntPoint(19660, -19660));
  EXPECT_EQ(paths[0][1], ClipperLib::IntPoint(65536, 65536));
  EXPECT_EQ(paths[0][2], ClipperLib::IntPoint(65536, 0));
  Region back{ClipperPaths(paths)};
  Loop const& l = back.getLoops().front();
  // Same cyclic order; the new head is the point that followed the old one.
  std::vector<Vector2> const pts(l.begin(), l.end());
  // The way back reverses the order again, so the path's last point becomes the head. The lost
  // fraction does not return: 19660 / 65536 is 0.29998779296875.
  EXPECT_EQ(pts, (std::vector<Vector2>{{1, 0}, {1, 1}, {0.29998779296875, -0.29998779296875}}));
}

TEST(RegionTest, CachesFollowTheLastOperation) {
  Region r(cwRect(0, 0, 1, 1));
  ClipperPaths const* p1 = &r.getClipperPaths();
  r.getLoops();
  EXPECT_EQ(&r.getClipperPaths(), p1);  // getLoops keeps the paths
  // Write access to the loops makes the stored paths out of date, so they must be rebuilt on the
  // next request. The fifth point shows that they were.
  r.getMutableLoops().front().push_back(Vector2(0.5, 0.5));
  ClipperPaths const& p2 = r.getClipperPaths();  // converted again
  EXPECT_EQ(p2.front().size(), 5u);

  Region empty_loop{Loop()};
  // Size and emptiness count loops, not points, so a region holding one loop without points is not
  // empty.
  EXPECT_EQ(empty_loop.size(), 1u);
  EXPECT_FALSE(empty_loop.empty());
  EXPECT_TRUE(Region().empty());
  r.clear();
  EXPECT_TRUE(r.empty());
  r.addLoop(cwRect(0, 0, 2, 2));
  EXPECT_DOUBLE_EQ(r.area(), 4);

  Region copy = Region::combine(r, Region());
  Region moved(std::move(copy));
  EXPECT_DOUBLE_EQ(moved.area(), 4);
  Region other;
  other.swap(moved);
  EXPECT_DOUBLE_EQ(other.area(), 4);
  EXPECT_TRUE(moved.empty());
}

// Regenerating a cache that has nothing to be rebuilt from leaves the region as it is.
TEST(RegionTest, RegeneratingFromAMissingCacheKeepsTheRegion) {
  Region loops_only(cwRect(0, 0, 2, 1));
  loops_only.generateLoops();
  EXPECT_EQ(loops_only.size(), 1u);
  EXPECT_DOUBLE_EQ(loops_only.area(), 2);

  Region paths_only = Region::combine(Region(cwRect(0, 0, 3, 1)), Region());
  paths_only.generateClipperPaths();
  EXPECT_EQ(paths_only.getClipperPaths().size(), 1u);
  EXPECT_DOUBLE_EQ(paths_only.area(), 3);
  EXPECT_EQ(paths_only.size(), 1u);
}

TEST(RegionTest, Offsets) {
  Region const square(cwRect(0, 0, 10, 10));
  // Without square joins the corners stay sharp, and a 10 by 10 square grown by 1 on every side is
  // 12 by 12.
  EXPECT_NEAR(Region::offset(square, 1, false, 2).area(), 144, 1e-6);
  // Square joins cut each corner at distance 1 from the source corner: each corner square of
  // side 1 loses a triangle with legs 2 - sqrt(2).
  double const legs = 2 - std::sqrt(2.0);
  EXPECT_NEAR(Region::offset(square, 1, true, 2).area(), 144 - 4 * legs * legs / 2, 1e-4);
  EXPECT_NEAR(Region::offset(square, 1, true, 2).area(), 143.31, 0.01);
  EXPECT_NEAR(Region::offset(square, -1, false, 2).area(), 64, 1e-6);
  // Moving the sides inward by 6 passes the middle, which is 5 from each side, so nothing is left.
  EXPECT_TRUE(Region::offset(square, -6, false, 2).empty());
}

TEST(RegionTest, Centroid) {
  Region const s(cwRect(0, 0, 2, 2));
  EXPECT_EQ(s.centroid(), Vector2(1, 1));
  EXPECT_EQ(Region(ccwRect(0, 0, 2, 2)).centroid(), Vector2(1, 1));
  // The opposite direction makes the inner square a hole. The outer one has area 4 and centre 1,
  // the hole has 0.25 and 0.75, so the centroid is (4 * 1 - 0.25 * 0.75) / 3.75 = 61/60 on both
  // axes.
  Region withHole(std::list<Loop>{cwRect(0, 0, 2, 2), ccwRect(0.5, 0.5, 1, 1)});
  Vector2 const c = withHole.centroid();
  EXPECT_NEAR(c.x, 61.0 / 60, 1e-15);
  EXPECT_NEAR(c.y, 61.0 / 60, 1e-15);
  // With no area to divide by, both coordinates are not-a-number, so callers need to test for an
  // empty region first.
  EXPECT_TRUE(std::isnan(Region().centroid().x));
  EXPECT_TRUE(std::isnan(Region().centroid().y));
}

TEST(RegionTest, MinkowskiSumAndTranslate) {
  Region const square(cwRect(0, 0, 2, 2));
  Loop const pattern = ccwRect(-0.5, -0.5, 0.5, 0.5);
  // The pattern reaches 0.5 to each side of the origin, so the 2 by 2 square grows to 3 by 3.
  EXPECT_NEAR(Region::minkowskiSum(square, pattern).area(), 9, 1e-9);
  EXPECT_TRUE(Region::minkowskiSum(Region(), Loop()).empty());

  Region const moved = Region::translate(Region::combine(square, Region()), Vector2(10, -1));
  Limits box;
  box.grow(moved);
  EXPECT_EQ(box.xmin, 10);
  EXPECT_EQ(box.xmax, 12);
  EXPECT_EQ(box.ymin, -1);
  EXPECT_EQ(box.ymax, 1);
}

TEST(RegionTest, Text) {
  Region const two(std::list<Loop>{Loop(std::vector<Vector2>{{0, 0}}),
                                   Loop(std::vector<Vector2>{{1, 2}, {3, 4}})});
  EXPECT_EQ(text(two), "R:{[[0, 0]],[[1, 2],[3, 4]]}");
  EXPECT_EQ(text(Region()), "R:{}");
}

}  // namespace
}  // namespace garvel
