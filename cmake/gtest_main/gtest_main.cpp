// The main of every GoogleTest program. A program whose tests all passed but some skipped (for
// example for want of the outside test data) exits with 77, which CTest reports as skipped rather
// than passed, so a skip is never mistaken for a pass; any failure still exits with 1.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  if (status == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0) return 77;
  return status;
}
