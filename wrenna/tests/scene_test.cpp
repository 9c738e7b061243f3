/*
 * Cuts groups of placed meshes into loops per material, and takes transforms out of matrices and
 * puts them back together. The group tests share one order: add instances, prepare, then cut or
 * read the limits. Cuts find loops only in shells that the preparation made, so the tests also
 * look at a group before it, after clearing and after a change of scale. Cubes at known offsets
 * let the expected bounds be added up by hand.
 */
#include "wrenna/scene.h"

#include <gtest/gtest.h>

#include <cmath>

#include "shapes.h"

using namespace LibWrenna;

namespace {

Mesh::Ptr cubeMesh(double s, double x = 0, double y = 0, double z = 0) {
  ConnectedMesh m = shapes::toMesh(shapes::cube(s, x, y, z));
  return Mesh::fromConnectedMesh(m);
}

Transform at(float x, float y, float z) {
  return Transform(Eigen::Vector3f(x, y, z), Eigen::Quaternionf::Identity(),
                   Eigen::Vector3f::Ones());
}

// n separate triangles on a grid, each a shell of its own; a cut at 0.1 gives each an open piece.
Mesh::Ptr soupMesh(int n) {
  ConnectedMesh m = shapes::toMesh(shapes::soup(n, 100));
  return Mesh::fromConnectedMesh(m);
}

// Tells the cubes apart by their smallest x; an empty loop gives 1e9, which matches no expected
// position.
double firstX(garvel::Loop const& loop) {
  double x = 1e9;
  for (auto const& p : loop) x = std::min(x, p.x);
  return x;
}

}  // namespace

TEST(Gaggle, SliceGroupsLoopsByMaterialInInstanceOrder) {
  Gaggle g("g", true);
  auto cube = cubeMesh(1);
  g.addInstance(cube, at(0, 0, 0), "leftExtruder");
  g.addInstance(cube, at(5, 0, 0), "rightExtruder");
  g.addInstance(cube, at(10, 0, 0), "leftExtruder");

  // Not prepared: one empty list per material.
  garvel::ZSlice slice = g.getSlice(0.5);
  ASSERT_EQ(slice.size(), 2u);
  EXPECT_TRUE(slice.at("leftExtruder").empty());
  EXPECT_TRUE(g.getLimits().uninitialized());

  g.prepareForSlicing();
  slice = g.getSlice(0.5);
  ASSERT_EQ(slice.getMaterials(), (std::vector<std::string>{"leftExtruder", "rightExtruder"}));
  ASSERT_EQ(slice.at("leftExtruder").size(), 2u);
  EXPECT_NEAR(firstX(slice.at("leftExtruder").front()), 0, 1e-9);
  EXPECT_NEAR(firstX(slice.at("leftExtruder").back()), 10, 1e-9);
  EXPECT_EQ(slice.at("rightExtruder").size(), 1u);
  // The last cube starts at x = 10 and is 1 wide, so the group ends at 11.
  EXPECT_DOUBLE_EQ(g.getLimits().xmax, 11);

  // Clearing drops the shells but not the materials: at() still finds an entry, now with no loops.
  g.clearSlicingData();
  EXPECT_TRUE(g.getSlice(0.5).at("rightExtruder").empty());
}

// A cut asks the stop while it goes through the shells and while it stitches their pieces, and
// whichever of its questions is answered yes, the cut ends with Stopped.
TEST(Gaggle, ASliceOfManyShellsStopsAtAnyQuestion) {
  Gaggle g("soup", true);
  g.addInstance(soupMesh(20000), at(0, 0, 0), "unset");
  g.prepareForSlicing();
  int questions = 0;
  // The count never falls below zero, so the predicate only counts and the cut runs to its end.
  garvel::ZSlice const whole = g.getSlice(0.1, [&] { return ++questions < 0; });
  EXPECT_EQ(whole.at("unset").size(), 20000u);
  EXPECT_EQ(g.getSlice(0.1).at("unset").size(), 20000u);
  // At least once every 5000 shells.
  EXPECT_GE(questions, 4);
  // The first, a middle and the last question. An equal count afterwards shows that nothing is
  // asked once the answer was yes.
  for (int yesAt : {1, questions / 2, questions}) {
    int asked = 0;
    EXPECT_THROW(g.getSlice(0.1, [&] { return ++asked >= yesAt; }), Stopped) << yesAt;
    EXPECT_EQ(asked, yesAt);
  }
}

