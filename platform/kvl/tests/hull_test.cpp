#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <utility>

#include "convex_hull.h"

namespace {

using Vec = Eigen::Vector3d;
using kvl::detail::convexHull;
using kvl::detail::hullFaces;

double const kPi = std::acos(-1.0);

// Single precision, as mesh files hold their corners.
Vec rounded(Vec const& p) { return p.cast<float>().cast<double>(); }

// The corners of [0, sx] x [0, sy] x [0, sz] and an n x n grid on each face, with every corner
// given twice, turned by `turn` and rounded to single precision.
std::vector<Vec> griddedBox(double sx, double sy, double sz, int n, Eigen::Matrix3d const& turn) {
  std::vector<Vec> out;
  for (int i = 0; i <= n; ++i)
    for (int j = 0; j <= n; ++j) {
      double const u = static_cast<double>(i) / n, v = static_cast<double>(j) / n;
      for (double w : {0.0, 1.0}) {
        out.push_back(Vec(u * sx, v * sy, w * sz));
        out.push_back(Vec(u * sx, w * sy, v * sz));
        out.push_back(Vec(w * sx, u * sy, v * sz));
      }
    }
  std::vector<Vec> corners;
  for (int k = 0; k < 8; ++k)
    corners.push_back(Vec(k & 1 ? sx : 0, k & 2 ? sy : 0, k & 4 ? sz : 0));
  out.insert(out.end(), corners.begin(), corners.end());
  for (Vec& p : out) p = rounded(turn * p);
  return out;
}

Eigen::Matrix3d turn(double ax, double ay, double az) {
  return (Eigen::AngleAxisd(ax, Vec::UnitX()) * Eigen::AngleAxisd(ay, Vec::UnitY()) *
          Eigen::AngleAxisd(az, Vec::UnitZ()))
      .toRotationMatrix();
}

// Every triangle's neighbours point back at it across the same edge, the surface is a sphere
// (V - E + F = 2) and no point lies more than `tolerance` outside any triangle's plane.
void expectClosedHullAround(kvl::detail::ConvexHull const& hull, std::vector<Vec> const& points,
                            double tolerance) {
  ASSERT_FALSE(hull.flat);
  std::size_t const t = hull.triangles.size();
  ASSERT_GE(t, 4u);
  EXPECT_EQ(
      static_cast<long>(hull.points.size()) - static_cast<long>(3 * t / 2) + static_cast<long>(t),
      2);
  double worst = 0;
  for (std::size_t f = 0; f < t; ++f) {
    auto const& v = hull.triangles[f];
    for (std::size_t k = 0; k < 3; ++k) {
      auto const& w = hull.triangles[static_cast<std::size_t>(hull.neighbours[f][k])];
      bool back = false;
      for (std::size_t j = 0; j < 3; ++j)
        back = back || (w[j] == v[(k + 1) % 3] && w[(j + 1) % 3] == v[k]);
      EXPECT_TRUE(back) << "triangle " << f << " edge " << k;
    }
    Vec const a = hull.points[static_cast<std::size_t>(v[0])];
    Vec const n = (hull.points[static_cast<std::size_t>(v[1])] - a)
                      .cross(hull.points[static_cast<std::size_t>(v[2])] - a)
                      .normalized();
    for (Vec const& p : points) worst = std::max(worst, n.dot(p - a));
  }
  EXPECT_LE(worst, 2 * tolerance);
}

TEST(ConvexHull, ABoxWithPointsOnItsFacesHasSixFlatFaces) {
  // Coplanar points on every face, duplicates, and rounding to floats after an odd turn.
  std::vector<Vec> const points = griddedBox(20, 10, 4, 12, turn(0.3, -1.1, 2.0));
  auto const hull = convexHull(points, 0.01);
  expectClosedHullAround(hull, points, 0.01);
  auto const faces = hullFaces(hull, 0.01);
  ASSERT_EQ(faces.size(), 6u);
  std::vector<double> areas;
  for (auto const& f : faces) {
    areas.push_back(f.area);
    EXPECT_NEAR(f.normal.norm(), 1, 1e-9);
  }
  std::sort(areas.begin(), areas.end());
  std::vector<double> const expected{40, 40, 80, 80, 200, 200};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(areas[i], expected[i], 1e-3);
}

TEST(ConvexHull, PointsInAndOnABallLieInsideTheHull) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<Vec> points;
  while (points.size() < 8000) {
    Vec const p(u(random), u(random), u(random));
    if (p.norm() > 1) continue;
    points.push_back(30 * p);
    points.push_back(30 * p.normalized());
  }
  auto const hull = convexHull(points, 1e-6);
  expectClosedHullAround(hull, points, 1e-6);
  EXPECT_GT(hull.points.size(), 3000u);  // the 4000 surface points, nearly all
  double area = 0;
  for (auto const& f : hullFaces(hull, 1e-6)) area += f.area;
  EXPECT_NEAR(area, 4 * kPi * 900, 4 * kPi * 900 * 0.01);

