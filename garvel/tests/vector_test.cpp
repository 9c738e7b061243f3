/*
 * Checks the tolerance helpers and the two- and three-dimensional vectors on small inputs whose
 * results can be worked out by hand. Exact comparison is used where the arithmetic is exact, and a
 * small tolerance where roots or trigonometry round. Several cases pin down behaviour that callers
 * might not expect, such as results for NaN, zero-length vectors and collinear points.
 */
#include "garvel/vector.h"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <limits>
#include <sstream>

namespace garvel {
namespace {

constexpr double kPi = 3.141592653589793;
double const kNaN = std::numeric_limits<double>::quiet_NaN();

template <typename T>
std::string text(T const& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// A difference equal to the tolerance counts as neither equal nor lower: 1.0 and 1.5 with 0.5 fail
// both tests. For 1.0 and 2.0 the gap exceeds 0.5, so only tlower holds. A NaN operand or
// tolerance makes both false.
TEST(ToleranceTest, ScalarComparisons) {
  struct Case {
    double a, b, tol;
    bool equal, lower;
  } const cases[] = {
      {1.0, 1.5, 0.5, false, false},  // strict
      {1.0, 1.4, 0.5, true, false},   {1.0, 2.0, 0.5, false, true},   {2.0, 1.0, 0.5, false, false},
      {kNaN, 1.0, 0.5, false, false}, {1.0, 1.0, kNaN, false, false},
  };
  int i = 0;
  for (auto const& c : cases) {
    EXPECT_EQ(tequals(c.a, c.b, c.tol), c.equal) << "case " << i;
    EXPECT_EQ(tlower(c.a, c.b, c.tol), c.lower) << "case " << i;
    ++i;
  }
}

TEST(ToleranceTest, VectorsCompareDifferently) {
  // Vector2 compares the squared distance with the tolerance.
  EXPECT_TRUE(Vector2(0, 0).tequals(Vector2(0.09, 0), 0.01));
  // The squared distance is 0.04, above 0.01, whereas 0.09 squared is 0.0081 and passes.
  EXPECT_FALSE(Vector2(0, 0).tequals(Vector2(0.2, 0), 0.01));
  // Vector3 compares each component.
  EXPECT_TRUE(Vector3(0, 0, 0).tequals(Vector3(0.009, 0.009, 0.009), 0.01));
  // One component differing by exactly the tolerance is enough to fail, because the comparison is
  // strict.
  EXPECT_FALSE(Vector3(0, 0, 0).tequals(Vector3(0.009, 0.01, 0.009), 0.01));
}

TEST(ToleranceTest, ScalarSign) {
  EXPECT_EQ(scalarSign(-3), -1.0);
  EXPECT_EQ(scalarSign(2), 1.0);
  EXPECT_EQ(scalarSign(0.0), 0.0);
  EXPECT_EQ(scalarSign(-0.0), 0.0);
  EXPECT_EQ(scalarSign(kNaN), 0.0);
}

TEST(VectorTest, ArithmeticAndEquality) {
  EXPECT_EQ(Vector2(1, 2) * Vector2(3, 4), Vector2(3, 8));
  EXPECT_EQ(2.0 * Vector2(1, -2), Vector2(2, -4));
  Vector2 const neg = -Vector2(0, 1);
  // Negation must flip the sign of zero as well; subtracting from 0 would give +0. EXPECT_EQ could
  // not tell the two apart.
  EXPECT_TRUE(std::signbit(neg.x));
  EXPECT_FALSE(Vector2(kNaN, 0) == Vector2(kNaN, 0));
  EXPECT_TRUE(Vector3(kNaN, 0, 0) != Vector3(kNaN, 0, 0));
  EXPECT_EQ(Vector3(1, 0, 0).crossProduct(Vector3(0, 1, 0)), Vector3(0, 0, 1));
  Vector3 v(1, 0, 0);
  v.crossProductUpdate(Vector3(0, 1, 0));
  EXPECT_EQ(v, Vector3(0, 0, 1));
  EXPECT_EQ(Vector3(Vector2(1, 2), 3), Vector3(1, 2, 3));
  EXPECT_EQ(Vector3(1, 2, 3).toVector2(), Vector2(1, 2));
  // 3 * 0 - 4 * 1 = -4: in two dimensions the cross product is a signed number.
  EXPECT_EQ(Vector2(3, 4).crossProduct(Vector2(1, 0)), -4);
}

// The two ways to normalize differ for a zero vector: unit() yields NaN, while getNormal() returns
// the zero vector.
TEST(VectorTest, UnitVectors) {
  Vector2 const u = Vector2(3, 4).unit();
  EXPECT_NEAR(u.x, 0.6, 1e-15);
  EXPECT_NEAR(u.y, 0.8, 1e-15);
  EXPECT_TRUE(std::isnan(Vector2(0, 0).unit().x));
  EXPECT_TRUE(std::isnan(Vector3(0, 0, 0).unit().z));
  EXPECT_EQ(Vector3(0, 0, 0).getNormal(), Vector3(0, 0, 0));
  EXPECT_EQ(Vector3(0, 0, 2).getNormal(), Vector3(0, 0, 1));
}

// Equal directions give pi and opposite ones 0, so this is the angle between u reversed and v,
// like the inner angle of a corner entered along u and left along v. The receiver (7, 7) has no
// part in the result.
TEST(VectorTest, Angles) {
  Vector2 const any(7, 7);
  struct Case {
    Vector2 u, v;
    double angle;
  } const cases[] = {
      {{1, 0}, {2, 0}, kPi},
      {{1, 0}, {-1, 0}, 0},
      {{1, 0}, {0, 1}, kPi / 2},
      {{1, 0}, {1, 1e-20}, kPi},  // the cosine's rounding is limited to 1
  };
  for (auto const& c : cases) EXPECT_NEAR(any.angleFromVector2s(c.u, c.v), c.angle, 1e-12);
  EXPECT_NEAR(any.angleFromPoint2s({1, 0}, {0, 0}, {0, 1}), kPi / 2, 1e-12);
  // Three points in a straight line make a corner of pi.
  EXPECT_NEAR(any.angleFromPoint2s({-1, 0}, {0, 0}, {1, 0}), kPi, 1e-12);
  EXPECT_TRUE(std::isnan(any.angleFromVector2s({0, 0}, {1, 0})));
}

TEST(VectorTest, Rotations) {
  Vector2 const r1 = Vector2(1, 0).rotate2d(kPi / 2);
  EXPECT_NEAR(r1.x, 0, 1e-15);
  EXPECT_NEAR(r1.y, 1, 1e-15);
  // The offset from the centre is (1, 0); half a turn makes it (-1, 0), which lands on (0, 1).
  Vector2 const r2 = Vector2(2, 1).rotate2d(Vector2(1, 1), kPi);
  EXPECT_NEAR(r2.x, 0, 1e-15);
  EXPECT_NEAR(r2.y, 1, 1e-15);
  EXPECT_EQ(Vector2(1, 0).rotate2d(Vector2(0, 1)), Vector2(0, 1));
  // The arguments are the cosine and then the sine; swapped, they would leave (1, 0) where it is.
  EXPECT_EQ(Vector2(1, 0).rotate2d(0.0, 1.0), Vector2(0, 1));
}

// Counterclockwise points give a positive value and clockwise ones a negative value. Only the
// clockwise turn counts as convex here, and collinear points do not.
TEST(VectorTest, Orientation) {
  EXPECT_EQ(AreaSign({0, 0}, {1, 0}, {0, 1}), 1);
  EXPECT_FALSE(convexVertex({0, 0}, {1, 0}, {0, 1}));
  EXPECT_EQ(AreaSign({0, 0}, {0, 1}, {1, 0}), -1);
  EXPECT_TRUE(convexVertex({0, 0}, {0, 1}, {1, 0}));
  EXPECT_EQ(AreaSign({0, 0}, {1, 1}, {2, 2}), 0);
  EXPECT_FALSE(convexVertex({0, 0}, {1, 1}, {2, 2}));
  EXPECT_EQ(AreaSign({0, 0}, {2, 0}, {0, 3}), 6);  // the value, not its sign
}

TEST(VectorTest, TextAndLayout) {
  EXPECT_EQ(text(Vector2(1.5, -2)), "[1.5, -2]");
  EXPECT_EQ(text(Vector3(0, 0.25, 100)), "[0, 0.25, 100]");
  static_assert(alignof(Vector2) == 16, "Vector2 moves as one 16-byte pair");
  static_assert(sizeof(Vector3) == 24 && alignof(Vector3) == alignof(double), "");
}

TEST(VectorTest, EigenConversions) {
  Eigen::Vector2d const e2(1.5, -2);
  EXPECT_EQ(Vector2(e2), Vector2(1.5, -2));
  Eigen::Vector3d const e3(1, 2, 3);
  Vector3 v(e3);
  EXPECT_EQ(v, Vector3(1, 2, 3));
  v = Eigen::Vector3d(4, 5, 6);
  EXPECT_EQ(v, Vector3(4, 5, 6));
}

}  // namespace
}  // namespace garvel