TEST(Gaggle, DropsToThePlateUnlessKeepingItsHeight) {
  for (bool keep : {false, true}) {
    Gaggle g("g", keep);
    g.addInstance(cubeMesh(5), at(0, 0, 5), "unset");    // z 5..10
    g.addInstance(cubeMesh(10), at(0, 0, 10), "unset");  // z 10..20
    g.prepareForSlicing();
    // The group drops as one: its lowest point is at 5, so both cubes move down by 5, to 0..5 and
    // 5..15, and keep their places relative to each other.
    EXPECT_DOUBLE_EQ(g.getLimits().zmin, keep ? 5 : 0) << keep;
    EXPECT_DOUBLE_EQ(g.getLimits().zmax, keep ? 20 : 15) << keep;
    EXPECT_FLOAT_EQ(g.instances()[0].transform().translation.z(), keep ? 5 : 0) << keep;
    EXPECT_FLOAT_EQ(g.instances()[1].transform().translation.z(), keep ? 10 : 5) << keep;
    // Moved shells still cut where they now stand.
    EXPECT_EQ(g.getSlice(keep ? 7 : 2).at("unset").size(), 1u) << keep;
    // Preparing again must not move the instances a second time.
    g.clearSlicingData();
    g.prepareForSlicing();
    EXPECT_DOUBLE_EQ(g.getLimits().zmax, keep ? 20 : 15) << keep;
  }
  // With no instances both checks hold trivially, and there is no lowest point to drop from.
  Gaggle empty("e", false);
  EXPECT_TRUE(empty.isManifold());
  EXPECT_TRUE(empty.isWatertight());
  empty.prepareForSlicing();
  EXPECT_TRUE(empty.getLimits().uninitialized());
}

TEST(Gaggle, LimitsOnlyGrowAndScaleWaitsForThePreparation) {
  Gaggle g("g", true);
  g.addInstance(cubeMesh(1), at(0, 0, 0), "unset");
  g.prepareForSlicing();
  g.addInstance(cubeMesh(1), at(4, 0, 0), "unset");
  g.prepareForSlicing();
  EXPECT_DOUBLE_EQ(g.getLimits().xmax, 5);
  // Offsets scale along with sizes: the second cube ends at (4 + 1) * 2 = 10, not at 4 + 2 = 6.
  // Until the next preparation the limits still read 5.
  g.updateScale(2, 2, 2);
  EXPECT_DOUBLE_EQ(g.getLimits().xmax, 5);
  EXPECT_TRUE(g.getSlice(0.5).at("unset").empty());  // the scale dropped the shells
  g.prepareForSlicing();
  EXPECT_DOUBLE_EQ(g.getLimits().xmax, 10);
  EXPECT_EQ(g.instances()[1].numberFaces(), 12u);
  EXPECT_EQ(g.instances()[1].numberVerts(), 8u);
}

TEST(Transforms, MatrixDecompositionKeepsMirrors) {
  Eigen::Matrix4f cases[3];
  cases[0] = Eigen::Matrix4f::Identity();
  cases[0].block<3, 3>(0, 0) =
      Eigen::AngleAxisf(0.7f, Eigen::Vector3f(1, 2, 3).normalized()).matrix() *
      Eigen::Vector3f(2, 3, 4).asDiagonal();
  cases[0].block<3, 1>(0, 3) = Eigen::Vector3f(1, -2, 3);
  cases[1] = Eigen::Matrix4f::Identity();
  cases[1](0, 0) = -1;  // a mirror in x
  cases[2] = cases[0];
  // Negating one column flips the determinant's sign, here from 2 * 3 * 4 = 24 to -24.
  cases[2].col(1) *= -1;  // a rotated, scaled mirror
  for (auto const& m : cases) {
    Transform const t(m);
    // Compares the rebuilt matrix, not the parts, because a mirror can be split into rotation and
    // scale in more than one way.
    EXPECT_TRUE(t.asAffine3f().matrix().isApprox(m, 1e-5f)) << m << "\n---\n"
                                                            << t.asAffine3f().matrix();
    bool const mirrored = m.block<3, 3>(0, 0).determinant() < 0;
    EXPECT_EQ(t.mirrors(), mirrored);
  }
}
