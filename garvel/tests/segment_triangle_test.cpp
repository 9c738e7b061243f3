/*
 * Tests segments in the plane, and triangles in space that are cut by horizontal planes. Segment
 * tests cover crossing, containment, sides and lengthening, with the borderline contacts spelled
 * out. Triangle tests run three ways of cutting on the same shapes, because they differ in the
 * order of the two end points and in what they do when the plane meets a vertex or an edge. Output
 * points are often preset to odd values, so a call that reports no result can be shown to have
 * left them alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "garvel/line_segment.h"
#include "garvel/triangle.h"

namespace garvel {
namespace {

LineSegment2 seg(double x1, double y1, double x2, double y2) {
  return LineSegment2(Vector2(x1, y1), Vector2(x2, y2));
}

void expectNear(Vector3 const& a, Vector3 const& b, double tol = 1e-12) {
  EXPECT_TRUE(a.tequals(b, tol)) << "[" << a.x << ", " << a.y << ", " << a.z << "] vs [" << b.x
                                 << ", " << b.y << ", " << b.z << "]";
}

TEST(LineSegmentTest, Intersections) {
  struct Case {
    LineSegment2 a, b;
    bool crosses;
  } const cases[] = {
      {seg(0, 0, 2, 2), seg(0, 2, 2, 0), true},
      {seg(0, 0, 2, 0), seg(1, 0, 1, 1), true},    // touching end counts here...
      {seg(0, 0, 2, 0), seg(1, 0, 1, -1), false},  // ...but not here
      {seg(0, 0, 2, 0), seg(1, 0, 3, 0), false},   // collinear overlap
      {seg(0, 0, 2, 0), seg(0, 1, 2, 1), false},   // parallel
      {seg(0, 0, 2, 2), seg(0, 0, 2, 2), false},   // itself
      {seg(1, 1, 1, 1), seg(0, 0, 2, 2), false},   // zero length
      {seg(0, 0, 2, 2), seg(0, std::nan(""), 2, 0), false},
  };
  int i = 0;
  for (auto const& c : cases) {
    EXPECT_EQ(c.a.intersects(c.b), c.crosses) << "case " << i;
    // The member and the free function must agree on every row, including the borderline ones.
    EXPECT_EQ(intersects(c.a, c.b), c.crosses) << "case " << i;
    ++i;
  }
  Vector2 p(-7, -7);
  ASSERT_TRUE(seg(0, 0, 2, 2).intersectionPoint(seg(0, 2, 2, 0), p));
  EXPECT_NEAR(p.x, 1, 1e-12);
  EXPECT_NEAR(p.y, 1, 1e-12);
  ASSERT_TRUE(seg(0, 0, 2, 0).intersectionPoint(seg(1, 0, 1, 1), p));
  EXPECT_NEAR(p.x, 1, 1e-12);
  EXPECT_NEAR(p.y, 0, 1e-12);
  // Preset again, because the successful calls above have written to p, and a failing call must
  // leave it as it was.
  p = Vector2(-7, -7);
  EXPECT_FALSE(seg(0, 0, 2, 0).intersectionPoint(seg(1, 0, 1, -1), p));
  EXPECT_EQ(p, Vector2(-7, -7));
}

TEST(LineSegmentTest, ContainsUsesCrossProductTolerance) {
  LineSegment2 const s = seg(0, 0, 10, 0);
  // For this segment the cross product is ten times the point's height: 0.009 passes here and 0.02
  // fails below. Since the product grows with the segment's length, the distance allowed from a
  // longer segment is smaller.
  EXPECT_TRUE(s.contains({5, 0.0009}));
  EXPECT_FALSE(s.contains({5, 0.002}));
  // This point and the next lie on the segment's line but beyond its ends. The ends themselves
  // count as contained.
  EXPECT_FALSE(s.contains({-1, 0}));
  EXPECT_FALSE(s.contains({11, 0}));
  EXPECT_TRUE(s.contains({0, 0}));
  EXPECT_TRUE(s.contains({10, 0}));
}

TEST(LineSegmentTest, SidesAndShape) {
  LineSegment2 const s = seg(0, 0, 1, 0);
  EXPECT_EQ(s.testLeft({0, 1}), 1);
  EXPECT_EQ(s.testRight({0, 1}), -1);
  EXPECT_EQ(s.testLeft({0, -1}), -1);
  EXPECT_EQ(s.testRight({0, -1}), 1);

  LineSegment2 const t = seg(0, 0, 3, 4);
  EXPECT_EQ(t.length(), 5);
  EXPECT_EQ(t.squaredLength(), 25);
  // The normal is the direction turned a quarter to the left and is not scaled to unit length: (3,
  // 4) gives (-4, 3), of length 5.
  EXPECT_EQ(t.normal(), Vector2(-4, 3));
  // The unit direction is (3, 4) / 5 = (0.6, 0.8). Adding it to the end gives (3.6, 4.8), and
  // taking it from the start gives (-0.6, -0.8).
  EXPECT_NEAR(t.elongate(1).end.x, 3.6, 1e-12);
  EXPECT_NEAR(t.elongate(1).end.y, 4.8, 1e-12);
  EXPECT_NEAR(t.prelongate(1).start.x, -0.6, 1e-12);
  EXPECT_NEAR(t.prelongate(1).start.y, -0.8, 1e-12);
  EXPECT_EQ(t.flip(), seg(3, 4, 0, 0));
  // A segment of zero length has no direction, and dividing by its length gives not-a-number
  // instead of an error.
  EXPECT_TRUE(std::isnan(seg(1, 1, 1, 1).elongate(1).end.x));

  std::ostringstream os;
  os << seg(0, 0, 1, 2.5);
  EXPECT_EQ(os.str(), "(0, 0) -> (1, 2.5)");
}

TEST(LineSegmentTest, Collinear) {
  Vector2 joint(9, 9);
  EXPECT_TRUE(collinear(seg(0, 0, 1, 0), seg(1, 0, 2, 0), 0.001, joint));
  EXPECT_EQ(joint, Vector2(1, 0));
  joint = Vector2(9, 9);
  // The comparison is strict, so a tolerance of 0 refuses even a perfectly straight pair. The
  // joint is written all the same, so its value does not show whether the call succeeded.
  EXPECT_FALSE(collinear(seg(0, 0, 1, 0), seg(1, 0, 2, 0), 0, joint));
  EXPECT_EQ(joint, Vector2(1, 0));
  EXPECT_FALSE(collinear(seg(0, 0, 1, 0), seg(1, 0, 2, 1), 0.001, joint));
}

// P0 = (0, 0, 0), P1 = (1, 0, 0), P2 = (0, 0, 1): a vertical triangle in the x-z plane.
Triangle3 const kUpright(Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 0, 1));

TEST(TriangleTest, NormalAndCutDirection) {
  // This is (P1 - P0) x (P2 - P0) at unit length: (1, 0, 0) x (0, 0, 1) = (0, -1, 0). Swapping two
  // vertices would flip it.
  expectNear(kUpright.normal(), Vector3(0, -1, 0));
  expectNear(kUpright.cutDirection(), Vector3(-1, 0, 0));
  Triangle3 const flat(Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0));
  // A horizontal triangle has a vertical normal, so no horizontal direction can be derived from it
  // and the result is the zero vector.
  expectNear(flat.cutDirection(), Vector3(0, 0, 0));
  Triangle3 const degenerate(Vector3(0, 0, 0), Vector3(1, 1, 1), Vector3(2, 2, 2));
  // The vertices lie on one line, so the cross product is zero and scaling it to unit length gives
  // not-a-number.
  EXPECT_TRUE(std::isnan(degenerate.normal().x));
  EXPECT_TRUE(std::isnan(degenerate.cutDirection().x));
}

TEST(TriangleTest, CutsThroughTheMiddle) {
  Vector3 a, b;
  ASSERT_TRUE(kUpright.sliceTriangleAlternate(0.5, a, b));
  expectNear(a, Vector3(0.5, 0, 0.5));
  expectNear(b, Vector3(0, 0, 0.5));
  ASSERT_TRUE(kUpright.cut(0.5, a, b));
  expectNear(a, Vector3(0.5, 0, 0.5));
  expectNear(b, Vector3(0, 0, 0.5));
  double z = 0.5;
  ASSERT_TRUE(kUpright.sliceTriangle(z, a, b));
  // The same segment as above with its ends swapped. The other two calls return it along
  // cutDirection, toward smaller x, so code that relies on direction cannot exchange the functions
  // freely.
  EXPECT_EQ(a, Vector3(0, 0, 0.5));
  EXPECT_EQ(b, Vector3(0.5, 0, 0.5));
}

TEST(TriangleTest, CutsThroughAnEdge) {
  Vector3 a(7, 7, 7), b(7, 7, 7);
  // The plane holds the whole edge P0-P1, and the three functions differ: this one refuses and
  // leaves a and b untouched, cut answers for a plane slightly higher, and sliceTriangle returns
  // the edge itself.
  EXPECT_FALSE(kUpright.sliceTriangleAlternate(0, a, b));
  EXPECT_EQ(a, Vector3(7, 7, 7));
  ASSERT_TRUE(kUpright.cut(0, a, b));
  // The cut is taken 0.0001 above the requested height. The sloping side loses as much in x as it
  // gains in z, hence 0.9999.
  expectNear(a, Vector3(0.9999, 0, 0.0001));
  expectNear(b, Vector3(0, 0, 0.0001));
  double z = 0;
  ASSERT_TRUE(kUpright.sliceTriangle(z, a, b));
  EXPECT_EQ(a, Vector3(0, 0, 0));
  EXPECT_EQ(b, Vector3(1, 0, 0));
}

TEST(TriangleTest, SliceTriangleVertexCases) {
  Triangle3 const t(Vector3(0, 0, 0), Vector3(1, 0, 1), Vector3(0, 1, 1));
  Vector3 a(7, 7, 7), b(7, 7, 7);
  double z = 0;
  EXPECT_FALSE(t.sliceTriangle(z, a, b));  // only a vertex touches
  z = 0.0000005;
  EXPECT_FALSE(t.sliceTriangle(z, a, b));  // the vertex counts as on the plane
  EXPECT_EQ(a, Vector3(7, 7, 7));
  z = 2;
  EXPECT_FALSE(t.sliceTriangle(z, a, b));
  // One vertex on the plane, the other two on either side.
  Triangle3 const u(Vector3(0, 0, 0.5), Vector3(1, 0, 0), Vector3(1, 1, 1));
  z = 0.5;
  // The segment runs from the vertex on the plane to the opposite side, which climbs from (1, 0,
  // 0) to (1, 1, 1) and is crossed halfway, at y = 0.5.
  ASSERT_TRUE(u.sliceTriangle(z, a, b));
  EXPECT_EQ(a, Vector3(0, 0, 0.5));
  EXPECT_EQ(b, Vector3(1, 0.5, 0.5));
  // All three on the plane: no segment.
  Triangle3 const flat(Vector3(0, 0, 1), Vector3(1, 0, 1), Vector3(0, 1, 1));
  z = 1;
  EXPECT_FALSE(flat.sliceTriangle(z, a, b));
  EXPECT_FALSE(flat.sliceTriangleAlternate(1, a, b));
  // Moving the plane slightly does not help here, as a flat triangle has no side that crosses any
  // height.
  EXPECT_FALSE(flat.cut(1, a, b));
  // Not-a-number heights give no segment.
  Triangle3 const bad(Vector3(0, 0, std::nan("")), Vector3(1, 0, 0), Vector3(0, 1, 1));
  z = 0.5;
  EXPECT_FALSE(bad.sliceTriangle(z, a, b));
  EXPECT_EQ(z, 0.5);
}

TEST(TriangleTest, ZSort) {
  struct Case {
    double z0, z1, z2;
    int lo, mid, hi;
  } const cases[] = {
      {1, 1, 1, 1, 2, 0}, {3, 1, 2, 1, 2, 0}, {1, 3, 2, 0, 2, 1},
      {1, 2, 3, 0, 1, 2}, {2, 3, 1, 2, 0, 1}, {2, 1, 3, 1, 0, 2},
  };
  int i = 0;
  for (auto const& c : cases) {
    // The x values 0, 1 and 2 tell the vertices apart when heights are equal. The row with three
    // equal heights thus fixes the order for ties: P1, P2, P0.
    Triangle3 const t(Vector3(0, 0, c.z0), Vector3(1, 0, c.z1), Vector3(2, 0, c.z2));
    Vector3 lo, mid, hi;
    t.zSort(lo, mid, hi);
    EXPECT_EQ(lo, t[c.lo]) << "case " << i;
    EXPECT_EQ(mid, t[c.mid]) << "case " << i;
    EXPECT_EQ(hi, t[c.hi]) << "case " << i;
    ++i;
  }
}

TEST(TriangleTest, StoredNormals) {
  VertexNormTriangle3 v;
  Vector3 n(0, 0, 1);
  v.setVertexNormal(2, n);
  EXPECT_EQ(v.vertexNormal(2), n);
  // Caught by hand so that the message can be checked as well as the type. Index 2, used above, is
  // the last valid one.
  try {
    v.setVertexNormal(3, n);
    FAIL() << "no exception";
  } catch (std::out_of_range const& e) {
    EXPECT_STREQ(e.what(), "setVertexNormal out of range");
  }
  // The given normal is returned as it is, neither computed from the vertices, which would give
  // (0, 0, 1), nor scaled to unit length.
  FaceNormTriangle3 const f(Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(5, 5, 5));
  EXPECT_EQ(f.normal(), Vector3(5, 5, 5));
  EXPECT_TRUE(
      kUpright.tequals(Triangle3(Vector3(0, 0, 0.001), Vector3(1, 0, 0), Vector3(0, 0, 1)), 0.01));
  // Vertices are compared position by position, so the same triangle listed from another starting
  // vertex does not match.
  EXPECT_FALSE(
      kUpright.tequals(Triangle3(Vector3(1, 0, 0), Vector3(0, 0, 1), Vector3(0, 0, 0)), 0.01));
}

}  // namespace
}  // namespace garvel
