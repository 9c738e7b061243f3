// The binary STL reader's joining of equal positions against the importer's joining step: the
// same vertices in the same order and the same faces, on test shapes, real files and random
// meshes.
#include "vertex_join.h"

#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <assimp/Importer.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "shapes.h"
#include "stl_reader.h"
#include "wrenna/mesh.h"

namespace fs = std::filesystem;
using namespace LibWrenna;

namespace {

std::unique_ptr<Assimp::Importer> importer() {
  std::unique_ptr<Assimp::Importer> imp(new Assimp::Importer);
  imp->SetPropertyInteger(AI_CONFIG_PP_SBP_REMOVE, aiPrimitiveType_POINT | aiPrimitiveType_LINE);
  return imp;
}

// The joining table applied to an importer's mesh of positions: vertices no face uses are
// passed over, as the importer's step does, the others keep their order, faces are renumbered.
// False (and nothing changed) for a mesh without faces or with faces naming missing vertices.
bool joinWithTheTable(aiMesh* m) {
  if (!m || !m->mVertices || m->mNumVertices == 0 || !m->mFaces || m->mNumFaces == 0) return false;
  unsigned const n = m->mNumVertices;
  std::vector<bool> used(n, false);
  for (unsigned f = 0; f < m->mNumFaces; ++f) {
    aiFace const& face = m->mFaces[f];
    if (face.mNumIndices != 0 && !face.mIndices) return false;
    for (unsigned k = 0; k < face.mNumIndices; ++k) {
      if (face.mIndices[k] >= n) return false;
      used[face.mIndices[k]] = true;
    }
  }
  detail::PositionJoiner joiner(n, n / 2 + 16);
  std::vector<std::uint32_t> remap(n, 0);
  for (unsigned v = 0; v < n; ++v)
    if (used[v]) remap[v] = joiner.add(m->mVertices[v].x, m->mVertices[v].y, m->mVertices[v].z);
  for (unsigned f = 0; f < m->mNumFaces; ++f)
    for (unsigned k = 0; k < m->mFaces[f].mNumIndices; ++k)
      m->mFaces[f].mIndices[k] = remap[m->mFaces[f].mIndices[k]];
  std::vector<Vertex> const& kept = joiner.kept();
  for (std::size_t i = 0; i < kept.size(); ++i)
    m->mVertices[i] = aiVector3D(kept[i].x, kept[i].y, kept[i].z);
  m->mNumVertices = static_cast<unsigned>(kept.size());
  return true;
}

// Reads the bytes with the importer's clean-up and joining steps (flags 0x1800A), and with its
// clean-up steps and the joining table, and compares the scenes; answers whether the table joined
// every mesh.
bool sameBothWays(std::string const& bytes, char const* hint, std::string const& what) {
  auto ref = importer();
  aiScene const* a = ref->ReadFileFromMemory(bytes.data(), bytes.size(), 0, hint);
  if (a) {
    detail::dropAllButPositions(a);
    a = ref->ApplyPostProcessing(0x1800A);
  }
  auto ours = importer();
  aiScene const* b = ours->ReadFileFromMemory(bytes.data(), bytes.size(), 0, hint);
  bool fast = false;
  if (b) {
    detail::dropAllButPositions(b);
    b = ours->ApplyPostProcessing(aiProcess_Triangulate | aiProcess_SortByPType |
                                  aiProcess_FindDegenerates);
    fast = b != nullptr && b->mNumMeshes != 0;
    for (unsigned i = 0; b && i < b->mNumMeshes; ++i)
      fast = joinWithTheTable(b->mMeshes[i]) && fast;
  }
  EXPECT_EQ(a == nullptr, b == nullptr) << what;
  if (!a || !b) return fast;
  EXPECT_EQ(std::string(ref->GetErrorString()), std::string(ours->GetErrorString())) << what;
  EXPECT_EQ(a->mNumMeshes, b->mNumMeshes) << what;
  for (unsigned i = 0; i < a->mNumMeshes && i < b->mNumMeshes; ++i) {
    aiMesh const& x = *a->mMeshes[i];
    aiMesh const& y = *b->mMeshes[i];
    EXPECT_EQ(x.mPrimitiveTypes, y.mPrimitiveTypes) << what;
    EXPECT_EQ(x.mNumVertices, y.mNumVertices) << what << " mesh " << i;
    if (x.mNumVertices == y.mNumVertices) {
      EXPECT_EQ(std::memcmp(x.mVertices, y.mVertices, sizeof(aiVector3D) * x.mNumVertices), 0)
          << what << " mesh " << i;
    }
    EXPECT_EQ(x.mNumFaces, y.mNumFaces) << what << " mesh " << i;
    bool facesEqual = x.mNumFaces == y.mNumFaces;
    for (unsigned f = 0; facesEqual && f < x.mNumFaces; ++f) {
      aiFace const &p = x.mFaces[f], &q = y.mFaces[f];
      facesEqual = p.mNumIndices == q.mNumIndices &&
                   std::memcmp(p.mIndices, q.mIndices, sizeof(unsigned) * p.mNumIndices) == 0;
    }
    EXPECT_TRUE(facesEqual) << what << " mesh " << i;
  }
  return fast;
}

// Every test shape, defects included.
std::vector<shapes::Shape> testShapes() {
  return {shapes::cube(),      shapes::twoBodies(),         shapes::flipped(4),
          shapes::insideOut(), shapes::openBox(),           shapes::threeOnEdge(),
          shapes::torus(),     shapes::cube(2, -1, -0.5, 3)};
}

void putFloats(std::string& s, std::vector<float> const& f) {
  for (float x : f) shapes::putFloat(s, x);
}

struct Soup {
  std::vector<std::array<float, 3>> pool;  // positions, with repeats, -0 and neighbours
  std::vector<std::array<unsigned, 3>> tris;
};

// Random triangles over a small pool of positions: many shared corners, some degenerate faces,
// positions one unit in the last place apart and zeros of both signs.
Soup randomSoup(std::mt19937& rng, std::size_t triangles, float scale) {
  Soup s;
  std::uniform_int_distribution<int> grid(-6, 6);
  std::uniform_int_distribution<int> pick(0, 9);
  std::size_t const poolSize = triangles / 2 + 3;
  for (std::size_t i = 0; i < poolSize; ++i) {
    std::array<float, 3> p;
    for (float& c : p) {
      int const g = grid(rng);
      c = g == 0 ? (pick(rng) < 5 ? -0.0f : 0.0f) : g * scale;
      if (g != 0 && pick(rng) == 0) c = std::nextafter(c, 100.0f);
    }
    s.pool.push_back(p);
  }
  std::uniform_int_distribution<unsigned> corner(0, static_cast<unsigned>(poolSize - 1));
  for (std::size_t t = 0; t < triangles; ++t) {
    std::array<unsigned, 3> f{corner(rng), corner(rng), corner(rng)};
    if (pick(rng) == 0) f[2] = f[0];
    s.tris.push_back(f);
    if (pick(rng) == 0) {
      // A face without area on three different positions in a row.
      std::array<float, 3> const& a = s.pool[f[0]];
      std::array<float, 3> const& b = s.pool[f[1]];
      s.pool.push_back(
          {a[0] + (b[0] - a[0]) * 0.5f, a[1] + (b[1] - a[1]) * 0.5f, a[2] + (b[2] - a[2]) * 0.5f});
      s.tris.push_back({f[0], f[1], static_cast<unsigned>(s.pool.size() - 1)});
    }
  }
  return s;
}

std::string binaryStlOf(Soup const& s) {
  std::string out(80, ' ');
  std::uint32_t const n = static_cast<std::uint32_t>(s.tris.size());
  out.append(reinterpret_cast<char const*>(&n), 4);
  for (auto const& t : s.tris) {
    putFloats(out, {0, 0, 0});
    for (unsigned c : t) putFloats(out, {s.pool[c][0], s.pool[c][1], s.pool[c][2]});
    out.append(2, '\0');
  }
  return out;
}

// The same soup as OBJ, with quads, pentagons, lines and points mixed in.
std::string objOf(Soup const& s, std::mt19937& rng) {
  std::ostringstream o;
  o.precision(9);
  for (auto const& p : s.pool) o << "v " << p[0] << ' ' << p[1] << ' ' << p[2] << '\n';
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<unsigned> corner(1, static_cast<unsigned>(s.pool.size()));
  for (auto const& t : s.tris) {
    int const k = kind(rng);
    if (k == 0) {
      o << "l " << t[0] + 1 << ' ' << t[1] + 1 << '\n';
    } else if (k == 1) {
      o << "p " << t[0] + 1 << '\n';
    } else {
      o << "f " << t[0] + 1 << ' ' << t[1] + 1 << ' ' << t[2] + 1;
      if (k >= 8) o << ' ' << corner(rng);
      if (k == 9) o << ' ' << corner(rng);
      o << '\n';
    }
  }
  return o.str();
}

}  // namespace

