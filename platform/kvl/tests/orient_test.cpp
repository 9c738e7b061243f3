#include "wrenna/orient.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "kvl/kvl.h"
#include "orient_road.h"
#include "wrenna/mesh.h"
#include "wrenna/scene.h"

namespace {

double const kPi = std::acos(-1.0);

using kvltest::groupOf;
using kvltest::Road;
using kvltest::roadProblem;
using kvltest::searchAsTheSlicingRoadDoes;

TEST(SliceOrient, OverhangNeedsSupportUntilTurnedOver) {
  kvltest::TempDir dir;
  std::string const path = dir.file("mushroom.stl");
  kvltest::writeMushroom(path);
  kvl::SliceOrientProblem const problem(kvl::Configuration(), groupOf(path),
                                        kvl::SliceOrientProblem::Options());
  kvl::SlicedCandidate const upright = problem.buildCandidate(garvel::Vector3(0, 0, 0));
  kvl::SlicedCandidate const flipped = problem.buildCandidate(garvel::Vector3(kPi, 0, 0));

  auto const& up = upright.getScores();
  // The cap's underside minus the stalk: 400 - 16 mm², less the 45-degree reach of one layer.
  EXPECT_NEAR(up.at("supportArea"), 384, 15);
  EXPECT_EQ(up.at("floorIslands"), 1);
  EXPECT_NEAR(up.at("platedArea"), 16, 0.1);
  EXPECT_NEAR(up.at("height"), 10, 1e-4);
  auto const& down = flipped.getScores();
  EXPECT_NEAR(down.at("supportArea"), 0, 1e-6);
  EXPECT_NEAR(down.at("platedHullArea"), 400, 0.5);
  EXPECT_TRUE(problem.isBetter(flipped, upright));
  EXPECT_FALSE(problem.isBetter(upright, flipped));
  EXPECT_FALSE(problem.isBetter(flipped, flipped));
  EXPECT_LT(problem.getDistance(flipped, upright), -300);

  kvl::MeshEstimate const& mesh = *upright.getMeshEstimate();
  EXPECT_NEAR(mesh.getVolume(), 4 * 4 * 6 + 20 * 20 * 4, 1e-3);
  EXPECT_NEAR(mesh.getPlatedRegion().area(), 16, 1e-3);
  EXPECT_NEAR(mesh.getCenterOfMass().z, (96 * 3 + 1600 * 8) / 1696.0, 1e-3);
  ASSERT_EQ(mesh.getUnsupportedAreas().size(), 2u);  // two shells: stalk and cap
  double unplated = 0;
  for (auto const& u : mesh.getUnsupportedAreas()) unplated += u.unplated;
  EXPECT_NEAR(unplated, 400, 1e-3);  // the cap's underside (the stalk's bottom is plated)

  ASSERT_EQ(upright.getLocalSliceEstimates().size(), 1u);
  kvl::LocalSliceEstimate const& local = upright.getLocalSliceEstimates()[0];
  ASSERT_TRUE(local.estimate);
  EXPECT_NEAR(local.estimate->getVolume(), 1696, 1);
  EXPECT_NEAR(local.limits.zmax, 10, 1e-4);
  bool sawFloating = false;
  for (kvl::FloorIsland const& island : local.estimate->getFloorIslands()) {
    bool const plated =
        local.estimate->isPlatedIsland(island, upright.getGaggle()->getLimits().zmin);
    EXPECT_EQ(plated, island.chunk->getLowerZ() == 0);
    if (!plated) {
      sawFloating = true;
      EXPECT_NEAR(island.chunk->getLowerZ(), 6, 1e-9);
      EXPECT_NEAR(
          island.outline.getRegion().area() - island.toSupport.area() - island.bridge.area(), 0, 1);
    }
  }
  EXPECT_TRUE(sawFloating);
}

TEST(SliceOrient, AnnealingLaysATiltedSlabFlat) {
  kvltest::TempDir dir;
  std::string const path = dir.file("tilted.stl");
  kvltest::writeTiltedBox(path, 20, 10, 3, 0.5);
  kvl::SliceOrientProblem const problem(
      kvl::SliceEstimate::getBasicConfiguration(0.5, 0.4, false, true, true), groupOf(path),
      kvl::SliceOrientProblem::Options());
  kvl::SlicedCandidate const start = problem.buildCandidate(garvel::Vector3(0, 0, 0));
  EXPECT_GT(start.getScores().at("supportArea"), 10);

  LibWrenna::SASearch<kvl::SlicedCandidate> search(LibWrenna::SASchedule{1.0f, 0.9f}, 7);
  search.setInitialCandidate(start);
  kvl::SlicedCandidate const best = search.search(problem, -1, 60, nullptr);
  EXPECT_NEAR(best.getScores().at("supportArea"), 0, 1e-6);
  EXPECT_GT(best.getScores().at("platedHullArea"), 190);  // on its 20 x 10 face
  EXPECT_NEAR(best.getScores().at("height"), 3, 0.05);

  // The problem's statistics gather every candidate's steps.
  auto const& stats = problem.getStats().getTimesMicros();
  for (char const* name :
       {"simplify", "buildCandidate", "meshEstimate", "slice", "sliceEstimate", "contact"})
    EXPECT_EQ(stats.count(name), 1u) << name;
  EXPECT_GE(stats.at("buildCandidate"), best.getTimer().getTimesMicros().at("buildCandidate"));
}

TEST(SliceOrient, ABracketStandsOnAFaceRatherThanBalanceOnAnEdge) {
  kvltest::TempDir dir;
  std::string const path = dir.file("bracket.stl");
  kvltest::writeBracket(path);
  kvl::SliceOrientProblem const problem(kvl::Configuration(), groupOf(path),
                                        kvl::SliceOrientProblem::Options());
  // On its base the lip and the hook overhang; on the outer edge between base and wall, both at
  // 45 degrees, nothing does, but the first layer is a strip narrower than a line.
  kvl::SlicedCandidate const flat = problem.buildCandidate(garvel::Vector3(0, 0, 0));
  kvl::SlicedCandidate const edge = problem.buildCandidate(garvel::Vector3(kPi / 4, 0, 0));
  EXPECT_GT(flat.getScores().at("supportArea"), 100);
  EXPECT_LT(edge.getScores().at("supportArea"), 10);
  EXPECT_NEAR(flat.getScores().at("contactArea"), 1200, 1);
  EXPECT_EQ(edge.getScores().at("contactArea"), 0);
  EXPECT_TRUE(problem.isBetter(flat, edge));
  EXPECT_FALSE(problem.isBetter(edge, flat));

  // The search of the slicing road, started on the edge, ends standing on a face.
  for (int seed : {1, 2, 3}) {
    LibWrenna::SASearch<kvl::SlicedCandidate> search(LibWrenna::SASchedule{20.0f, 0.0f}, seed);
    search.setInitialCandidate(edge);
    kvl::SlicedCandidate const best = search.search(problem, -1, 60, nullptr);
    EXPECT_GT(best.getScores().at("platedArea"), 100) << seed;
    EXPECT_GT(best.getScores().at("contactArea"), 100) << seed;
  }
}

// Upright, an I-beam leaning 40 degrees needs no support, but its centre of mass lies 15 mm past
// its foot; laid on a flange it stands and needs support under the other flange's wings, more
// than the tenth of the surface that the contact penalty charges for standing badly.
TEST(SliceOrient, APoseThatTipsOverLosesToOneThatStands) {
  kvltest::TempDir dir;
  std::string const path = dir.file("leaning.stl");
  kvltest::writeLeaningBeam(path, 60, 40 * kPi / 180);
  kvl::SliceOrientProblem const problem(kvl::Configuration(), groupOf(path),
                                        kvl::SliceOrientProblem::Options());
  kvl::SlicedCandidate const upright = problem.buildCandidate(garvel::Vector3(0, 0, 0));
  kvl::SlicedCandidate const lying = problem.buildCandidate(garvel::Vector3(kPi / 2, 0, 0));
  auto const& up = upright.getScores();
  auto const& down = lying.getScores();
  EXPECT_LT(up.at("supportArea"), 1);
  EXPECT_NEAR(up.at("platedArea"), 112, 0.5);
  EXPECT_EQ(up.at("firstLayerHolds"), 1);
  EXPECT_EQ(up.at("tipsOver"), 1);
  EXPECT_NEAR(down.at("contactHullArea"), 1200, 5);  // the flange's face, 20 x 60
  EXPECT_EQ(down.at("tipsOver"), 0);
  EXPECT_GT(down.at("supportArea"), 900);
  EXPECT_GT(down.at("supportArea"), up.at("supportArea") + up.at("contactPenalty"));
  EXPECT_TRUE(problem.isBetter(lying, upright));
  EXPECT_FALSE(problem.isBetter(upright, lying));

  // A search started upright ends on a pose that stands.
  LibWrenna::SASearch<kvl::SlicedCandidate> search(LibWrenna::SASchedule{20.0f, 0.0f}, 1);
  search.setInitialCandidate(upright);
  kvl::SlicedCandidate const best = search.search(problem, -1, 30, nullptr);
  EXPECT_EQ(best.getScores().at("tipsOver"), 0);
}

// The road's searches below run seed 1 (unless named) with the cooling factor 0.9, which the addon
// reads as a number (every candidate is a neighbour), and also with 0, which an integer reading of
// 0.9 would give (every other candidate is a restart).

// Models that stand well only on a few faces of their convex hull, none of which a face of the
// simplified mesh turned down is likely to give: a short search still ends on one of them.
TEST(SliceOrient, AShortSearchComesToRestOnAFaceThatHoldsTheCentreOfMass) {
  struct Case {
    char const* name;
    std::function<void(std::string const&)> write;
    bool startTips;     // as modelled
    double minContact;  // what prints on the plate where it stands well, mm²
  };
  std::vector<Case> const cases = {
      // The cut faces sideways; standing on the round side the part balances on 20 mm², on the
      // cut (22 mm wide) it stands on 387.
      {"sphere cut flat",
       [](std::string const& p) { kvltest::writeCutSphere(p, 20, 11, 64, 32, 1.9); }, false, 300},
      // Turned over and leaning as modelled; it stands on its two feet, 64 mm² each.
      {"arch on two feet", [](std::string const& p) { kvltest::writeArchOnFeet(p, 2.6, 0.4); },
       true, 100},
      // Stood on a lobe and leaning as modelled; lying flat it stands on a strip along the rod,
      // where no face of the rod lies flat.
      {"S hook", [](std::string const& p) { kvltest::writeSHook(p, kPi / 2, kPi / 6); }, true, 100},
  };
  kvltest::TempDir dir;
  for (Case const& c : cases) {
    std::string const path = dir.file("part.stl");
    c.write(path);
    auto const problem = roadProblem(path);
    for (float cooling : {0.0f, 0.9f}) {
      SCOPED_TRACE(std::string(c.name) + ", cooling factor " + std::to_string(cooling));
      Road const road = searchAsTheSlicingRoadDoes(*problem, cooling);
      auto const& start = road.start.getScores();
      EXPECT_EQ(start.at("tipsOver"), c.startTips ? 1 : 0);
      EXPECT_LT(start.at("contactArea"), c.minContact);
      auto const& best = road.best.getScores();
      EXPECT_EQ(best.at("firstLayerHolds"), 1);
      EXPECT_EQ(best.at("tipsOver"), 0);
      EXPECT_GE(best.at("contactArea"), c.minContact);
    }
  }
}

TEST(SliceOrient, TheSameSeedFindsTheSamePose) {
  kvltest::TempDir dir;
  std::string const path = dir.file("hook.stl");
  kvltest::writeSHook(path, kPi / 2, kPi / 6);
  Road const a = searchAsTheSlicingRoadDoes(*roadProblem(path), 0.9f);
  Road const b = searchAsTheSlicingRoadDoes(*roadProblem(path), 0.9f);
  EXPECT_EQ(a.best.getEulerAngles().x, b.best.getEulerAngles().x);
  EXPECT_EQ(a.best.getEulerAngles().y, b.best.getEulerAngles().y);
  EXPECT_EQ(a.best.getEulerAngles().z, b.best.getEulerAngles().z);
  EXPECT_EQ(a.best.getScores(), b.best.getScores());
}

// The Euler angles that turn `direction` (from the part's centre of mass) straight down.
garvel::Vector3 turnedDown(double x, double y, double z) {
  Eigen::Vector3f const a = LibWrenna::OrientProblem::turnDown(
      Eigen::Vector3f(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z))
          .normalized());
  return garvel::Vector3(a.x(), a.y(), a.z());
}

