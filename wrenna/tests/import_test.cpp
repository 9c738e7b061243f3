#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "shapes.h"
#include "wrenna/io_error.h"
#include "wrenna/mesh.h"

using namespace LibWrenna;
namespace fs = std::filesystem;

namespace {

class Import : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wrenna_import_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(std::string const& name, std::string const& bytes) {
    std::string const p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // The IOError text of reading the file, or "" when it reads.
  static std::string failure(std::string const& path) {
    try {
      Mesh::fromFileName(path, "failing");
    } catch (IOError const& e) {
      return e.text();
    }
    return "";
  }

  fs::path dir_;
};

std::vector<char> bytesOf(std::string const& s) { return std::vector<char>(s.begin(), s.end()); }

void expectCube(Mesh const& m, std::string const& what) {
  ASSERT_EQ(m.getConnectedMeshes().size(), 1u) << what;
  EXPECT_EQ(m.getConnectedMeshes()[0].n_vertices(), 8u) << what;
  EXPECT_EQ(m.getConnectedMeshes()[0].n_faces(), 12u) << what;
  EXPECT_TRUE(m.isWatertight()) << what;
  EXPECT_TRUE(m.isManifold()) << what;
  double v = 0;
  m.getConnectedMeshes()[0].getCenterOfMass(&v);
  EXPECT_NEAR(v, 1.0, 1e-6) << what;
}

}  // namespace

TEST_F(Import, CubeInEveryFormReadsAsOneWatertightShell) {
  shapes::Shape const c = shapes::cube();
  struct Case {
    char const* file;
    std::string bytes;
  };
  Case const cases[] = {
      {"binary.stl", shapes::binaryStl(c)},
      {"ascii.stl", shapes::asciiStl(c)},
      {"solid-header.stl", shapes::binaryStl(c, "solid but binary")},
      {"cube.obj", shapes::obj(c)},
      {"UPPER.STL", shapes::binaryStl(c)},
      {"UPPER.OBJ", shapes::obj(c)},
  };
  for (Case const& k : cases) {
    std::string const p = write(k.file, k.bytes);
    Mesh::Ptr m = Mesh::fromFileName(p, "cube", 42);
    expectCube(*m, k.file);
    EXPECT_EQ(m->filePath(), p);
    EXPECT_EQ(m->fileId(), 42u);
    Mesh::Ptr mem = Mesh::fromMemory(bytesOf(k.bytes), "entry", "cube", fs::path(k.file).extension().string());
    expectCube(*mem, std::string("memory ") + k.file);
  }
  // The fallback reads a binary file with a "solid" header directly, leaving the bytes alone.
  std::vector<char> const solid = bytesOf(shapes::binaryStl(c, "solid but binary"));
  Mesh::Ptr m = Mesh::emptyMesh("fallback", false);
  m->readBadBinarySTLFromMemory(solid);
  expectCube(*m, "fallback");
  EXPECT_EQ(std::string(solid.data(), 5), "solid");
}

TEST_F(Import, DefectsAreSplitRepairedOrReported) {
  Mesh::Ptr two = Mesh::fromFileName(write("two.stl", shapes::binaryStl(shapes::twoBodies())), "two");
  EXPECT_EQ(two->getConnectedMeshes().size(), 2u);
  EXPECT_TRUE(two->isWatertight());

  Mesh::Ptr flipped = Mesh::fromFileName(write("flip.stl", shapes::binaryStl(shapes::flipped(4))), "f");
  expectCube(*flipped, "flipped face");

  Mesh::Ptr inside = Mesh::fromFileName(write("in.obj", shapes::obj(shapes::insideOut())), "in");
  double v = 0;
  inside->getConnectedMeshes()[0].getCenterOfMass(&v);
  EXPECT_LT(v, 0) << "a consistent shell is kept as it is";

  Mesh::Ptr open = Mesh::fromFileName(write("open.stl", shapes::asciiStl(shapes::openBox())), "o");
  EXPECT_TRUE(open->isManifold());
  EXPECT_FALSE(open->isWatertight());

  Mesh::Ptr fin = Mesh::fromFileName(write("fin.stl", shapes::binaryStl(shapes::threeOnEdge())), "fin");
  EXPECT_FALSE(fin->isManifold());
  EXPECT_FALSE(fin->isWatertight());

  // Two files into one mesh: the second's shells follow, the box covers both.
  Mesh::Ptr both = Mesh::emptyMesh("both", false);
  both->readFromFileName(write("a.stl", shapes::binaryStl(shapes::cube())), "a");
  both->readFromFileName(write("b.stl", shapes::binaryStl(shapes::cube(1, 5))), "b");
  ASSERT_EQ(both->getConnectedMeshes().size(), 2u);
  EXPECT_EQ(both->aabb().max().x(), 6);
  EXPECT_EQ(both->name(), "b");
}