TEST(VertexJoin, SameAsTheImportersJoinOnTestShapes) {
  int i = 0;
  for (shapes::Shape const& s : testShapes()) {
    std::string const what = "shape " + std::to_string(i++);
    EXPECT_TRUE(sameBothWays(shapes::binaryStl(s), "stl", what + " binary"));
    EXPECT_TRUE(sameBothWays(shapes::asciiStl(s), "stl", what + " ascii"));
    EXPECT_TRUE(sameBothWays(shapes::obj(s), "obj", what + " obj"));
  }
}

TEST(VertexJoin, SameAsTheImportersJoinOnRealFiles) {
  char const* root = std::getenv("TM_SHARED_DATA");
  fs::path const dir = fs::path(root ? root : "../shared/data") / "meshes";
  if (!fs::exists(dir)) GTEST_SKIP() << "no shared data at " << dir;
  std::size_t files = 0;
  for (auto const& e : fs::recursive_directory_iterator(dir)) {
    std::string const ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".stl" && ext != ".obj")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sameBothWays(bytes, ext.c_str() + 1, e.path().filename().string());
    ++files;
  }
  EXPECT_GT(files, 0u);
}

TEST(VertexJoin, SameAsTheImportersJoinOnRandomMeshes) {
  std::mt19937 rng(20261215);
  float const scales[] = {1.0f, 0.1f, 37.5f, 1e-4f, 3e5f};
  for (int round = 0; round < 40; ++round) {
    float const scale = scales[round % 5];
    Soup const s = randomSoup(rng, 50 + 97 * round, scale);
    std::string const what = "round " + std::to_string(round);
    EXPECT_TRUE(sameBothWays(binaryStlOf(s), "stl", what + " stl"));
    EXPECT_TRUE(sameBothWays(objOf(s, rng), "obj", what + " obj"));
  }
}

