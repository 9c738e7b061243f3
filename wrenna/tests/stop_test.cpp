// A read of a mesh and the preparation of a group for slicing stop once their caller asks, on
// every road, and keep nothing of what they were making.
#include "wrenna/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "project_fixture.h"
#include "shapes.h"
#include "wrenna/mesh.h"
#include "wrenna/scene.h"
#include "wrenna/thing.h"

using namespace LibWrenna;

namespace {

// n facets sharing no corner: a shell each, the most work per byte.
shapes::Shape soup(int n) { return shapes::soup(n, 400); }

// Answers true from its n-th question on; counts the questions (they may come from helper
// threads).
struct StopAt {
  explicit StopAt(std::size_t n) : n(n) {}
  StopAsked predicate() {
    return [this] { return ++asked >= n; };
  }
  std::size_t const n;
  std::atomic<std::size_t> asked{0};
};

constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

class Stop : public ProjectFiles {};

}  // namespace

// Read through to the end while the predicate says no, each road asks it many times along the way
// (at least once for every few thousand facets or shells); answering yes half-way stops the read
// with Stopped.
TEST_F(Stop, EveryRoadOfTheReadStopsWhenAsked) {
  // Beyond 100,000 facets a binary file is read and joined on a helper thread beside the building.
  int const many = 120000, some = 20000;
  std::string const bigStl = write("big.stl", shapes::binaryStl(soup(many)));
  std::string const stl = shapes::binaryStl(soup(some));
  std::vector<char> const stlBytes(stl.begin(), stl.end());
  std::string const ascii = write("soup.stl", shapes::asciiStl(soup(some)));
  std::string const obj = write("soup.obj", shapes::obj(soup(some)));
  std::string const project = path("soup.thing");
  {
    Thing t;
    t.addInstance("default", Mesh::fromMemory(stlBytes, "soup.stl", "soup", "stl"), Transform(),
                  "unset");
    t.writeThing(project);
  }
  struct Road {
    char const* name;
    int facets;
    std::function<std::size_t(StopAsked const&)> read;  // the shells read
  };
  auto shells = [](Mesh::Ptr const& m) { return m->getConnectedMeshes().size(); };
  std::vector<Road> const roads = {
      {"binary STL file, read beside the building", many,
       [&](StopAsked const& s) { return shells(Mesh::fromFileName(bigStl, "soup", s)); }},
      {"binary STL bytes", some,
       [&](StopAsked const& s) {
         return shells(Mesh::fromMemory(stlBytes, "soup.stl", "soup", "stl", s));
       }},
      {"ASCII STL, by the importer", some,
       [&](StopAsked const& s) { return shells(Mesh::fromFileName(ascii, "soup", s)); }},
      {"OBJ, by the importer", some,
       [&](StopAsked const& s) { return shells(Mesh::fromFileName(obj, "soup", s)); }},
      {"project file", some,
       [&](StopAsked const& s) {
         Thing t;
         t.read(project, s);
         return shells(t.meshes().begin()->second);
       }},
  };
  for (Road const& road : roads) {
    StopAt never(kNever);
    EXPECT_EQ(road.read(never.predicate()), static_cast<std::size_t>(road.facets)) << road.name;
    EXPECT_GE(never.asked.load(), static_cast<std::size_t>(road.facets) / 8192 + 2) << road.name;
    StopAt half(never.asked / 2);
    EXPECT_THROW(road.read(half.predicate()), Stopped) << road.name;
  }
}

// A closed shell is one piece: no question between shells. Its read and its preparation ask on the
// caller's own thread every few thousand facets all the same (a caller's stop may answer there
// only), and the importer's road also before each of its clean-up and joining steps, which each
// run whole once begun.
TEST_F(Stop, AClosedShellIsAskedAboutOnTheCallersThread) {
  auto here = [](std::atomic<std::size_t>& asked) {
    std::thread::id const caller = std::this_thread::get_id();
    return StopAsked([&asked, caller] {
      if (std::this_thread::get_id() == caller) ++asked;
      return false;
    });
  };
  struct Road {
    char const* name;
    std::size_t atLeast;
    std::function<void(StopAsked const&)> run;
  };

  int const facets = 160000;  // read beside the building, from 100,000 on
  shapes::Shape const torus = shapes::torus(2, 1, 400, 200);
  std::string const stl = shapes::binaryStl(torus);
  std::string const file = write("torus.stl", stl);
  std::vector<char> const bytes(stl.begin(), stl.end());
  std::string const project = path("torus.thing");
  {
    Thing t;
    t.addInstance("default", Mesh::fromMemory(bytes, "torus.stl", "torus", "stl"), Transform(),
                  "unset");
    t.writeThing(project);
  }
  std::size_t const everyPiece = facets / 8192;
  // A cube through the importer: three questions around its read, one for its vertices and one
  // for its faces, and one before each of the importer's four steps.
  std::string const ascii = write("cube.stl", shapes::asciiStl(shapes::cube()));
  std::string const obj = write("cube.obj", shapes::obj(shapes::cube()));
  std::size_t const aroundAndSteps = 3 + 2 + 4;
  std::vector<Road> const roads = {
      {"binary STL file", everyPiece,
       [&](StopAsked const& s) { Mesh::fromFileName(file, "torus", s); }},
      {"binary STL bytes", everyPiece,
       [&](StopAsked const& s) { Mesh::fromMemory(bytes, "torus.stl", "torus", "stl", s); }},
      {"project file", everyPiece,
       [&](StopAsked const& s) {
         Thing t;
         t.read(project, s);
       }},
      {"preparing it for slicing", everyPiece,
       [&](StopAsked const& s) {
         Gaggle group("torus", true);
         group.addInstance(Mesh::fromMemory(bytes, "torus.stl", "torus", "stl"), Transform(), "");
         group.prepareForSlicing(s);
       }},
      {"ASCII STL cube", aroundAndSteps,
       [&](StopAsked const& s) { Mesh::fromFileName(ascii, "cube", s); }},
      {"OBJ cube", aroundAndSteps, [&](StopAsked const& s) { Mesh::fromFileName(obj, "cube", s); }},
  };
  for (Road const& road : roads) {
    std::atomic<std::size_t> asked{0};
    road.run(here(asked));
    EXPECT_GE(asked.load(), road.atLeast) << road.name;
  }
}

// Asked between shells: stopped half-way, the group keeps no slicing data and its limits as they
// were; prepared again without a stop, it is whole.
TEST_F(Stop, PreparingAGroupStopsBetweenShells) {
  std::string const stl = shapes::binaryStl(soup(5000));
  auto const mesh =
      Mesh::fromMemory(std::vector<char>(stl.begin(), stl.end()), "soup.stl", "soup", "stl");
  Gaggle group("soup", true);
  group.addInstance(mesh, Transform(), "");
  StopAt never(kNever);
  group.prepareForSlicing(never.predicate());
  EXPECT_GE(never.asked.load(), 5000u);
  garvel::Limits const whole = group.getLimits();

  Gaggle stopped("soup", true);
  stopped.addInstance(mesh, Transform(), "");
  StopAt half(never.asked / 2);
  EXPECT_THROW(stopped.prepareForSlicing(half.predicate()), Stopped);
  EXPECT_TRUE(stopped.getLimits().uninitialized());
  EXPECT_TRUE(stopped.instances()[0].calculateLimits().uninitialized());
  stopped.prepareForSlicing();
  EXPECT_EQ(stopped.getLimits().zmax, whole.zmax);
  EXPECT_EQ(stopped.instances()[0].calculateLimits().xmax, whole.xmax);
}
