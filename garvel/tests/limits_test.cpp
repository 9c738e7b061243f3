/*
 * Checks an axis-aligned box through its printed text, its bounds and its containment test. A
 * fresh box is inverted, with minima at 1e+20 and maxima at -1e+20, so the first point it is grown
 * by sets both bounds on an axis. Later tests grow such boxes by points, other boxes, regions and
 * open paths, reshape them and compare the result. The two helpers build a box from bounds given
 * axis by axis and turn one into text, so that a single comparison covers six bounds.
 */
#include "garvel/limits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "garvel/open_path.h"
#include "garvel/region.h"

namespace garvel {
namespace {

std::string text(Limits const& l) {
  std::ostringstream os;
  os << l;
  return os.str();
}

Limits box(double x0, double x1, double y0, double y1, double z0, double z1) {
  return Limits(Vector3(x0, y0, z0), Vector3(x1, y1, z1));
}

TEST(LimitsTest, EmptyBoxAndGrowth) {
  Limits l;
  EXPECT_TRUE(l.uninitialized());
  EXPECT_FALSE(l.contains(0, 0, 0));
  l.grow(1, 2, 3);
  EXPECT_FALSE(l.uninitialized());
  EXPECT_EQ(text(l), "[1, 2, 3] ,[1, 2, 3]");
  l.grow(std::nan(""), -5, 0);  // not-a-number never becomes a bound
  EXPECT_EQ(text(l), "[1, -5, 0] ,[1, 2, 3]");

  Limits const b = box(0, 1, 0, 1, 0, 1);
  Limits e;
  e.grow(b);
  EXPECT_EQ(text(e), text(b));
  Limits c = b;
  c.grow(Limits());
  EXPECT_EQ(text(c), text(b));
}

TEST(LimitsTest, ContainsIsInclusive) {
  Limits const b = box(0, 1, 0, 1, 0, 1);
  EXPECT_TRUE(b.contains(0, 0.5, 1));
  EXPECT_TRUE(b.contains(1, 1, 1));
  EXPECT_FALSE(b.contains(1.0000001, 0, 0));
  EXPECT_FALSE(b.contains(std::nan(""), 0, 0));
}

TEST(LimitsTest, ReshapingOperations) {
  Limits a = box(0, 1, 0, 1, 0, 1);
  // The amount is the total growth on an axis, shared between its two sides: 2 turns x from 0..1
  // into -1..2, a width of 3.
  a.inflate(2, 0, 0);
  EXPECT_EQ(a.xmin, -1);
  EXPECT_EQ(a.xmax, 2);
  EXPECT_EQ(a.deltaX(), 3);

  Limits r = box(0, 1, 0, 1, 0, 1);
  r.reset(1, 2, 3);
  EXPECT_TRUE(r.contains(1, 2, 3));
  EXPECT_FALSE(r.uninitialized());
  r.reset(Limits());
  EXPECT_TRUE(r.uninitialized());

  // Only x and y are moved onto the origin: x 2..6 has its middle at 4 and becomes -2..2, while z
  // stays 5..7.
  EXPECT_EQ(text(box(2, 6, 1, 3, 5, 7).centeredLimits()), "[-2, -1, 5] ,[2, 1, 7]");
  EXPECT_EQ(box(2, 6, 1, 3, 5, 7).center(), Vector3(4, 2, 6));

  Limits t = box(0, 2, 0, 2, 0, 1);
  // The new x and y bounds enclose the circle through the old corners: the centre is (1, 1) and
  // half the diagonal of the 2 by 2 base is sqrt(2).
  t.tubularZ();
  EXPECT_DOUBLE_EQ(t.xmin, 1 - std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(t.xmax, 1 + std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(t.ymin, 1 - std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(t.ymax, 1 + std::sqrt(2.0));
  EXPECT_EQ(t.zmin, 0);
  EXPECT_EQ(t.zmax, 1);
}

TEST(LimitsTest, GrowByRegionAndOpenPath) {
  Region const region(Loop(std::vector<Vector2>{{-1, 5}, {3, 7}}));
  Limits a = box(0, 1, 0, 1, 0, 10);
  a.grow(region);
  EXPECT_EQ(text(a), "[-1, 0, 0] ,[3, 7, 10]");

  Limits e;
  e.grow(region);
  // A region has no heights, yet growing an empty box by one leaves both z bounds at 1e+20, the
  // initial minimum. In the box above, z keeps its 0..10.
  EXPECT_EQ(text(e), "[-1, 5, 1e+20] ,[3, 7, 1e+20]");

  OpenPath const path{{-1, 5}, {3, 7}};
  Limits p = box(0, 1, 0, 1, 0, 10);
  p.grow(path);
  EXPECT_EQ(text(p), "[-1, 0, 0] ,[3, 7, 10]");

  Limits u = box(0, 1, 0, 1, 0, 10);
  u.grow(Region());
  u.grow(OpenPath());
  EXPECT_EQ(text(u), "[0, 0, 0] ,[1, 1, 10]");
}

TEST(LimitsTest, Text) {
  EXPECT_EQ(text(box(1, 2, 3, 4, 5, 6)), "[1, 3, 5] ,[2, 4, 6]");
  EXPECT_EQ(text(Limits()), "[1e+20, 1e+20, 1e+20] ,[-1e+20, -1e+20, -1e+20]");
}

TEST(LimitsTest, MemberOrderIsFixed) {
  Limits const l = box(1, 2, 3, 4, 5, 6);
  double const* d = &l.xmin;
  EXPECT_EQ(d[1], 2);
  EXPECT_EQ(d[2], 3);
  EXPECT_EQ(d[5], 6);
  // An added member, a virtual function or padding would change the size and stop the build here.
  static_assert(sizeof(Limits) == 6 * sizeof(double), "six doubles, nothing else");
}

}  // namespace
}  // namespace garvel
