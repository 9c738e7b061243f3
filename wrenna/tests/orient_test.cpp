/*
 * Exercises the orientation search from the bottom up: rotation helpers, scores, single
 * measurements, whole candidates, mesh simplification, random draws and finally complete searches
 * with their text report. Most cases build a solid from polygons or grids, wrap it in an
 * OrientProblem, ask for a candidate at given Euler angles and compare its measures with values
 * worked out by hand. The scoring tests skip the geometry and fill candidate fields directly. The
 * clock tests share global state in fake_clock, which has to be set before the work it is meant to
 * affect.
 */
#include "wrenna/orient.h"

#include <gtest/gtest.h>

#include <OpenMesh/Tools/Decimater/DecimaterT.hh>
#include <OpenMesh/Tools/Decimater/ModQuadricT.hh>
#include <array>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "orient_shapes.h"

using namespace LibWrenna;
using orient_shapes::meshOf;

namespace {

// Kept as a float so that comparisons with the float angles of OrientProblem are made at the same
// precision.
float const kPi = static_cast<float>(std::acos(-1.0));
float deg(float d) { return d * kPi / 180; }

// A triangle whose normal makes `angle` with +z.
ConnectedMesh triangleAt(float angle) {
  // Since b = n x a, the product a x b gives n back, so the winding v0, v1, v2 faces along n. At
  // angle 0, b is (-1, 0, 0), at 180 degrees it is (1, 0, 0) and the triangle faces straight down.
  Eigen::Vector3d const n(std::sin(angle), 0, std::cos(angle)), a(0, 1, 0), b = n.cross(a);
  ConnectedMesh m;
  auto v0 = m.add_vertex(MeshKernel::Point(0, 0, 0));
  auto v1 = m.add_vertex(MeshKernel::Point(a.x(), a.y(), a.z()));
  auto v2 = m.add_vertex(MeshKernel::Point(b.x(), b.y(), b.z()));
  m.add_face(v0, v1, v2);
  return m;
}

// Which of ±x, ±y, ±z the orientation turns onto -z, or -1 when none (within 0.5 degrees).
int faceDown(Eigen::Vector3f const& orientation) {
  // The result k codes the axis as k / 2 and the sign as k % 2: 0 is +x, 1 is -x, up to 4 for +z
  // and 5 for -z. A turn about z alone leaves the answer unchanged, because only the z component
  // of the turned axis is read.
  Eigen::Matrix3f const r = OrientProblem::eulerToMatrix(orientation);
  for (int k = 0; k < 6; ++k) {
    Eigen::Vector3f axis = Eigen::Vector3f::Zero();
    axis[k / 2] = k % 2 ? -1.0f : 1.0f;
    if ((r * axis).z() < -0.99996f) return k;
  }
  // No axis points straight down, as for a cube balanced on an edge. Callers test for >= 0 because
  // 0 itself is a hit, for +x.
  return -1;
}

// Makes a candidate with group measures only, where entry i of the three vectors belongs to the
// same group i. It has no mesh instance, so it is fit for the scoring functions and not for
// measuring.
OrientedMesh scored(std::vector<float> areas, std::vector<float> unplated,
                    std::vector<float> projected) {
  OrientedMesh c;
  c.unsupportedGroupAreas = std::move(areas);
  c.unsupportedUnplatedAreas = std::move(unplated);
  c.unsupportedProjectedAreas = std::move(projected);
  return c;
}

}  // namespace

TEST(OrientRotations, EulerAnglesRoundTripAndTurnZFirst) {
  // The y angles stay inside ±90 degrees and x and z inside ±180, the range where one rotation has
  // one set of angles. Outside it a correct conversion could return different numbers for the same
  // rotation.
  for (Eigen::Vector3f a : {Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(0.3f, -1.2f, 2.5f),
                            Eigen::Vector3f(-3.0f, 1.5f, -0.1f), Eigen::Vector3f(3.1f, 0.2f, -3.1f),
                            Eigen::Vector3f(1, -1.5f, 1)}) {
    Eigen::Quaternionf const q = OrientProblem::eulerToQuaternion(a);
    // isApprox is relative to the length of the vectors and near zero leaves no tolerance at all,
    // so the absolute distance is accepted as well for the zero angles.
    EXPECT_TRUE(OrientProblem::quaternionToEuler(q).isApprox(a, 1e-4f) ||
                (OrientProblem::quaternionToEuler(q) - a).norm() < 1e-4f)
        << a.transpose() << " -> " << OrientProblem::quaternionToEuler(q).transpose();
    EXPECT_TRUE(q.toRotationMatrix().isApprox(OrientProblem::eulerToMatrix(a), 1e-5f));
  }
  // z first, then y, then x: x turns to y under z, y turns to z under x.
  Eigen::Vector3f const p =
      OrientProblem::eulerToMatrix(Eigen::Vector3f(kPi / 2, 0, kPi / 2)) * Eigen::Vector3f::UnitX();
  EXPECT_TRUE(p.isApprox(Eigen::Vector3f::UnitZ(), 1e-6f)) << p.transpose();
  // At y = 90 degrees only x + z is defined: it all goes to z, x is -0.
  Eigen::Vector3f const g = OrientProblem::quaternionToEuler(
      OrientProblem::eulerToQuaternion(Eigen::Vector3f(0.4f, kPi / 2, 0.3f)));
  // -0 compares equal to 0, so only the sign bit can tell them apart. The sign shows up in printed
  // angles.
  EXPECT_TRUE(std::signbit(g.x()));
  // Close to 90 degrees the sine is flat: a float rounding error of 6e-8 in it moves the angle by
  // about 3.5e-4, hence the wide tolerance.
  EXPECT_NEAR(g.y(), kPi / 2, 1e-3);
  EXPECT_NEAR(g.z(), 0.7f, 1e-3);
  EXPECT_FLOAT_EQ(OrientProblem::angleToZAxis(Eigen::Vector3f(0, 0, -1)), kPi);
}

