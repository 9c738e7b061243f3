/*
 * Exercises planner state and the small types under it without running a move: what clearing a
 * buffer and copying a block leave intact, how the speed formulas answer zero input, and what a
 * planner reports before settings are loaded.
 */
#include "records.h"

#include <gtest/gtest.h>

#include "acceleration/acceleration_manager.h"
#include "acceleration_manager_impl.h"
#include "impulse_solver.h"
#include "test_transceiver.h"
#include "test_util.h"

TEST(Records, ClearBufferKeepsListLengths) {
  AccelerationManager planner(std::make_shared<CapturingTransceiver>());
  Json::Value doc = LoadFixture("xy_4axis.json");
  ASSERT_EQ(planner.LoadSettings(doc), machine::kOk);
  auto& impl = planner.Impl();
  impl.position_error = {1, 2, 3};
  // The fixture machine has more axes than the three errors set here, so the result shows that
  // clearing zeroes the entries in place and does not resize the list.
  impl.ClearBuffer();
  EXPECT_EQ(impl.position_error, (std::vector<double>{0, 0, 0}));
  EXPECT_TRUE(planner.BufferIsEmpty());
}

TEST(Records, CopiedBlockSharesSolverData) {
  acceleration::Block a(4);
  auto data = std::make_shared<acceleration::ExactSolverData>();
  a.start_solver_data = data;
  acceleration::Block b = a;
  // Written through the copy and read back through the original pointer: copying a block copies
  // the shared_ptr, not the data behind it.
  std::static_pointer_cast<acceleration::ExactSolverData>(b.start_solver_data)->target_first = 7;
  EXPECT_EQ(data->target_first, 7);
  EXPECT_EQ(b.move_lengths.size(), 4u);
  const acceleration::RawMove dwell(3, acceleration::kDelay, 0.5f, 4, 1, nullptr);
  EXPECT_EQ(dwell.deltas.size(), 3u);
  EXPECT_EQ(dwell.feedrate, 0);
  EXPECT_FALSE(dwell.end_of_command);
}

TEST(Records, SpeedArithmetic) {
  // Zero speeds, zero acceleration and zero distance would each be a divisor here; the answer is
  // 0, not infinity or NaN.
  EXPECT_EQ(AccelerationMath::TimeForDistance(0, 0, 5), 0);
  EXPECT_EQ(AccelerationMath::DistanceForSpeedChange(10, 0, 0), 0);
  EXPECT_EQ(AccelerationMath::AccelerationForSpeedChange(0, 10, 0), 0);
  EXPECT_TRUE(AccelerationMath::IsNearlyZero(0.0001f));
  EXPECT_FALSE(AccelerationMath::IsNearlyZero(0.0002f));
  // 10² / (2 · 100) = 0.5. The next line shows that the sign of the distance does not matter.
  EXPECT_FLOAT_EQ(AccelerationMath::DistanceForSpeedChange(10, 0, 100), 0.5f);
  EXPECT_FLOAT_EQ(AccelerationMath::AccelerationForSpeedChange(0, 10, -0.5f), 100);
  EXPECT_FLOAT_EQ(AccelerationMath::TimeForDistance(0, 10, 0.5f), 0.1f);
  EXPECT_FLOAT_EQ(AccelerationMath::ReachableSpeed(0, 100, 0.5f), 10);
}

TEST(Records, PlannerBeforeSettings) {
  AccelerationManager planner(std::make_shared<CapturingTransceiver>());
  EXPECT_TRUE(planner.GetTickTimes().empty());
  EXPECT_TRUE(planner.BufferIsFull());  // a ring of capacity 0 is full
  EXPECT_TRUE(planner.BufferIsEmpty());
  EXPECT_EQ(planner.Abort(), machine::kOk);
}
