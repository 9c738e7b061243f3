#include "quarnet/quarnet.h"

#include <gtest/gtest.h>

#include <OpenMesh/Core/System/omstream.hh>
#include <cmath>
#include <list>
#include <memory>
#include <random>
#include <string>

#include "garvel/open_path.h"
#include "same_shell.h"
#include "shapes.h"

using LibWrenna::ConnectedMesh;
using LibWrenna::FaceRegion;

namespace {

// The kernel reports every refused face on its error stream; the tests refuse faces on purpose.
bool const quiet = (omerr().disable(), true);

double area(garvel::Loop const& loop) {
  double a = 0;
  for (auto it = loop.begin(); it != loop.end(); ++it) a += it->crossProduct(it.following());
  return a / 2;
}

std::list<garvel::Loop> cut(ConnectedMesh& m, double z, bool* open = nullptr) {
  std::list<garvel::Loop> loops;
  std::vector<garvel::OpenPath> paths;
  bool const o = m.generatePaths(z, loops, paths);
  if (open) *open = o;
  if (o) garvel::pathsToLoops(paths, 0.0001, loops);
  return loops;
}

ConnectedMesh oriented(ConnectedMesh const& m) {
  std::unique_ptr<ConnectedMesh> o(m.orientMesh());
  return o ? *o : m;
}

}  // namespace

TEST(Components, PiecesAreSeparatedInOrder) {
  std::vector<ConnectedMesh> out(1);  // what the vector held stays
  shapes::toMesh(shapes::twoBodies()).separateIntoConnectedComponents(out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].n_vertices(), 0u);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(out[i].n_vertices(), 8u);
    EXPECT_EQ(out[i].n_faces(), 12u);
    EXPECT_TRUE(out[i].isWatertight(false, garvel::Vector3(0, 0, 1)));
  }
  EXPECT_LT(out[1].point(OpenMesh::VertexHandle(0))[0], 1.5);
  EXPECT_GT(out[2].point(OpenMesh::VertexHandle(0))[0], 1.5);
}

// separateLast frees the shell before it builds the pieces, on the library's own builder: the
// very shells separateIntoConnectedComponents copies through the kernel, appended after those
// already there; with duplicated corners, vertices of no face, a fin, and pieces of random soups.
TEST(Components, SplittingInPlaceGivesTheSameShellsAsCopying) {
  std::mt19937 rng(11);
  std::vector<std::pair<std::string, shapes::Shape>> cases = {
      {"two bodies", shapes::twoBodies()},
      {"fin and a cube", shapes::join(shapes::threeOnEdge(), shapes::cube(1, 5, 0, 0))},
      {"torus, cube, open box",
       shapes::join(shapes::join(shapes::torus(), shapes::cube(1, 9, 0, 0)), shapes::openBox())}};
  cases[1].second.v.push_back({7, 7, 7});  // in no face
  for (int round = 0; round < 6; ++round) {
    shapes::Shape soup;
    std::uniform_int_distribution<int> pick(0, 29);
    for (int i = 0; i < 30; ++i) soup.v.push_back({double(i), double(i * i % 11), 0.25 * i});
    for (int i = 0; i < 10 + 8 * round; ++i) {
      std::array<int, 3> f{pick(rng), pick(rng), pick(rng)};
      if (f[0] != f[1] && f[1] != f[2] && f[0] != f[2]) soup.f.push_back(f);
    }
    cases.push_back({"soup " + std::to_string(round), soup});
  }
  for (auto const& c : cases) {
    ConnectedMesh const whole = shapes::toMesh(c.second);
    std::vector<ConnectedMesh> copied;
    whole.separateIntoConnectedComponents(copied);
    std::vector<ConnectedMesh> inPlace{shapes::toMesh(shapes::cube()), whole};
    quarnet::separateLast(inPlace);
    ASSERT_EQ(inPlace.size(), copied.size() + 1) << c.first;
    EXPECT_EQ(inPlace[0].n_faces(), 12u) << c.first;
    for (std::size_t i = 0; i < copied.size(); ++i)
      shapes::expectSameArrays(copied[i], inPlace[i + 1], c.first + " piece " + std::to_string(i),
                               true);
  }
}

TEST(Components, IsolatedVerticesAreDroppedAndRefusedFacesStayWithTheirPiece) {
  shapes::Shape s = shapes::threeOnEdge();
  s.v.push_back({9, 9, 9});  // in no face
  std::vector<ConnectedMesh> out;
  shapes::toMesh(s).separateIntoConnectedComponents(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].n_faces(), 13u);
  // The fin stands on three corners of its own; the original of its tip was in no face.
  EXPECT_EQ(out[0].n_vertices(), 11u);
  EXPECT_FALSE(out[0].isManifold());
}

