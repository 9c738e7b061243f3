#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <assimp/Importer.hpp>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "shapes.h"
#include "stl_reader.h"
#include "wrenna/io_error.h"
#include "wrenna/mesh.h"
#include "wrenna/thing.h"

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
  // The IOError text of reading the bytes from memory under `name` and `hint`, or "" when they
  // read.
  static std::string memoryFailure(std::string const& bytes, std::string const& name,
                                   std::string const& hint) {
    try {
      Mesh::fromMemory(std::vector<char>(bytes.begin(), bytes.end()), name, "m", hint);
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
    Mesh::Ptr mem =
        Mesh::fromMemory(bytesOf(k.bytes), "entry", "cube", fs::path(k.file).extension().string());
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
  Mesh::Ptr two =
      Mesh::fromFileName(write("two.stl", shapes::binaryStl(shapes::twoBodies())), "two");
  EXPECT_EQ(two->getConnectedMeshes().size(), 2u);
  EXPECT_TRUE(two->isWatertight());

  Mesh::Ptr flipped =
      Mesh::fromFileName(write("flip.stl", shapes::binaryStl(shapes::flipped(4))), "f");
  expectCube(*flipped, "flipped face");

  Mesh::Ptr inside = Mesh::fromFileName(write("in.obj", shapes::obj(shapes::insideOut())), "in");
  double v = 0;
  inside->getConnectedMeshes()[0].getCenterOfMass(&v);
  EXPECT_LT(v, 0) << "a consistent shell is kept as it is";

  Mesh::Ptr open = Mesh::fromFileName(write("open.stl", shapes::asciiStl(shapes::openBox())), "o");
  EXPECT_TRUE(open->isManifold());
  EXPECT_FALSE(open->isWatertight());

  Mesh::Ptr fin =
      Mesh::fromFileName(write("fin.stl", shapes::binaryStl(shapes::threeOnEdge())), "fin");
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

namespace {

// The importer's own error text for binary STL bytes whose header begins with "solid", read with
// those letters hidden.
std::string importersText(std::string bytes) {
  bytes.replace(0, 5, "binst");
  Assimp::Importer imp;
  EXPECT_EQ(imp.ReadFileFromMemory(bytes.data(), bytes.size(), 0, "stl"), nullptr);
  return imp.GetErrorString();
}

// The failure text of the importer's road for the bytes: the importer, and when it delivers no
// scene the binary STL whose header begins with "solid". Empty when it reads.
std::string importerRoadFailure(std::string const& bytes, std::string const& hint) {
  Mesh::Ptr m = Mesh::emptyMesh("importer's road", false);
  std::string error;
  try {
    if (!m->loadAssimpMeshFromMemory(bytesOf(bytes), hint, error))
      m->readBadBinarySTLFromMemory(bytesOf(bytes));
    else if (!error.empty())
      return error;
  } catch (IOError const& e) {
    return e.text();
  }
  return "";
}

// What the importer itself makes of STL bytes with the library's clean-up steps: whether it
// delivers a scene, its error text and the faces of the scene.
struct ImporterReading {
  bool read = false;
  std::string error;
  std::size_t faces = 0;
};

ImporterReading importerReads(std::string const& bytes) {
  Assimp::Importer imp;
  imp.SetPropertyInteger(AI_CONFIG_PP_SBP_REMOVE, aiPrimitiveType_POINT | aiPrimitiveType_LINE);
  aiScene const* s = imp.ReadFileFromMemory(bytes.data(), bytes.size(), 0x1800A, "stl");
  ImporterReading r;
  r.read = s != nullptr;
  r.error = imp.GetErrorString();
  for (unsigned i = 0; s && i < s->mNumMeshes; ++i) r.faces += s->mMeshes[i]->mNumFaces;
  return r;
}

// Where the n-th vertex line (from 0) of the text begins.
std::size_t vertexLine(std::string const& text, std::size_t n) {
  std::size_t at = text.find("vertex ");
  for (std::size_t i = 0; i < n; ++i) at = text.find("vertex ", at + 1);
  return text.rfind('\n', at) + 1;
}

// The text with the numbers of its n-th vertex line replaced.
std::string withVertex(std::string text, std::size_t n, std::string const& numbers) {
  std::size_t const at = text.find("vertex ", vertexLine(text, n)) + 7;
  return text.replace(at, text.find('\n', at) - at, numbers);
}

std::string withoutVertex(std::string text, std::size_t n) {
  std::size_t const at = vertexLine(text, n);
  return text.erase(at, text.find('\n', at) + 1 - at);
}

std::string const kTooSmall = "file too small to be a binary STL";
std::string const kNoMagic = "readBadBinarySTLFromMemory's magic failed to work.";
std::string const kCannotOpen = "unable to open file in readBadBinarySTLFromFile";
std::string const kNoFaces = "holds no faces (not a mesh file?)";

}  // namespace

// What cannot be read fails with the reader's words, the same from a file and from memory; a
// binary STL that the importer cannot read gives the importer's own words, on the fast road too.
// No file that yields no face passes for an empty mesh.
TEST_F(Import, BadInputFailsClearly) {
  shapes::Shape const c = shapes::cube();
  std::string const good = shapes::binaryStl(c);
  ASSERT_NE(good.substr(0, 5), "solid");
  std::string overcount = good;
  overcount[80] = static_cast<char>(200);
  std::string nanStl = good;
  float const nan = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(&nanStl[84 + 12], &nan, 4);
  std::string random(3000, '\0');
  std::mt19937 rng(27);
  for (char& b : random) b = static_cast<char>(rng());
  std::string const zip = std::string("PK\x03\x04\x14\0\0\0\x08\0", 10) + random.substr(0, 200);
  std::string const degenerate =
      shapes::binaryStl(shapes::Shape{{{0, 0, 0}, {1, 0, 0}}, {{0, 0, 1}}});
  std::string const solidBinary = "solid" + good.substr(5, 200);
  std::string solidNoFacets = good.substr(0, 80) + std::string(4, '\0');
  solidNoFacets.replace(0, 5, "solid");
  struct Case {
    char const* file;
    std::string bytes;
    std::string error;
  };
  Case const cases[] = {
      {"empty.stl", "", kTooSmall},
      {"short.stl", good.substr(0, 83), kTooSmall},
      {"truncated.stl", good.substr(0, 300), kNoMagic},
      {"overcount.stl", overcount, kNoMagic},
      {"junk84.stl", std::string(84, 'x'), kNoMagic},
      {"no-facets.stl", good.substr(0, 80) + std::string(4, '\0'), kNoMagic},
      {"solid-no-facets.stl", solidNoFacets, importersText(solidNoFacets)},
      {"degenerate.stl", degenerate, kNoMagic},
      {"solid-binary.stl", solidBinary, importersText(solidBinary)},
      {"nan.stl", nanStl, "mesh has a coordinate that is not a finite number"},
      {"nan.obj", "v 0 0 0\nv nan 0 0\nv 0 1 0\nf 1 2 3\n",
       "mesh has a coordinate that is not a finite number"},
      // OBJ and other files the importer does not read end in the binary STL reader.
      {"random.obj", random, kNoFaces},
      {"text.obj",
       "hello world, this is not a mesh at all but long enough to pass " + std::string(100, '.'),
       kNoFaces},
      {"short.obj", "hello\n", kTooSmall},
      {"zip.obj", zip, kNoFaces},
      {"lines.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nl 1 2\nl 2 3\np 1\n", kTooSmall},
      {"junk.txt",
       "hello world, this is not a mesh at all but quite long enough " + std::string(100, '.'),
       kNoMagic},
      {"fake.ply", "ply\nformat ascii 1.0\nelement vertex 0\nend_header\n" + std::string(60, ' '),
       kNoMagic},
  };
  for (Case const& k : cases) {
    std::string const p = write(k.file, k.bytes);
    EXPECT_EQ(failure(p), k.error) << k.file;
    std::string const hint = fs::path(k.file).extension().string();
    try {
      Mesh::fromMemory(bytesOf(k.bytes), "project/entry", "m", hint);
      ADD_FAILURE() << "memory " << k.file;
    } catch (IOError const& x) {
      EXPECT_EQ(x.text(), k.error) << "memory " << k.file;
    }
    // The importer's road says the same of every file the binary STL reader could take.
    // (Not-finite coordinates are a refusal of ours, not the importer's.)
    bool const refusal = k.error == "mesh has a coordinate that is not a finite number";
    if (hint == ".stl" && k.bytes.size() >= 84 && k.bytes.substr(0, 5) != "solid" && !refusal) {
      EXPECT_EQ(importerRoadFailure(k.bytes, hint), k.error) << "importer's road " << k.file;
    }
  }
  // Only regular files are read: a folder (whose size the stream reports as 2^63 - 1) or a
  // device is refused before anything is read from it.
  for (char const* name : {"folder.stl", "folder.obj", "folder"}) {
    fs::create_directory(dir_ / name);
    EXPECT_EQ(failure((dir_ / name).string()), kCannotOpen) << name;
  }
  EXPECT_EQ(failure("/dev/null"), kCannotOpen);
  EXPECT_EQ(failure((dir_ / "missing.stl").string()), kCannotOpen);
  EXPECT_EQ(failure((dir_ / "missing.obj").string()), kCannotOpen);
}

// The fast binary STL road and the importer's road fail with the same words on the same bytes:
// files whose facets all fall away or that hold none, with either header, and cut or padded ones.
TEST_F(Import, BinaryStlFailuresAsTheImportersRoadSaysThem) {
  std::string const good = shapes::binaryStl(shapes::cube());
  std::string const degenerate =
      shapes::binaryStl(shapes::Shape{{{0, 0, 0}, {1, 0, 0}}, {{0, 0, 1}, {1, 1, 0}}});
  std::vector<std::string> bad = {good.substr(0, 80) + std::string(4, '\0'), degenerate,
                                  good.substr(0, 84), good + std::string(50, '\0'),
                                  good.substr(0, 134)};
  std::size_t const plain = bad.size();
  for (std::size_t i = 0; i < plain; ++i) bad.push_back("solid" + bad[i].substr(5));
  for (std::size_t i = 0; i < bad.size(); ++i) {
    std::string const what = "file " + std::to_string(i);
    std::string const expected = importerRoadFailure(bad[i], ".stl");
    std::string const p = write("bad" + std::to_string(i) + ".stl", bad[i]);
    std::string const e = failure(p);
    if (expected.empty()) {
      EXPECT_EQ(e, "") << what;  // reads on both roads
      continue;
    }
    EXPECT_EQ(e, expected) << what;
    EXPECT_EQ(memoryFailure(bad[i], "", "stl"), expected) << what << " read from memory";
  }
}

// ASCII STL that the importer cannot read fails as every file it cannot read does: the importer's
// own words stay in the error text of its read, and the file then goes to the binary STL reader
// for a "solid" header, whose words are the importer's again (or too small).
TEST_F(Import, AsciiStlTheImporterCannotReadFailsInItsWords) {
  std::string const cube = shapes::asciiStl(shapes::cube());
  std::size_t const facet2 = cube.find("facet normal", cube.find("endfacet"));
  std::string upper = cube;
  for (std::size_t at = upper.find("vertex"); at != std::string::npos; at = upper.find("vertex"))
    upper.replace(at, 6, "VERTEX");
  std::string const other = shapes::asciiStl(shapes::cube(1, 5, 0, 0), "other");
  std::string noNormal = cube;
  noNormal.replace(facet2, 18, "facet");
  ASSERT_EQ(noNormal.substr(facet2, 6), "facet\n");
  struct Case {
    char const* what;
    std::string bytes;
    std::string importerSays;
  } const cases[] = {
      {"facet of two vertices", withoutVertex(cube, 2), "STL: Invalid number of vertices"},
      {"a word for a number", withVertex(cube, 4, "0 one 0"), ""},
      {"a word for a number in a normal", std::string(cube).replace(facet2 + 15, 1, "x"), ""},
      {"keywords in capitals", upper, "Normal buffer size does not match position buffer size"},
      {"a facet without its normal", noNormal,
       "Normal buffer size does not match position buffer size"},
      {"an empty second solid", cube + "solid second\nendsolid second\n", ""},
      {"a solid without facets", "solid t\nendsolid t\n", ""},
      // A later solid that the importer gives up in: the same words as for the whole text.
      {"a second solid with a word for a number", cube + withVertex(other, 30, "0 0 zero"), ""},
      {"a second solid with a facet of two vertices", cube + withoutVertex(other, 5),
       "STL: Invalid number of vertices"},
      {"a third solid named with 1024 letters",
       cube + other + "solid " + std::string(1024, 'n') + other.substr(other.find('\n')),
       "STL: Node name too long"},
  };
  for (Case const& k : cases) {
    ImporterReading const importer = importerReads(k.bytes);
    ASSERT_FALSE(importer.read) << k.what;
    if (!k.importerSays.empty()) {
      EXPECT_EQ(importer.error, k.importerSays) << k.what;
    }
    std::string const expected = k.bytes.size() < 84 ? kTooSmall : importersText(k.bytes);
    EXPECT_EQ(failure(write("bad.stl", k.bytes)), expected) << k.what;
    EXPECT_EQ(memoryFailure(k.bytes, "entry.stl", ".stl"), expected)
        << k.what << " read from memory";
    Mesh::Ptr m = Mesh::emptyMesh("importer's words", false);
    std::string error;
    EXPECT_FALSE(m->loadAssimpMeshFromMemory(bytesOf(k.bytes), "stl", error)) << k.what;
    EXPECT_EQ(error, importer.error) << k.what;
  }
}

// What the importer reads right of ASCII STL that strays from the format is read as it reads it:
// text after "endsolid" (the importer stops there unless another solid begins), words it does not
// know, decimal commas, long numbers that it reads exactly.
TEST_F(Import, AsciiStlStrayingFromTheFormatReadsAsTheImporterReadsIt) {
  std::string const cube = shapes::asciiStl(shapes::cube());
  std::string const other = shapes::asciiStl(shapes::cube(1, 5, 0, 0), "other");
  std::string const oneFacet =
      other.substr(other.find("  facet"), other.find("endfacet") + 9 - other.find("  facet"));
  std::string bare = cube;
  for (char const* line : {"    outer loop\n", "    endloop\n"})
    for (std::size_t at = bare.find(line); at != std::string::npos; at = bare.find(line))
      bare.erase(at, std::strlen(line));
  std::string commas = shapes::asciiStl(shapes::cube(0.5));
  for (std::size_t at = commas.find("0.5"); at != std::string::npos; at = commas.find("0.5"))
    commas[at + 1] = ',';
  std::string const torus = shapes::asciiStl(shapes::torus(2, 1, 16, 8));
  std::string exact = shapes::asciiStl(shapes::cube(1e19));
  ASSERT_NE(exact.find("vertex 1e+19"), std::string::npos);
  for (std::size_t at = exact.find("1e+19"); at != std::string::npos; at = exact.find("1e+19"))
    exact.replace(at, 5, "10000000000000000000");
  struct Case {
    char const* what;
    std::string bytes;
    std::size_t shells, faces;
  } const cases[] = {
      {"text after endsolid", cube + "written by hand, 3 facets fixed\n", 1, 12},
      {"a second solid", cube + other, 2, 24},
      {"facets after endsolid", cube + oneFacet, 1, 12},
      {"a second solid without endsolid", cube + other.substr(0, other.find("endsolid")), 2, 24},
      {"unknown words", std::string(cube).replace(cube.find("outer loop"), 10, "outer lop"), 1, 12},
      {"no outer loop and endloop", bare, 1, 12},
      {"decimal commas", commas, 1, 12},
      {"leading zeros", withVertex(cube, 1, "000000000000000000000000001 1 0"), 1, 12},
      {"20-digit numbers read exactly", exact, 1, 12},
      // The importer drops a vertex before a solid's first facet; nothing of a facet is lost.
      {"a vertex before the first facet",
       "solid test\n vertex 5 5 5\n" + cube.substr(cube.find('\n') + 1), 1, 12},
      {"a vertex before the second solid's first facet",
       cube + "solid other\n  vertex 5 5 5\n" + other.substr(other.find('\n') + 1), 2, 24},
      // Reading ends at "endsolid" when no solid follows, and at a zero byte (past the first 4 KiB,
      // where a zero byte says binary).
      {"a zero byte and text after endsolid",
       torus + std::string(1, '\0') + "written by hand, 3 facets fixed\n", 1, 256},
      {"a zero byte on the endsolid line",
       torus.substr(0, torus.size() - 1) + std::string(1, '\0') + "padding\n", 1, 256},
  };
  for (Case const& k : cases) {
    ImporterReading const importer = importerReads(k.bytes);
    EXPECT_TRUE(importer.read) << k.what << ": " << importer.error;
    EXPECT_EQ(importer.faces, k.faces) << k.what;
    for (bool fromFile : {true, false}) {
      Mesh::Ptr m;
      try {
        m = fromFile ? Mesh::fromFileName(write("stray.stl", k.bytes), "m")
                     : Mesh::fromMemory(bytesOf(k.bytes), "entry.stl", "m", "stl");
      } catch (IOError const& e) {
        ADD_FAILURE() << k.what << ": " << e.text();
        continue;
      }
      EXPECT_EQ(m->getConnectedMeshes().size(), k.shells) << k.what;
      std::size_t faces = 0;
      for (auto const& shell : m->getConnectedMeshes()) faces += shell.n_faces();
      EXPECT_EQ(faces, k.faces) << k.what;
    }
  }
}

// A short text (in its first 4 KiB, where a control byte says binary) that ends with a zero byte
// or a Ctrl-Z after its "endsolid", or has one on that line after the word, or a zero byte and
// then another solid: the importer reads the solid before it, and so do both roads. A binary STL
// whose header begins with "solid" and whose size does not fit its count is still refused in the
// importer's words, also with "endsolid" somewhere after its first records.
TEST_F(Import, AsciiStlShortTextsEndedByAControlByteRead) {
  std::string const cube = shapes::asciiStl(shapes::cube());
  ASSERT_LT(cube.size(), 4096u);
  std::string crlf;
  for (char c : cube) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string const other = shapes::asciiStl(shapes::cube(1, 5, 0, 0), "other");
  std::string const lastLine = cube.substr(0, cube.size() - 1);  // without its newline
  std::string const zero(1, '\0');
  std::string const binary = shapes::binaryStl(shapes::cube());
  std::string const solidBinary = "solid" + binary.substr(5, 200);
  struct Case {
    char const* what;
    std::string bytes;
    std::size_t faces;  // 0: refused in the importer's words
  } const cases[] = {
      {"a zero byte after endsolid", cube + zero, 12},
      {"a zero byte and text after endsolid", cube + zero + "written by hand, 3 facets fixed\n",
       12},
      {"a zero byte on the endsolid line", lastLine + zero + "padding\n", 12},
      {"a Ctrl-Z after endsolid", crlf + "\x1a", 12},
      {"a Ctrl-Z on the endsolid line", lastLine + "\x1a", 12},
      {"a zero byte, then another solid", cube + zero + other, 12},
      {"binary with a solid header", solidBinary, 0},
      {"binary with a solid header, endsolid after its records", solidBinary + "endsolid x\n", 0},
  };
  for (Case const& k : cases) {
    ImporterReading const importer = importerReads(k.bytes);
    if (k.faces == 0) {
      std::string const words = importersText(k.bytes);
      EXPECT_EQ(failure(write("junk.stl", k.bytes)), words) << k.what;
      EXPECT_EQ(memoryFailure(k.bytes, "entry.stl", "stl"), words) << k.what << " read from memory";
      continue;
    }
    EXPECT_TRUE(importer.read) << k.what << ": " << importer.error;
    EXPECT_EQ(importer.faces, k.faces) << k.what;
    for (bool fromFile : {true, false}) {
      try {
        Mesh::Ptr const m = fromFile ? Mesh::fromFileName(write("short.stl", k.bytes), "m")
                                     : Mesh::fromMemory(bytesOf(k.bytes), "entry.stl", "m", "stl");
        expectCube(*m, k.what);
      } catch (IOError const& e) {
        ADD_FAILURE() << k.what << (fromFile ? " from a file: " : " from memory: ") << e.text();
      }
    }
  }
}

// What the importer reads wrongly of ASCII STL without a word is refused with the reason: numbers
// it reads as others (run together too), numbers and vertices it drops, a zero byte inside a solid
// after which it reads nothing.
TEST_F(Import, AsciiStlWhatTheImporterReadsWronglyIsRefused) {
  std::string const cube = shapes::asciiStl(shapes::cube());
  std::string const first =
      "solid test\n  facet normal 0 0 0\n    outer loop\n      vertex 0 0 0\n";
  ASSERT_EQ(cube.substr(0, first.size()), first);
  std::string const torus = shapes::asciiStl(shapes::torus(2, 1, 16, 8));
  std::size_t const late = torus.find("  facet", 5000);
  ASSERT_NE(late, std::string::npos);
  std::size_t const lateLine = std::count(torus.begin(), torus.begin() + late, '\n') + 1;
  std::string const prefix = "not a valid ASCII STL file: ";
  struct Case {
    char const* what;
    std::string bytes;
    std::string error;
  } const cases[] = {
      // A facet falls away: its corner reads as 0.
      {"an integer part of 21 digits", withVertex(cube, 1, "100000000000000000000 0 0"),
       "line 5: the number 100000000000000000000 cannot be read as written (it reads as 0)"},
      {"an integer part beyond 64 bits", withVertex(cube, 0, "0 123456789012345678901 0"),
       "line 4: the number 123456789012345678901 cannot be read as written (it reads as "
       "1.27763251e+19)"},
      {"an exponent of 20 digits", withVertex(cube, 3, "1e99999999999999999999 0 0"),
       "line 11: the number 1e99999999999999999999 cannot be read as written (it reads as 1)"},
      {"digits past the 15th decimal", withVertex(cube, 2, "0 0.0000000000000001e16 0"),
       "line 6: the number 0.0000000000000001e16 cannot be read as written (it reads as 0)"},
      {"a facet of four vertices",
       cube.substr(0, first.size()) + "      vertex 1 1 0\n" + cube.substr(first.size()),
       "line 7: facet 1 has more than 3 vertices"},
      // Numbers run together: the importer reads on into the next coordinate.
      {"1.5.3", withVertex(cube, 1, "1.5.3 0 0"),
       "line 5: the number 1.5.3 cannot be read as written (it reads as 1.5)"},
      {"1,5,0", withVertex(cube, 1, "1,5,0 0 0"),
       "line 5: the number 1,5,0 cannot be read as written (it reads as 1.5)"},
      {"run together on the third", withVertex(cube, 2, "0 1 1.5.5"),
       "line 6: the number 1.5.5 cannot be read as written (it reads as 1.5)"},
      {"a fourth number", withVertex(cube, 5, "1 0 0 7"),
       "line 13: the number 7 cannot be read as written (it is dropped)"},
      // NaN and infinities run together: what the importer reads of them.
      {"inf5", withVertex(cube, 1, "inf5 0 0"),
       "line 5: the number inf5 cannot be read as written (it reads as inf)"},
      {"-infinity5", withVertex(cube, 2, "0 -infinity5 0"),
       "line 6: the number -infinity5 cannot be read as written (it reads as -inf)"},
      {"-NaN5 (the sign is not kept)", withVertex(cube, 3, "0 0 -NaN5"),
       "line 11: the number -NaN5 cannot be read as written (it reads as nan)"},
      {"a zero byte past the first 4 KiB",
       torus.substr(0, late) + std::string(1, '\0') + torus.substr(late),
       "line " + std::to_string(lateLine) + ": a zero byte, at which reading would stop"},
  };
  for (Case const& k : cases) {
    ImporterReading const importer = importerReads(k.bytes);
    EXPECT_TRUE(importer.read) << k.what << ": " << importer.error;
    EXPECT_EQ(importer.error, "") << k.what;
    EXPECT_EQ(failure(write("wrong.stl", k.bytes)), prefix + k.error) << k.what;
    EXPECT_EQ(memoryFailure(k.bytes, "entry.stl", "stl"), prefix + k.error)
        << k.what << " read from memory";
  }
  // The cube whose corner reads as 0 keeps 11 of its 12 faces in the importer's reading.
  EXPECT_EQ(importerReads(cases[0].bytes).faces, 11u);
}

// A text that ends inside a facet, from its "facet" to its "endfacet", is cut off: refused, where
// the importer would read the facets before it or the cut one too, or fail on the end in words
// that say nothing of it. One that ends after a whole facet, without "endsolid", reads as the
// importer reads it.
TEST_F(Import, AsciiStlCutOffInsideAFacetIsRefused) {
  std::string const cube = shapes::asciiStl(shapes::cube());
  std::string const other = shapes::asciiStl(shapes::cube(1, 5, 0, 0), "other");
  std::size_t const last = cube.rfind("  facet") + 2;
  auto upTo = [&cube, last](char const* text, std::size_t extra) {
    std::size_t const at = cube.find(text, last);
    EXPECT_NE(at, std::string::npos) << text;
    return cube.substr(0, at + extra);
  };
  // Zero bytes past the first 4 KiB (where one says binary).
  std::string const torus = shapes::asciiStl(shapes::torus(2, 1, 16, 8));
  auto torusUpTo = [&torus](char const* text, std::size_t extra) {
    return torus.substr(0, torus.find(text, torus.rfind("  facet")) + extra);
  };
  std::string const cut12 =
      "not a valid ASCII STL file: the file ends in the middle of facet 12 (cut off?)";
  struct Case {
    char const* what;
    std::string bytes;
    std::string error;
  } const cases[] = {
      {"after the word facet", cube.substr(0, last + 5), cut12},
      {"in the facet's normal", upTo("normal", 10), cut12},
      {"after the facet line", upTo("outer", 0), cut12},
      {"after outer loop", upTo("vertex", 0), cut12},
      {"in a vertex's numbers", upTo("vertex", 9), cut12},
      {"after the first vertex line", cube.substr(0, vertexLine(cube, 34)), cut12},
      {"after the last vertex line", upTo("endloop", 0), cut12},
      {"in the last number", cube.substr(0, cube.rfind("vertex") + 12), cut12},
      {"after endloop", upTo("endfacet", 0), cut12},
      {"in endfacet", upTo("endfacet", 6), cut12},
      {"after endloop, then zero bytes", torusUpTo("endfacet", 0) + std::string(3, '\0'),
       "not a valid ASCII STL file: the file ends in the middle of facet 256 (cut off?)"},
      {"in the second solid's third facet", cube + other.substr(0, vertexLine(other, 7)),
       "not a valid ASCII STL file: the file ends in the middle of facet 15 (cut off?)"},
      // Whole facets without "endsolid".
      {"after endfacet", upTo("endfacet", 8), ""},
      {"after endfacet's line", upTo("endsolid", 0), ""},
      {"in endsolid", upTo("endsolid", 5), ""},
      {"after endfacet, then a zero byte and blanks",
       torusUpTo("endsolid", 0) + std::string("\0\n ", 3), ""},
  };
  for (Case const& k : cases) {
    std::string error;
    Mesh::Ptr m = Mesh::emptyMesh("cut", false);
    EXPECT_EQ(m->loadAssimpMeshFromMemory(bytesOf(k.bytes), "stl", error), k.error.empty())
        << k.what;
    EXPECT_EQ(error, k.error) << k.what;
    EXPECT_EQ(failure(write("cut.stl", k.bytes)), k.error) << k.what;
    try {
      Mesh::Ptr read = Mesh::fromMemory(bytesOf(k.bytes), "entry.stl", "m", "stl");
      EXPECT_EQ(k.error, "") << k.what << " read from memory";
      std::size_t faces = 0;
      for (auto const& shell : read->getConnectedMeshes()) faces += shell.n_faces();
      EXPECT_EQ(faces, importerReads(k.bytes).faces) << k.what;
    } catch (IOError const& e) {
      EXPECT_EQ(e.text(), k.error) << k.what;
    }
  }
}

// An ASCII STL that follows the format reads as the importer reads it, in every variant that
// writers produce: several solids, no final "endsolid", exponents, signs, blanks of every kind.
// One facet whose corners are all NaN (one bit pattern, so they join into one vertex) once wrote
// past the shell's arrays. Every road that reads coordinates refuses it with the same words, and a
// project holding such a mesh fails to read like any other broken one.
TEST_F(Import, NotFiniteCoordinatesAreRefusedOnEveryRoad) {
  float const nan = std::numeric_limits<float>::quiet_NaN();
  float const inf = std::numeric_limits<float>::infinity();
  auto oneFacet = [](float value, char const* header) {
    std::string stl(80, ' ');
    std::memcpy(&stl[0], header, std::strlen(header));
    std::uint32_t const one = 1;
    stl.append(reinterpret_cast<char const*>(&one), 4);
    for (int k = 0; k < 3; ++k) shapes::putFloat(stl, 0);
    for (int k = 0; k < 9; ++k) shapes::putFloat(stl, value);
    stl.append(2, '\0');
    return stl;
  };
  std::string const nanFacet = oneFacet(nan, "binary");
  ASSERT_EQ(nanFacet.size(), 134u);
  std::string const asciiNan =
      "solid t\n facet normal 0 0 1\n  outer loop\n   vertex nan nan nan\n   vertex nan nan nan\n"
      "   vertex nan nan nan\n  endloop\n endfacet\nendsolid t\n";
  // A big file takes the two-thread road: NaN corners in its last facet.
  std::string big = shapes::binaryStl(shapes::torus(2, 1, 400, 160));
  for (int k = 0; k < 9; ++k) std::memcpy(&big[big.size() - 38 + 4 * k], &nan, 4);
  std::string const notFinite = "mesh has a coordinate that is not a finite number";
  struct Case {
    char const* file;
    std::string bytes;
  } const cases[] = {
      {"nan-facet.stl", nanFacet},
      {"inf-facet.stl", oneFacet(inf, "binary")},
      {"solid-header-nan-facet.stl", oneFacet(nan, "solid but binary")},
      {"big-nan.stl", big},
      {"nan-ascii.stl", asciiNan},
      {"nan-corners.obj", "v nan nan nan\nv nan nan nan\nv nan nan nan\nf 1 2 3\n"},
  };
  for (Case const& k : cases) {
    std::string const p = write(k.file, k.bytes);
    EXPECT_EQ(failure(p), notFinite) << k.file;
    std::string const hint = fs::path(k.file).extension().string();
    EXPECT_EQ(memoryFailure(k.bytes, "entry" + hint, hint), notFinite)
        << k.file << " read from memory";
  }
  // A project holding the 134-byte mesh.
  std::map<std::string, std::vector<char>> entries;
  std::string const manifest =
      "{\"namespace\": \"http://x.example/ns/thing.0.2.0.0\", \"instances\": {\"instance1\": "
      "{\"object\": \"nan.stl\"}}, \"transformations\": null}";
  entries["manifest.json"] = bytesOf(manifest);
  entries["nan.stl"] = bytesOf(nanFacet);
  std::string const project = (dir_ / "nan.thing").string();
  writeZipFile(project.c_str(), entries);
  Thing thing;
  try {
    thing.read(project);
    ADD_FAILURE() << "the project read";
  } catch (IOError const& e) {
    EXPECT_NE(e.text().find(notFinite), std::string::npos) << e.text();
  }
  EXPECT_FALSE(Thing().loadLayout(project));
}

// Our walk leaves most numbers to the importer unchecked: those whose integer part has at most 18
// digits and whose exponent at most 4, unless a positive exponent raises digits past the 15th
// decimal (which the importer drops) to count. The importer reads all of them as written, within
// single precision: random numbers of every form around those bounds, those the walk takes read
// by the importer itself.
TEST_F(Import, AsciiStlNumbersTheWalkTakesAsWrittenTheImporterReadsAsWritten) {
  std::mt19937 rng(41);
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto digits = [&](int n, bool leadingZeros) {
    std::string d;
    for (int i = 0; i < n; ++i)
      d += static_cast<char>('0' + (leadingZeros && pick(3) == 0 ? 0 : pick(10)));
    return d;
  };
  std::vector<std::string> numbers;
  std::vector<double> exact;
  while (numbers.size() < 3000) {
    std::string n = std::string(pick(3) == 0 ? "-" : pick(4) == 0 ? "+" : "");
    int const integer = pick(23);
    n += std::string(static_cast<std::size_t>(pick(3)), '0') + digits(integer, false);
    if (pick(4) != 0) {
      n += pick(4) == 0 ? "," : ".";
      n += std::string(static_cast<std::size_t>(pick(2) == 0 ? pick(12) : 0), '0') +
           digits(1 + pick(24), true);
    } else if (pick(3) == 0 && integer > 0) {
      n += ".";
    }
    if (pick(2) == 0) {
      n += pick(2) == 0 ? "e" : "E";
      n += pick(2) == 0 ? "-" : pick(2) == 0 ? "+" : "";
      std::string const e = std::to_string(pick(8) == 0 ? 10000 + pick(90000) : pick(40));
      n += std::string(static_cast<std::size_t>(pick(4)), '0') + e;
    }
    std::string c = n;
    std::replace(c.begin(), c.end(), ',', '.');
    double const v = std::strtod(c.c_str(), nullptr);
    if (!std::isfinite(static_cast<float>(v))) continue;
    std::string const one = "solid n\nfacet normal 0 0 1\nouter loop\nvertex " + n +
                            " 0 0\nvertex 0 1 0\nvertex 0 0 1\nendloop\nendfacet\nendsolid n\n";
    detail::AsciiStlWalk const walk = detail::walkAsciiStl(one.data(), one.size());
    // Not a number (a sign and an exponent alone), or one the walk has compared.
    if (walk.importerFails || walk.compare) continue;
    EXPECT_EQ(walk.refusal, "") << n;
    numbers.push_back(n);
    exact.push_back(v);
  }
  std::string text = "solid numbers\n";
  for (std::size_t i = 0; i < numbers.size(); i += 9) {
    text += "facet normal 0 0 1\nouter loop\n";
    for (std::size_t k = 0; k < 9; ++k)
      text += (k % 3 == 0 ? "vertex " : " ") + numbers[(i + k) % numbers.size()] +
              (k % 3 == 2 ? "\n" : "");
    text += "endloop\nendfacet\n";
  }
  text += "endsolid numbers\n";
  detail::AsciiStlWalk const walk = detail::walkAsciiStl(text.data(), text.size());
  EXPECT_EQ(walk.refusal, "");
  EXPECT_FALSE(walk.importerFails);
  EXPECT_FALSE(walk.compare);
  Assimp::Importer imp;
  aiScene const* scene = imp.ReadFileFromMemory(text.data(), text.size(), 0, "stl");
  ASSERT_NE(scene, nullptr) << imp.GetErrorString();
  ASSERT_EQ(scene->mNumMeshes, 1u);
  aiMesh const* m = scene->mMeshes[0];
  ASSERT_EQ(m->mNumVertices, (numbers.size() + 8) / 9 * 3);
  for (std::size_t v = 0; v < m->mNumVertices; ++v)
    for (std::size_t k = 0; k < 3; ++k) {
      std::size_t const i = (3 * v + k) % numbers.size();
      float const read = m->mVertices[v][static_cast<unsigned>(k)];
      EXPECT_LE(std::fabs(read - exact[i]), 1e-6 * std::fabs(exact[i]) + 1e-12)
          << numbers[i] << " reads as " << read;
    }
}

// A text of one solid and more than 1 MiB is read by the importer beside our walk, and a file's
// text is let go as the importer copies it: what is refused, read or failed is the same as for a
// small text, also where our reading needs the text again afterwards (a line to name, a number
// to compare with the importer's reading).
TEST_F(Import, AsciiStlBigTextsReadBesideTheWalk) {
  std::string const big = shapes::asciiStl(shapes::torus(2, 1, 120, 60));
  ASSERT_GT(big.size(), std::size_t(1) << 20);
  std::size_t const last = big.rfind("  facet");
  // The line of vertex 43190 (from 0): a line for the solid, then seven a facet.
  std::string const late = "line " + std::to_string(7 * (43190 / 3) + 43190 % 3 + 4);
  std::string const prefix = "not a valid ASCII STL file: ";
  struct Case {
    char const* what;
    std::string bytes;
    std::string error;  // "" for a read, "importer" for the importer's failure
  } const cases[] = {
      {"whole", big, ""},
      {"cut off in its last facet", big.substr(0, big.find("endloop", last)),
       prefix + "the file ends in the middle of facet 14400 (cut off?)"},
      {"run together early", withVertex(big, 3, "1.5.3 0 0"),
       prefix + "line 11: the number 1.5.3 cannot be read as written (it reads as 1.5)"},
      {"run together late", withVertex(big, 43190, "0 0 1,5,0"),
       prefix + late + ": the number 1,5,0 cannot be read as written (it reads as 1.5)"},
      {"misread late", withVertex(big, 43190, "0 123456789012345678901 0"),
       prefix + late +
           ": the number 123456789012345678901 cannot be read as written (it reads as "
           "1.27763251e+19)"},
      {"a word for a number late", withVertex(big, 43190, "0 zero 0"), "importer"},
  };
  ImporterReading const whole = importerReads(big);
  ASSERT_TRUE(whole.read);
  for (Case const& k : cases) {
    std::string expected = k.error;
    if (expected == "importer") {
      ImporterReading const importer = importerReads(k.bytes);
      ASSERT_FALSE(importer.read) << k.what;
      Mesh::Ptr m = Mesh::emptyMesh("big", false);
      std::string error;
      EXPECT_FALSE(m->loadAssimpMeshFromMemory(bytesOf(k.bytes), "stl", error)) << k.what;
      EXPECT_EQ(error, importer.error) << k.what;
      expected = importersText(k.bytes);
    }
    for (bool fromFile : {true, false}) {
      std::string const road = std::string(k.what) + (fromFile ? " from a file" : " from memory");
      try {
        Mesh::Ptr m = fromFile ? Mesh::fromFileName(write("big.stl", k.bytes), "m")
                               : Mesh::fromMemory(bytesOf(k.bytes), "entry.stl", "m", "stl");
        EXPECT_EQ(expected, "") << road;
        std::size_t faces = 0;
        for (auto const& shell : m->getConnectedMeshes()) faces += shell.n_faces();
        EXPECT_EQ(faces, whole.faces) << road;
        EXPECT_TRUE(m->isWatertight()) << road;
      } catch (IOError const& e) {
        EXPECT_EQ(e.text(), expected) << road;
      }
    }
  }
}

// What a failed read keeps depends on the walk knowing where the importer gives up: the importer
// is handed the text from that solid on. Texts of one to three solids, each mutated by cutting,
// deleting bytes and inserting keywords, numbers and blanks, against the importer itself.
TEST_F(Import, AsciiStlTheWalkKnowsWhereTheImporterGivesUp) {
  std::mt19937 rng(7);
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  char const* const numbers[] = {"0", "1", "-1.5", "2e3", ".5", "1,5", "7."};
  auto facet = [&] {
    auto n = [&] { return std::string(numbers[pick(7)]); };
    std::string f = "  facet normal " + n() + " " + n() + " " + n() + "\n    outer loop\n";
    for (int i = 0; i < 3; ++i) f += "      vertex " + n() + " " + n() + " " + n() + "\n";
    return f + "    endloop\n  endfacet\n";
  };
  std::string const inserted[] = {"vertex",     "facet",
                                  "normal",     "endsolid",
                                  "solid",      "endfacet",
                                  "x",          "1",
                                  "\n",         " ",
                                  "vertex 1 2", "facet normal",
                                  "outer loop", "endloop",
                                  "0 0",        std::string(1, '\0'),
                                  "nan",        "1.5.3",
                                  "e5",         "-",
                                  "solid\n",    "endsolid\nsolid s\n",
                                  "VERTEX",     "solid " + std::string(1030, 'n') + "\n"};
  std::size_t fails = 0, texts = 0;
  while (texts < 3000) {
    std::string t;
    for (std::size_t s = 0, solids = 1 + pick(3); s < solids; ++s) {
      t += "solid s" + std::to_string(s) + "\n";
      for (std::size_t k = 0, facets = 1 + pick(3); k < facets; ++k) t += facet();
      t += "endsolid s\n";
    }
    for (std::size_t m = 0, mutations = 1 + pick(3); m < mutations && !t.empty(); ++m) {
      std::size_t const at = pick(t.size());
      std::size_t const kind = pick(3);
      if (kind == 0)
        t.erase(at, 1 + pick(8));
      else if (kind == 1)
        t.insert(at, inserted[pick(std::size(inserted))]);
      else
        t.resize(at);
    }
    if (t.size() < 10 || t.compare(0, 5, "solid") != 0) continue;
    detail::AsciiStlWalk const walk = detail::walkAsciiStl(t.data(), t.size());
    if (!walk.refusal.empty()) continue;  // ours, before the importer reads
    Assimp::Importer imp;
    bool const gaveUp = imp.ReadFileFromMemory(t.data(), t.size(), 0, "stl") == nullptr;
    EXPECT_EQ(walk.importerFails, gaveUp) << imp.GetErrorString() << "\n" << t;
    fails += gaveUp;
    ++texts;
  }
  EXPECT_GT(fails, 500u);  // the importer gave up on many of them
}

TEST_F(Import, AsciiStlVariantsThatRead) {
  std::string const f =
      "facet normal 0 0 -1\nouter loop\nvertex 0 0 0\nvertex 0 1 0\nvertex 1 0 "
      "0\nendloop\nendfacet\n";
  struct Case {
    char const* what;
    std::string bytes;
    std::size_t faces;
  };
  Case const cases[] = {
      {"plain", "solid a\n" + f + "endsolid a\n", 1},
      {"no endsolid", "solid\n" + f + f, 2},
      {"two solids", "solid a\n" + f + "endsolid a\nsolid b\n" + f + "endsolid b\n", 2},
      {"numbers",
       "solid\tx y\r\n facet normal +0.0E+00 -0 1e-3\r\n outer loop\r\n vertex .5 0. 0\r\n"
       " vertex 1.5e0 +2 0\r\n vertex -1 1 0\r\n endloop\r\n endfacet\r\nendsolid\r\n",
       1},
      {"leading blanks", "  solid a\n" + f + "endsolid", 1},
  };
  for (Case const& k : cases) {
    Mesh::Ptr m;
    try {
      m = Mesh::fromMemory(bytesOf(k.bytes), "a.stl", "a", "stl");
    } catch (IOError const& e) {
      ADD_FAILURE() << k.what << ": " << e.text();
      continue;
    }
    std::size_t faces = 0;
    for (auto const& s : m->getConnectedMeshes()) faces += s.n_faces();
    EXPECT_EQ(faces, k.faces) << k.what;
  }
}

// A large polygon is triangulated by the importer up to the bound and refused above it, at once
// (a convex 100,000-gon used to take minutes and fall into thousands of shells).
TEST_F(Import, LargePolygonsUpToTheBound) {
  auto polygon = [](std::size_t n) {
    std::ostringstream o;
    o.precision(9);
    double const pi = std::acos(-1.0);
    for (std::size_t i = 0; i < n; ++i)
      o << "v " << 10 * std::cos(2 * pi * i / n) << ' ' << 10 * std::sin(2 * pi * i / n) << " 0\n";
    o << 'f';
    for (std::size_t i = 1; i <= n; ++i) o << ' ' << i;
    o << '\n';
    return o.str();
  };
  std::size_t const bound = Mesh::kMaxPolygonCorners;
  for (std::size_t n : {std::size_t(5), std::size_t(360), bound}) {
    Mesh::Ptr m = Mesh::fromFileName(write("polygon.obj", polygon(n)), "p");
    ASSERT_EQ(m->getConnectedMeshes().size(), 1u) << n;
    auto const& s = m->getConnectedMeshes()[0];
    EXPECT_EQ(s.n_faces(), n - 2) << n;
    double area = 0;
    s.getShellCenterOfMass(&area);
    double const pi = std::acos(-1.0);
    EXPECT_NEAR(area, 50.0 * n * std::sin(2 * pi / n), 1e-4) << n;
  }
  for (std::size_t n : {bound + 1, std::size_t(100000)}) {
    std::string const p = write("big.obj", polygon(n));
    EXPECT_EQ(failure(p), "a face has " + std::to_string(n) + " corners; faces of more than " +
                              std::to_string(bound) + " corners are not read");
  }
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
      {"basic.stl", 1, true},
      {"binary.stl", 1, true},
      // The "good" forms keep the corner that is off by 0.0005 (or 0.1): without tolerance
      // matching, which this library does not do, the seam stays open.
      {"exact-good.stl", 1, false},
      {"exact-bad.stl", 1, false},
      {"nearby-good.stl", 1, false},
      {"nearby-bad.stl", 1, false},
      {"fill-holes-bad.stl", 1, false},
      {"fill-holes-good.stl", 1, true},
      {"normal-directions-bad.stl", 1, true},
      {"merge.stl", 2, true},
      {"xy-mirror.stl", 1, true},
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

// Scans and exports often have holes: an open shell has more vertices and edges than half and
// three halves of its faces. Its arrays are still reserved once, not moved and doubled while
// filling (the capacity would be about twice the size), and the shell is the file's.
TEST_F(Import, OpenBinaryStlFillsArraysReservedOnce) {
  struct Case {
    int nu, nv, dropEvery;
  };
  // Below and above the size from which the file is read on a second thread.
  for (Case const c : {Case{200, 100, 0}, Case{200, 100, 100}, Case{400, 130, 100}}) {
    shapes::Shape open = shapes::torus(40, 15, c.nu, c.nv);
    if (c.dropEvery) {
      std::vector<std::array<int, 3>> kept;
      for (std::size_t i = 0; i < open.f.size(); ++i)
        if (i % c.dropEvery != std::size_t(c.dropEvery - 1)) kept.push_back(open.f[i]);
      open.f = kept;
    }
    std::string const what = std::to_string(open.f.size()) + " faces";
    auto const mesh = Mesh::fromMemory(bytesOf(shapes::binaryStl(open)), "open.stl", "open", "stl");
    ASSERT_EQ(mesh->getConnectedMeshes().size(), 1u) << what;
    ConnectedMesh const& shell = mesh->getConnectedMeshes()[0];
    EXPECT_EQ(shell.n_vertices(), open.v.size()) << what;
    EXPECT_EQ(shell.n_faces(), open.f.size()) << what;
    EXPECT_EQ(mesh->isWatertight(), c.dropEvery == 0) << what;
    auto ratio = [](auto const& property, std::size_t n) {
      return double(property.data_vector().capacity()) / double(n);
    };
    EXPECT_LT(ratio(shell.property(shell.points_pph()), shell.n_vertices()), 1.25) << what;
    EXPECT_LT(ratio(shell.property(shell.edge_status_pph()), shell.n_edges()), 1.25) << what;
    EXPECT_LT(ratio(shell.property(shell.halfedge_status_pph()), shell.n_halfedges()), 1.25)
        << what;
  }
}

// A triangle soup (no two facets share a corner) is a shell per facet: each must hold only its
// three vertices, three edges and one face, not room for a boundary it cannot have.
TEST_F(Import, SoupShellsHoldWhatTheyReserve) {
  shapes::Shape const soup = shapes::soup(300, 20);
  std::vector<Vertex> vertices;
  for (auto const& p : soup.v)
    vertices.push_back(
        {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])});
  std::vector<IndexedTriangle> triangles;
  for (auto const& t : soup.f)
    triangles.push_back(
        {static_cast<unsigned>(t[0]), static_cast<unsigned>(t[1]), static_cast<unsigned>(t[2])});
  Mesh::Ptr const fromStl =
      Mesh::fromMemory(bytesOf(shapes::binaryStl(soup)), "soup.stl", "soup", "stl");
  Mesh::Ptr const fromList = Mesh::emptyMesh("soup", false);
  fromList->meshFromTriangleList(vertices, triangles);
  for (auto const& [road, mesh] :
       {std::make_pair("binary STL", fromStl), std::make_pair("triangle list", fromList)}) {
    ASSERT_EQ(mesh->getConnectedMeshes().size(), soup.f.size()) << road;
    for (ConnectedMesh const& shell : mesh->getConnectedMeshes()) {
      ASSERT_EQ(shell.n_faces(), 1u) << road;
      ASSERT_EQ(shell.n_vertices(), 3u) << road;
      ASSERT_EQ(shell.n_edges(), 3u) << road;
      auto held = [](auto const& property) { return property.data_vector().capacity(); };
      EXPECT_EQ(held(shell.property(shell.points_pph())), 3u) << road;
      EXPECT_EQ(held(shell.property(shell.vertex_status_pph())), 3u) << road;
      EXPECT_EQ(held(shell.property(shell.edge_status_pph())), 3u) << road;
      EXPECT_EQ(held(shell.property(shell.halfedge_status_pph())), 6u) << road;
      EXPECT_EQ(held(shell.property(shell.face_normals_pph())), 1u) << road;
    }
  }
}
