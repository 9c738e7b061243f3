// The bulk shell builder against the kernel's own add_vertex and add_face (and the shell's
// addDisconnectedFace for the faces it refuses): the very same arrays and the same faces refused,
// on test shapes, shapes with their faces shuffled and turned, random triangle soups and real
// files.
#include "quarnet/shell_builder.h"

#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <assimp/Importer.hpp>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "same_shell.h"
#include "shapes.h"
#include "vertex_join.h"

namespace fs = std::filesystem;
using namespace LibWrenna;
using VH = OpenMesh::VertexHandle;

namespace {

struct Tris {
  std::vector<MeshKernel::Point> points;
  std::vector<std::array<int, 3>> faces;
};

Tris fromShape(shapes::Shape const& s) {
  Tris t;
  for (auto const& p : s.v) t.points.emplace_back(p[0], p[1], p[2]);
  t.faces = s.f;
  return t;
}

// Both ways; faces are added one by one and a refused face is skipped by both.
void sameBothWays(Tris const& t, std::string const& what) {
  ConnectedMesh ref, ours;
  ref.request_face_normals();
  ours.request_face_normals();
  for (auto const& p : t.points) ref.add_vertex(p);
  quarnet::ShellBuilder builder(ours, t.points.size() / 2, t.faces.size() / 2);
  for (auto const& p : t.points) builder.addVertex(p);
  std::size_t refused = 0;
  for (std::size_t i = 0; i < t.faces.size(); ++i) {
    auto const& f = t.faces[i];
    if (f[0] == f[1] || f[1] == f[2] || f[0] == f[2]) continue;
    bool const a = ref.add_face(VH(f[0]), VH(f[1]), VH(f[2])).is_valid();
    bool const b = builder.addFace(VH(f[0]), VH(f[1]), VH(f[2]));
    ASSERT_EQ(a, b) << what << " face " << i;
    if (a) continue;
    // Refused: apart, on corners of its own.
    ++refused;
    ASSERT_TRUE(ref.addDisconnectedFace({VH(f[0]), VH(f[1]), VH(f[2])}).is_valid()) << what;
    builder.addApart(VH(f[0]), VH(f[1]), VH(f[2]));
  }
  builder.finish();
  std::vector<ConnectedMesh> pieces;
  ref.separateIntoConnectedComponents(pieces);
  // Vertices of no face are pieces of their own, unless a corner added apart stands for them.
  std::vector<char> standsFor(ref.n_vertices(), 0);
  for (auto v : ref.vertices())
    if (ref.data(v).twin >= 0) standsFor[ref.data(v).twin] = 1;
  std::size_t alone = 0;
  for (auto v : ref.vertices()) alone += !ref.halfedge_handle(v).is_valid() && !standsFor[v.idx()];
  EXPECT_EQ(builder.pieces(), pieces.size() + alone) << what;
  // Normals are compared only where both computed one: faces added apart. Faces the kernel took
  // have none yet (OpenMesh leaves them unset), so the arrays are compared without normals first.
  shapes::expectSameArrays(ref, ours, what, false);
  for (auto f : ref.all_faces())
    if (ref.data(ref.to_vertex_handle(ref.halfedge_handle(f))).twin >= 0) {
      ASSERT_EQ(ref.normal(f), ours.normal(f)) << what << " face " << f.idx();
    }
  std::size_t degenerate = 0;
  for (auto const& f : t.faces) degenerate += f[0] == f[1] || f[1] == f[2] || f[0] == f[2];
  EXPECT_EQ(ours.n_faces(), t.faces.size() - degenerate) << what;
  EXPECT_EQ(ours.n_vertices(), t.points.size() + 3 * refused) << what;
}

// The faces in a random order, each starting at a random corner: patches grow apart and meet,
// which takes the kernel's relinking of patches around a vertex.
Tris shuffled(Tris t, std::mt19937& rng) {
  std::shuffle(t.faces.begin(), t.faces.end(), rng);
  std::uniform_int_distribution<int> turn(0, 2);
  for (auto& f : t.faces) std::rotate(f.begin(), f.begin() + turn(rng), f.end());
  return t;
}

// Random triangles over few vertices: complex vertices and edges, refused faces, edges used in
// both directions and fans that meet at a corner.
Tris soup(std::mt19937& rng, int vertices, int faces) {
  Tris t;
  for (int i = 0; i < vertices; ++i) t.points.emplace_back(i, i * i % 7, 0.5 * i);
  std::uniform_int_distribution<int> pick(0, vertices - 1);
  for (int i = 0; i < faces; ++i) t.faces.push_back({pick(rng), pick(rng), pick(rng)});
  return t;
}

}  // namespace