TEST(Topology, ManifoldAndWatertight) {
  struct Case {
    char const* name;
    shapes::Shape shape;
    bool manifold, watertight;
  };
  Case const cases[] = {
      {"cube", shapes::cube(), true, true},
      {"torus", shapes::torus(), true, true},
      {"open box", shapes::openBox(), true, false},
      {"three faces on one edge", shapes::threeOnEdge(), false, false},
      {"flipped face, unrepaired", shapes::flipped(), false, false},
  };
  for (Case const& c : cases) {
    ConnectedMesh const m = shapes::toMesh(c.shape);
    EXPECT_EQ(m.isManifold(), c.manifold) << c.name;
    EXPECT_EQ(m.isWatertight(false, garvel::Vector3(0, 0, 1)), c.watertight) << c.name;
  }
  EXPECT_FALSE(ConnectedMesh().isWatertight(false, garvel::Vector3(0, 0, 1)));
  EXPECT_TRUE(ConnectedMesh().isManifold());
  // Two fans meeting at one corner.
  shapes::Shape bowtie;
  bowtie.v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}};
  bowtie.f = {{0, 1, 2}, {0, 3, 4}};
  EXPECT_FALSE(shapes::toMesh(bowtie).isManifold());
}

TEST(Orientation, RepairsFlippedFacesAndTurnsShellsOutward) {
  for (int face = 0; face < 12; ++face) {
    ConnectedMesh const m = shapes::toMesh(shapes::flipped(face));
    std::unique_ptr<ConnectedMesh> o(m.orientMesh());
    ASSERT_TRUE(o) << face;
    EXPECT_EQ(o->n_vertices(), 8u) << face;
    EXPECT_EQ(o->n_faces(), 12u) << face;
    EXPECT_TRUE(o->isWatertight(true, garvel::Vector3(0, 0, 1))) << face;
    EXPECT_NEAR(quarnet::signedVolume(*o), 1.0, 1e-12);
  }
  ConnectedMesh const inside = shapes::toMesh(shapes::insideOut());
  EXPECT_LT(quarnet::signedVolume(inside), 0);
  ConnectedMesh const turned = oriented(inside);
  EXPECT_NEAR(quarnet::signedVolume(turned), 1.0, 1e-12);
  // Consistent shells need nothing.
  EXPECT_EQ(shapes::toMesh(shapes::cube()).orientMesh(), nullptr);
  EXPECT_EQ(shapes::toMesh(shapes::openBox()).orientMesh(), nullptr);
  EXPECT_EQ(shapes::toMesh(shapes::torus()).orientMesh(), nullptr);
  // A fin on an edge can never join; orientation keeps it apart and the shell stays non-manifold.
  ConnectedMesh const fin = oriented(shapes::toMesh(shapes::threeOnEdge()));
  EXPECT_EQ(fin.n_faces(), 13u);
  EXPECT_FALSE(fin.isManifold());
}

TEST(Orientation, AddDisconnectedFaceRefusesDegenerateFaces) {
  ConnectedMesh m = shapes::toMesh(shapes::cube());
  using VH = OpenMesh::VertexHandle;
  EXPECT_FALSE(m.addDisconnectedFace({VH(0), VH(0), VH(1)}).is_valid());
  EXPECT_FALSE(m.addDisconnectedFace({VH(0), VH(1)}).is_valid());
  EXPECT_FALSE(m.addDisconnectedFace({VH(0), VH(1), VH(99)}).is_valid());
  EXPECT_FALSE(m.addDisconnectedFace({VH(0), VH(1), VH()}).is_valid());
  EXPECT_EQ(m.n_vertices(), 8u);
  OpenMesh::FaceHandle const f = m.addDisconnectedFace({VH(0), VH(1), VH(2)});
  ASSERT_TRUE(f.is_valid());
  EXPECT_EQ(m.n_vertices(), 11u);
  EXPECT_EQ(quarnet::originalVertex(m, VH(9)), VH(1));
}

TEST(Slicing, CubeAtHalfHeightGivesOneCounterClockwiseLoop) {
  ConnectedMesh m = shapes::toMesh(shapes::cube(2));
  for (bool indexed : {false, true}) {
    if (indexed) m.layerMatch(0.001);
    bool open = true;
    auto loops = cut(m, 1.0, &open);
    EXPECT_FALSE(open);
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_EQ(loops.front().size(), 8u);  // corners and the crossings of the side diagonals
    EXPECT_DOUBLE_EQ(area(loops.front()), 4.0);
  }
  // A corner on the plane counts as below: the bottom cuts, the top does not.
  EXPECT_EQ(cut(m, 0.0).size(), 1u);
  EXPECT_TRUE(cut(m, 2.0).empty());
  EXPECT_TRUE(cut(m, -1.0).empty());
  m.clearZIndexingData();
  EXPECT_TRUE(m.faceZIndex().empty());
  EXPECT_EQ(cut(m, 1.5).size(), 1u);
}

