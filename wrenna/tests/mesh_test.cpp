/*
 * Tests how meshes are numbered by name through a process-wide cache, and how their shells are
 * split, oriented, transformed and cut. Because the cache outlives each test, the naming tests use
 * names of their own or measure only its growth. The shell tests judge orientation by the sign of
 * the volume and cuts by the signed area of their loops. Both cut tests call layerMatch on a shell
 * before generatePaths.
 */
#include "wrenna/mesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include "shapes.h"

using namespace LibWrenna;

namespace {

// Half the sum of the cross products of neighbouring points, positive for a counter-clockwise
// loop. The square (0,0), (2,0), (2,2), (0,2) sums to 0 + 4 + 4 + 0 = 8, so its area is 4.
double loopArea(garvel::Loop const& loop) {
  double a = 0;
  for (auto it = loop.begin(); it != loop.end(); ++it) a += it->crossProduct(it.following());
  return a / 2;
}

Mesh::Ptr meshOf(shapes::Shape const& s) {
  ConnectedMesh m = shapes::toMesh(s);
  return Mesh::fromConnectedMesh(m);
}

}  // namespace

TEST(MeshNaming, NumbersDistinguishLiveMeshesOfOneName) {
  // A name no other test uses, so the process-wide cache holds only these.
  std::string const n = "naming-cube";
  // All three pointers are held, since a number is taken only while its mesh lives.
  Mesh::Ptr a = Mesh::emptyMesh(n, true), b = Mesh::emptyMesh(n, true),
            c = Mesh::emptyMesh(n, true);
  EXPECT_EQ(a->uniqueName(), n);
  EXPECT_EQ(b->uniqueName(), n + "(1)");
  EXPECT_EQ(c->uniqueName(), n + "(2)");
  b.reset();
  // The lowest free number is given out, so d gets the 1 that b had and not 3.
  Mesh::Ptr d = Mesh::emptyMesh(n, true);
  EXPECT_EQ(d->nameNumber(), 1u);
  // Names differ by case; unrecorded meshes do not count.
  EXPECT_EQ(Mesh::emptyMesh("Naming-cube", true)->nameNumber(), 0u);
  // This mesh stays alive, so the 0 below comes from its not being recorded and not from its
  // having gone.
  Mesh::Ptr ghost = Mesh::emptyMesh("naming-ghost", false);
  EXPECT_EQ(Mesh::emptyMesh("naming-ghost", true)->nameNumber(), 0u);
  // Renaming a cached mesh to its own name sees itself with number 0.
  Mesh::Ptr e = Mesh::emptyMesh("naming-self", true);
  e->setName("naming-self");
  EXPECT_GE(e->nameNumber(), 1u);
  // A split mesh has no name.
  Mesh::Ptr f = meshOf(shapes::cube());
  EXPECT_EQ(f->name(), "");
  EXPECT_EQ(f->uniqueName(), "");
  EXPECT_EQ(f->nameNumber(), 0u);
}

TEST(MeshNaming, CacheCountsExpiredEntriesAndIsGuarded) {
  std::size_t const before = Mesh::meshCacheSize();
  // The returned pointer is dropped at once, so the mesh is gone while its entry still counts. The
  // second call does not clear away the first one's entry.
  Mesh::emptyMesh("naming-gone", true);
  Mesh::emptyMesh("naming-gone", true);
  EXPECT_EQ(Mesh::meshCacheSize(), before + 2);
  testing::internal::CaptureStderr();
  Mesh::printMeshCacheInfo();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Mesh cache:\n  Count: " + std::to_string(before + 2) + "\n");

  // Meshes named on several threads at once still get distinct numbers.
  std::vector<Mesh::Ptr> made(8 * 50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) made[t * 50 + i] = Mesh::emptyMesh("naming-threads", true);
    });
  for (auto& t : threads) t.join();
  std::set<std::uint32_t> numbers;
  for (auto const& m : made) numbers.insert(m->nameNumber());
  EXPECT_EQ(numbers.size(), made.size());
}