TEST(OrientRotations, TurnDownPutsTheNormalOnMinusZWithoutZAngle) {
  // The first two normals are parallel to the z axis, where a cross product with -z vanishes and
  // gives no axis to turn about. The others have one, two or three nonzero components.
  for (Eigen::Vector3f n :
       {Eigen::Vector3f(0, 0, -1), Eigen::Vector3f(0, 0, 1), Eigen::Vector3f(1, 0, 0),
        Eigen::Vector3f(0, -1, 0), Eigen::Vector3f(1, 1, 0), Eigen::Vector3f(0.3f, -0.5f, 0.8f),
        Eigen::Vector3f(-0.2f, 0.1f, -0.9f)}) {
    Eigen::Vector3f const a = OrientProblem::turnDown(n.normalized());
    EXPECT_EQ(a.z(), 0);
    EXPECT_TRUE((OrientProblem::eulerToMatrix(a) * n.normalized())
                    .isApprox(Eigen::Vector3f(0, 0, -1), 1e-5f))
        << n.transpose();
  }
  // A zero normal has no direction to turn, and the answer is no rotation instead of NaN angles.
  EXPECT_EQ(OrientProblem::turnDown(Eigen::Vector3f::Zero()), Eigen::Vector3f::Zero());
}

// The unplated area is weighed against the projected area, not the group's own: with area 20 and
// 10 unplated, a projection of 30 scores -160 but one of 10 scores -164. A tiny group costs
// nothing when wholly unplated, yet -160 when partly plated.
TEST(OrientScores, SupportScoreOfGroups) {
  struct Case {
    float area, unplated, projected, score;
  };
  for (Case k : {Case{0.5f, 0.5f, 0.5f, 0}, Case{0.5f, 0.2f, 0.5f, -160}, Case{20, 20, 20, -164},
                 Case{20, 10, 30, -160}, Case{20, 10, 10, -164}, Case{100, 0, 100, -160}}) {
    EXPECT_EQ(OrientProblem::supportScore(scored({k.area}, {k.unplated}, {k.projected})), k.score)
        << k.area << " " << k.unplated << " " << k.projected;
  }
  // The second group is the first row of the table, which scores 0, so the sum stays at the -164
  // of the first group.
  EXPECT_EQ(OrientProblem::supportScore(scored({20, 0.5f}, {20, 0.5f}, {20, 0.5f})), -164);
}

TEST(OrientScores, StabilityComparisonAndDistance) {
  struct Case {
    float torque, hull, score;
  };
  // Up to 5000 of torque per hull area costs nothing; beyond that the whole ratio counts, not the
  // excess. Without a hull the score is the lowest finite float, even at zero torque, where the
  // ratio would be 0 / 0.
  for (Case k : {Case{5000, 1, 0}, Case{5001, 1, -5001}, Case{1, 0, -FLT_MAX}, Case{0, 0, -FLT_MAX},
                 Case{0, 2, 0}}) {
    OrientedMesh c;
    c.plateTorque = k.torque;
    c.platedHullArea = k.hull;
    EXPECT_EQ(OrientProblem::stabilityScore(c), k.score) << k.torque << " / " << k.hull;
  }
  // The scores read only the candidates' own fields; the triangle is there because a problem needs
  // some mesh.
  ConnectedMesh tri = triangleAt(0);
  OrientProblem p(tri, 0, 0);
  OrientedMesh steady = scored({20}, {20}, {20}), tippy = scored({}, {}, {}), none;
  steady.platedHullArea = tippy.platedHullArea = 1;
  steady.plateTorque = 10;
  tippy.plateTorque = 6000;
  // steady scores 0 for stability and -164 for support, tippy -6000 and 0. The order of the
  // comparison decides: on support alone tippy would win, as it does below once stability is
  // switched off.
  EXPECT_TRUE(p.isBetter(steady, tippy));    // stability first
  EXPECT_FALSE(p.isBetter(steady, steady));  // equal is not better
  // none has no hull, so its stability is -FLT_MAX, and the square of that is beyond the range of
  // a float.
  EXPECT_TRUE(std::isinf(p.getDistance(none, steady)));
  EXPECT_FLOAT_EQ(p.getDistance(steady, tippy), std::sqrt(164.0f * 164 + 6000.0f * 6000));
  // getConfig hands out the problem's live settings, so the change acts on the comparisons that
  // follow with the same p.
  p.getConfig().stabilityScoring = false;
  EXPECT_TRUE(p.isBetter(tippy, steady));  // support alone
  EXPECT_EQ(p.getScoreVector(tippy), Eigen::Vector3f(0, 0, 0));
  // With both scores off the two candidates tie, and a tie is not better.
  p.getConfig().surfaceQualityScoring = false;
  EXPECT_FALSE(p.isBetter(tippy, steady));
}

// The angle is measured from +z, so 180 is a face looking straight down. Faces within 30 degrees
// of that need support; walls at 90 and everything facing up do not.
TEST(OrientMeasures, FacesSupportedUpTo150Degrees) {
  struct Case {
    float degrees;
    bool supported;
  };
  for (Case k : {Case{180, false}, Case{160, false}, Case{151, false}, Case{149, true},
                 Case{140, true}, Case{90, true}, Case{0, true}}) {
    ConnectedMesh t = triangleAt(deg(k.degrees));
    EXPECT_EQ(OrientProblem::isSupportedFace(t, *t.faces().begin(),
                                             OrientProblem::Config().maxSupportedAngleRads),
              k.supported)
        << k.degrees;
  }
}

