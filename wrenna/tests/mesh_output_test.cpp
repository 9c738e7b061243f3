// OBJ, PLY and STL output of a layout, read back by readers that are not ours: OpenMesh's, a few
// lines of Python (read_mesh.py) and ADMesh.
#include <gtest/gtest.h>

#include <OpenMesh/Core/IO/MeshIO.hh>
#include <OpenMesh/Core/Mesh/TriMesh_ArrayKernelT.hh>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "project_fixture.h"

using namespace LibWrenna;

namespace {

// Returns what the command prints and drops its exit status, so a failure shows only in the text.
// The result is empty if the pipe cannot be opened.
std::string run(std::string const& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  return out;
}

// The first number after the label's colon, or -1.
int numberAfter(std::string const& text, std::string const& label) {
  std::size_t const at = text.find(label);
  if (at == std::string::npos) return -1;
  std::size_t const colon = text.find(':', at);
  // Blanks after the colon do no harm, as atoi skips them.
  return colon == std::string::npos ? -1 : std::atoi(text.c_str() + colon + 1);
}

}  // namespace

TEST_F(ProjectFiles, ObjAndPlyReadBackByOtherReaders) {
  Thing thing;
  std::string const cube = cubeStl("c.stl", 2);
  thing.addInstance("g", cube, Transform(), "unset");
  Transform moved;
  // The second cube spans 5 to 7 in x, 0 to 2 in y and 1 to 3 in z, so the two together fill the
  // box from (0, 0, 0) to (7, 2, 3).
  moved.translation = Eigen::Vector3f(5, 0, 1);
  thing.addInstance("h", cube, moved, "unset");
  // Without the variable the script is looked for from the working directory, which must then be
  // the source root.
  std::string const source = std::getenv("TM_SOURCE_DIR") ? std::getenv("TM_SOURCE_DIR") : ".";

  for (FileFormat const* f : {kFileFormatObj, kFileFormatPlyAscii, kFileFormatPlyBinary}) {
    std::string const out = path("out." + f->extension);
    thing.write(out, f);
    OpenMesh::TriMesh_ArrayKernelT<> back;
    OpenMesh::IO::Options options =
        f == kFileFormatPlyBinary ? OpenMesh::IO::Options::Binary : OpenMesh::IO::Options::Default;
    ASSERT_TRUE(OpenMesh::IO::read_mesh(back, out, options)) << f->name;
    // Two cubes of 8 corners and 12 triangles each. Corners written once per triangle would make
    // 72 vertices.
    EXPECT_EQ(back.n_vertices(), 16u) << f->name;
    EXPECT_EQ(back.n_faces(), 24u) << f->name;
    // Starts inside out, so the first point replaces both corners.
    OpenMesh::Vec3f lo(1e9f, 1e9f, 1e9f), hi(-1e9f, -1e9f, -1e9f);
    for (auto v : back.vertices()) {
      lo.minimize(back.point(v));
      hi.maximize(back.point(v));
    }
    EXPECT_EQ(lo, OpenMesh::Vec3f(0, 0, 0)) << f->name;
    EXPECT_EQ(hi, OpenMesh::Vec3f(7, 2, 3)) << f->name;

    std::string const python =
        "/usr/bin/python3.11 " + source + "/wrenna/tests/read_mesh.py " + out;
    // The script's lines are the vertex count, the face count, and the lowest and highest corners.
    EXPECT_EQ(run(python), "16\n24\n0.0000 0.0000 0.0000 7.0000 2.0000 3.0000\n") << f->name;
  }
}

TEST_F(ProjectFiles, StlReadBackByAdmesh) {
  // The shell prints nothing for a program it cannot find, so the test is skipped there and does
  // not fail.
  if (run("command -v admesh").empty())
    GTEST_SKIP() << "admesh is not installed (scripts/setup.sh)";
  Thing thing;
  std::string const cube = cubeStl("c.stl", 2);
  thing.addInstance("g", cube, Transform(), "unset");
  Transform moved;
  moved.translation = Eigen::Vector3f(5, 0, 1);
  thing.addInstance("g", cube, moved, "unset");
  for (FileFormat const* f : {kFileFormatStlAscii, kFileFormatStlBinary}) {
    std::string const out = path("out.stl");
    thing.write(out, f);
    std::string const report = run("admesh " + out + " 2>&1");
    EXPECT_EQ(numberAfter(report, "Number of facets"), 24) << report;
    // The gap from x = 2 to x = 5 keeps the cubes apart, so they count as two parts.
    EXPECT_EQ(numberAfter(report, "Number of parts"), 2) << report;
    EXPECT_NE(report.find("Min X =  0.000000, Max X =  7.000000"), std::string::npos) << report;
    EXPECT_NE(report.find("Min Z =  0.000000, Max Z =  3.000000"), std::string::npos) << report;
  }
}
