// Step sums, the visualisation log lines and the duration line.
#include "durando/transceivers.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using Leg = AbstractTransceiverV2::ConvertedMove;

// Sets only the values the step sums depend on. The pause, parser index and suspend fields keep
// their defaults, so a test that needs them sets them on the returned leg.
Leg MakeLeg(machine::AxisName axis, std::uint32_t rate, std::int32_t accel, std::uint32_t ticks,
            bool positive = true) {
  Leg m;
  m.axis = axis;
  m.start_rate = rate;
  m.accel = accel;
  m.ticks = ticks;
  m.positive_direction = positive;
  return m;
}

TEST(LegSteps, Table) {
  // The acceleration is applied before a tick is counted, so tick k adds rate + k * accel, and
  // counting stops once that is no longer positive: 100 with -30 would reach -20 at the fourth
  // tick.
  struct Case {
    std::uint32_t rate;
    std::int32_t accel;
    std::uint32_t ticks;
    std::int64_t steps;
  } cases[] = {
      {100, -30, 10, 120},     // counts 3 ticks: 70 + 40 + 10
      {100, -30, 2, 110},      // 70 + 40
      {1000, -20, 50, 24500},  // all 50 ticks
      {0, 5, 4, 50},           // 5 + 10 + 15 + 20
      {10, -30, 7, 0},         // rate below the deceleration
      {7, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoggingTransceiverBase::LegSteps(c.rate, c.accel, c.ticks, true), c.steps)
        << c.rate << " " << c.accel;
    EXPECT_EQ(LoggingTransceiverBase::LegSteps(c.rate, c.accel, c.ticks, false), -c.steps);
  }
  // A long fast leg: the intermediate product needs more than 64 bits, the result does not.
  EXPECT_EQ(LoggingTransceiverBase::LegSteps(4000000000u, -1, 4000000000u, true),
            7999999998000000000LL);
}

TEST(LoggingTransceiverBase, SumsPerAxisAndRejectsUnknownAxes) {
  TimingTransceiver t(1.0);
  t.SetTickTimes(4, {20, 20, 20, 80});
  const auto totals =
      t.SumAxisSteps({MakeLeg(machine::x, 0, 5, 4), MakeLeg(machine::x, 100, -30, 10, false),
                      MakeLeg(machine::a, 500, 0, 12), MakeLeg(machine::y, 9, 9, 0)});
  // x nets 50 forward against 120 backward, y has no ticks and adds nothing, and a fills the
  // fourth slot with 500 * 12.
  EXPECT_EQ(totals, (std::vector<std::int64_t>{50 - 120, 0, 0, 6000}));
  // The four axes set above end at a, so b has no slot in the totals.
  EXPECT_THROW(t.SumAxisSteps({MakeLeg(machine::b, 1, 0, 1)}), std::runtime_error);
  EXPECT_FALSE(t.BufferIsFull(true));
}

TEST(LoggingTransceiver, WritesOneLinePerLeg) {
  Leg x = MakeLeg(machine::x, 1000, -20, 50, false);
  x.can_pause = true;
  x.parser_index = 7;
  Leg a = MakeLeg(machine::a, 500, 0, 12);
  a.suspend_ticks = 3;  // no suspend fields on toolhead axes
  Leg z = MakeLeg(machine::z, 1, 1, 5);
  z.can_pause = true;
  z.suspend_ticks = 4;
  z.suspend_decel = -2;
  const std::vector<Leg> legs = {x, MakeLeg(machine::y, 3, 3, 0), a, z};
  for (bool index : {false, true}) {
    auto out = std::make_shared<std::ostringstream>();
    LoggingTransceiver t(index);
    t.SetOutputStream(out);
    t.SetTickTimes(4, {20, 20, 20, 80});
    const auto totals = t.Move(legs);
    EXPECT_EQ(totals[0], -24500);
    // A negative direction flips the sign of both rate and acceleration. The number after the
    // ticks goes up at each leg that can pause: 1 at x, still 1 at a, 2 at z. The parser index
    // follows when enabled, then suspend_decel before suspend_ticks. y has no ticks and so no
    // line.
    EXPECT_EQ(out->str(), index ? "x: -1000 20 50 1 7 0 0\na: 500 0 12 1 -1\nz: 1 1 5 2 -1 -2 4\n"
                                : "x: -1000 20 50 1 0 0\na: 500 0 12 1\nz: 1 1 5 2 -2 4\n");
  }
}

TEST(TimingTransceiver, WritesTheDurationOfTheZTicksWhenDestroyed) {
  auto out = std::make_shared<std::ostringstream>();
  {
    TimingTransceiver t(1.05);
    t.SetOutputStream(out);
    t.SetTickTimes(4, {20, 20, 100, 80});
    t.Move({MakeLeg(machine::z, 0, 0, 600000), MakeLeg(machine::x, 1, 0, 999),
            MakeLeg(machine::a, 0, 0, 7)});
    t.Move({MakeLeg(machine::z, 0, 0, 400000)});
    EXPECT_EQ(t.TotalTicks(), 1000000u);
  }
  // Only z ticks count: 1000000 ticks of 100 microseconds are 100 seconds, times 1.05 gives 105.
  // The text appears when the inner block destroys the transceiver, so it can't be checked
  // earlier.
  EXPECT_EQ(out->str(), "105\n");

  auto none = std::make_shared<std::ostringstream>();
  {
    TimingTransceiver t(1.0);
    t.SetOutputStream(none);
  }
  EXPECT_EQ(none->str(), "0\n");
}

TEST(LoggingTransceiverBase, OutputStreams) {
  LoggingTransceiver t(false);
  EXPECT_TRUE(t.OutputStreamIsGood());  // standard output
  auto failed = std::make_shared<std::ostringstream>();
  failed->setstate(std::ios::failbit);
  t.SetOutputStream(failed);
  EXPECT_FALSE(t.OutputStreamIsGood());
  t.SetOutputFile("/nonexistent/dir/log.txt");
  EXPECT_FALSE(t.OutputStreamIsGood());
  testing::internal::CaptureStdout();
  // A null stream switches back to standard output, so the capture must already be running when
  // Move writes.
  t.SetOutputStream(nullptr);
  t.SetTickTimes(1, {20});
  t.Move({MakeLeg(machine::x, 5, 0, 2)});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "x: 5 0 2 0 0 0\n");
}

}  // namespace