TEST(OrientMeasures, DownwardEdges) {
  // The resting prism's lowest edge: both faces are marked although they lean only 135 degrees.
  Mesh::Ptr prism = meshOf(orient_shapes::restingPrism());
  OrientProblem p(*prism, 0, 0);
  OrientedMesh c = p.getCandidate(Eigen::Vector3f::Zero());
  ConnectedMesh const& s = c.instance->getTransformedMeshes().at(0);
  auto const& e = c.getUnsupportedElements(&s);
  // Fatal on purpose: the next line dereferences begin(), which an empty set does not allow.
  ASSERT_EQ(e.edges.size(), 1u);
  OpenMesh::EdgeHandle const low = *e.edges.begin();
  // An edge has two halfedges, one for the face on either side, so i = 0 and 1 reach both faces
  // and also both end points, which must lie at height 0.
  for (int i = 0; i < 2; ++i) {
    auto const f = s.face_handle(s.halfedge_handle(low, i));
    EXPECT_TRUE(OrientProblem::isSupportedFace(s, f, p.getConfig().maxSupportedAngleRads));
    EXPECT_EQ(e.faces.count(f), 1u);
    EXPECT_EQ(s.point(s.to_vertex_handle(s.halfedge_handle(low, i)))[2], 0);
  }
  // The two marked faces share the edge and therefore form one region, not two.
  EXPECT_EQ(e.faceRegions.size(), 1u);
  EXPECT_EQ(e.faces.size(), 2u);
  // Tilted by 5 degrees about y the edge is too steep; nothing else leans over.
  OrientedMesh steep = p.getCandidate(Eigen::Vector3f(0, deg(5), 0));
  auto const& es = steep.getUnsupportedElements(&steep.instance->getTransformedMeshes().at(0));
  // After the tilt the sloping faces still lean about 135 degrees and the lower end cap only 95,
  // both under the limit of 150, so the edge was the one thing that could be marked.
  EXPECT_TRUE(es.edges.empty());

  float const slope = OrientProblem::Config().maxEdgeSlopeRads;
  // A concave horizontal edge (the L's inner corner) and the edges of an open box's rim.
  Mesh::Ptr l = meshOf(orient_shapes::lShape(40, 10, 20, true));
  ConnectedMesh const& ls = l->getConnectedMeshes().at(0);
  int concave = 0;
  for (auto edge : ls.edges()) {
    auto const a = ls.point(ls.to_vertex_handle(ls.halfedge_handle(edge, 0)));
    auto const b = ls.point(ls.to_vertex_handle(ls.halfedge_handle(edge, 1)));
    // Turned, the L stands in the y-z plane and runs along x, so its inner corner is the line y =
    // 10, z = 10. Other edges touch that line with one end at most, which is why both ends are
    // tested.
    if (a[1] == 10 && a[2] == 10 && b[1] == 10 && b[2] == 10) {
      ++concave;
      EXPECT_LT(ls.calc_dihedral_angle(edge), 0);
      EXPECT_FALSE(OrientProblem::isDownwardEdge(ls, edge, slope));
    }
  }
  // Shows that the loop really met the edge; otherwise its expectations would pass without having
  // run.
  EXPECT_EQ(concave, 1);
  ConnectedMesh box = shapes::toMesh(shapes::openBox());
  int boundary = 0;
  for (auto edge : box.edges())
    if (box.is_boundary(edge)) {
      ++boundary;
      // A rim edge has a face on one side only, so there is no pair of faces whose fold could
      // point down.
      EXPECT_FALSE(OrientProblem::isDownwardEdge(box, edge, slope));
    }
  EXPECT_EQ(boundary, 4);
}

TEST(OrientMeasures, DownwardVertices) {
  // A tetrahedron standing on its tip.
  ConnectedMesh m;
  auto tip = m.add_vertex(MeshKernel::Point(0, 0, -1));
  auto a = m.add_vertex(MeshKernel::Point(1, 0, 1));
  auto b = m.add_vertex(MeshKernel::Point(-0.5, 0.87, 1));
  auto c = m.add_vertex(MeshKernel::Point(-0.5, -0.87, 1));
  // Neighbouring faces run along their shared edge in opposite directions, a to b here and b to a
  // in the next one. That makes the normals point outward, so the top faces up and the three sides
  // lean down.
  m.add_face(a, b, c);
  m.add_face(tip, b, a);
  m.add_face(tip, c, b);
  m.add_face(tip, a, c);
  auto lone = m.add_vertex(MeshKernel::Point(5, 5, 5));
  EXPECT_LT(OrientProblem::getVertexNormal(m, tip).z(), 0);
  EXPECT_TRUE(OrientProblem::isDownwardVertex(m, tip));
  EXPECT_FALSE(OrientProblem::isDownwardVertex(m, a));
  // A vertex without faces has no normals to average and yields NaN, yet it counts as downward. A
  // caller that wants faces from such a vertex must not rely on the answer alone.
  EXPECT_TRUE(std::isnan(OrientProblem::getVertexNormal(m, lone).x()));
  EXPECT_TRUE(OrientProblem::isDownwardVertex(m, lone));

  // Evaluated, the three faces around the tip are marked through it.
  OrientProblem p(m, 0, 0);
  OrientedMesh cand = p.getCandidate(Eigen::Vector3f::Zero());
  auto const& e = cand.getUnsupportedElements(&cand.instance->getTransformedMeshes().at(0));
  EXPECT_EQ(e.vertices.size(), 1u);
  // The sides lean only about 104 degrees, so by their own angle they would count as supported; it
  // is the tip that brings them in. The lone vertex leaves no second entry in the set.
  EXPECT_EQ(e.faces.size(), 3u);
  ASSERT_EQ(cand.unsupportedGroupAreas.size(), 1u);
  // Only the lowest 0.6 mm or so of a body 2 mm high is plated, so the larger part of the sides
  // hangs free.
  EXPECT_GT(cand.unsupportedUnplatedAreas[0], 0.5f * cand.unsupportedGroupAreas[0]);
}

TEST(OrientMeasures, PlateFaceFraction) {
  struct Case {
    double zLow, zHigh;
    float fraction;
  };
  // Plated layers from 0 to 0.6.
  for (Case k : {Case{1, 2, 0}, Case{0, 0.5, 1}, Case{0, 0.6, 1}, Case{0.2, 2.6, 0.6f / 2.6f},
                 Case{0.6, 1, 0.6f / 1.0f}}) {
    // The expected share is the plated height over the face's highest z, both counted from the
    // plate. For 0.2 to 2.6 that is 0.6 / 2.6 = 0.23; the height at which the face begins does not
    // enter.
    ConnectedMesh m;
    auto v0 = m.add_vertex(MeshKernel::Point(0, 0, k.zLow));
    auto v1 = m.add_vertex(MeshKernel::Point(1, 0, k.zLow));
    auto v2 = m.add_vertex(MeshKernel::Point(0, 1, k.zHigh));
    auto f = m.add_face(v0, v1, v2);
    EXPECT_FLOAT_EQ(OrientProblem::getPlateFaceFraction(m, f, 0, 0.2f, 3), k.fraction)
        << k.zLow << " " << k.zHigh;
  }
}

