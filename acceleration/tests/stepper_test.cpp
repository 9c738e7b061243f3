/*
 * Checks the path from planned axis legs in mm/s and seconds to the step records a transceiver
 * receives, and back to millimetres. Conversion factors are tested on their own first, then single
 * records, whole packs and the older three-phase form, each against hand-computed values.
 * Converter objects share one four-axis setup that must be passed to Initialize before moves are
 * converted. Stub transceivers stand in for hardware: one captures records and returns totals, one
 * answers trivially, and one is reached through a separately declared class to check that virtual
 * calls land in the right slots.
 */
#include <gtest/gtest.h>

#include "acceleration/acceleration_manager.h"
#include "acceleration_manager_impl.h"
#include "foreign_transceiver.h"
#include "stepper_conversions.h"
#include "test_transceiver.h"

using acceleration::AxisMove;
using acceleration::MovePack;

namespace {

// Tick times are in microseconds and the last list holds fraction bits per axis. For x, 80
// steps/mm * 14.007e-6 s * 2^32 gives the 4812768.5 expected below.
std::shared_ptr<UnitConverter> Converter(std::vector<float> steps = {80, 80, 400, 96}) {
  auto c = std::make_shared<UnitConverter>();
  c->Initialize(4, steps, {14.007, 14.007, 14.007, 56.03}, {32, 32, 32, 31});
  return c;
}

}  // namespace

TEST(UnitConverter, Factors) {
  auto c = Converter();
  EXPECT_FLOAT_EQ(c->vel_conv_factor[0], 4812768.5f);
  // The product is a float, whose spacing at this size is 32, so 481276850 lands on 481276864.
  EXPECT_EQ(c->GetStepsPerPeriod(machine::x, 100), 481276864u);
  EXPECT_EQ(c->GetSignedStepsPerPeriod(machine::x, -100), -481276864);
  // Pack ticks count in the slowest axis's period. 56.03 / 14.007 is about 4, so x, y and z run
  // four ticks for each tick of a.
  EXPECT_EQ(c->tick_scale, (std::vector<std::int32_t>{4, 4, 4, 1}));
  EXPECT_EQ(c->ScaleTicks(machine::y, 10), 40u);
  EXPECT_EQ(c->ScaleTicks(machine::y, 0xFFFFFFF0u), 0xFFFFFFFFu);  // saturates, never wraps
  EXPECT_EQ(c->MMtoSteps(machine::z, 1.25f), 500);
  // 0.5 s / 56.03 us is 8923.8, so the result is not truncated.
  EXPECT_EQ(c->SecondsToTicks(machine::a, 0.5f), 8924u);
  EXPECT_DOUBLE_EQ(c->StepsToMMPrecise(machine::x, std::int64_t(80) << 32), 1.0);
  EXPECT_FALSE(c->AxisIsReversed(machine::x));
}

TEST(StepperConversions, ReversedAxisDirection) {
  auto t = std::make_shared<CapturingTransceiver>();
  StepperConversions conv{std::shared_ptr<AbstractTransceiverV2>(t)};
  // A negative steps/mm value marks the axis as reversed.
  conv.Initialize(Converter({-80, 80, 400, 96}));
  AbstractTransceiverV2::ConvertedMove rec;
  rec.axis = machine::x;
  // Direction is flipped by the reversed axis, but accel follows the magnitude of the speed, which
  // grows from 10 to 20. Ticks become 178 * 4 = 712.
  conv.FillMove(AxisMove{10, 20, 1000, 0.01f, 178}, rec);
  EXPECT_FALSE(rec.positive_direction);
  EXPECT_GT(rec.accel, 0);
  EXPECT_EQ(rec.ticks, 712u);
  rec.axis = machine::y;
  conv.FillMove(AxisMove{-20, -10, 1000, 0.01f, 178}, rec);  // slowing down backwards
  EXPECT_FALSE(rec.positive_direction);
  EXPECT_LT(rec.accel, 0);
}