// Coordinates so close to each other near 0 that the importer's tolerance joins unequal
// positions, or so large that their differences overflow: still joined here, as the importer does.
TEST(VertexJoin, TinyAndHugeCoordinates) {
  std::mt19937 rng(7);
  float const denormal = std::nextafter(0.0f, 1.0f);
  float const cases[][2] = {
      {1e-30f, 2e-30f},
      {denormal, 0.0f},
      {-1e-25f, 1e-25f},
      {3e30f, 1.0f},
      {-1e38f, 1.0f},
      {3e38f, -3e38f},
      {6.1e-17f, -6.1e-17f},
      {-3e-20f, 2e-16f},
      {1.0f, std::nextafter(1.0f, 2.0f)},
      {std::ldexp(1.0f, 60), -std::ldexp(1.0f, -60)},
  };
  for (auto const& k : cases) {
    Soup s = randomSoup(rng, 300, 1.0f);
    s.pool[1][0] = k[0];
    s.pool[2][0] = k[1];
    s.pool[3] = {k[0], k[1], k[0]};
    s.pool[4] = {k[1], k[1], k[0]};
    s.tris.push_back({1, 2, 3});
    s.tris.push_back({3, 4, 2});
    std::string const what = std::to_string(k[0]) + " and " + std::to_string(k[1]);
    EXPECT_TRUE(sameBothWays(binaryStlOf(s), "stl", what)) << what;
  }
}

