// Orients a mesh file automatically and prints the report of the orientation found.
//   orient_demo MESH.stl [MAX_MS]
#include <cstdlib>
#include <exception>
#include <iostream>

#include "wrenna/orient.h"

using namespace LibWrenna;

// Scores a mesh as read and again as the automatic search leaves it, and prints both reports. It
// exits with 2 on missing arguments and with 1 on an exception.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: orient_demo MESH.stl [MAX_MS]\n";
    return 2;
  }
  try {
    Mesh::Ptr mesh = Mesh::fromFileName(argv[1], "model");
    // The limit is 2000 when no second argument is given; strtol turns text that does not start
    // with a number into 0.
    long const budget = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 2000;
    Transform const asRead;
    OrientProblem start(*mesh, 0, 0);
    OrientedMesh const before =
        start.getCandidate(OrientProblem::quaternionToEuler(asRead.rotation));
    Eigen::Vector3f const s0 = start.getScoreVector(before);
    std::cout << "As read:\n"
              << before.toDebugString() << "Score: [" << s0.x() << ',' << s0.y() << ",0]\n\n";
    OrientedMesh const best =
        OrientProblem::getAutoOrientation(*mesh, asRead, 0, budget, nullptr, false);
    // The same problem object scores both candidates, so the two printed scores are directly
    // comparable.
    Eigen::Vector3f const s = start.getScoreVector(best);
    std::cout << "Oriented:\n"
              << best.toDebugString() << "Score: [" << s.x() << ',' << s.y() << ",0]\n";
    return 0;
  } catch (std::exception const& e) {
    std::cerr << "orient_demo: " << e.what() << '\n';
    return 1;
  }
}
