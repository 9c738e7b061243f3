// In a process of its own: reading binary STL does not load the importer (Assimp); the first file
// that needs it loads it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shapes.h"
#include "wrenna/mesh.h"

namespace {

bool mapped(char const* name) {
  std::ifstream maps("/proc/self/maps");
  std::string const text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find(name) != std::string::npos;
}

std::vector<char> bytesOf(std::string const& s) { return std::vector<char>(s.begin(), s.end()); }

}  // namespace

TEST(LazyImporter, BinaryStlReadsWithoutAssimpAndObjLoadsIt) {
  ASSERT_FALSE(mapped("libassimp"));
  std::string const stl = shapes::binaryStl(shapes::cube());
  auto const cube = LibWrenna::Mesh::fromMemory(bytesOf(stl), "cube.stl", "cube", "stl");
  EXPECT_EQ(cube->getConnectedMeshes().size(), 1u);
  EXPECT_FALSE(mapped("libassimp"));
  EXPECT_FALSE(mapped("libwrenna_importer"));
  auto const obj = LibWrenna::Mesh::fromMemory(bytesOf(shapes::obj(shapes::cube())), "cube.obj",
                                               "cube obj", "obj");
  EXPECT_EQ(obj->getConnectedMeshes().size(), 1u);
  EXPECT_TRUE(mapped("libwrenna_importer"));
  EXPECT_TRUE(mapped("libassimp"));
}