// The importer's table has the buckets a standard table reserved for that many corners has, and
// a position lands in the bucket the standard hash and remainder give.
TEST(VertexJoin, BucketsAsAReservedTable) {
  std::mt19937_64 rng(2026);
  auto anyFloat = [&rng] {
    std::uint32_t const bits = static_cast<std::uint32_t>(rng());
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  };
  for (std::size_t n : {1u, 2u, 5u, 9u, 13u, 14u, 15u, 97u, 1000u, 65536u, 300000u, 3011001u}) {
    std::unordered_map<int, int> table;
    table.reserve(n);
    std::size_t const buckets = table.bucket_count();
    EXPECT_EQ(detail::PositionJoiner::bucketsFor(n), buckets) << n;
    detail::PositionJoiner const joiner(n, 1);
    for (int i = 0; i < 20000; ++i) {
      float const p[3] = {anyFloat(), i % 3 ? anyFloat() : -0.0f, anyFloat()};
      std::size_t seed = 0;
      for (float c : p) seed ^= std::hash<float>()(c) + 0x9e3779b9 + (seed << 6) + (seed >> 2);
      ASSERT_EQ(joiner.bucketOf(p[0], p[1], p[2]), seed % buckets) << n << " " << p[0];
    }
  }
}

namespace {

// The shells of binary STL bytes by the library's own reader and by the importer with its own
// clean-up and joining steps (flags 0x1800A): the same points in the same order, the same faces.
void sameShellsBothReaders(std::string const& bytes, std::string const& what) {
  std::vector<char> const data(bytes.begin(), bytes.end());
  Mesh::Ptr ours = Mesh::emptyMesh("ours", false);
  Mesh::Ptr ref = Mesh::emptyMesh("ref", false);
  std::string error;
  bool refRead = false, oursRead = false;
  try {
    auto imp = importer();
    aiScene const* scene = imp->ReadFileFromMemory(data.data(), data.size(), 0, "stl");
    if (scene) {
      detail::dropAllButPositions(scene);
      scene = imp->ApplyPostProcessing(0x1800A);
    }
    if (scene) ref->meshFromScene(scene);
    refRead = scene != nullptr;
    if (!scene) error = imp->GetErrorString();
  } catch (std::exception const&) {
  }
  try {
    ours->readFromMemory(data, "", "ours", "stl");
    oursRead = true;
  } catch (std::exception const&) {
  }
  // A read whose faces all fall away is an error now; the importer's road yields no shell then.
  EXPECT_EQ(oursRead, refRead && !ref->getConnectedMeshes().empty()) << what << ": " << error;
  auto const& a = ref->getConnectedMeshes();
  auto const& b = ours->getConnectedMeshes();
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].n_vertices(), b[i].n_vertices()) << what << " shell " << i;
    ASSERT_EQ(a[i].n_faces(), b[i].n_faces()) << what << " shell " << i;
    for (auto v : a[i].vertices()) {
      ASSERT_EQ(a[i].point(v), b[i].point(v)) << what << " shell " << i << " vertex " << v.idx();
      ASSERT_EQ(a[i].data(v).twin, b[i].data(v).twin)
          << what << " shell " << i << " vertex " << v.idx();
    }
    for (auto f : a[i].faces()) {
      auto x = a[i].fv_range(f).to_vector(), y = b[i].fv_range(f).to_vector();
      ASSERT_EQ(x, y) << what << " shell " << i << " face " << f.idx();
    }
  }
  EXPECT_EQ(ref->isWatertight(), ours->isWatertight()) << what;
  EXPECT_EQ(ref->aabb().min(), ours->aabb().min()) << what;
  EXPECT_EQ(ref->aabb().max(), ours->aabb().max()) << what;
}

}  // namespace