double scoreOf(kvl::SlicedCandidate const& c, char const* name) {
  auto const it = c.getScores().find(name);
  return it == c.getScores().end() ? std::nan("") : it->second;
}

// Poses whose first layer holds and whose centre of mass stands over what they touch, balanced on a
// point, a rim or a curved underside, or standing on a face with the centre of mass at its edge:
// each loses to a pose on a face of the part's own with room around the centre of mass, though it
// needs less support.
TEST(SliceOrient, APoseOnAPointOrARimLosesToAFaceWithRoom) {
  struct Case {
    char const* name;
    std::function<void(std::string const&)> write;
    garvel::Vector3 face, other;
  };
  std::vector<Case> const cases = {
      // Balanced on a corner of a bar's end, its centre of mass over that corner; on the bar's end
      // the two other bars need support.
      {"jack on a corner", kvltest::writeJack, garvel::Vector3(0, 0, 0), turnedDown(20, 3, 3)},
      // Upright, and tipped 10 degrees onto the rim of its foot.
      {"mushroom on its rim", [](std::string const& p) { kvltest::writeDomedMushroom(p, 32); },
       garvel::Vector3(0, 0, 0), garvel::Vector3(10 * kPi / 180, 0, 0)},
      // Upside down on its dome, where the first layer is the dome's top cut 0.15 mm up.
      {"mushroom on its dome", [](std::string const& p) { kvltest::writeDomedMushroom(p, 32); },
       garvel::Vector3(0, 0, 0), garvel::Vector3(kPi, 0, 0)},
      // Leaning so that upright its centre of mass, 30 mm up, lies 1 mm inside its foot: lying on
      // a flange it needs 1000 mm² of support.
      {"I-beam leaning to its foot's edge",
       [](std::string const& p) { kvltest::writeLeaningBeam(p, 60, std::atan(9.0 / 30)); },
       garvel::Vector3(kPi / 2, 0, 0), garvel::Vector3(0, 0, 0)},
  };
  kvltest::TempDir dir;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const path = dir.file("part.stl");
    c.write(path);
    auto const problem = roadProblem(path);
    kvl::SlicedCandidate const face = problem->buildCandidate(c.face);
    kvl::SlicedCandidate const other = problem->buildCandidate(c.other);
    EXPECT_EQ(scoreOf(other, "firstLayerHolds"), 1);
    EXPECT_EQ(scoreOf(other, "tipsOver"), 0);
    EXPECT_LT(scoreOf(other, "supportArea"), scoreOf(face, "supportArea"));
    EXPECT_EQ(scoreOf(face, "restsOnFace"), 1);
    EXPECT_EQ(scoreOf(other, "restsOnFace"), 0);
    EXPECT_TRUE(problem->isBetter(face, other));
    EXPECT_FALSE(problem->isBetter(other, face));
  }
}

