// What a failed read of ASCII STL keeps. The importer does not release the solids it has finished
// when it gives up in a later one; a program that retries such a file must not grow with every
// try. Memory in use is process-wide: a process of its own.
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
std::string importerSays(std::string const& text) {
  Assimp::Importer imp;
  EXPECT_EQ(imp.ReadFileFromMemory(text.data(), text.size(), 0, "stl"), nullptr);
  return imp.GetErrorString();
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
  std::string const path = testing::TempDir() + "wrenna_failed_read.stl";
  for (std::string const* before : {&big, &many}) {
    for (Broken const& b : broken) {
      std::string const what =
          std::string(before == &big ? "a big solid, then " : "2000 solids, then ") + b.what;
      std::string const text = *before + b.text;
      std::vector<char> const bytes(text.begin(), text.end());
      std::string const words = importerSays(text);
      ASSERT_FALSE(words.empty()) << what;
      {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
        std::fclose(f);
      }
      auto failOnce = [&](bool fromFile) {
        Mesh::Ptr m = Mesh::emptyMesh("retried", false);
        std::string error;
        EXPECT_FALSE(m->loadAssimpMeshFromMemory(bytes, "stl", error)) << what;
        EXPECT_EQ(error, words) << what;
        EXPECT_THROW(fromFile ? Mesh::fromFileName(path, "retried")
                              : Mesh::fromMemory(bytes, "entry.stl", "retried", "stl"),
                     IOError)
            << what;
      };
      failOnce(false);  // what the first read sets up for good
      failOnce(true);
      std::size_t const start = bytesInUse();
      int const tries = 5;
      for (int i = 0; i < tries; ++i) failOnce(i % 2 == 1);
      std::size_t const end = bytesInUse();
      // Two failed reads of the text a try: the importer's read, then the file or the bytes.
      double const perRead = end > start ? static_cast<double>(end - start) / (2 * tries) : 0.0;
      EXPECT_LT(perRead, 16 * 1024.0) << what;
    }
  }
  std::remove(path.c_str());
}