TEST(StepperConversions, RecordOrderForMultiLegPack) {
  auto t = std::make_shared<CapturingTransceiver>();
  StepperConversions conv{std::shared_ptr<AbstractTransceiverV2>(t)};
  conv.Initialize(Converter());
  MovePack pack;
  pack.moves.resize(4);
  // Only x moves. The first leg of every axis comes first, then the remaining x legs; each idle
  // axis gets one zero-rate record spanning the whole pack.
  pack.moves[0] = {AxisMove{0, 50, 5000, 0.01f, 178}, AxisMove{50, 50, 0, 0.02f, 357},
                   AxisMove{50, 0, -5000, 0.01f, 178}};
  // Sum of the leg ticks: 178 + 357 + 178.
  pack.ticks = 713;
  pack.parser_index = 7;
  pack.command_index = 3;
  pack.can_pause = true;
  pack.suspend_decel[0] = -1000;
  pack.suspend_time_s = 0.01f;
  pack.last_of_input = true;
  const auto records = conv.ConvertMoves(pack);
  ASSERT_EQ(records.size(), 6u);
  const machine::AxisName order[] = {machine::x, machine::y, machine::z,
                                     machine::a, machine::x, machine::x};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(records[i].axis, order[i]) << i;
    EXPECT_EQ(records[i].parser_index, 7);
    EXPECT_EQ(records[i].command_index, 3);
  }
  EXPECT_EQ(records[1].ticks, 713u * 4);
  EXPECT_EQ(records[3].ticks, 713u);
  EXPECT_EQ(records[1].start_rate, 0u);
  // Pause and end-of-input flags belong on the last record of each axis, so x carries them on its
  // third leg only.
  const bool closing[] = {false, true, true, true, false, true};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(records[i].can_pause, closing[i]) << i;
    EXPECT_EQ(records[i].last_of_input, closing[i]) << i;
  }
  EXPECT_LT(records[5].suspend_decel, 0);
  // 0.01 s / 14.007 us is 713.9, rounded to 714.
  EXPECT_EQ(records[5].suspend_ticks, 714u);
  EXPECT_EQ(records[2].suspend_ticks, 0u);    // z never carries a suspend
  EXPECT_EQ(records[1].suspend_ticks, 714u);  // y is idle but still closes the pack
  EXPECT_EQ(records[1].suspend_decel, 0);

  double out[3];
  conv.Move(pack, out);
  ASSERT_EQ(t->calls.size(), 1u);
  // The legs cover 0.25 + 1.0 + 0.25 = 1.5 mm. The tolerance absorbs rounding to whole ticks.
  EXPECT_NEAR(out[0], 0.5 * 50 * 0.01 + 50 * 0.02 + 0.5 * 50 * 0.01, 0.01);
  EXPECT_TRUE(conv.ConvertMoves(MovePack{}).empty());
}

TEST(StepperConversions, FanCallsOnV2Throw) {
  auto t = std::make_shared<CapturingTransceiver>();
  StepperConversions conv{std::shared_ptr<AbstractTransceiverV2>(t)};
  try {
    conv.SetFilamentFan(0, true);
    // Reached only if nothing was thrown.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "V2 transceiver API does not support virtual machine::Error "
              "StepperConversions::SetFilamentFan(uint8_t, "
              "bool)");
  }
  EXPECT_THROW(conv.SetFilamentFanDuty(0, 0.5f), std::runtime_error);
  // The explicit pointer type selects the V1 constructor.
  StepperConversions v1{
      std::shared_ptr<AbstractTransceiverV1>(std::make_shared<NullTransceiver>())};
  EXPECT_EQ(v1.SetFilamentFan(0, true), machine::kOk);
}