// The search of the slicing road with seed 7, from poses in which it could end a jack on a bar's
// corner or tilted off its end, a domed mushroom on its dome's top and the cut sphere on its round
// side, ends on a face of the part's own: a bar's 36 mm² end, the stem's 50 mm² foot, the cut.
TEST(SliceOrient, AShortSearchEndsOnAFaceWhereThePartHasOne) {
  struct Case {
    char const* name;
    std::function<void(std::string const&)> write;
    std::vector<std::array<double, 2>> turns;  // about x, then about y, as written
    double face;                               // what prints on it, mm²
  };
  std::vector<Case> const cases = {
      {"jack", kvltest::writeJack, {{0, 0}, {0.7, 0.21}, {2.0, 0.6}}, 36},
      {"domed mushroom",
       [](std::string const& p) { kvltest::writeDomedMushroom(p, 24); },
       {{0, 0}, {2.0, 0.6}},
       49.7},
      {"sphere cut flat",
       [](std::string const& p) { kvltest::writeCutSphere(p, 20, 11, 64, 32, 1.9); },
       {{0, 0}},
       394},
  };
  kvltest::TempDir dir;
  for (Case const& c : cases)
    for (auto const& turn : c.turns) {
      std::string const path = dir.file("part.stl");
      c.write(path);
      kvltest::turnStl(path, turn[0], turn[1]);
      auto const problem = roadProblem(path);
      for (float cooling : {0.0f, 0.9f}) {
        SCOPED_TRACE(std::string(c.name) + " turned " + std::to_string(turn[0]) + ", " +
                     std::to_string(turn[1]) + ", cooling factor " + std::to_string(cooling));
        Road const road = searchAsTheSlicingRoadDoes(*problem, cooling, 7);
        EXPECT_EQ(scoreOf(road.best, "firstLayerHolds"), 1);
        EXPECT_EQ(scoreOf(road.best, "tipsOver"), 0);
        EXPECT_EQ(scoreOf(road.best, "restsOnFace"), 1);
        EXPECT_NEAR(scoreOf(road.best, "contactArea"), c.face, 1);
      }
    }
}