TEST(MeshShells, EmptyMeshAndBounds) {
  Mesh::Ptr m = Mesh::emptyMesh("shells-empty", false);
  EXPECT_TRUE(m->aabb().isEmpty());
  // An empty box has the largest float as its minimum, so a first point would always replace it.
  EXPECT_EQ(m->aabb().min().x(), 3.4028235e38f);
  EXPECT_TRUE(m->isManifold());
  EXPECT_FALSE(m->isWatertight()) << "nothing encloses no volume";
  Mesh::Ptr two = meshOf(shapes::twoBodies());
  ASSERT_EQ(two->getConnectedMeshes().size(), 2u);
  EXPECT_EQ(two->aabb().min(), Eigen::Vector3f(0, 0, 0));
  EXPECT_EQ(two->aabb().max(), Eigen::Vector3f(4, 1, 1));
  EXPECT_EQ(two->nonLocalAabb(Eigen::Matrix4f::Identity()).max(), two->aabb().max());
  EXPECT_EQ(two->getConnectedMeshesManifoldness(), (std::vector<bool>{true, true}));
  ConnectedMesh all;
  two->concatenateConnectedMeshes(Transform(), all);
  EXPECT_EQ(all.n_vertices(), 16u);
  EXPECT_EQ(all.n_faces(), 24u);
}

TEST(MeshShells, ProcessMeshSplitsOrientsOrCopies) {
  Mesh::Ptr m = Mesh::emptyMesh("shells-process", false);
  ConnectedMesh inside = shapes::toMesh(shapes::insideOut());
  m->addConnectedMesh(inside, true);  // never re-orients
  ASSERT_EQ(m->getConnectedMeshes().size(), 1u);
  double v = 0;
  m->getConnectedMeshes()[0].getCenterOfMass(&v);
  // A negative volume means that the faces point inward.
  EXPECT_LT(v, 0);
  ConnectedMesh two = shapes::toMesh(shapes::twoBodies());
  two.request_face_normals();
  m->addConnectedMesh(two, false);  // one shell even for two pieces
  ASSERT_EQ(m->getConnectedMeshes().size(), 2u);
  EXPECT_EQ(m->getConnectedMeshes()[1].n_faces(), 24u);
  ConnectedMesh cube = shapes::toMesh(shapes::cube(1, 10));
  m->processMesh(cube, 1, true);  // re-orients earlier shells too
  ASSERT_EQ(m->getConnectedMeshes().size(), 3u);
  m->getConnectedMeshes()[0].getCenterOfMass(&v);
  // The first shell now has volume +1: processMesh turned it, although only the new cube was
  // handed in.
  EXPECT_NEAR(v, 1.0, 1e-12);
  EXPECT_EQ(m->aabb().max().x(), 11);
}

TEST(MeshShells, TransformedCopiesAndMirrors) {
  Mesh::Ptr m = meshOf(shapes::cube(2));
  Transform t;
  t.translation = Eigen::Vector3f(1, 2, 3);
  // Three slots for a mesh of one shell: the call has to shrink the vector, or stale entries would
  // remain.
  std::vector<ConnectedMesh> out(3);
  m->getTransformedConnectedMeshes(t, out);
  ASSERT_EQ(out.size(), 1u);
  auto b = Mesh::fromConnectedMesh(out[0])->aabb();
  EXPECT_EQ(b.min(), Eigen::Vector3f(1, 2, 3));
  // A mirror keeps the copy facing outward, so its cut still runs counter-clockwise.
  Transform mirror(Eigen::Vector3f::Zero(), Eigen::Quaternionf::Identity(),
                   Eigen::Vector3f(-1, 1, 1));
  m->getTransformedConnectedMeshes(mirror, out);
  double volume = 0;
  out[0].getCenterOfMass(&volume);
  // Side 2 gives 2 * 2 * 2 = 8. Scaling x by -1 without turning the faces would give -8.
  EXPECT_NEAR(volume, 8, 1e-9);
  EXPECT_TRUE(out[0].isWatertight(true, garvel::Vector3(0, 0, 1)));
  out[0].layerMatch(0.001);
  std::list<garvel::Loop> loops;
  std::vector<garvel::OpenPath> paths;
  EXPECT_FALSE(out[0].generatePaths(1.0, loops, paths));
  ASSERT_EQ(loops.size(), 1u);
  EXPECT_DOUBLE_EQ(loopArea(loops.front()), 4.0);
}

TEST(MeshShells, HalfHeightCutOfAReadCube) {
  Mesh::Ptr m = meshOf(shapes::cube(3, 5, 5, 0));
  // A copy, so layerMatch works on s and leaves the mesh's own shell alone.
  ConnectedMesh s = m->getConnectedMeshes()[0];
  s.layerMatch(0.001);
  std::list<garvel::Loop> loops;
  std::vector<garvel::OpenPath> paths;
  // Halfway up, at z = 1.5 for a cube from 0 to 3, the plane meets no corner and the cut is one
  // full 3 by 3 square.
  s.generatePaths((m->aabb().min().z() + m->aabb().max().z()) / 2, loops, paths);
  ASSERT_EQ(loops.size(), 1u);
  EXPECT_DOUBLE_EQ(loopArea(loops.front()), 9.0);
}