TEST(BinaryStlReader, SameShellsAsTheImporterOnShapesRandomMeshesAndRealFiles) {
  int i = 0;
  for (shapes::Shape const& s : testShapes())
    sameShellsBothReaders(shapes::binaryStl(s), "shape " + std::to_string(i++));
  // Soups with shared, degenerate and nearly equal corners; tiny and huge coordinates go the
  // importer's way inside the reader, with the same result.
  std::mt19937 rng(20261216);
  float const scales[] = {1.0f, 0.1f, 37.5f, 1e-4f, 3e5f, 1e-30f, 3e30f};
  for (int round = 0; round < 28; ++round) {
    Soup s = randomSoup(rng, 40 + 71 * round, scales[round % 7]);
    if (round % 9 == 8) s.pool[0][1] = std::numeric_limits<float>::infinity();
    sameShellsBothReaders(binaryStlOf(s), "round " + std::to_string(round));
  }
  char const* root = std::getenv("TM_SHARED_DATA");
  fs::path const dir = fs::path(root ? root : "../shared/data") / "meshes";
  if (!fs::exists(dir)) GTEST_SKIP() << "no shared data at " << dir;
  for (auto const& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().extension() != ".stl") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() >= 84 && detail::binaryStlFacets(bytes.data(), bytes.size()) >= 0)
      sameShellsBothReaders(bytes, e.path().filename().string());
  }
}

// From 100k facets on, the file is read and joined on a second thread beside the building: the
// same shells, also where the reader falls back to the list (a refused face late in the file) or
// to the importer (a huge coordinate in the last facet), and straight from a file.
TEST(BinaryStlReader, BigFilesReadOnTwoThreadsGiveTheSameShells) {
  shapes::Shape const ring = shapes::torus(2, 1, 400, 160);  // 128,000 faces
  ASSERT_GE(ring.f.size(), 100000u);
  shapes::Shape refused = ring;
  refused.f.insert(refused.f.end() - 5, ring.f[7]);  // a face twice: the second is refused
  shapes::Shape huge = ring;
  huge.v.push_back({1e30, 0, 0});
  huge.f.back()[2] = static_cast<int>(huge.v.size() - 1);
  shapes::Shape const two = shapes::join(ring, shapes::cube(1, 10, 0, 0));
  std::vector<std::pair<std::string, shapes::Shape const*>> const cases = {
      {"torus", &ring},
      {"refused face", &refused},
      {"huge coordinate", &huge},
      {"two bodies", &two}};
  for (auto const& c : cases) sameShellsBothReaders(shapes::binaryStl(*c.second), c.first);

  fs::path const file =
      fs::temp_directory_path() / ("wrenna-big-" + std::to_string(::getpid()) + ".stl");
  {
    std::ofstream out(file, std::ios::binary);
    out << shapes::binaryStl(two);
  }
  Mesh::Ptr const read = Mesh::fromFileName(file.string(), "big two from a file");
  fs::remove(file);
  std::string const bytes = shapes::binaryStl(two);
  Mesh::Ptr const fromMemory = Mesh::fromMemory(std::vector<char>(bytes.begin(), bytes.end()), "",
                                                "big two from memory", "stl");
  ASSERT_EQ(read->getConnectedMeshes().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ConnectedMesh const& a = read->getConnectedMeshes()[i];
    ConnectedMesh const& b = fromMemory->getConnectedMeshes()[i];
    ASSERT_EQ(a.n_faces(), b.n_faces());
    for (auto f : a.faces()) ASSERT_EQ(a.fv_range(f).to_vector(), b.fv_range(f).to_vector());
    EXPECT_TRUE(a.isWatertight(false, garvel::Vector3(0, 0, 1)));
  }
}