TEST(OrientMeasures, PlateTorque) {
  std::vector<ConnectedMesh> shells{shapes::toMesh(shapes::cube(10))};
  auto square = [](double x0, double x1) {
    garvel::Loop l;
    for (auto p : {garvel::Vector2(x0, 0), garvel::Vector2(x0, 10), garvel::Vector2(x1, 10),
                   garvel::Vector2(x1, 0)})
      l.push_back(p);
    return garvel::Region(l);
  };
  // The cube's centre is at x = 5 and the middle of `beside` at x = 25, which makes the 20 mm
  // lever: 1000 * (5 + 20) = 25000. Measured to the near edge at x = 20 it would be 15 mm and give
  // 20000.
  garvel::Region const under = square(0, 10), beside = square(20, 30);
  // Solid: weight 1000 at height 5; beside the hull also 1000 times 20 mm of lever.
  EXPECT_FLOAT_EQ(OrientProblem::getPlateTorque(shells, 0, under, 0), 5000);
  // The last argument is the height of the plate: with it at 2 the centre is 3 mm up, so 1000 * 3.
  EXPECT_FLOAT_EQ(OrientProblem::getPlateTorque(shells, 0, under, 2), 3000);
  EXPECT_FLOAT_EQ(OrientProblem::getPlateTorque(shells, 0, beside, 0), 25000);
  // Surface: 600 mm² times a thickness of 2.
  EXPECT_FLOAT_EQ(OrientProblem::getPlateTorque(shells, 2, under, 0), 6000);
  // No shells means no weight and no centre of mass, and the answer is 0 instead of a division by
  // zero.
  EXPECT_EQ(OrientProblem::getPlateTorque({}, 0, under, 0), 0);
}

TEST(OrientEvaluation, CubeOnItsFace) {
  Mesh::Ptr cube = meshOf(shapes::cube(10));
  OrientProblem p(*cube, 0, 0);
  EXPECT_TRUE(p.isMeshWatertight());
  EXPECT_FLOAT_EQ(p.getMeshSurfaceArea(), 600);
  EXPECT_EQ(p.getFaceNormals().size(), 12u);
  // Each corner cut off by the square join is a right triangle with legs 2 - sqrt(2) = 0.586 and
  // area 0.172. Four of them take 0.69 from 121 and leave 120.31. The outline is convex, so hull
  // and plated area agree.
  OrientedMesh c = p.getCandidate(Eigen::Vector3f::Zero());
  // The square, shrunk by 0.5 and grown by 1 with square joins: 11 x 11 less four corners.
  EXPECT_NEAR(c.platedArea, 121 - 2 * (2 - std::sqrt(2.0)) * (2 - std::sqrt(2.0)), 1e-3);
  EXPECT_NEAR(c.platedHullArea, c.platedArea, 1e-3);
  EXPECT_FLOAT_EQ(c.plateTorque, 5000);
  // The bottom faces look straight down and so count as unsupported, but they lie on the plate and
  // nothing of them is unplated. Such a group still scores -160, which makes the score vector (0,
  // -160, 0).
  ASSERT_EQ(c.unsupportedGroupAreas.size(), 1u);  // the bottom, resting on the plate
  EXPECT_FLOAT_EQ(c.unsupportedGroupAreas[0], 100);
  EXPECT_FLOAT_EQ(c.unsupportedProjectedAreas[0], 100);
  EXPECT_FLOAT_EQ(c.unsupportedUnplatedAreas[0], 0);
  EXPECT_EQ(p.getScoreVector(c), Eigen::Vector3f(0, -160, 0));
  // Equal candidates measure equally.
  OrientedMesh d = p.getCandidate(Eigen::Vector3f::Zero());
  EXPECT_EQ(d.unsupportedGroupAreas, c.unsupportedGroupAreas);
  EXPECT_EQ(d.unsupportedUnplatedAreas, c.unsupportedUnplatedAreas);
  EXPECT_EQ(d.platedArea, c.platedArea);
  // Stood on an edge it plates a sliver and tips.
  OrientedMesh edge = p.getCandidate(Eigen::Vector3f(deg(45), 0, 0));
  EXPECT_LT(edge.platedArea, 20);
  EXPECT_TRUE(p.isBetter(c, edge));
  // Times are whole milliseconds and a quick evaluation may take 0, so this only demands that the
  // time is not negative.
  EXPECT_GT(p.getStats().evalCandidateTimeMs + 1, 0);
}

TEST(OrientStats, WholeMillisecondsOfTheLocalClock) {
  // Every reading of the wall clock moves it by the step, across second boundaries too.
  struct Case {
    // A simple measurement reads the clock twice, one step apart, and drops the fraction: 1500 µs
    // gives 1 ms and 999 µs gives 0. A clock that runs backwards counts as 0, not as a negative
    // time.
    std::int64_t stepUs, perMeasurement;
  } const cases[] = {{1500, 1}, {999, 0}, {250000, 250}, {-1000000, 0}};
  Mesh::Ptr cube = meshOf(shapes::cube(10));
  for (Case const& k : cases) {
    SCOPED_TRACE(k.stepUs);
    fake_clock::nowUs = 1000000000;
    fake_clock::stepUs = k.stepUs;
    fake_clock::Use use;
    OrientProblem p(*cube, 0, 0);
    OrientedMesh c = p.buildCandidate(Eigen::Vector3f::Zero());
    p.evaluateCandidate(c);
    OrientProblem::Stats const& s = p.getStats();
    for (std::int64_t t : {s.simplifyTimeMs, s.buildCandidateTimeMs, s.evalStabilityTimeMs,
                           s.evalFacesTimeMs, s.evalEdgesTimeMs, s.evalVerticesTimeMs,
                           s.debugTimers[0], s.debugTimers[1], s.debugTimers[2]})
      EXPECT_EQ(t, k.perMeasurement);
    // The measurements that hold others span their readings; set back, nothing grows.
    if (k.stepUs > 0) {
      // The inner measurements move the clock while the outer one is running, so it spans several
      // steps. At 999 µs the inner ones give 0 each, but the outer one passes 1 ms, so it cannot
      // be a sum of the rounded inner times.
      EXPECT_GT(s.evalFaceGroupsTimeMs, k.perMeasurement * 3);
      EXPECT_GT(s.evalCandidateTimeMs, k.perMeasurement * 8);
    } else {
      EXPECT_EQ(s.evalFaceGroupsTimeMs, 0);
      EXPECT_EQ(s.evalCandidateTimeMs, 0);
    }
    // Building and evaluating use the first three debug timers and leave the rest at zero.
    for (std::size_t i = 3; i < s.debugTimers.size(); ++i) EXPECT_EQ(s.debugTimers[i], 0);
  }
}