TEST(Slicing, TorusGivesOutlineAndHole) {
  ConnectedMesh m = shapes::toMesh(shapes::torus(2, 1, 64, 32));
  m.layerMatch(0.001);
  auto loops = cut(m, 0.0);
  ASSERT_EQ(loops.size(), 2u);
  std::vector<double> areas;
  for (auto const& l : loops) areas.push_back(area(l));
  std::sort(areas.begin(), areas.end());
  double const pi = std::acos(-1.0);
  EXPECT_NEAR(areas[0], -pi * 1 * 1, 0.05);  // the hole, clockwise
  EXPECT_NEAR(areas[1], pi * 3 * 3, 0.3);    // the outline, counter-clockwise
  // Near the top of the tube the two loops are still apart.
  EXPECT_EQ(cut(m, 0.9).size(), 2u);
}

TEST(Slicing, OpenSurfacesGiveOpenPathsThatStitch) {
  // A side face left out: the cut runs from one edge of the hole to the other.
  shapes::Shape s = shapes::cube();
  s.f.erase(s.f.begin() + 10);
  ConnectedMesh m = shapes::toMesh(s);
  std::list<garvel::Loop> loops;
  std::vector<garvel::OpenPath> paths;
  EXPECT_TRUE(m.generatePaths(0.25, loops, paths));
  EXPECT_TRUE(loops.empty());
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].size(), 8u);
  // A face kept apart on its own corners still meets its neighbours' points exactly.
  ConnectedMesh f = shapes::toMesh(s);
  using VH = OpenMesh::VertexHandle;
  ASSERT_TRUE(f.addDisconnectedFace({VH(1), VH(2), VH(6)}).is_valid());
  auto stitched = cut(f, 0.25);
  ASSERT_EQ(stitched.size(), 1u);
  EXPECT_NEAR(std::fabs(area(stitched.front())), 1.0, 1e-12);
}

TEST(Slicing, StabbingQueryMatchesAScan) {
  LibWrenna::FaceZIndex tree;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> d(0, 100);
  std::vector<std::pair<double, double>> intervals;
  for (int i = 0; i < 2000; ++i) {
    double a = d(rng), b = a + d(rng) / 10;
    intervals.push_back({a, b});
    tree.insert({{a, b}, OpenMesh::FaceHandle(i)});
  }
  for (double z : {0.0, 5.5, 37.25, 99.0, 120.0}) {
    std::vector<int> found, expected;
    quarnet::stab(tree, z, [&](OpenMesh::FaceHandle f) { found.push_back(f.idx()); });
    for (int i = 0; i < 2000; ++i)
      if (intervals[i].first <= z && z <= intervals[i].second) expected.push_back(i);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected) << z;
  }
}

TEST(Mass, CentresOfSolidAndSurface) {
  ConnectedMesh const m = shapes::toMesh(shapes::cube(2, 10, 20, 30));
  double w = 0;
  garvel::Vector3 c = m.getCenterOfMass(&w);
  EXPECT_NEAR(w, 8, 1e-12);
  EXPECT_NEAR(c.x, 11, 1e-12);
  EXPECT_NEAR(c.y, 21, 1e-12);
  EXPECT_NEAR(c.z, 31, 1e-12);
  c = m.getShellCenterOfMass(&w);
  EXPECT_NEAR(w, 24, 1e-12);
  EXPECT_NEAR(c.z, 31, 1e-12);
  EXPECT_NEAR(m.getCenterOfMass(nullptr).x, 11, 1e-12);
}

TEST(FaceRegions, IslandsAreasAndGroups) {
  ConnectedMesh const m = shapes::toMesh(shapes::twoBodies());
  // The bottom faces (normal -z) of both cubes and the top of the first.
  std::vector<OpenMesh::FaceHandle> faces{OpenMesh::FaceHandle(0), OpenMesh::FaceHandle(1),
                                          OpenMesh::FaceHandle(12), OpenMesh::FaceHandle(13),
                                          OpenMesh::FaceHandle(2)};
  std::vector<FaceRegion> regions = FaceRegion::discreteIslands(m, faces, true);
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_EQ(regions[0].size(), 2u);
  EXPECT_DOUBLE_EQ(regions[0].getArea(), 1.0);
  EXPECT_DOUBLE_EQ(regions[0].getProjectedArea(garvel::Vector3(0, 0, 1)), -1.0);
  ASSERT_EQ(regions[0].boundaries().size(), 1u);
  EXPECT_EQ(regions[0].boundaries()[0].halfedges.size(), 4u);
  EXPECT_EQ(regions[2].size(), 1u);  // the lone top face
  EXPECT_EQ(FaceRegion::groupTrivial(regions).size(), 3u);
  // The first cube's bottom and top are 1 apart, the second cube 2 away.
  EXPECT_EQ(FaceRegion::groupNearby(regions, 0.5).size(), 3u);
  auto groups = FaceRegion::groupNearby(regions, 1.0);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups.front().size(), 2u);
  EXPECT_EQ(groups.front().count(&regions[0]), 1u);
  EXPECT_EQ(groups.front().count(&regions[2]), 1u);
  EXPECT_EQ(FaceRegion::groupNearby(regions, 2.0).size(), 1u);
}
