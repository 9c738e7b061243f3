/*
 * Casts rays at small meshes whose answers can be worked out by hand, and checks the hit flag and
 * the distance. The mesh's own intersectRay is the reference: the picker built from the same mesh
 * must give the same answers, first on a cube and then on random rays at a torus. Between these
 * come the single triangle and box routines and the search over placed instances.
 */
#include "wrenna/ray_pick.h"

#include <gtest/gtest.h>

#include <random>

#include "shapes.h"

using namespace LibWrenna;

namespace {

Mesh::Ptr meshOf(shapes::Shape const& s) {
  ConnectedMesh m = shapes::toMesh(s);
  return Mesh::fromConnectedMesh(m);
}

}  // namespace

TEST(RayPick, CubeFromEveryAxisMissesAndGrazes) {
  auto cube = meshOf(shapes::cube(10));
  RayPicker const picker(*cube);
  struct Case {
    Eigen::Vector3f o, d;
    bool hit;
    // Counted in lengths of d, not in units of space: from z = -15 with d = (0, 0, 2) the face at
    // z = 0 is at 15 / 2 = 7.5. Rows that miss don't use it.
    float t;
  } const cases[] = {
      {{-15, 5, 5}, {1, 0, 0}, true, 15},   {{25, 5, 5}, {-1, 0, 0}, true, 15},
      {{5, -15, 5}, {0, 1, 0}, true, 15},   {{5, 25, 5}, {0, -1, 0}, true, 15},
      {{5, 5, -15}, {0, 0, 2}, true, 7.5f}, {{5, 5, 25}, {0, 0, -1}, true, 15},
      {{-5, 0, 0}, {1, 0, 0}, true, 5},     // along the edge y = z = 0
      {{-5, 10, 10}, {1, 0, 0}, true, 5},   // along the opposite edge
      {{5, 5, 5}, {1, 0, 0}, true, 5},      // from inside: the face ahead, not the one behind
      {{-15, 5, 5}, {-1, 0, 0}, false, 0},  // the cube is behind
      {{-15, 20, 5}, {1, 0, 0}, false, 0},  // passes beside it
  };
  for (Case const& c : cases) {
    float t = 42, tp = 42;
    // A cube has 12 triangles, so 99 fails the range check below unless the picker stores a face
    // on a hit.
    std::uint32_t face = 99;
    EXPECT_EQ(cube->intersectRay(c.o, c.d, &t), c.hit) << c.o.transpose();
    EXPECT_EQ(picker.intersectRay(c.o, c.d, &tp, &face), c.hit) << c.o.transpose();
    if (c.hit) {
      EXPECT_FLOAT_EQ(t, c.t) << c.o.transpose();
      EXPECT_FLOAT_EQ(tp, c.t) << c.o.transpose();
      EXPECT_LT(face, 12u);
    } else {
      EXPECT_EQ(t, 42) << "a ray that misses the box leaves t alone";
    }
  }
}

TEST(RayPick, BoxWithoutFaceAndParallelTriangle) {
  shapes::Shape tri;
  tri.v = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}};
  tri.f = {{0, 1, 2}};
  auto m = meshOf(tri);
  float t = 42;
  // Through the box's corner far from the triangle: the box is met, the face is not.
  EXPECT_FALSE(m->intersectRay({9, 9, -1}, {0, 0, 1}, &t));
  // At (9, 9) the sum 18 is beyond the slanted edge x + y = 10. Meeting the box alone sets t to
  // -1, while missing the box leaves it as it was.
  EXPECT_EQ(t, -1);
  EXPECT_TRUE(m->intersectRay({1, 1, -1}, {0, 0, 1}, &t));
  EXPECT_FLOAT_EQ(t, 1);
  float u, v;
  // The ray runs within the triangle's own plane, which counts as a miss even though it crosses
  // the triangle's area.
  EXPECT_FALSE(intersectRayTriangle<float>({-1, 1, 0}, {1, 0, 0}, {0, 0, 0}, {10, 0, 0}, {0, 10, 0},
                                           &t, &u, &v));
  auto empty = Mesh::emptyMesh("pick-empty", false);
  EXPECT_FALSE(empty->intersectRay({0, 0, 0}, {1, 0, 0}, &t));
  Eigen::Vector3f hit;
  // Starting inside the box, the hit is the origin itself, not the exit point (1, 1, 0).
  EXPECT_TRUE(intersectRayAabb<float>({1, 1, 1}, {0, 0, -1}, {0, 0, 0}, {2, 2, 2}, &hit));
  EXPECT_EQ(hit, Eigen::Vector3f(1, 1, 1));
}

TEST(RayPick, NearestOfTwoInstances) {
  auto cube = meshOf(shapes::cube(10));
  InstanceVector instances;
  instances.emplace_back(cube, Transform(), "unset");
  Transform moved;
  moved.translation = Eigen::Vector3f(20, 0, 0);
  // Scale applies before translation: 0..10 becomes 0..20, then 20..40.
  moved.scale = Eigen::Vector3f(2, 1, 1);  // x 20..40
  instances.emplace_back(cube, moved, "unset");
  float t = 0;
  std::size_t which = 9;
  ASSERT_TRUE(intersectRayInstances(instances, {-10, 5, 5}, {1, 0, 0}, &t, &which));
  EXPECT_EQ(which, 0u);
  EXPECT_FLOAT_EQ(t, 10);
  // The distance stays in world units despite the stretch: 50 - 40 = 10.
  ASSERT_TRUE(intersectRayInstances(instances, {50, 5, 5}, {-1, 0, 0}, &t, &which));
  EXPECT_EQ(which, 1u);
  EXPECT_FLOAT_EQ(t, 10);
  ASSERT_TRUE(intersectRayInstances(instances, {15, 5, 5}, {1, 0, 0}, &t, &which));
  EXPECT_EQ(which, 1u);
  EXPECT_FLOAT_EQ(t, 5);
  EXPECT_FALSE(intersectRayInstances(instances, {15, 50, 5}, {1, 0, 0}, &t, &which));
}

TEST(RayPick, TreeAgreesWithEveryFaceTest) {
  auto torus = meshOf(shapes::torus(20, 8, 64, 32));
  RayPicker const picker(*torus);
  EXPECT_EQ(picker.faceCount(), 64u * 32 * 2);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> u(-40, 40);
  int hits = 0;
  for (int i = 0; i < 500; ++i) {
    Eigen::Vector3f const o(u(random), u(random), u(random));
    Eigen::Vector3f const d = Eigen::Vector3f(u(random), u(random), u(random)).normalized();
    float t1 = 42, t2 = 42;
    bool const a = torus->intersectRay(o, d, &t1), b = picker.intersectRay(o, d, &t2);
    ASSERT_EQ(a, b) << i;
    // Compared on misses too, so the picker must also leave t alone or set it to -1 just as the
    // mesh does.
    EXPECT_FLOAT_EQ(t1, t2) << i;
    hits += a;
  }
  // Without enough hits, the agreement above could rest on misses alone.
  EXPECT_GT(hits, 50);
}