TEST(OrientStats, FailWhenTheClockCannotBeReadAsLocalTime) {
  // Returns false when the work runs through and true on a std::runtime_error, whose text it
  // checks on the way. An exception of another type is not caught and fails the test.
  auto failsWithTheText = [](auto&& work) {
    try {
      work();
      return false;
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), "could not convert calendar time to local time");
      return true;
    }
  };
  Mesh::Ptr cube = meshOf(shapes::cube(10));
  fake_clock::Use use(false);
  // The constructor times its simplification with a reading before and one after, so 0 permitted
  // conversions fail at the first and 1 at the second.
  for (int allowed : {0, 1}) {
    fake_clock::conversionsLeft = allowed;
    EXPECT_TRUE(failsWithTheText([&] { OrientProblem p(*cube, 0, 0); })) << allowed;
  }
  // -1 lifts the limit, so that the problem itself can be built before readings are rationed
  // again.
  fake_clock::conversionsLeft = -1;
  OrientProblem p(*cube, 0, 0);
  // Building takes two readings, evaluating the rest: every one of them can fail.
  int allowed = 0;
  // Raising the allowance by one moves the failure to the next reading, until getCandidate gets
  // through. `allowed` then equals the number of readings it takes.
  for (;; ++allowed) {
    fake_clock::conversionsLeft = allowed;
    if (!failsWithTheText([&] { p.getCandidate(Eigen::Vector3f::Zero()); })) break;
    // Ends the loop if the work keeps failing whatever the allowance.
    ASSERT_LT(allowed, 100);
  }
  EXPECT_GT(allowed, 2);
  fake_clock::conversionsLeft = 0;
  OrientedMesh c;
  EXPECT_TRUE(failsWithTheText([&] { c = p.buildCandidate(Eigen::Vector3f::Zero()); }));
  fake_clock::conversionsLeft = -1;
  // The failed build above threw before assigning c, so it has to be built again without a limit
  // to give evaluateCandidate something to fail on.
  c = p.buildCandidate(Eigen::Vector3f::Zero());
  fake_clock::conversionsLeft = 0;
  EXPECT_TRUE(failsWithTheText([&] { p.evaluateCandidate(c); }));
}

TEST(OrientEvaluation, ThinFootprintKeepsThePlainUnion) {
  // A wall 0.6 mm thick vanishes under the cleaning offsets: its plain cut is kept.
  Mesh::Ptr wall = meshOf(orient_shapes::extrusion({{0, 0}, {20, 0}, {20, 0.6}, {0, 0.6}}, 10));
  OrientProblem p(*wall, 0, 0);
  OrientedMesh c = p.getCandidate(Eigen::Vector3f::Zero());
  // Shrinking by 0.5 from both sides would need more than 1 mm of thickness. The plain cut is 20 x
  // 0.6 = 12, without the half millimetre of growth that other footprints show.
  EXPECT_NEAR(c.platedArea, 12, 0.01);
  EXPECT_GT(c.plateTorque, 0);
}

TEST(OrientProblemMesh, SimplifiedMeshBudgetAndComponentArea) {
  Mesh::Ptr torus = meshOf(shapes::torus(20, 8, 32, 16));
  // 32 x 16 squares of two triangles make 1024 faces. A budget of 0 or below means no
  // simplification.
  EXPECT_EQ(OrientProblem(*torus, 0, 0).getFaceNormals().size(), 1024u);
  EXPECT_EQ(OrientProblem(*torus, -5, 0).getFaceNormals().size(), 1024u);
  OrientProblem small(*torus, 200, 0);
  EXPECT_LE(small.getFaceNormals().size(), 200u);
  // The lower bound catches a simplification that overshoots and collapses far more than the
  // budget asks for.
  EXPECT_GT(small.getFaceNormals().size(), 100u);
  EXPECT_EQ(small.getSimpleMesh().getConnectedMeshes().size(), 1u);

  // Surface areas 6 and 24.
  Mesh::Ptr two = meshOf(shapes::join(shapes::cube(1), shapes::cube(2, 5, 0, 0)));
  struct Case {
    float minArea;
    std::size_t shells;
  };
  // A shell whose area equals the minimum is kept: 6 keeps both cubes, while 6.001 drops the small
  // one.
  for (Case k : {Case{6, 2}, Case{6.001f, 1}, Case{24, 1}, Case{24.001f, 0}}) {
    OrientProblem p(*two, 0, k.minArea);
    EXPECT_EQ(p.getSimpleMesh().getConnectedMeshes().size(), k.shells) << k.minArea;
  }
  // Nothing left: no area, watertight, nothing plated, the worst stability, no records.
  OrientProblem none(*two, 0, 1000);
  EXPECT_EQ(none.getMeshSurfaceArea(), 0);
  EXPECT_TRUE(none.isMeshWatertight());
  OrientedMesh c = none.getCandidate(Eigen::Vector3f::Zero());
  EXPECT_EQ(none.getScoreVector(c).x(), -FLT_MAX);
  EXPECT_FALSE(c.unsupportedElements);
  EXPECT_EQ(c.toDebugString(),
            "Mesh at: [0,0,0] ([0,0,0]) (watertight)\n"
            "  Components (0 components):\n"
            "  Total surface area: 0\n"
            "  Plated area:\n"
            "    Hull area: 0\n"
            "    Plated area (0 islands): 0\n"
            "    Plate torque: 0\n"
            "  Unsupported elements:\n"
            "  Face Groups (0 groups):\n");
  // No face to turn down: the mesh stays as it stands, nothing divides by zero.
  SimpleRandom r(1);
  EXPECT_EQ(none.randomNormalCandidate(r).orientation, Eigen::Vector3f::Zero());

  Mesh::Ptr open = meshOf(shapes::openBox());
  EXPECT_FALSE(OrientProblem(*open, 0, 0).isMeshWatertight());
}

// The box [0, sx] x [0, sy] x [0, sz] with every face cut into n x n squares of two triangles.
shapes::Shape griddedBox(double sx, double sy, double sz, int n) {
  shapes::Shape s;
  std::map<std::array<long, 3>, int> index;  // corners shared between faces
  auto vertex = [&](std::array<double, 3> const& p) {
    // Faces that meet compute the same corner separately. Rounding to thousandths gives them one
    // key and so one vertex, without which the box would fall into six open sheets. Grid spacings
    // must stay well above 0.001.
    std::array<long, 3> const key{std::lround(p[0] * 1000), std::lround(p[1] * 1000),
                                  std::lround(p[2] * 1000)};
    auto const it = index.find(key);
    if (it != index.end()) return it->second;
    s.v.push_back(p);
    return index[key] = static_cast<int>(s.v.size()) - 1;
  };
  double const size[3] = {sx, sy, sz};
  for (int axis = 0; axis < 3; ++axis)
    for (int side = 0; side < 2; ++side) {
      // Taking u and w cyclically after the axis keeps the three right-handed for x, y and z
      // alike, so one winding rule serves the whole box.
      int const u = (axis + 1) % 3, w = (axis + 2) % 3;
      auto at = [&](int i, int j) {
        std::array<double, 3> p{};
        p[axis] = side * size[axis];
        p[u] = size[u] * i / n;
        p[w] = size[w] * j / n;
        return vertex(p);
      };
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
          int const a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
          // (u, w, axis) is right-handed: counter-clockwise in (u, w) faces +axis.
          if (side == 1) {
            s.f.push_back({a, b, c});
            s.f.push_back({a, c, d});
          } else {
            // On the low side the same order would face into the box, so the last two corners are
            // swapped.
            s.f.push_back({a, c, b});
            s.f.push_back({a, d, c});
          }
        }
    }
  return s;
}