TEST(ShellBuilder, SameAsTheKernelsFaceAdding) {
  std::vector<shapes::Shape> const shapes = {
      shapes::cube(),    shapes::twoBodies(),   shapes::flipped(4), shapes::insideOut(),
      shapes::openBox(), shapes::threeOnEdge(), shapes::torus(),    shapes::torus(3, 1, 61, 23)};
  std::mt19937 rng(20261215);
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    Tris const t = fromShape(shapes[i]);
    sameBothWays(t, "shape " + std::to_string(i));
    for (int round = 0; round < 6; ++round)
      sameBothWays(shuffled(t, rng),
                   "shape " + std::to_string(i) + " shuffled " + std::to_string(round));
  }
  for (int round = 0; round < 40; ++round)
    sameBothWays(soup(rng, 4 + round, 3 * round + 5), "soup " + std::to_string(round));
}

TEST(ShellBuilder, SameAsTheKernelsFaceAddingOnRealFiles) {
  char const* root = std::getenv("TM_SHARED_DATA");
  fs::path const dir = fs::path(root ? root : "../shared/data") / "meshes";
  if (!fs::exists(dir)) GTEST_SKIP() << "no shared data at " << dir;
  std::mt19937 rng(7);
  for (auto const& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().extension() != ".stl") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The vertices and faces the importer's road makes of the file (ASCII or binary).
    Assimp::Importer imp;
    imp.SetPropertyInteger(AI_CONFIG_PP_SBP_REMOVE, aiPrimitiveType_POINT | aiPrimitiveType_LINE);
    aiScene const* scene =
        detail::finishScene(imp, imp.ReadFileFromMemory(bytes.data(), bytes.size(), 0, "stl"));
    ASSERT_NE(scene, nullptr) << e.path();
    Tris t;
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
      aiMesh const* am = scene->mMeshes[m];
      int const base = static_cast<int>(t.points.size());
      for (unsigned v = 0; v < am->mNumVertices; ++v)
        t.points.emplace_back(am->mVertices[v].x, am->mVertices[v].y, am->mVertices[v].z);
      for (unsigned f = 0; f < am->mNumFaces; ++f) {
        unsigned const* c = am->mFaces[f].mIndices;
        if (am->mFaces[f].mNumIndices == 3)
          t.faces.push_back({base + static_cast<int>(c[0]), base + static_cast<int>(c[1]),
                             base + static_cast<int>(c[2])});
      }
    }
    std::string const name = e.path().filename().string();
    sameBothWays(t, name);
    for (int round = 0; round < 3; ++round)
      sameBothWays(shuffled(t, rng), name + " shuffled " + std::to_string(round));
  }
}

// A face on one vertex twice, or on a vertex never added, is refused and changes nothing (it once
// wrote past the arrays); such a face cannot be added apart either.
TEST(ShellBuilder, RefusesFacesOnRepeatedOrUnknownCorners) {
  ConnectedMesh shell;
  quarnet::ShellBuilder builder(shell, 4, 2);
  for (int i = 0; i < 3; ++i) builder.addVertex(MeshKernel::Point(i, i * i, 0));
  EXPECT_FALSE(builder.addFace(VH(0), VH(0), VH(0)));
  EXPECT_FALSE(builder.addFace(VH(0), VH(1), VH(1)));
  EXPECT_FALSE(builder.addFace(VH(2), VH(1), VH(2)));
  EXPECT_FALSE(builder.addFace(VH(0), VH(1), VH(3)));
  EXPECT_FALSE(builder.addFace(VH(-1), VH(1), VH(2)));
  EXPECT_THROW(builder.addApart(VH(0), VH(1), VH(7)), MeshError);
  EXPECT_EQ(builder.faces(), 0u);
  EXPECT_TRUE(builder.addFace(VH(0), VH(1), VH(2)));
  builder.finish();
  EXPECT_EQ(shell.n_faces(), 1u);
  EXPECT_EQ(shell.n_vertices(), 3u);
}

// A small shell that outgrows what it was told keeps about what it holds, not thousands of
// elements more (the arrays keep their room as long as the shell lives).
TEST(ShellBuilder, SmallShellGrowsInProportion) {
  ConnectedMesh shell;
  shell.request_face_normals();
  quarnet::ShellBuilder builder(shell, 3, 1);
  // A fan of four faces around vertex 0.
  builder.addVertex(MeshKernel::Point(0, 0, 0));
  for (int i = 0; i < 5; ++i) builder.addVertex(MeshKernel::Point(std::cos(i), std::sin(i), 0));
  for (int i = 1; i < 5; ++i) ASSERT_TRUE(builder.addFace(VH(0), VH(i), VH(i + 1)));
  builder.finish();
  ASSERT_EQ(shell.n_vertices(), 6u);
  ASSERT_EQ(shell.n_edges(), 9u);
  ASSERT_EQ(shell.n_faces(), 4u);
  auto held = [](auto const& property) { return property.data_vector().capacity(); };
  EXPECT_LE(held(shell.property(shell.points_pph())), 2 * shell.n_vertices());
  EXPECT_LE(held(shell.property(shell.edge_status_pph())), 2 * shell.n_edges());
  EXPECT_LE(held(shell.property(shell.halfedge_status_pph())), 2 * shell.n_halfedges());
  EXPECT_LE(held(shell.property(shell.face_normals_pph())), 2 * shell.n_faces());
}
