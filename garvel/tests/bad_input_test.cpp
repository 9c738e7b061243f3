// Outside input the geometry must survive: not-a-number and infinite coordinates, coordinates
// beyond the fixed-point range, empty and self-intersecting loops.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "garvel/containment.h"
#include "garvel/errors.h"
#include "garvel/region.h"

namespace garvel {
namespace {

double const kNaN = std::numeric_limits<double>::quiet_NaN();
double const kInf = std::numeric_limits<double>::infinity();

// Only one coordinate varies, so a failure can be traced to that value alone.
Loop triangleWith(double x) { return Loop(std::vector<Vector2>{{0, 0}, {x, 0}, {0, 1}}); }

TEST(BadInputTest, CoordinatesWithoutFixedPointFormAreRejected) {
  Region const good(triangleWith(1));
  for (double x : {kNaN, kInf, -kInf, 1.5e14, -1.5e14}) {
    // Construction is outside the expectations: a bad coordinate must be accepted here and
    // reported only when an operation needs the fixed-point form. The same object is used for
    // several calls, so the error has to be raised again each time.
    Region const bad(triangleWith(x));
    EXPECT_THROW(bad.getClipperPaths(), CoordinateError) << x;
    EXPECT_THROW(bad.area(), CoordinateError) << x;
    // The bad region stands second here and first in the next call, so both operands are checked.
    EXPECT_THROW(Region::combine(good, bad), CoordinateError) << x;
    EXPECT_THROW(Region::subtract(bad, good), CoordinateError) << x;
    EXPECT_THROW(Region::offset(bad, 1, false, 2), CoordinateError) << x;
    EXPECT_THROW(Region::minkowskiSum(good, triangleWith(x)), CoordinateError) << x;
  }
  // The operands are left as they were.
  EXPECT_DOUBLE_EQ(Region::combine(good, Region()).area(), 0.5);
}

TEST(BadInputTest, ClipperRangeErrorsPassThrough) {
  // Beyond the clipping library's own range but within 64 bits: its own range error.
  Region const big(ClipperPaths{{{0, 0}, {ClipperLib::hiRange + 1, 0}, {0, 1}}});
  EXPECT_THROW(Region::combine(big, Region()), ClipperLib::clipperException);
  // 1e13 must still be accepted, while 1.5e14 in the test above is refused.
  Region const nearLimit(Loop(std::vector<Vector2>{{0, 0}, {1e13, 0}, {0, 1e13}}));
  EXPECT_GT(Region::combine(nearLimit, Region()).area(), 0);
}

TEST(BadInputTest, OffsetArguments) {
  Region const square(Loop(std::vector<Vector2>{{0, 0}, {0, 1}, {1, 1}, {1, 0}}));
  // The distance is checked whatever the third argument is, the last argument only when the third
  // is false.
  EXPECT_THROW(Region::offset(square, kNaN, false, 2), CoordinateError);
  EXPECT_THROW(Region::offset(square, kInf, true, 2), CoordinateError);
  EXPECT_THROW(Region::offset(square, 1e15, true, 2), CoordinateError);
  EXPECT_THROW(Region::offset(square, 1, false, kInf), CoordinateError);
  EXPECT_NO_THROW(Region::offset(square, 1, true, kNaN));  // the miter limit is unused here
  EXPECT_TRUE(Region::offset(Region(), 1, false, 2).empty());
}

TEST(BadInputTest, MinkowskiSumNeedsAPatternPoint) {
  Region const square(Loop(std::vector<Vector2>{{0, 0}, {0, 1}, {1, 1}, {1, 0}}));
  EXPECT_THROW(Region::minkowskiSum(square, Loop()), ClippingError);
  Region const single = Region::minkowskiSum(square, Loop(std::vector<Vector2>{{5, 5}}));
  EXPECT_DOUBLE_EQ(single.area(), 1);  // a one-point pattern translates
}

TEST(BadInputTest, EmptyAndDegenerateLoops) {
  Region const empties(std::list<Loop>{Loop(), Loop(std::vector<Vector2>{{1, 1}}),
                                       Loop(std::vector<Vector2>{{0, 0}, {1, 1}})});
  // Loops of zero, one and two points enclose nothing, so the area is exactly 0, and the centroid
  // is not a number instead of an error.
  EXPECT_EQ(empties.area(), 0);
  EXPECT_TRUE(Region::combine(empties, empties).empty());
  EXPECT_TRUE(std::isnan(empties.centroid().x));
  EXPECT_TRUE(Region::combine(Region(), Region()).empty());
}

TEST(BadInputTest, SelfIntersectingLoops) {
  // A bow tie: two triangles of opposite orientation meeting at (1, 1).
  Region const bowTie(Loop(std::vector<Vector2>{{0, 0}, {2, 2}, {2, 0}, {0, 2}}));
  Region const u = Region::combine(bowTie, Region());
  // The crossing splits the loop into two triangles of base 2 and height 1. Their signed areas
  // would cancel to 0 in the raw loop; the union counts each as 1.
  EXPECT_DOUBLE_EQ(u.area(), 2);
  EXPECT_EQ(u.size(), 2u);
  EXPECT_NO_THROW(Region::discreteIslands(bowTie));
  EXPECT_NO_THROW(bowTie.contains({1, 0.5}));
  // A loose bound: a result from 0 to 4 passes, so this mainly checks that offsetting a crossing
  // loop completes.
  EXPECT_NEAR(Region::offset(bowTie, 0.1, false, 2).area(), u.area(), 2);
}

TEST(BadInputTest, NotANumberInPointTestsAndHulls) {
  Region const withNaN(
      std::list<Loop>{Loop(std::vector<Vector2>{{0, 0}, {10, 0}, {10, 10}, {0, 10}}),
                      Loop(std::vector<Vector2>{{kNaN, 1}, {2, kNaN}, {3, 3}})});
  // Only the absence of an exception is required here; the answer itself is left open.
  EXPECT_NO_THROW(withNaN.contains({5, 5}));
  EXPECT_FALSE(withNaN.contains({kNaN, 5}));
  Region const hull = Region::convexRegion(withNaN);
  ASSERT_EQ(hull.size(), 1u);
  // The four corners of the square: points with a not-a-number coordinate are dropped, and (3, 3)
  // lies inside.
  EXPECT_EQ(hull.getLoops().front().size(), 4u);
  Region const infinite(Loop(std::vector<Vector2>{{0, 0}, {kInf, 0}, {0, 1}}));
  EXPECT_NO_THROW(infinite.contains({0.1, 0.1}));
  EXPECT_NO_THROW(Region::convexRegion(infinite));
}

TEST(BadInputTest, MovedFromRegionReadsAsEmpty) {
  Region a(Loop(std::vector<Vector2>{{0, 0}, {0, 1}, {1, 1}}));
  Region b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.area(), 0);
  // A moved-from region must stay usable: it can be cleared and assigned again, and b still holds
  // its one loop.
  a.clear();
  a = b;
  EXPECT_EQ(a.size(), 1u);
}

}  // namespace
}  // namespace garvel
