// What a failed read of ASCII STL or OBJ keeps. The importer does not release the solids or meshes
// it has finished when it gives up in a later one; a program that retries such a file must not
// grow with every try. Memory in use is process-wide: a process of its own.
#include <gtest/gtest.h>
#include <malloc.h>

#include <assimp/Importer.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "shapes.h"
#include "wrenna/io_error.h"
#include "wrenna/mesh.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator keeps the counts (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace LibWrenna;

namespace {

std::size_t bytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 const m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

std::string const kFacet =
    "  facet normal 0 0 1\n    outer loop\n      vertex 0 0 0\n      vertex 1 0 0\n"
    "      vertex 0 1 0\n    endloop\n  endfacet\n";

std::string solid(std::string const& name, std::string const& facets) {
  return "solid " + name + "\n" + facets + "endsolid " + name + "\n";
}

// The importer's own words for the whole text.
std::string importerSays(std::string const& text, char const* hint = "stl") {
  Assimp::Importer imp;
  EXPECT_EQ(imp.ReadFileFromMemory(text.data(), text.size(), 0, hint), nullptr);
  return imp.GetErrorString();
}

// The heap bytes that one failed read of the text keeps, from memory and from a file by turns
// (after two reads that set up what stays for good); each read fails in `words`.
double keptPerRead(std::string const& text, char const* hint, std::string const& words,
                   std::string const& what) {
  std::vector<char> const bytes(text.begin(), text.end());
  std::string const path = testing::TempDir() + "wrenna_failed_read." + hint;
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!f) return 0;
    EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
  }
  auto failOnce = [&](bool fromFile) {
    Mesh::Ptr m = Mesh::emptyMesh("retried", false);
    std::string error;
    EXPECT_FALSE(m->loadAssimpMeshFromMemory(bytes, hint, error)) << what;
    EXPECT_EQ(error, words) << what;
    EXPECT_THROW(fromFile ? Mesh::fromFileName(path, "retried")
                          : Mesh::fromMemory(bytes, std::string("entry.") + hint, "retried", hint),
                 IOError)
        << what;
  };
  failOnce(false);  // what the first read sets up for good
  failOnce(true);
  std::size_t const start = bytesInUse();
  int const tries = 5;
  for (int i = 0; i < tries; ++i) failOnce(i % 2 == 1);
  std::size_t const end = bytesInUse();
  std::remove(path.c_str());
  // Two failed reads of the text a try: the importer's read, then the file or the bytes.
  return end > start ? static_cast<double>(end - start) / (2 * tries) : 0.0;
}

}  // namespace

// A big solid or thousands of small ones, then one the importer gives up in, for each way it gives
// up: each failed read keeps a few kilobytes at most (the importer's own leak of the one solid it
// gave up in), and fails in the importer's words for the whole text.
TEST(FailedRead, KeepsNothingOfTheSolidsBeforeTheOneThatFails) {
  std::string const big = shapes::asciiStl(shapes::torus(2, 1, 100, 100), "big");
  std::string const many = [] {
    std::string all;
    for (int i = 0; i < 2000; ++i) all += solid("s" + std::to_string(i), kFacet);
    return all;
  }();
  std::string const twoVertices =
      kFacet.substr(0, kFacet.rfind("      vertex")) + "    endloop\n  endfacet\n";
  std::string capitals = kFacet;
  for (std::size_t at = capitals.find("vertex"); at != std::string::npos;
       at = capitals.find("vertex"))
    capitals.replace(at, 6, "VERTEX");
  struct Broken {
    char const* what;
    std::string text;
  } const broken[] = {
      {"a facet of two vertices", solid("bad", kFacet + twoVertices)},
      {"a word for a number", solid("bad", kFacet + "  facet normal 0 0 1\n    outer loop\n"
                                                    "      vertex 0 one 0\n")},
      {"keywords in capitals", solid("bad", capitals)},
      {"a name of 1024 letters", solid(std::string(1024, 'n'), kFacet)},
  };
  for (std::string const* before : {&big, &many}) {
    for (Broken const& b : broken) {
      std::string const what =
          std::string(before == &big ? "a big solid, then " : "2000 solids, then ") + b.what;
      std::string const text = *before + b.text;
      std::string const words = importerSays(text);
      ASSERT_FALSE(words.empty()) << what;
      EXPECT_LT(keptPerRead(text, "stl", words, what), 16 * 1024.0) << what;
    }
  }
}

// A big object or thousands of small ones, then an object, group or material whose face, line or
// point has a vertex index out of range, counted forward or back: each failed read keeps a few
// kilobytes at most (before, every mesh the importer had finished: about 1.7 MB for the big one),
// and fails in the importer's words for the whole text. The importer reads the text without the
// faces before the one out of range.
TEST(FailedRead, ObjKeepsNothingOfTheMeshesBeforeTheOneOutOfRange) {
  shapes::Shape const torus = shapes::torus(2, 1, 100, 100);
  std::string const big = shapes::obj(torus);
  std::string const many = [&torus] {
    std::string all = "# 2000 objects\n";
    for (auto const& p : torus.v)
      all += "v " + std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]) +
             "\n";
    for (int i = 0; i < 2000; ++i) {
      all += "o part" + std::to_string(i) + "\n";
      for (int k = 0; k < 5; ++k) {
        auto const& t = torus.f[static_cast<std::size_t>(5 * i + k)];
        all += "f " + std::to_string(t[0] + 1) + " " + std::to_string(t[1] + 1) + " " +
               std::to_string(t[2] + 1) + "\n";
      }
    }
    return all;
  }();
  std::string const outOfRange = "OBJ: vertex index out of range";
  struct Broken {
    char const* what;
    std::string text;
  } const broken[] = {
      {"an object with an index past the last vertex", "o second\nf 1 2 10001\n"},
      {"a group with an index counting back past the first", "g second\nf 1 -10001 2\n"},
      {"another material", "usemtl other\nf 1 2 30000\n"},
      {"a line", "o second\nl 1 20000\n"},
      {"a point", "o second\np 12345\n"},
      {"an index past the vertices that follow it", "o second\nf 1 2 10002\nv 0 0 5\n"},
      {"texture coordinates and normals", "vt 0 0\nvn 0 0 1\no second\nf 1/1/1 2/1/1 -10001/1/1\n"},
      // The reader joins a line that ends in a backslash with the next (before, the walk stopped
      // there: about 2.8 MB kept a read after 2000 objects).
      {"a face continued on the next line", "o second\nf 1 2 \\\n10001\n"},
      {"a continued face before it", "o second\nf 1 \\\n2 3\nf 1 2 10001\n"},
  };
  for (std::string const* before : {&big, &many}) {
    for (Broken const& b : broken) {
      std::string const what =
          std::string(before == &big ? "a big object, then " : "2000 objects, then ") + b.what;
      std::string const text = *before + b.text;
      ASSERT_EQ(importerSays(text, "obj"), outOfRange) << what;
      EXPECT_LT(keptPerRead(text, "obj", outOfRange, what), 16 * 1024.0) << what;
    }
  }
}