namespace {

// A sphere of radius 1 about the origin as a script writes one: each pole repeated for every
// longitude, so the poles are rings of positions at about 1e-16 from the axis.
shapes::Shape uvSphere(int nu, int nv) {
  shapes::Shape s;
  double const pi = std::acos(-1.0);
  for (int j = 0; j <= nv; ++j)
    for (int i = 0; i <= nu; ++i) {
      double const t = pi * j / nv, u = 2 * pi * i / nu;
      s.v.push_back({std::sin(t) * std::cos(u), std::sin(t) * std::sin(u), std::cos(t)});
    }
  auto at = [nu](int i, int j) { return j * (nu + 1) + i; };
  for (int j = 0; j < nv; ++j)
    for (int i = 0; i < nu; ++i) {
      if (j != 0) s.f.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      if (j != nv - 1) s.f.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  return s;
}

// Every coordinate within 1e-6 of zero on the chosen axes replaced by noise of up to `size`, one
// value per vertex (as an exporter's vertex table would hold it).
shapes::Shape noisy(shapes::Shape s, int axes, double size, std::mt19937& rng) {
  std::uniform_real_distribution<double> noise(-size, size);
  for (auto& p : s.v)
    for (int k = 0; k < axes; ++k)
      if (std::fabs(p[k]) < 1e-6) p[k] = noise(rng);
  return s;
}

// The reader's own join on the bytes, as the fast road runs it; false when it must read again.
bool fastJoin(std::string const& stl) {
  std::size_t const n = (stl.size() - detail::kStlHeaderBytes) / detail::kStlFacetBytes;
  detail::BinaryStlReader reader(n, 3 * n);
  EXPECT_TRUE(reader.add(stl.data() + detail::kStlHeaderBytes, n));
  std::vector<Vertex> v;
  std::vector<IndexedTriangle> t;
  return reader.finish(v, t);
}

}  // namespace

// Floating-point noise around zero on one, two and three axes, positions one unit in the last
// place apart away from zero, tiny coordinates a few units apart, and corners a few millionths
// apart: the reader's shells are the importer's with its own joining step, shell for shell.
TEST(BinaryStlReader, NoiseAroundZeroAndNearlyEqualCornersAsTheImportersJoin) {
  std::mt19937 rng(37);
  struct Case {
    std::string what;
    shapes::Shape shape;
  };
  std::vector<Case> cases;
  shapes::Shape const sphere = uvSphere(64, 40);
  shapes::Shape const ring = shapes::torus(2, 1, 64, 24);
  cases.push_back({"sphere as computed", sphere});
  cases.push_back({"torus as computed", ring});
  for (int axes = 1; axes <= 3; ++axes)
    for (double size : {3e-16, 1e-20, 1e-35}) {
      std::string const n = std::to_string(axes) + " axes, noise " + std::to_string(size);
      cases.push_back({"sphere, " + n, noisy(sphere, axes, size, rng)});
      cases.push_back({"torus, " + n, noisy(ring, axes, size, rng)});
    }
  // A cube whose corners, away from zero, come once more a little away: one unit in the last
  // place, and a few millionths (within the importer's 1e-5, joined where they share a bucket).
  shapes::Shape const cube = shapes::cube(1, 5, 5, 5);
  for (double nudge : {0.0, 1e-6, 3e-6, 9e-6, 2e-5}) {
    shapes::Shape nudged = cube;
    for (auto& p : nudged.v)
      p[1] = nudge == 0 ? std::nextafter(static_cast<float>(p[1]), 100.0f) : p[1] + nudge;
    cases.push_back({"nearly equal corners away from zero, " + std::to_string(nudge),
                     shapes::join(cube, nudged)});
  }
  // The same cube with its twin a few units in the last place away near zero.
  shapes::Shape tiny = shapes::cube(1e-30, 0, 0, 0);
  shapes::Shape tinyTwin = tiny;
  for (auto& p : tinyTwin.v) p[0] = std::nextafter(static_cast<float>(p[0]), 1.0f);
  cases.push_back({"tiny twins", shapes::join(tiny, tinyTwin)});
  shapes::Shape pole = sphere;
  for (auto& p : pole.v)
    if (p[2] < -0.999999) p[0] = 1e-25 + 1e-31 * p[1];  // the south pole's ring, pressed together
  cases.push_back({"sphere, pole within the tolerance", pole});
  // Two corners 2.5e-16 apart that share a bucket of a nine-corner table (11 buckets), and two
  // 1e-6 apart in another.
  shapes::Shape three;
  three.v = {{6.80377296e-17, -1.01825662e-16, -1},
             {0.5, 0.7, 0.1},
             {0.3, 0.9, 0.2},
             {-9.46664801e-17, 7.76907685e-17, -1},
             {0.6, 0.8, 0.3},
             {0.2, 0.4, 0.95},
             {1, 1, 1},
             {-1, 1, 1},
             {1, -1, -1}};
  three.f = {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}};
  cases.push_back({"three facets", three});
  for (Case const& c : cases) {
    std::string const stl = shapes::binaryStl(c.shape);
    EXPECT_TRUE(fastJoin(stl)) << c.what;
    sameShellsBothReaders(stl, c.what);
  }
  Mesh::Ptr const joined = Mesh::fromMemory(
      [&] {
        std::string const b = shapes::binaryStl(three);
        return std::vector<char>(b.begin(), b.end());
      }(),
      "", "three facets", "stl");
  EXPECT_EQ(joined->getConnectedMeshes().size(), 2u);
}