// A cone cut down to a few dozen faces keeps a coarse polygon for its base; what the pose stands on
// is measured on the cone as it prints. Apex down it stands on a point.
TEST(SliceOrient, ContactIsMeasuredOnTheModelAsItPrints) {
  kvltest::TempDir dir;
  std::string const path = dir.file("cone.stl");
  int const sides = 96;
  kvltest::writeCone(path, 10, 20, sides);
  kvl::SliceOrientProblem::Options options;
  options.desiredFacesPerMesh = 40;
  kvl::SliceOrientProblem const problem(kvl::Configuration(), groupOf(path), options);
  kvl::SlicedCandidate const base = problem.buildCandidate(garvel::Vector3(0, 0, 0));
  kvl::SlicedCandidate const apex = problem.buildCandidate(garvel::Vector3(kPi, 0, 0));
  // The first layer is cut 0.1 mm up, where the radius is 9.95 mm.
  double const r = 10 * (1 - 0.1 / 20);
  double const polygon = sides / 2.0 * r * r * std::sin(2 * kPi / sides);
  auto const& b = base.getScores();
  EXPECT_NEAR(b.at("platedArea"), polygon, 0.5);
  EXPECT_NEAR(b.at("platedHullArea"), polygon, 0.5);
  EXPECT_NEAR(b.at("contactHullArea"), polygon, 0.5);
  EXPECT_EQ(b.at("tipsOver"), 0);
  EXPECT_EQ(b.at("firstLayerHolds"), 1);
  auto const& a = apex.getScores();
  EXPECT_LT(a.at("platedArea"), 0.05);
  EXPECT_EQ(a.at("firstLayerHolds"), 0);
  EXPECT_TRUE(problem.isBetter(base, apex));
}