TEST(OrientProblemMesh, SimplifiedMeshKeepsClosureAndFootprints) {
  // 19,200 faces down to at most 2,000: still one closed shell with the box's footprint and
  // height.
  Mesh::Ptr box = meshOf(griddedBox(40, 30, 20, 40));
  // Six sides of 40 x 40 squares with two triangles each: 6 * 1600 * 2 = 19200.
  ASSERT_EQ(box->getConnectedMeshes().at(0).n_faces(), 19200u);
  OrientProblem p(*box, 2000, 0);
  EXPECT_LE(p.getFaceNormals().size(), 2000u);
  EXPECT_GT(p.getFaceNormals().size(), 1000u);
  EXPECT_EQ(p.getSimpleMesh().getConnectedMeshes().size(), 1u);
  EXPECT_TRUE(p.isMeshWatertight());
  OrientedMesh c = p.getCandidate(Eigen::Vector3f::Zero());
  EXPECT_NEAR(c.platedHullArea, 41 * 31, 1);  // the footprint cleaning grows it by 0.5 mm
  EXPECT_NEAR(c.limits.zmax - c.limits.zmin, 20, 1e-4);

  // A curved shell keeps its area within a few percent and stays closed.
  Mesh::Ptr torus = meshOf(shapes::torus(20, 8, 256, 64));
  // The area of a smooth torus is 4 * pi² * R * r, here about 6317; the 3 percent allow for the
  // flat faces and the simplification.
  double const area = 4 * M_PI * M_PI * 20 * 8;
  OrientProblem t(*torus, 1000, 0);
  EXPECT_LE(t.getFaceNormals().size(), 1000u);
  EXPECT_GT(t.getFaceNormals().size(), 500u);
  EXPECT_TRUE(t.isMeshWatertight());
  EXPECT_NEAR(t.getMeshSurfaceArea(), area, 0.03 * area);
}

shapes::Shape moved(shapes::Shape s, double dx, double dy, double dz) {
  for (auto& p : s.v) {
    p[0] += dx;
    p[1] += dy;
    p[2] += dz;
  }
  return s;
}

TEST(OrientProblemMesh, ThinPlatesStayWithinTheBudget) {
  // Plates thinner than the spacing of their grid: 19,200 faces each.
  struct Case {
    double x, y, z;
    int budget;
  };
  for (Case k : {Case{200, 200, 2, 2000}, Case{100, 100, 2, 500}, Case{60, 20, 1, 500}}) {
    SCOPED_TRACE(testing::Message() << k.x << " x " << k.y << " x " << k.z << ", " << k.budget);
    Mesh::Ptr plate = meshOf(griddedBox(k.x, k.y, k.z, 40));
    ASSERT_EQ(plate->getConnectedMeshes().at(0).n_faces(), 19200u);
    OrientProblem p(*plate, k.budget, 0);
    EXPECT_EQ(p.getSimpleMesh().getConnectedMeshes().size(), 1u);
    // Exactly the budget, not just at most: the decimation must not get stuck above it on a plate
    // whose two large sides lie close together.
    EXPECT_EQ(p.getFaceNormals().size(), static_cast<std::size_t>(k.budget));
    EXPECT_TRUE(p.isMeshWatertight());
    // Lying flat it plates its whole underside and stands stably.
    OrientedMesh c = p.getCandidate(Eigen::Vector3f::Zero());
    // Half a millimetre of growth on both sides turns 200 x 200 into 201 x 201.
    EXPECT_NEAR(c.platedHullArea, (k.x + 1) * (k.y + 1), 0.01 * k.x * k.y);
    EXPECT_EQ(p.getScoreVector(c).x(), 0);
  }
}

TEST(OrientProblemMesh, SimplifiedMeshIsThePlainDecimatersResult) {
  // Shells over the budget (a torus of 2,304 faces, a plate of 4,800, a torus of 1,600), one
  // within it and one below the minimum area, decimated to 500 faces each.
  shapes::Shape s = shapes::torus(20, 8, 48, 24);
  s = shapes::join(s, moved(griddedBox(100, 100, 2, 20), 50, 0, 0));
  // Its area is 6 * 0.01 = 0.06, below the minimum of 1, so this shell is dropped and four of the
  // five remain.
  s = shapes::join(s, shapes::cube(0.1, -60, 30, 0));
  s = shapes::join(s, moved(shapes::torus(10, 3, 40, 20), 0, 80, 0));
  s = shapes::join(s, shapes::cube(5, -60, 0, 0));
  Mesh::Ptr mesh = meshOf(s);
  ASSERT_EQ(mesh->getConnectedMeshes().size(), 5u);
  int const budget = 500;
  float const minArea = 1;

  // The reference is built shell by shell with the library's decimater, using the same minimum
  // area test and the same order of shells as the result it is compared with.
  std::shared_ptr<Mesh> plain = Mesh::emptyMesh("", false);
  for (ConnectedMesh const& shell : mesh->getConnectedMeshes()) {
    double area = 0;
    shell.getShellCenterOfMass(&area);
    if (minArea > area) continue;
    // Decimation changes the mesh in place, and the source shells are const and still needed
    // afterwards.
    ConnectedMesh copy(shell);
    OpenMesh::Decimater::DecimaterT<MeshKernel> decimater(copy);
    OpenMesh::Decimater::ModQuadricT<MeshKernel>::Handle quadric;
    decimater.add(quadric);
    decimater.initialize();
    // A target of 0 vertices leaves the face count to end the decimation; a shell already within
    // the budget is left as it is.
    decimater.decimate_to_faces(0, budget);
    plain->addConnectedMesh(copy, true);
  }

  std::shared_ptr<Mesh> simple = OrientProblem::buildSimpleMesh(*mesh, budget, minArea);
  std::vector<ConnectedMesh> const& a = simple->getConnectedMeshes();
  std::vector<ConnectedMesh> const& b = plain->getConnectedMeshes();
  ASSERT_EQ(a.size(), 4u);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(a[i].n_faces(), static_cast<std::size_t>(budget));
    // The counts must match before the walk below, because handles taken from one mesh are used to
    // index the other.
    ASSERT_EQ(a[i].n_faces(), b[i].n_faces());
    ASSERT_EQ(a[i].n_vertices(), b[i].n_vertices());
    // Compared exactly, without a tolerance: the same collapses in the same order give bit-equal
    // points.
    for (auto v : a[i].vertices()) ASSERT_EQ(a[i].point(v), b[i].point(v)) << v.idx();
    for (auto f : a[i].faces()) {
      auto ha = a[i].halfedge_handle(f), hb = b[i].halfedge_handle(f);
      // Walking from the face's first halfedge compares the starting corner too, not just the same
      // triangle in some rotation.
      for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(a[i].to_vertex_handle(ha), b[i].to_vertex_handle(hb)) << f.idx();
        ha = a[i].next_halfedge_handle(ha);
        hb = b[i].next_halfedge_handle(hb);
      }
    }
  }
  EXPECT_EQ(simple->aabb().min(), plain->aabb().min());
  EXPECT_EQ(simple->aabb().max(), plain->aabb().max());
}

