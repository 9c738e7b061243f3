// The check mode's own checks, fed hand-made legs: position, pairing, indexes, limits, radices.
#include "durando/testing_transceiver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "test_util.h"

namespace {

using durando_test::Fixture;
using Leg = AbstractTransceiverV2::ConvertedMove;

// xy_4axis: 88.888889 steps/mm on x and y, radix 32 (31 on a), 20 us ticks (80 on a).
struct Bench {
  explicit Bench(bool fast, Json::Value config = Fixture("xy_4axis")) : ma(1024) {
    out = std::make_shared<std::ostringstream>();
    checker = std::make_shared<TestingTransceiver>(ma, config, fast);
    checker->SetOutputStream(out);
    ma.SetTransceiver(
        std::make_shared<TimingTransceiver>(1.0));  // the planner's output is not used
    ma.LoadSettings(config);
    checker->SetTickTimes(4, {20, 20, 20, 80});
  }
  // Stores a move to (x, y) at `index`.
  void Feed(float x, float y, int index) {
    ma.AddMove({x, y, 0, 0}, std::vector<bool>(4, false), index, 100);
  }
  // Constant-speed legs covering dx, dy mm in `ticks`.
  std::vector<Leg> Pack(double dx, double dy, std::uint32_t ticks, int index) {
    std::vector<Leg> legs;
    for (int axis = 0; axis < 3; ++axis) {
      Leg m;
      m.axis = static_cast<machine::AxisName>(axis);
      m.ticks = ticks;
      m.parser_index = index;
      const double d = axis == 0 ? dx : axis == 1 ? dy : 0;
      m.positive_direction = d >= 0;
      m.start_rate =
          static_cast<std::uint32_t>(std::llround(std::fabs(d) * 88.888889 * 4294967296.0 / ticks));
      legs.push_back(m);
    }
    return legs;
  }
  ManagementAccelerator ma;
  std::shared_ptr<std::ostringstream> out;
  std::shared_ptr<TestingTransceiver> checker;
};

std::string What(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

TEST(TestingTransceiver, FollowsTheCommandedPath) {
  Bench b(true);
  b.Feed(1, 0, 0);
  b.Feed(1, 1, 1);
  testing::internal::CaptureStderr();
  // 1 mm in 100000 ticks of 20 us: 0.5 mm/s, within every limit.
  b.checker->Move(b.Pack(1, 0, 100000, 0));
  b.checker->Move(b.Pack(0, 0.5, 50000, 1));
  b.checker->Move(b.Pack(0, 0.5, 50000, 1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NEAR(b.checker->Seconds(), 4.0, 1e-9);
}

TEST(TestingTransceiver, ReportsAShiftedMove) {
  for (bool fast : {true, false}) {
    Bench b(fast);
    b.Feed(1, 0, 0);
    b.Feed(2, 0, 1);
    testing::internal::CaptureStderr();
    b.checker->Move(b.Pack(1, 0, 100000, 0));
    // The planted fault: the legs of move 1 arrive shifted 0.2 mm in y.
    const std::string what = What([&] { b.checker->Move(b.Pack(1, 0.2, 100000, 1)); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Exceeded allowed xy error"), std::string::npos);
    EXPECT_NE(err.find("Current Segment: (1, 0) - (2, 0)"), std::string::npos) << err;
    if (fast) {
      EXPECT_EQ(what, "Position error");
    } else {
      EXPECT_EQ(what, "(nothing thrown)");
      EXPECT_NEAR(b.checker->PositionError(), 0.2, 1e-4);
      b.checker.reset();
      EXPECT_NE(b.out->str().find("Position error (mm): 0.2"), std::string::npos) << b.out->str();
    }
  }
}

TEST(TestingTransceiver, StructuralFailures) {
  Bench b(true);
  b.Feed(1, 0, 5);
  testing::internal::CaptureStderr();
  std::vector<Leg> pack = b.Pack(1, 1, 1000, 5);
  pack[1].ticks = 1001;
  EXPECT_EQ(What([&] { b.checker->Move(pack); }), "Mismatched xy move lengths");
  pack = b.Pack(1, 1, 1000, 5);
  pack.push_back(pack[0]);  // two x legs, one moving y leg
  EXPECT_EQ(What([&] { b.checker->Move(pack); }), "Mismatched xy move counts");
  EXPECT_EQ(What([&] { b.checker->Move(b.Pack(1, 0, 100000, -1)); }), "Move bad parser index");
  EXPECT_EQ(What([&] { b.checker->Move(b.Pack(1, 0, 100000, 6)); }), "No matching stored move");
  b.checker->Move(b.Pack(1, 0, 100000, 5));
  EXPECT_EQ(What([&] { b.checker->Move(b.Pack(1, 0, 100000, 3)); }), "Bad parser index");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Got move with invalid index -1\n"), std::string::npos);
  EXPECT_NE(err.find("Out of order indexing: 3 after 5\n"), std::string::npos);
}

// What the check says of a leg on axis a (96.275202 steps/mm, reversed, 80 us ticks, 40 mm/s at
// most) that speeds up from rest to `mm_per_s` in 1000 ticks (0.08 s, well within 4000 mm/s^2),
// its rate change written with `fsteps_per_step` fractional steps.
std::string CheckAxisASpeed(const Json::Value& config, double mm_per_s, double fsteps_per_step) {
  Bench b(true, config);
  b.Feed(0, 0, 0);
  std::vector<Leg> pack = b.Pack(0, 0, 1000, 0);
  Leg m;
  m.axis = machine::a;
  m.ticks = 1000;
  m.accel = static_cast<std::int32_t>(mm_per_s * 96.275202 * fsteps_per_step * 80e-6 / 1000);
  pack.push_back(m);
  return What([&] { b.checker->Move(pack); });
}

TEST(TestingTransceiver, SpeedAndAccelerationLimitsUseTheStepRadix) {
  // Axis a has radix 31.
  auto check = [](double mm_per_s) {
    return CheckAxisASpeed(Fixture("xy_4axis"), mm_per_s, 2147483648.0);
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(check(38), "(nothing thrown)");  // would read as 19 mm/s with the x/y radix
  EXPECT_EQ(check(45.6), "Velocity error");  // 14 % above the maximum
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Axis 3 speed 45."), std::string::npos) << err;
}

// The check reads a radix as the planner does: 94 counts modulo 64, 30 fractional bits on axis a.
TEST(TestingTransceiver, RadixCountsModulo64LikeThePlanner) {
  Json::Value config = Fixture("xy_4axis");
  config["acceleration"]["step_radices"]["a"] = 94;
  auto check = [&](double mm_per_s) { return CheckAxisASpeed(config, mm_per_s, 1073741824.0); };
  testing::internal::CaptureStderr();
  EXPECT_EQ(check(38), "(nothing thrown)");
  EXPECT_EQ(check(45.6), "Velocity error");  // would read as 22.8 mm/s with the default radix
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Axis 3 speed 45."), std::string::npos) << err;
}

// The jerk allowance is looked up at the faster side of a junction (x here: 15 mm/s up to 15 mm/s,
// falling to 5 at 80 mm/s; 13.3 + 2 % at 30, 13.6 + 2 % at 28): 15 -> 28 passes, 15 -> 30 does not
// although the curve allows 15 at the slower side.
TEST(TestingTransceiver, JerkIsLookedUpAtTheFasterSide) {
  const struct {
    std::vector<double> speeds;  // x speed of consecutive packs, from rest
    const char* expected;
  } cases[] = {
      {{15, 28}, "(nothing thrown)"},
      {{15, 28, 15}, "(nothing thrown)"},
      {{15, 30}, "Jerk error"},
      {{15, 28, 42}, "Jerk error"},
  };
  for (const auto& c : cases) {
    Bench b(true);
    testing::internal::CaptureStderr();
    const std::string got = What([&] {
      double x = 0;
      for (std::size_t k = 0; k < c.speeds.size(); ++k) {
        const double dx = c.speeds[k] * 0.1;  // 5000 ticks of 20 us
        x += dx;
        b.Feed(static_cast<float>(x), 0, static_cast<int>(k));
        b.checker->Move(b.Pack(dx, 0, 5000, static_cast<int>(k)));
      }
    });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.expected) << c.speeds.size() << " packs, last " << c.speeds.back();
  }
}

// x legs from v0 to v1 mm/s (y and z at rest) in `ticks` of 20 us.
std::vector<Leg> Ramp(double v0, double v1, std::uint32_t ticks, int index) {
  const double rate = 88.888889 * 4294967296.0 * 20e-6;  // fsteps per tick for 1 mm/s
  std::vector<Leg> legs(3);
  for (int axis = 0; axis < 3; ++axis) {
    legs[axis].axis = static_cast<machine::AxisName>(axis);
    legs[axis].ticks = ticks;
    legs[axis].parser_index = index;
  }
  legs[0].positive_direction = true;
  legs[0].start_rate = static_cast<std::uint32_t>(std::llround(v0 * rate));
  legs[0].accel = static_cast<std::int32_t>(std::llround((v1 - v0) * rate / ticks));
  return legs;
}

// The planner's legs last whole ticks of its longest tick time (80 us on a here, four x ticks) and
// keep their speed change, so a leg of n such ticks may accelerate (n + 1/2) / n times the rate:
// 7 ticks and 2000 mm/s^2 on x give up to 2143 mm/s^2, and 6 % more is allowed on top. A long leg
// keeps the plain 6 %.
TEST(TestingTransceiver, AccelerationAllowsTheWholeTickRounding) {
  const struct {
    std::uint32_t x_ticks;
    double accel;  // mm/s^2
    const char* expected;
  } cases[] = {
      {28, 2000 * 7.5 / 7 * 1.05, "(nothing thrown)"},
      {28, 2000 * 7.5 / 7 * 1.07, "Accel error"},
      {4000, 2000 * 1.05, "(nothing thrown)"},
      {4000, 2000 * 1.07, "Accel error"},
  };
  for (const auto& c : cases) {
    Bench b(true);
    const double seconds = c.x_ticks * 20e-6;
    b.Feed(static_cast<float>(c.accel * seconds * seconds / 2), 0, 0);
    testing::internal::CaptureStderr();
    const std::string got =
        What([&] { b.checker->Move(Ramp(0, c.accel * seconds, c.x_ticks, 0)); });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.expected) << c.x_ticks << " ticks at " << c.accel;
  }
}

// The jerk curve drops to the tolerance alone at the impulse speed limit (80 mm/s on x); the
// planner may show a speed planned just under it 1 % higher, so 81 -> 78 passes (as planned,
// 80.2 -> 77.2 within the 5.5 mm/s the curve allows there) while 82 -> 78 does not.
TEST(TestingTransceiver, JerkNearTheImpulseSpeedLimit) {
  for (double top : {81.0, 82.0}) {
    Bench b(true);
    const double ramp = top * 2500 * 20e-6 / 2, cruise = 78 * 5000 * 20e-6;
    b.Feed(static_cast<float>(ramp), 0, 0);
    b.Feed(static_cast<float>(ramp + cruise), 0, 1);
    testing::internal::CaptureStderr();
    const std::string got = What([&] {
      b.checker->Move(Ramp(0, top, 2500, 0));  // 1620 and 1640 mm/s^2
      b.checker->Move(Ramp(78, 78, 5000, 1));
    });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, top < 81.5 ? "(nothing thrown)" : "Jerk error") << top;
  }
}

TEST(TestingTransceiver, JerkLimitCurve) {
  JerkLimit j;
  j.Init(5, 15, 80);  // m, M, I
  EXPECT_DOUBLE_EQ(j.Allowed(10), 15.5 + 0.2);
  EXPECT_DOUBLE_EQ(j.Allowed(80.5 + 1), 0.5 + 0.02 * 81.5);
  // The sloped part is read at the speed the planner's 1 % clamp may have scaled up.
  EXPECT_NEAR(j.Allowed(47.75),
              (5 - 15) / 65.0 * (47.75 / 1.01) + (15.5 - (5 - 15) / 65.0 * 15.5) + 0.02 * 47.75,
              1e-12);
  JerkLimit flat;
  flat.Init(5, 15, 15.1);  // I below M + 0.125: no sloped part
  EXPECT_DOUBLE_EQ(flat.Allowed(10), 15.5 + 0.2);
  EXPECT_DOUBLE_EQ(flat.Allowed(20), 0.5 + 0.4);
  EXPECT_THROW(
      {
        Json::Value config = Fixture("melt_flow");
        config["steps_per_mm"]["aa"] = 1;
        ManagementAccelerator ma(1);
        TestingTransceiver t(ma, config, true);
      },
      std::runtime_error);
}

}  // namespace