// A plate of many faces, far thinner than it is wide, orients, lying flat.
TEST(SliceOrient, AThinPlateOrients) {
  kvltest::TempDir dir;
  std::string const path = dir.file("plate.stl");
  kvltest::writeGridPlate(path, 200, 200, 2, 40);
  kvl::SliceOrientProblem const problem(kvl::Configuration(), groupOf(path),
                                        kvl::SliceOrientProblem::Options());
  kvl::SlicedCandidate const flat = problem.buildCandidate(garvel::Vector3(0, 0, 0));
  kvl::SlicedCandidate const edge = problem.buildCandidate(garvel::Vector3(kPi / 2, 0, 0));
  EXPECT_NEAR(flat.getScores().at("platedArea"), 40000, 5);
  EXPECT_EQ(flat.getScores().at("tipsOver"), 0);
  EXPECT_TRUE(problem.isBetter(flat, edge));
}

TEST(SliceOrient, CandidateCopiesShareTheirParts) {
  kvltest::TempDir dir;
  std::string const path = dir.file("box.stl");
  kvltest::writeBox(path, 5, 5, 5);
  kvl::SliceOrientProblem const problem(kvl::Configuration(), groupOf(path),
                                        kvl::SliceOrientProblem::Options());
  kvl::SlicedCandidate a = problem.buildCandidate(garvel::Vector3(0.3, 0, 0));
  kvl::SlicedCandidate b;
  EXPECT_FALSE(problem.isBetter(b, a));
  EXPECT_TRUE(problem.isBetter(a, b));
  b = a;
  EXPECT_EQ(b.getMeshEstimate(), a.getMeshEstimate());
  EXPECT_EQ(b.getGaggle(), a.getGaggle());
  EXPECT_EQ(b.getScores(), a.getScores());
  auto const scores = a.getScores();
  kvl::SlicedCandidate& self = a;
  a = self;
  EXPECT_EQ(a.getScores(), scores);
  EXPECT_EQ(a.getLocalSliceEstimates().size(), 1u);
}

