/*
 * Checks the Bezier curves in two and three dimensions, from the basis functions up to the sampled
 * points. The helpers are tested directly against values worked out by hand, and the sampling
 * tests then cover the number of points, the ends of the curve and inputs that yield no curve.
 * Helpers report bad arguments by throwing, whereas generateCurve returns an empty list.
 */
#include "garvel/bezier.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace garvel {
namespace {

TEST(BezierTest, Defaults) {
  BezierCurve2D c;
  EXPECT_EQ(c.resolution(), 10u);
  EXPECT_EQ(c.degree(), 0u);
  EXPECT_TRUE(c.controlPoints().empty());
  c.setControlPoints({{0, 0}, {1, 1}, {2, 0}, {3, 1}});
  EXPECT_EQ(c.degree(), 3u);
  // Passing the curve its own points must not lose them.
  c.setControlPoints(c.controlPoints());
  EXPECT_EQ(c.degree(), 3u);
}

TEST(BezierTest, FactorialsAndBases) {
  BezierCurve2D const c;
  EXPECT_EQ(c._factorial(0), 1);
  EXPECT_EQ(c._factorial(1), 1);
  // 32 is the largest argument accepted; 33 throws.
  EXPECT_DOUBLE_EQ(c._factorial(32), 2.631308369336935e35);
  try {
    c._factorial(33);
    FAIL() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "BezierCurveBase::_factorial Exception:n is greater than 32");
  }
  EXPECT_EQ(c._computeBinomialCoefficient(5, 2), 10);
  EXPECT_THROW(c._computeBinomialCoefficient(2, 3), std::runtime_error);
  // 3 * 0.5 * 0.5^2 = 0.375.
  EXPECT_EQ(c._computeBernsteinBasis(3, 1, 0.5), 0.375);
  // Needs 0 to the power 0 to count as 1, or a curve would lose its start point.
  EXPECT_EQ(c._computeBernsteinBasis(0, 0, 0), 1);
  EXPECT_EQ(c._computeAllBernsteinBasis(3, 0.5), (std::vector<double>{0.125, 0.375, 0.375, 0.125}));
  EXPECT_EQ(c._computeAllBernsteinBasis(2, 0), (std::vector<double>{1, 0, 0}));
  EXPECT_EQ(c._computeAllBernsteinBasis(2, 1), (std::vector<double>{0, 0, 1}));
}

TEST(BezierTest, Sampling) {
  BezierCurve2D c;
  c.setControlPoints({{0, 0}, {1, 2}, {2, 0}});
  c.setResolution(2);
  // Resolution counts steps, so 2 gives three points; the middle one is 0.25 * (0, 0) + 0.5 * (1,
  // 2) + 0.25 * (2, 0) = (1, 1).
  EXPECT_EQ(c.generateCurve(), (std::vector<Vector2>{{0, 0}, {1, 1}, {2, 0}}));

  c.setResolution(10);
  std::vector<Vector2> const pts = c.generateCurve();
  ASSERT_EQ(pts.size(), 11u);
  EXPECT_EQ(pts.front(), Vector2(0, 0));
  EXPECT_TRUE(pts.back().tequals(Vector2(2, 0), 1e-20));

  c.setResolution(0);
  // Zero steps leave just the start point.
  EXPECT_EQ(c.generateCurve(), (std::vector<Vector2>{{0, 0}}));

  BezierCurve3D d;
  d.setControlPoints({{0, 0, 0}, {1, 1, 1}});
  d.setResolution(4);
  std::vector<Vector3> const line = d.generateCurve();
  ASSERT_EQ(line.size(), 5u);
  EXPECT_EQ(line[2], Vector3(0.5, 0.5, 0.5));
}

TEST(BezierTest, DegenerateInputsGiveEmptyCurves) {
  BezierCurve2D c;
  EXPECT_TRUE(c.generateCurve().empty());  // no control points
  // 34 points make degree 33, one past the factorial limit.
  c.setControlPoints(std::vector<Vector2>(34, Vector2(1, 1)));
  EXPECT_NO_THROW(EXPECT_TRUE(c.generateCurve().empty()));  // degree 33
  c.setControlPoints({{5, 5}});
  EXPECT_EQ(c.generateCurve().size(), 11u);
}

}  // namespace
}  // namespace garvel