TEST_F(Import, TriangleLists) {
  std::vector<Vertex> const v{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  Mesh::Ptr m = Mesh::emptyMesh("list", false);
  m->meshFromTriangleList(v, {{0, 0, 1}});
  EXPECT_TRUE(m->getConnectedMeshes().empty());
  try {
    m->meshFromTriangleList({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 3}});
    FAIL();
  } catch (MeshError const& e) {
    EXPECT_EQ(e.type(), MeshError::kVertexIndexOutOfRange);
  }
  EXPECT_TRUE(m->getConnectedMeshes().empty());
  m->meshFromTriangleList(v, {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}});
  ASSERT_EQ(m->getConnectedMeshes().size(), 1u);
  EXPECT_TRUE(m->isWatertight());
  std::vector<Vertex> nan = v;
  nan[1].y = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THROW(m->meshFromTriangleList(nan, {{0, 2, 1}}), IOError);
}

TEST_F(Import, BadInputFailsClearly) {
  shapes::Shape const c = shapes::cube();
  std::string const good = shapes::binaryStl(c);
  std::string overcount = good;
  overcount[80] = static_cast<char>(200);
  std::string nanStl = good;
  float const nan = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(&nanStl[84 + 12], &nan, 4);
  shapes::Shape badIndex = c;
  badIndex.f.push_back({0, 1, 40});
  std::string const magic = "file too small to be a binary STL";
  std::string const noMagic = "readBadBinarySTLFromMemory's magic failed to work.";
  struct Case {
    char const* file;
    std::string bytes;
    std::string error;
  };
  Case const cases[] = {
      {"empty.stl", "", magic},
      {"truncated.stl", good.substr(0, 300), noMagic},
      {"short.stl", good.substr(0, 83), magic},
      {"junk84.stl", std::string(84, 'x'), noMagic},
      {"overcount.stl", overcount, noMagic},
      {"nan.stl", nanStl, "mesh has a coordinate that is not a finite number"},
      {"nan.obj", "v 0 0 0\nv nan 0 0\nv 0 1 0\nf 1 2 3\n", "mesh has a coordinate that is not a finite number"},
      {"junk.txt", "hello world, this is not a mesh at all but quite long enough " + std::string(100, '.'), noMagic},
      {"fake.ply", "ply\nformat ascii 1.0\nelement vertex 0\nend_header\n" + std::string(60, ' '), noMagic},
  };
  for (Case const& k : cases) EXPECT_EQ(failure(write(k.file, k.bytes)), k.error) << k.file;
  EXPECT_EQ(failure((dir_ / "missing.stl").string()), "unable to open file in readBadBinarySTLFromFile");

  // Out-of-range OBJ indices never reach the shells.
  std::string const p = write("index.obj", shapes::obj(badIndex));
  try {
    Mesh::Ptr m = Mesh::fromFileName(p, "index");
    EXPECT_EQ(m->getConnectedMeshes().size(), 1u);
  } catch (IOError const&) {
  } catch (MeshError const&) {
  }
  // A long solid name is fine.
  std::string const longName = shapes::asciiStl(c, std::string(300, 'n'));
  expectCube(*Mesh::fromFileName(write("long.stl", longName), "long"), "long name");
  // A failed read records nothing and leaves no name.
  std::size_t const before = Mesh::meshCacheSize();
  EXPECT_THROW(Mesh::fromFileName(write("e.stl", ""), "x"), IOError);
  EXPECT_EQ(Mesh::meshCacheSize(), before);
}

TEST_F(Import, RealWorldFiles) {
  char const* root = std::getenv("TM_SHARED_DATA");
  fs::path const dir = fs::path(root ? root : "../shared/data") / "meshes" / "admesh-block";
  if (!fs::exists(dir)) GTEST_SKIP() << "no shared data at " << dir;
  struct Case {
    char const* file;
    std::size_t shells;
    bool watertight;
  };
  Case const cases[] = {
      {"basic.stl", 1, true},          {"binary.stl", 1, true},
      // The "good" forms keep the corner that is off by 0.0005 (or 0.1): without tolerance
      // matching, which this library does not do, the seam stays open.
      {"exact-good.stl", 1, false},    {"exact-bad.stl", 1, false},
      {"nearby-good.stl", 1, false},
      {"nearby-bad.stl", 1, false},    {"fill-holes-bad.stl", 1, false},
      {"fill-holes-good.stl", 1, true}, {"normal-directions-bad.stl", 1, true},
      {"merge.stl", 2, true},          {"xy-mirror.stl", 1, true},
      {"remove-unconnected-good.stl", 2, true},
  };
  for (Case const& k : cases) {
    Mesh::Ptr m = Mesh::fromFileName((dir / k.file).string(), k.file);
    EXPECT_EQ(m->getConnectedMeshes().size(), k.shells) << k.file;
    EXPECT_EQ(m->isWatertight(), k.watertight) << k.file;
  }
  // The repaired winding faces outward.
  Mesh::Ptr m = Mesh::fromFileName((dir / "normal-directions-bad.stl").string(), "n");
  double v = 0;
  m->getConnectedMeshes()[0].getCenterOfMass(&v);
  EXPECT_GT(v, 0);
  // The stray facet becomes a shell of its own beside the two cubes.
  Mesh::Ptr extra = Mesh::fromFileName((dir / "remove-unconnected-bad.stl").string(), "r");
  ASSERT_EQ(extra->getConnectedMeshes().size(), 3u);
  EXPECT_EQ(extra->getConnectedMeshes()[0].n_faces(), 1u);
  EXPECT_FALSE(extra->isWatertight());
}
