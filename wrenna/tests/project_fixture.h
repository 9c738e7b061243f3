// A temporary folder for tests that write project and mesh files, removed afterwards, with
// helpers to write small meshes and hand-made project archives into it.
#ifndef WRENNA_TESTS_PROJECT_FIXTURE_H
#define WRENNA_TESTS_PROJECT_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "shapes.h"
#include "wrenna/thing.h"

class ProjectFiles : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wrenna_project_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(std::string const& name) const { return (dir_ / name).string(); }

  std::string write(std::string const& name, std::string const& bytes) {
    std::filesystem::create_directories((dir_ / name).parent_path());
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }
  // A binary STL of the cube [x, x+s]^3 (and so on) at `name`.
  std::string cubeStl(std::string const& name, double s = 10, double x = 0, double y = 0,
                      double z = 0) {
    return write(name, shapes::binaryStl(shapes::cube(s, x, y, z)));
  }

  static std::string read(std::string const& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static std::vector<char> bytes(std::string const& s) {
    return std::vector<char>(s.begin(), s.end());
  }

  // A project archive of the manifest text and the given mesh entries.
  std::string project(std::string const& name, std::string const& manifest,
                      std::map<std::string, std::string> const& meshes = {}) {
    std::map<std::string, std::vector<char>> entries;
    entries["manifest.json"] = bytes(manifest);
    for (auto const& m : meshes) entries[m.first] = bytes(m.second);
    LibWrenna::writeZipFile(path(name).c_str(), entries);
    return path(name);
  }

  // Names left in the folder (to catch temporary files left behind).
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (auto const& e : std::filesystem::recursive_directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    return names;
  }

  std::filesystem::path dir_;
};

#endif