TEST(StepperConversions, LegacyPacks) {
  auto null = std::make_shared<NullTransceiver>();
  StepperConversions conv{std::shared_ptr<AbstractTransceiverV1>(null)};
  conv.Initialize(Converter());
  MovePack pack;
  pack.moves.resize(4);
  pack.moves[0] = {AxisMove{0, 10, 1000, 0.01f, 178}, AxisMove{10, 10, 0, 0.01f, 178},
                   AxisMove{10, 0, -1000, 0.01f, 178}};
  // An axis must have either no legs or all three phases; two legs are rejected until the third is
  // added below.
  pack.moves[3] = {AxisMove{0, 1, 100, 0.01f, 178}, AxisMove{1, 1, 0, 0.01f, 178}};
  EXPECT_THROW(conv.ConvertMovesLegacy(pack), std::runtime_error);
  pack.moves[3].push_back(AxisMove{1, 0, -100, 0.01f, 178});
  const auto lists = conv.ConvertMovesLegacy(pack);
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0][0].steps, 4);  // 0.05 mm at 80 steps/mm
  // Indexed by phase, then axis, so this is idle y during the cruise phase.
  EXPECT_EQ(lists[1][1].velocity, 0);
  // Nonzero start values prove that Move overwrites the result.
  double out[3] = {1, 1, 1};
  conv.Move(pack, out);
  EXPECT_EQ(out[0], 0.0);

  AbstractTransceiverV1::ConvertedMove rec;
  rec.axis = 1;
  rec.velocity = 5;
  rec.accel = -2;
  rec.ticks = 7;
  rec.steps = 9;
  EXPECT_EQ(rec.to_string(), "y:\n\t  Vel: 5\n\t  Acc: -2\n\tTicks: 7\n\tSteps: 9\n");
}

TEST(NullTransceiver, Answers) {
  NullTransceiver t;
  EXPECT_EQ(t.AxisCount(), 4u);
  EXPECT_EQ(t.GetRadices(), (std::vector<std::uint8_t>{1, 1, 1, 1}));
  EXPECT_EQ(t.GetToolheadAxes(), (std::vector<machine::AxisName>{machine::a}));
  EXPECT_FALSE(t.BufferIsFull(true));
  EXPECT_EQ(t.MoveTrapezoid({})[2].size(), 4u);
}

// The sanitizers' vptr check refuses calls through a second declaration of a class by design.
#if defined(__SANITIZE_ADDRESS__)
#define TM_FOREIGN_VTABLE_CHECKED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TM_FOREIGN_VTABLE_CHECKED 0
#endif
#endif
#ifndef TM_FOREIGN_VTABLE_CHECKED
#define TM_FOREIGN_VTABLE_CHECKED 1
#endif

TEST(StepperConversions, TransceiverBuiltAgainstThePublishedSlots) {
  if (!TM_FOREIGN_VTABLE_CHECKED) GTEST_SKIP() << "vptr check of the sanitizer build";
  // Declared outside the block because the transceiver writes to it through a pointer, up to its
  // destruction.
  ForeignCalls calls;
  {
    std::shared_ptr<AbstractTransceiverV2> t = MakeForeignTransceiver(&calls);
    t->SetTickTimes(4, {14.007, 14.007, 14.007, 56.03});
    EXPECT_EQ(calls.tick_axes, 4u);
    EXPECT_EQ(calls.tick_times.size(), 4u);

    StepperConversions conv{t};
    conv.Initialize(Converter());
    EXPECT_TRUE(conv.BufferIsFull(true));
    EXPECT_FALSE(conv.BufferIsFull(false));
    EXPECT_EQ(calls.full_queries, 2);
    // Still zero, so the buffer queries did not land in the move slot.
    EXPECT_EQ(calls.moves, 0);

    MovePack pack;
    pack.moves.resize(4);
    pack.moves[0] = {AxisMove{0, 50, 5000, 0.01f, 178}};
    pack.ticks = 178;
    double out[3] = {-1, -1, -1};
    conv.Move(pack, out);
    EXPECT_EQ(calls.moves, 1);
    EXPECT_EQ(calls.legs, 4u);  // x's leg and three idle axes
    EXPECT_GT(out[0], 0.0);     // x's total came back through Move's result
    EXPECT_EQ(calls.full_queries, 2);
  }
  // Leaving the block dropped the converter and the pointer, so the destructor must have run
  // through the foreign class too.
  EXPECT_TRUE(calls.destroyed);
}