TEST(OrientProblemMesh, AStopEndsTheSimplificationWithinAFewQuestions) {
  // Two shells over the budget, decimated on helper threads. The stop answers true from its 50th
  // question, in the decimater's setup, which asks about every collapse it weighs: from then on
  // nothing is weighed or collapsed, and the stop is asked only between the remaining steps.
  shapes::Shape s =
      shapes::join(shapes::torus(20, 8, 48, 24), moved(shapes::torus(10, 3, 40, 20), 0, 80, 0));
  Mesh::Ptr mesh = meshOf(s);
  // Atomic because the helper threads ask concurrently.
  std::atomic<int> asked{0};
  StopAsked const stop = [&asked] { return ++asked >= 50; };
  EXPECT_THROW(OrientProblem::buildSimpleMesh(*mesh, 500, 0, stop), Stopped);
  // The few questions beyond the 50th are those from threads and steps already under way when the
  // stop was raised.
  EXPECT_LT(asked.load(), 50 + 10);
  // Without the reset the stop would be raised from the first question on, and the constructor
  // would not be stopped in the middle of its work.
  asked = 0;
  EXPECT_THROW(OrientProblem(*mesh, Eigen::Vector3f(1, 1, 1), 500, 0, stop), Stopped);
  // Never raised, it changes nothing (SimplifiedMeshIsThePlainDecimatersResult without a stop).
  std::shared_ptr<Mesh> simple =
      OrientProblem::buildSimpleMesh(*mesh, 500, 0, [] { return false; });
  std::shared_ptr<Mesh> plain = OrientProblem::buildSimpleMesh(*mesh, 500, 0);
  ASSERT_EQ(simple->getConnectedMeshes().size(), plain->getConnectedMeshes().size());
  for (std::size_t i = 0; i < plain->getConnectedMeshes().size(); ++i)
    EXPECT_EQ(simple->getConnectedMeshes()[i].n_faces(), plain->getConnectedMeshes()[i].n_faces());
}

TEST(OrientProblemMesh, NonFiniteCoordinatesFail) {
  shapes::Shape s = shapes::cube(10);
  s.v[3][1] = std::numeric_limits<double>::quiet_NaN();
  Mesh::Ptr bad = meshOf(s);
  try {
    OrientProblem p(*bad, 0, 0);
    FAIL() << "accepted";
  } catch (std::invalid_argument const& e) {
    EXPECT_STREQ(e.what(), "mesh has a coordinate that is not a finite number");
  }
  // Infinity takes the place of the NaN and goes in through getAutoOrientation, which has to
  // refuse it just as the constructor does.
  s.v[3][1] = std::numeric_limits<double>::infinity();
  EXPECT_THROW(OrientProblem::getAutoOrientation(*meshOf(s), Transform(), 0, 100, nullptr, false),
               std::invalid_argument);
}

TEST(OrientCandidates, DrawsKeepTheZAngleZero) {
  Mesh::Ptr l = meshOf(orient_shapes::lShape(40, 10, 20));
  OrientProblem p(*l, 0, 0);
  // The start has a z angle of 1.2, so a zero in its neighbours shows that the angle is dropped
  // and not inherited.
  OrientedMesh start = p.getCandidate(Eigen::Vector3f(0.5f, -0.3f, 1.2f));
  int normal = 0, near = 0;
  for (int seed = 1; seed <= 24; ++seed) {
    SimpleRandom n(seed);
    EXPECT_EQ(p.randomNeighbor(start, n).orientation.z(), 0);
    // Two generators with one seed give the same sequence, so `replay` can tell what
    // randomCandidate drew from `r`. The draws must be repeated in the same order and number.
    SimpleRandom r(seed), replay(seed);
    OrientedMesh c = p.randomCandidate(r);
    EXPECT_EQ(c.orientation.z(), 0);
    // Replay the draws: two angles, then the branch.
    float const u1 = replay.uniform(), u2 = replay.uniform();
    // The cast makes a 32-bit draw negative when its top bit is set, which picks the branch for
    // half of the values.
    bool const turned = static_cast<std::int32_t>(replay()) < 0;
    if (turned) {
      ++normal;
      EXPECT_GE(faceDown(c.orientation), 0) << seed;  // one of the L's faces is turned down
    } else {
      ++near;
      EXPECT_LE(std::fabs(c.orientation.x() - 2 * kPi * u1), deg(10) + 1e-5f);
      EXPECT_LE(std::fabs(c.orientation.y() - 2 * kPi * u2), deg(10) + 1e-5f);
    }
  }
  // Both branches must have come up among the 24 seeds, or the checks of one of them would not
  // have run.
  EXPECT_GT(normal, 0);
  EXPECT_GT(near, 0);
}

