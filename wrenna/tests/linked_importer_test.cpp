// In a process of its own: libwrenna links the importer (Assimp) at load time, so it is mapped
// before any mesh is read, and reading OBJ loads nothing further.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shapes.h"
#include "wrenna/mesh.h"

namespace {

std::string maps() {
  std::ifstream in("/proc/self/maps");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<char> bytesOf(std::string const& s) { return std::vector<char>(s.begin(), s.end()); }

}  // namespace

TEST(LinkedImporter, AssimpIsLoadedWithTheLibraryAndNoModuleAfterwards) {
  EXPECT_NE(maps().find("libassimp"), std::string::npos);
  std::string const before = maps();
  auto const obj = LibWrenna::Mesh::fromMemory(bytesOf(shapes::obj(shapes::cube())), "cube.obj",
                                               "cube obj", "obj");
  EXPECT_EQ(obj->getConnectedMeshes().size(), 1u);
  auto const ascii = LibWrenna::Mesh::fromMemory(bytesOf(shapes::asciiStl(shapes::cube())),
                                                 "cube.stl", "cube stl", "stl");
  EXPECT_EQ(ascii->getConnectedMeshes().size(), 1u);
  EXPECT_EQ(maps().find("libwrenna_importer"), std::string::npos);
}
