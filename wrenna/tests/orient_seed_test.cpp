// The seed counter of getAutoOrientation lives for the whole process, so these tests have a
// process of their own: the first search in it must get seed 1.
#include <gtest/gtest.h>

#include <string>

#include "orient_shapes.h"
#include "wrenna/orient.h"

using namespace LibWrenna;

TEST(OrientSeeds, SuccessiveSearchesUseSeedsOneTwoThreeAndNarrate) {
  Mesh::Ptr cube = orient_shapes::meshOf(shapes::cube(30));
  Transform const flat;
  // A mesh refused before the search takes no seed.
  EXPECT_THROW(
      OrientProblem::getAutoOrientation(*Mesh::emptyMesh("", false), flat, 0, 0, nullptr, true),
      std::invalid_argument);

  OrientProblem problem(*cube, 0, 0);
  OrientedMesh const start =
      problem.getCandidate(OrientProblem::quaternionToEuler(flat.rotation));  // [-0,0,-0]
  for (int seed = 1; seed <= 2; ++seed) {
    testing::internal::CaptureStdout();
    OrientedMesh best = OrientProblem::getAutoOrientation(*cube, flat, 0, 0, nullptr, true);
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "Creating problem...\n"
              "Starting search with seed " +
                  std::to_string(seed) +
                  "\n"
                  "Starting search...\n"
                  "Next best candidate: " +
                  start.toDebugString() +
                  "\n"
                  "Score: [0,-160,0]\n"
                  "Finished search after 1 iterations, 0 restarts, and 0 backtrack iterations.\n");
    EXPECT_EQ(best.toDebugString(), start.toDebugString());
  }
  // Quiet searches still take their seed.
  testing::internal::CaptureStdout();
  OrientProblem::getAutoOrientation(*cube, flat, 0, 0, nullptr, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  OrientProblem::getAutoOrientation(*cube, flat, 0, 0, nullptr, true);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("with seed 4\n"), std::string::npos);
}
