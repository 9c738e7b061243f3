// Where the slice-based orientation search leaves a part: the slicing road's short search (at most
// 500 faces, 0.3 mm layers, the pose as given first, then six steps of ten candidates at a
// temperature of 20) over small models of our own, each written in several starting poses, for
// several seeds, with the cooling factor 0 (0.9 as the addon reads it) and 0.9. Prints per model
// how many runs end resting on a face of the part's own with room around the centre of mass, how
// many on the face expected of the model (contact of at least the smallest such face), and how
// many stand at all (first layer holds, centre of mass over the contact).
//
// Usage: kvl_pose_sweep [seeds (default 7)] [model name to run alone]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "kvl/kvl.h"
#include "orient_road.h"

namespace {

double const kPi = std::acos(-1.0);

struct Model {
  char const* name;
  std::function<void(std::string const&)> write;
  // The smallest contact of the faces it should end on, mm²; whether it has such a face at all
  // (a rod bent into an S or a torus touches the plate only along edges of its facets).
  double face;
  bool hasFace;
};

std::vector<Model> models() {
  using namespace kvltest;
  return {
      {"cone", [](std::string const& p) { writeCone(p, 10, 20, 96); }, 300, true},
      {"shelf bracket", writeBracket, 100, true},
      {"table", writeTable, 60, true},
      {"prism", writePrism, 95, true},
      {"cylinder", [](std::string const& p) { writeCylinder(p, 5, 30, 48); }, 75, true},
      {"box mushroom", writeMushroom, 15, true},
      {"tilted slab", [](std::string const& p) { writeTiltedBox(p, 20, 10, 3, 0.5); }, 25, true},
      {"hollow box", writeHollowBox, 230, true},
      {"step box", writeStepBox, 35, true},
      {"cube on a corner", [](std::string const& p) { writeCornerCube(p, 10); }, 95, true},
      {"plate", [](std::string const& p) { writeGridPlate(p, 60, 60, 2, 10); }, 100, true},
      // Lying on a flange, or on the two flanges' edges.
      {"leaning I-beam", [](std::string const& p) { writeLeaningBeam(p, 60, 40 * kPi / 180); }, 300,
       true},
      {"I-beam leaning to its edge",
       [](std::string const& p) { writeLeaningBeam(p, 60, std::atan(9.0 / 30)); }, 200, true},
      {"cut sphere", [](std::string const& p) { writeCutSphere(p, 20, 11, 64, 32, 1.9); }, 300,
       true},
      {"arch on two feet", [](std::string const& p) { writeArchOnFeet(p, 2.6, 0.4); }, 100, true},
      {"jack", writeJack, 35, true},
      {"domed mushroom", [](std::string const& p) { writeDomedMushroom(p, 32); }, 45, true},
      {"S hook", [](std::string const& p) { writeSHook(p, kPi / 2, kPi / 6); }, 100, false},
      {"torus", [](std::string const& p) { writeTorus(p, 20, 6, 48, 24); }, 100, false},
  };
}

// Starting poses: the model as written, then turned about x and then y (radians).
double const kTurns[][2] = {{0, 0}, {0.7, 0.21}, {2.0, 0.6}, {-1.2, 2.5}, {2.9, -0.8}};

double scoreOf(kvl::SlicedCandidate const& c, char const* name) {
  auto const it = c.getScores().find(name);
  return it == c.getScores().end() ? std::nan("") : it->second;
}

}  // namespace

int main(int argc, char** argv) {
  int const seeds = argc > 1 ? std::atoi(argv[1]) : 7;
  std::string const only = argc > 2 ? argv[2] : "";
  kvltest::TempDir dir;
  std::string const path = dir.file("part.stl");
  int allRuns = 0, allRest = 0, allFace = 0, allStand = 0;
  std::printf(
      "| model | runs | rest on a face with room | on the expected face | stand | contact mm² "
      "| s |\n|---|---|---|---|---|---|---|\n");
  for (Model const& model : models()) {
    if (!only.empty() && only != model.name) continue;
    auto const started = std::chrono::steady_clock::now();
    int runs = 0, rest = 0, face = 0, stand = 0;
    double least = INFINITY, most = 0;
    for (auto const& turn : kTurns) {
      model.write(path);
      kvltest::turnStl(path, turn[0], turn[1]);
      auto const problem = kvltest::roadProblem(path);
      for (int seed = 1; seed <= seeds; ++seed)
        for (float cooling : {0.0f, 0.9f}) {
          kvl::SlicedCandidate const best =
              kvltest::searchAsTheSlicingRoadDoes(*problem, cooling, seed).best;
          double const contact = scoreOf(best, "contactArea");
          bool const stands =
              scoreOf(best, "firstLayerHolds") == 1 && scoreOf(best, "tipsOver") == 0;
          ++runs;
          rest += scoreOf(best, "restsOnFace") == 1;
          face += stands && contact >= model.face;
          stand += stands;
          least = std::min(least, contact);
          most = std::max(most, contact);
          if (std::getenv("SWEEP_VERBOSE"))
            std::printf(
                "  %s turn %.2f %.2f seed %d cooling %.1f: rests %g contact %.2f stands %d\n",
                model.name, turn[0], turn[1], seed, cooling, scoreOf(best, "restsOnFace"), contact,
                stands);
        }
    }
    double const seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("| %s%s | %d | %d | %d | %d | %.1f-%.1f | %.1f |\n", model.name,
                model.hasFace ? "" : " (no face of its own)", runs, rest, face, stand, least, most,
                seconds);
    std::fflush(stdout);
    allRuns += runs;
    allRest += rest;
    allFace += face;
    allStand += stand;
  }
  std::printf("| all | %d | %d | %d | %d | | |\n", allRuns, allRest, allFace, allStand);
  return 0;
}