namespace {

// Facets whose corners lie within 2e-6 of one of three points: any two corners about one point
// compare equal to the importer, so which of them it joins depends on its buckets alone.
shapes::Shape dust(std::size_t facets, std::mt19937& rng) {
  std::uniform_real_distribution<double> near(-2e-6, 2e-6);
  std::uniform_int_distribution<int> anchor(0, 2);
  double const at[3][3] = {{5, 5, 5}, {6, 5, 5}, {5, 6, 5}};
  shapes::Shape s;
  for (std::size_t f = 0; f < facets; ++f) {
    for (int k = 0; k < 3; ++k) {
      double const* a = at[anchor(rng)];
      s.v.push_back({a[0] + near(rng), a[1] + near(rng), a[2] + near(rng)});
    }
    int const i = static_cast<int>(3 * f);
    s.f.push_back({i, i + 1, i + 2});
  }
  return s;
}

}  // namespace

// Facets with two equal corners fall away before the importer joins, so its table has fewer
// buckets than the facet count suggests: the reader reads such files again with the right count
// (on one thread and on two, and on the road that rebuilds after a refused face).
TEST(BinaryStlReader, DroppedFacetsChangeTheBucketsAndTheJoin) {
  std::mt19937 rng(3711);
  struct Case {
    std::size_t dust;
    int ring;  // the torus beside the dust: ring * ring facets
    std::size_t dropped;
  };
  for (Case const c : {Case{300, 16, 0}, Case{300, 16, 1}, Case{300, 16, 9}, Case{300, 16, 40},
                       Case{300, 16, 150}, Case{3000, 320, 30000}}) {
    shapes::Shape s = shapes::join(dust(c.dust, rng), shapes::torus(2, 1, c.ring, c.ring / 2));
    for (std::size_t d = 0; d < c.dropped; ++d) s.f.push_back({0, 0, static_cast<int>(d % 9)});
    std::shuffle(s.f.begin(), s.f.end(), rng);
    std::string const what = std::to_string(s.f.size()) + " facets, " + std::to_string(c.dropped) +
                             " with two equal corners";
    std::string const stl = shapes::binaryStl(s);
    std::size_t corners = 0;
    for (std::size_t f = 0; f < s.f.size(); ++f) {
      float p[9];
      std::memcpy(p, stl.data() + detail::kStlHeaderBytes + f * detail::kStlFacetBytes + 12, 36);
      if (!detail::BinaryStlReader::degenerate(p)) corners += 3;
    }
    EXPECT_EQ(fastJoin(stl), detail::PositionJoiner::bucketsFor(3 * s.f.size()) ==
                                 detail::PositionJoiner::bucketsFor(corners))
        << what;
    sameShellsBothReaders(stl, what);
  }
}