TEST(OrientSearch, TiltedCubeTurnsAFaceDown) {
  Mesh::Ptr cube = meshOf(shapes::cube(30));
  Transform tilt(Eigen::Vector3f(5, 5, 5),
                 OrientProblem::eulerToQuaternion(Eigen::Vector3f(deg(30), deg(-20), deg(10))),
                 Eigen::Vector3f(1, 1, 1));
  testing::internal::CaptureStdout();
  OrientedMesh best = OrientProblem::getAutoOrientation(*cube, tilt, 0, 20000, nullptr, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_GE(faceDown(best.orientation), 0) << best.toDebugString();
  // 31 x 31 = 961 less 0.69 for the four cut corners, as for the small cube above.
  EXPECT_NEAR(best.platedArea, 960.3, 0.5);  // the face grown by 0.5 mm
  EXPECT_TRUE(OrientProblem::isFinalCandidate(best));
}

TEST(OrientSearch, LShapeLandsOnItsLargeFace) {
  // Stood on the end of an arm the L is 200 mm tall on a 50 mm strip and counts as tipping;
  // on its L-shaped face it is stable.
  Mesh::Ptr l = meshOf(orient_shapes::lShape(200, 50, 25));
  Transform tilt(Eigen::Vector3f::Zero(),
                 OrientProblem::eulerToQuaternion(Eigen::Vector3f(deg(70), deg(15), 0)),
                 Eigen::Vector3f(1, 1, 1));
  // Standing on an arm's end, 437,500 mm³ sit about 132 mm above a footprint of some 1,330 mm².
  // That is over 40,000 per mm², far past the limit of 5000.
  OrientedMesh best = OrientProblem::getAutoOrientation(*l, tilt, 0, 20000, nullptr, false);
  int const down = faceDown(best.orientation);
  EXPECT_TRUE(down == 4 || down == 5) << best.toDebugString();  // ±z, the extrusion axis
  // The L covers 200 x 50 + 150 x 50 = 17500, and its outline is 800 mm long.
  EXPECT_NEAR(best.platedArea, 17500 + 0.5 * 800, 1);           // grown by 0.5 mm round the outline
}

TEST(OrientSearch, ZeroBudgetReturnsTheStartAndTheStopRule) {
  // The size matters for the search without a time limit: a 30 mm face plates about 960, above the
  // 500 that the stop rule asks for, while a 10 mm cube would plate only about 120.
  Mesh::Ptr cube = meshOf(shapes::cube(30));
  Eigen::Vector3f const a(0.2f, 0.4f, 0.6f);
  Transform t(Eigen::Vector3f::Zero(), OrientProblem::eulerToQuaternion(a),
              Eigen::Vector3f(1, 1, 1));
  OrientedMesh start = OrientProblem::getAutoOrientation(*cube, t, 0, 0, nullptr, false);
  EXPECT_LT((start.orientation - a).norm(), 1e-5f);
  // Without a time limit the search ends once a face rests on the plate.
  OrientedMesh done = OrientProblem::getAutoOrientation(*cube, t, 0, -1, nullptr, false);
  EXPECT_GE(faceDown(done.orientation), 0);

  struct Case {
    float unplated, torque, hull, plated;
    bool final;
  };
  // Plated area must exceed 500, torque may reach exactly 5000 per hull area, and nothing may be
  // left unplated. The first row passes with no hull and no torque, although stabilityScore rates
  // a missing hull worst.
  for (Case k :
       {Case{0, 0, 0, 500.5f, true}, Case{0, 0, 0, 500, false}, Case{0, 5000 * 600, 600, 600, true},
        Case{0, 5001 * 600, 600, 600, false}, Case{0.5f, 0, 600, 600, false}}) {
    OrientedMesh c;
    c.totalUnsupportedUnplatedArea = k.unplated;
    c.plateTorque = k.torque;
    c.platedHullArea = k.hull;
    c.platedArea = k.plated;
    EXPECT_EQ(OrientProblem::isFinalCandidate(c), k.final)
        << k.unplated << " " << k.torque << " " << k.plated;
  }
}

TEST(OrientSearch, MeshesWithoutTwoFacesFail) {
  struct Case {
    Mesh::Ptr mesh;
    char const* message;
  };
  ConnectedMesh one = triangleAt(0);
  for (Case const& k :
       {Case{Mesh::emptyMesh("", false), "cannot orient a mesh without faces"},
        Case{Mesh::fromConnectedMesh(one), "cannot orient a mesh of a single face"}}) {
    try {
      // The time limit of -1 means none, so the refusal has to come before the search starts.
      OrientProblem::getAutoOrientation(*k.mesh, Transform(), 0, -1, nullptr, false);
      ADD_FAILURE() << k.message;
    } catch (std::invalid_argument const& e) {
      EXPECT_STREQ(e.what(), k.message);
    }
  }
}

TEST(OrientReport, CandidateAndFaceText) {
  Mesh::Ptr prism = meshOf(orient_shapes::restingPrism(20));
  OrientProblem p(*prism, 0, 0);
  // Turned to lie along y: a 1 mm x 20 mm strip plated, 2000 mm³ at 6.667 mm, and the two
  // triangles at the lowest edge in one group reaching 10 mm up.
  OrientedMesh c = p.getCandidate(Eigen::Vector3f(0, 0, kPi / 2));
  // Two end caps of 100, a top of 400 and two slopes of 282.843 make 1165.69. The slopes reach up
  // 10 mm, of which 0.6 are plated, so 94 percent or 265.872 is unplated. At 45 degrees their
  // projection is 282.843 * 0.7071 = 200.
  EXPECT_EQ(c.toDebugString(),
            "Mesh at: [0,0,1.5708] ([0,0,90]) (watertight)\n"
            "  Components (1 components):\n"
            "    #0: f: 8, e: 12, v: 6, area: 1165.69\n"
            "  Total surface area: 1165.69\n"
            "  Plated area:\n"
            "    Hull area: 19.9995\n"
            "    Plated area (1 islands): 19.9995\n"
            "    Plate torque: 13333.3\n"
            "  Unsupported elements:\n"
            "    #0: f: 2, e: 1, v: 0, fregions: 1\n"
            "  Face Groups (1 groups):\n"
            "    #0: 282.843 (unpla:265.872) (proj: 200)\n");
  ConnectedMesh const& s = c.instance->getTransformedMeshes().at(0);
  ConnectedMesh tri = triangleAt(0);
  // Corners are listed in the order in which triangleAt added them.
  EXPECT_EQ(to_string(tri, *tri.faces().begin()), "Face of {[0,0,0], [0,1,0], [-1,0,0]}");
  EXPECT_EQ(to_string(s, *s.faces().begin()).rfind("Face of {[", 0), 0u);
}