  // The same points at a coarser tolerance: fewer corners, every point within it.
  auto const coarse = convexHull(points, 0.5);
  expectClosedHullAround(coarse, points, 0.5);
  EXPECT_LT(coarse.points.size(), hull.points.size() / 4);
}

// A square plate of 200 x 200 x 2 mm sampled on a fine grid, turned and rounded: thousands of
// points within rounding of each big face.
TEST(ConvexHull, AThinPlateOfNearlyCoplanarPoints) {
  std::vector<Vec> const points = griddedBox(200, 200, 2, 100, turn(0.7, 0.2, -0.4));
  auto const hull = convexHull(points, 0.01);
  expectClosedHullAround(hull, points, 0.01);
  auto const faces = hullFaces(hull, 0.01);
  ASSERT_EQ(faces.size(), 6u);
  double largest = 0;
  for (auto const& f : faces) largest = std::max(largest, f.area);
  EXPECT_NEAR(largest, 40000, 0.1);
}

TEST(ConvexHull, DegenerateSetsHaveNoSolidHull) {
  Vec const nan(std::nan(""), 0, 0);
  struct Case {
    char const* name;
    std::vector<Vec> points;
    std::size_t faces;
  };
  std::vector<Case> const cases = {
      {"empty", {}, 0},
      {"one point", {Vec(1, 2, 3)}, 0},
      {"one point many times", std::vector<Vec>(50, Vec(1, 2, 3)), 0},
      {"a line", {Vec(0, 0, 0), Vec(1, 1, 1), Vec(2, 2, 2), Vec(5, 5, 5), Vec(1, 1, 1)}, 0},
      {"within the tolerance of a line", {Vec(0, 0, 0), Vec(10, 0, 0), Vec(5, 0.001, 0.001)}, 0},
      {"not finite", {Vec(0, 0, 0), Vec(1, 0, 0), Vec(0, 1, 0), Vec(0, 0, 1), nan}, 0},
      {"a flat square with points inside",
       {Vec(0, 0, 0), Vec(4, 0, 0), Vec(4, 4, 0.001), Vec(0, 4, 0), Vec(2, 2, 0), Vec(1, 3, 0),
        Vec(4, 0, 0)},
       2},
  };
  for (Case const& c : cases) {
    auto const hull = convexHull(c.points, 0.01);
    EXPECT_TRUE(hull.flat) << c.name;
    EXPECT_TRUE(hull.triangles.empty()) << c.name;
    auto const faces = hullFaces(hull, 0.01);
    ASSERT_EQ(faces.size(), c.faces) << c.name;
    if (c.faces == 2) {
      // Both sides of the square, each holding a point above it.
      EXPECT_NEAR(faces[0].area, 16, 1e-3);
      EXPECT_NEAR(faces[1].area, 16, 1e-3);
      EXPECT_NEAR(faces[0].normal.dot(faces[1].normal), -1, 1e-9);
      EXPECT_TRUE(faces[0].holds(Vec(1, 1, 5)));
      EXPECT_TRUE(faces[1].holds(Vec(1, 1, 5)));
      EXPECT_FALSE(faces[0].holds(Vec(5, 1, 0)));
    }
  }
}

// A box leaning over (a parallelepiped whose top is shifted 30 mm on a 10 mm wide base): its centre
// lies over neither end face, but over its long sides.
TEST(ConvexHull, WhichFacesHoldAPoint) {
  std::vector<Vec> points;
  for (int k = 0; k < 8; ++k) {
    double const z = k & 4 ? 40 : 0;
    points.push_back(Vec((k & 1 ? 10 : 0) + 0.75 * z, k & 2 ? 10 : 0, z));
  }
  Vec const centre(5 + 15, 5, 20);
  auto const faces = hullFaces(convexHull(points, 0.01), 0.01);
  ASSERT_EQ(faces.size(), 6u);
  std::map<std::pair<int, int>, bool> held;  // by the normal's rounded x and z
  for (auto const& f : faces)
    held[{static_cast<int>(std::lround(f.normal.x() * 10)),
          static_cast<int>(std::lround(f.normal.z() * 10))}] = f.holds(centre);
  EXPECT_FALSE((held[{0, -10}]));  // the base
  EXPECT_FALSE((held[{0, 10}]));   // the top
  EXPECT_TRUE((held[{8, -6}]));    // the side it leans over
  EXPECT_TRUE((held[{-8, 6}]));    // the side it leans away from
  EXPECT_TRUE((held[{0, 0}]));     // the two upright sides
  EXPECT_EQ(held.size(), 5u);
}

}  // namespace