TEST(SliceOrient, MeshesBelowTheMinimumAreaKeepTheirBoundsButGetNoEstimate) {
  kvltest::TempDir dir;
  kvltest::writeBox(dir.file("big.stl"), 20, 10, 5);
  kvltest::writeBox(dir.file("small.stl"), 0.5, 0.5, 0.5);
  auto gaggle = groupOf(dir.file("big.stl"));
  LibWrenna::Transform aside;
  aside.translation = Eigen::Vector3f(30, 0, 0);
  gaggle->addInstance(LibWrenna::Mesh::fromFileName(dir.file("small.stl"), "small"), aside, "");
  kvl::SliceOrientProblem::Options options;
  options.minSurfaceAreaPerMesh = 10;
  kvl::SliceOrientProblem const problem(kvl::Configuration(), gaggle, options);
  kvl::SlicedCandidate const c = problem.buildCandidate(garvel::Vector3(0, 0, 0));
  ASSERT_EQ(c.getLocalSliceEstimates().size(), 2u);
  EXPECT_TRUE(c.getLocalSliceEstimates()[0].estimate);
  kvl::LocalSliceEstimate const& small = c.getLocalSliceEstimates()[1];
  EXPECT_FALSE(small.estimate);
  EXPECT_NEAR(small.limits.xmin, 30, 1e-4);
  EXPECT_NEAR(small.limits.zmax, 0.5, 1e-4);
  EXPECT_NEAR(c.getMeshEstimate()->getVolume(), 1000, 1e-3);  // left out of the measures
}

TEST(SliceOrient, EmptyGroupsAreRefused) {
  EXPECT_THROW(kvl::SliceOrientProblem(kvl::Configuration(), nullptr, {}), kvl::Exception);
  EXPECT_THROW(kvl::SliceOrientProblem(kvl::Configuration(),
                                       std::make_shared<LibWrenna::Gaggle>("g", false), {}),
               kvl::Exception);
}

TEST(NamedTimer, MillisecondsCutTowardZero) {
  kvl::NamedTimer t;
  t.add("a", 1999);
  t.add("b", -1500);
  t.add("a", 1);
  EXPECT_EQ(t.getTimesMillis(), (std::map<std::string, std::int64_t>{{"a", 2}, {"b", -1}}));
}

}  // namespace
