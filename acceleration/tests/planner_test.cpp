// The planner end to end: intake, iteration, commands and the protocol the time estimator relies
// on.
#include <gtest/gtest.h>

#include <cmath>

#include "log_capture.h"
#include "planner_harness.h"

using boost::log::trivial::error;
using machine::kOk;

namespace {

Json::Value Config(int buffer = 16) {
  Json::Value c = LoadFixture("xy_4axis.json");
  c["acceleration"]["buffer_size"] = buffer;
  return c;
}

}  // namespace

TEST(Planner, CommandsRunInStreamOrder) {
  Harness h(Config());
  auto& impl = h.impl();
  h.planner->QueueTemperatureTarget(0, 210, 5);
  EXPECT_EQ(h.planner->Iterate(), kOk);  // nothing buffered: the command runs
  EXPECT_TRUE(impl.commands.empty());

  h.planner->ToggleExpendBuffer(false);
  ASSERT_EQ(h.Move({5, 0, 0, 0}, 50, 10), kOk);
  h.planner->QueueTemperatureTarget(0, 200, 10);
  EXPECT_EQ(impl.PopNonMoveCommands(), kOk);
  EXPECT_EQ(impl.commands.size(), 1u);  // waits: the oldest block has parser index 10
  impl.ring.back().parser_index = 11;
  EXPECT_EQ(impl.PopNonMoveCommands(), kOk);
  EXPECT_TRUE(impl.commands.empty());

  h.transceiver->full = true;
  h.planner->QueueTemperatureTarget(0, 200, 1);
  impl.ClearBuffer();
  h.planner->QueueTemperatureTarget(0, 200, 1);
  EXPECT_EQ(h.planner->Iterate(), machine::kNotReady);
  EXPECT_EQ(impl.commands.size(), 1u);
  EXPECT_TRUE(h.planner->BufferIsEmpty());
}

TEST(Planner, FanCommandOnV2FailsOnceAndDoesNotWedge) {
  LogCapture log;
  Harness h(Config());
  h.planner->QueueFilamentFan(0, true, 3);
  EXPECT_EQ(h.planner->Iterate(), machine::kMachineDriverFailure);
  bool logged = false;
  for (const auto& m : log.messages(error))
    logged |= m.rfind("Error during AccelerationManager::Iterate:\n", 0) == 0 &&
              m.find("SetFilamentFan") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_EQ(h.planner->Iterate(), kOk);
  ASSERT_EQ(h.Move({5, 0, 0, 0}, 50), kOk);
  EXPECT_EQ(h.Drain(), kOk);
}

TEST(Planner, FullRingRefusalAndPopThreshold) {
  Harness h(Config(16));
  auto& impl = h.impl();
  h.planner->ToggleExpendBuffer(false);
  int accepted = 0;
  machine::Error e = kOk;
  for (int i = 0; i < 40 && e == kOk; ++i) {
    e = h.planner->AddMove({2, (i % 2) ? 1.0f : -1.0f, 0, 0.05f}, 80, 0, i, 0, {});
    if (e == kOk) ++accepted;
  }
  EXPECT_EQ(e, machine::kNotReady);
  EXPECT_TRUE(h.planner->BufferIsFull());
  EXPECT_EQ(accepted, 17);  // 16 in the ring, one pending
  EXPECT_EQ(impl.pending.size(), 1u);
  EXPECT_EQ(h.planner->Iterate(), kOk);
  EXPECT_EQ(impl.ring.size(), 8u);  // the pending move entered on the way down to the threshold
  EXPECT_TRUE(impl.pending.empty());

  // In drain mode a full ring also pops only to the threshold first.
  while (h.planner->AddMove({2, 1, 0, 0.05f}, 80, 0, 99, 0, {}) == kOk) {
  }
  h.planner->ToggleExpendBuffer(true);
  EXPECT_EQ(h.planner->Iterate(), kOk);
  EXPECT_FALSE(h.planner->BufferIsEmpty());
  EXPECT_EQ(h.planner->Iterate(), kOk);
  EXPECT_TRUE(h.planner->BufferIsEmpty());
}

TEST(Planner, MoveSplitting) {
  Json::Value c = Config(64);
  c["acceleration"]["split_move_distance_mm"] = 10;
  c["acceleration"]["split_move_recursion_count"] = 1;
  Harness h(c);
  auto& impl = h.impl();
  h.planner->ToggleExpendBuffer(false);
  struct Case {
    float length;
    std::vector<float> pieces;
  } cases[] = {{10, {10}}, {25, {12.5f, 12.5f}}, {50, {10, 30, 10}}};
  for (const auto& c : cases) {
    impl.ClearBuffer();
    ASSERT_EQ(h.Move({c.length, 0, 0, 0}, 100), kOk);
    ASSERT_EQ(impl.ring.size(), c.pieces.size()) << c.length;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const auto& b = impl.ring[c.pieces.size() - 1 - i];  // oldest first
      EXPECT_NEAR(b.move_lengths[0], c.pieces[i], 1e-4) << c.length;
      EXPECT_EQ(b.end_of_command, i + 1 == c.pieces.size()) << c.length;
    }
  }
}

TEST(Planner, SettingsChoiceAndRefusals) {
  LogCapture log;
  Harness h(Config());
  using Palvorin::ToolpathTag;
  h.planner->ToggleExpendBuffer(false);
  EXPECT_EQ(
      h.planner->AddMove({1, 0, 0, 0}, 10, 0, 4, 0, {ToolpathTag::Infill, ToolpathTag::Outline}),
      machine::kJsonToolpathParseError);
  EXPECT_TRUE(log.contains(error, "Move contains bead modes Outline and Infill"));
  EXPECT_TRUE(log.contains(error, "Could not determine bead mode settings at parser index 4"));
  EXPECT_EQ(
      h.planner->AddMove({1, 0, 0, 0}, 10, 0, 5, 0, {ToolpathTag::Anchor, ToolpathTag::Infill}),
      kOk);
  EXPECT_EQ(h.impl().ring.front().settings, h.impl().tag_settings.at(ToolpathTag::Infill));

  const float nan = std::nanf(""), inf = INFINITY;
  const std::vector<std::pair<std::vector<float>, float>> bad = {{{nan, 0, 0, 0}, 10},
                                                                 {{1, inf, 0, 0}, 10},
                                                                 {{1, 0, 0, 0}, nan},
                                                                 {{1, 0, 0}, 10},
                                                                 {{1, 0, 0, 0, 0}, 10}};
  for (const auto& [d, f] : bad)
    EXPECT_EQ(h.planner->AddMove(d, f, 0, 6, 0, {}), machine::kJsonToolpathParseError);
  EXPECT_EQ(h.planner->AddDelay(nan, 7, 0), machine::kJsonToolpathParseError);
  EXPECT_EQ(h.planner->AddDelay(inf, 7, 0), machine::kJsonToolpathParseError);
  EXPECT_EQ(h.planner->AddDelay(-1, 7, 0), kOk);

  // A feedrate of 0 on axes without a speed limit would take no time at all.
  Json::Value c = Config();
  for (const char* a : {"x", "y", "z", "a"}) c["max_speed_mm_per_second"][a] = 0;
  Harness free(c);
  EXPECT_EQ(free.planner->AddMove({1, 0, 0, 0}, 0, 0, 8, 0, {}), machine::kJsonToolpathParseError);
  EXPECT_EQ(free.planner->AddMove({1, 0, 0, 0}, 10, 0, 9, 0, {}), kOk);

  AccelerationManager unloaded(std::make_shared<CapturingTransceiver>());
  EXPECT_EQ(unloaded.AddMove({1, 0, 0, 0}, 10), machine::kJsonToolpathParseError);
}

TEST(Planner, ErrorIsReportedForTheMoveThatCausedIt) {
  Harness h(LoadFixture("melt_flow.json"));  // retracts must move exactly one toolhead axis
  h.planner->ToggleExpendBuffer(false);
  ASSERT_EQ(h.Move({3, 0, 0, 0.1f, 0}, 50, 0), kOk);
  EXPECT_EQ(h.planner->AddMove({1, 0, 0, -1, 0}, 30, 0, 1, 0, {Palvorin::Retract}),
            machine::kJsonToolpathParseError);
  EXPECT_EQ(h.planner->AddMove({3, 0, 0, 0.1f, 0}, 50, 0, 2, 0, {}), kOk);
  EXPECT_EQ(h.planner->AddMove({0, 0, 0, -1, 0}, 30, 0, 3, 0, {Palvorin::Retract}), kOk);
  EXPECT_EQ(h.Drain(), kOk);
}

// Only settings that defer retracts and restarts (melt flow) insist that such a move moves exactly
// one toolhead axis; without melt flow a Retract-tagged move is planned like any other.
TEST(Planner, RetractOnAnXYAxisIsRefusedOnlyUnderMeltFlow) {
  const struct {
    const char* fixture;
    std::vector<float> deltas;
    machine::Error expected;
  } cases[] = {
      {"melt_flow.json", {1, 0, 0, 0, 0}, machine::kJsonToolpathParseError},
      {"melt_flow.json", {0, 0, 0, -1, -1}, machine::kJsonToolpathParseError},
      {"hbot.json", {1, 0, 0, 0}, kOk},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Harness h(LoadFixture(c.fixture));
    h.planner->ToggleExpendBuffer(false);
    EXPECT_EQ(h.planner->AddMove(c.deltas, 30, 0, 7, 0, {Palvorin::Retract}), c.expected)
        << c.fixture;
    const bool logged =
        log.contains(error, "Retract/restart moves unexpected axis 0 at parser index 7") ||
        log.contains(error, "Retract/restart moves axes 3 and 4 at parser index 7");
    EXPECT_EQ(logged, c.expected != kOk) << c.fixture;
    EXPECT_EQ(h.impl().ring.size(), c.expected == kOk ? 1u : 0u) << c.fixture;
    EXPECT_EQ(h.Drain(), kOk);
  }
}

// With the ring full the move waits in the pending queue; its refusal still comes from its own
// AddMove, and the next command is taken.
TEST(Planner, BadRetractIsRefusedWhenTheRingIsFull) {
  Harness h(LoadFixture("melt_flow.json"));
  h.planner->ToggleExpendBuffer(false);
  auto& impl = h.impl();
  int index = 0;
  while (!impl.ring.full())
    ASSERT_EQ(h.planner->AddMove({1, 0, 0, 0.02f, 0}, 50, 0, index++, 0, {}), kOk);
  ASSERT_TRUE(impl.pending.empty());
  EXPECT_EQ(h.planner->AddMove({1, 0, 0, 0, 0}, 30, 0, index++, 0, {Palvorin::Retract}),
            machine::kJsonToolpathParseError);
  EXPECT_TRUE(impl.pending.empty());
  EXPECT_EQ(h.Move({0, 0, 0, -1, 0}, 30, index++, {Palvorin::Retract}), kOk);
  EXPECT_EQ(h.Drain(), kOk);
}

TEST(Planner, DropsTinyMovesIntoTheCarry) {
  Harness h(Config());
  auto& impl = h.impl();
  h.planner->ToggleExpendBuffer(false);
  ASSERT_EQ(h.Move({0.0001f, 0, 0, 0}, 10), kOk);  // below the 0.0005 mm threshold
  EXPECT_TRUE(impl.ring.empty());
  EXPECT_FLOAT_EQ(static_cast<float>(impl.dropped_carry[0]), 0.0001f);
  ASSERT_EQ(h.Move({0, 0.0003f, 0, 0}, 10), kOk);  // dropped too: the carry on x does not help y
  ASSERT_EQ(h.Move({0, 1, 0, 0}, 10), kOk);
  ASSERT_EQ(impl.ring.size(), 1u);
  const auto& b = impl.ring.front();
  EXPECT_EQ(b.move_lengths[0], 0.0f);  // the x carry does not move a block that does not move x
  EXPECT_FLOAT_EQ(b.commanded_distance[0], 0.0001f);
  EXPECT_FLOAT_EQ(b.move_lengths[1], 1.0003f);
  EXPECT_EQ(impl.dropped_carry[0], 0.0);
}

TEST(Planner, JunctionSpeedsOfNewBlocks) {
  Harness h(Config());
  auto& impl = h.impl();
  ASSERT_EQ(h.Move({5, 0, 0, 0}, 40), kOk);  // drain mode: rest to rest
  EXPECT_EQ(impl.ring.front().end_junction_speed, 0.0f);
  impl.ClearBuffer();
  h.planner->ToggleExpendBuffer(false);
  impl.ToggleAcceleration(false);  // no look-ahead: first junction speeds stay
  ASSERT_EQ(h.Move({5, 0, 0, 0}, 40), kOk);
  ASSERT_EQ(h.Move({5, 0, 0, 0}, 40), kOk);
  EXPECT_EQ(impl.ring[1].start_junction_speed, 0.0f);
  EXPECT_EQ(impl.ring[1].end_junction_speed, 40.0f);
  EXPECT_EQ(impl.ring[0].start_junction_speed, 40.0f);
}

TEST(Planner, HbotPathLength) {
  Harness h(LoadFixture("hbot.json"));
  h.planner->ToggleExpendBuffer(false);
  ASSERT_EQ(h.Move({1, 1, 0, 0}, 10), kOk);
  const auto& b = h.impl().ring.front();
  EXPECT_FLOAT_EQ(b.plateau_speeds[0], 10.0f);  // length 1, not sqrt(2)
  EXPECT_EQ(b.dominant_axis, 0u);               // a tie picks the lower axis
}

TEST(Planner, AbortAndInitialize) {
  Harness h(Config());
  h.planner->ToggleExpendBuffer(false);
  ASSERT_EQ(h.Move({5, 0, 0, 0}, 40), kOk);
  EXPECT_EQ(h.planner->Initialize(), kOk);
  EXPECT_FALSE(h.impl().drain_mode);
  EXPECT_TRUE(h.planner->BufferIsEmpty());
  EXPECT_EQ(h.planner->Abort(), kOk);
  EXPECT_TRUE(h.impl().drain_mode);
}

// A single long move: accelerate to the plateau P at A, cruise, stop: L/P + P/A.
TEST(Planner, LongMoveTakesLengthOverSpeedPlusSpeedOverAcceleration) {
  Json::Value c = Config();
  c["acceleration"]["split_move_recursion_count"] = 0;
  Harness h(c);
  h.planner->ToggleExpendBuffer(false);
  const float L = 500, P = 100, A = 2000;
  ASSERT_EQ(h.Move({L, 0, 0, 0}, P), kOk);
  ASSERT_EQ(h.Drain(), kOk);
  const double period = h.impl().default_settings->tick_period_s;
  EXPECT_NEAR(h.Seconds(), L / P + P / A, 3 * period);
  ASSERT_EQ(h.capture->packs.size(), 1u);
  EXPECT_EQ(h.capture->packs[0].moves[0].size(), 3u);
  EXPECT_TRUE(h.planner->BufferIsEmpty());
}

TEST(Planner, LongDwellsAndSlowMovesDoNotWrapTicks) {
  Harness h(Config());
  h.planner->ToggleExpendBuffer(false);
  ASSERT_EQ(h.planner->AddDelay(200000.0f, 1, 0), kOk);  // 2.5e9 ticks of 80 µs
  ASSERT_EQ(h.Drain(), kOk);
  EXPECT_NEAR(h.Seconds(), 200000.0, 1.0);
  for (const auto& call : h.transceiver->calls)
    for (const auto& r : call) EXPECT_LT(r.ticks, 0x80000000u);

  Harness slow(Config());
  slow.planner->ToggleExpendBuffer(false);
  ASSERT_EQ(slow.Move({300000, 0, 0, 0}, 1.0f), kOk);  // 300000 s
  ASSERT_EQ(slow.Drain(), kOk);
  EXPECT_NEAR(slow.Seconds(), 300000.0, 5.0);
  EXPECT_GT(slow.capture->packs.size(), 1u);
  EXPECT_EQ(slow.planner->AddDelay(1e8f, 2, 0), machine::kJsonToolpathParseError);
}

TEST(Planner, PositionErrorFeedback) {
  Harness h(Config());
  auto& impl = h.impl();
  h.planner->ToggleExpendBuffer(false);
  impl.position_error[0] = 0.32;  // owed from earlier output
  ASSERT_EQ(h.Move({4, 0, 0, 0}, 40), kOk);
  // g = 0.5 / buffer_size (16): a 1/32 share of the error joins the move.
  EXPECT_FLOAT_EQ(impl.ring.front().move_lengths[0], 4.0f + 0.01f);
  EXPECT_FLOAT_EQ(impl.ring.front().commanded_distance[0], 4.0f);
  ASSERT_EQ(h.Drain(), kOk);
  // After output the error is what was commanded minus what the steppers moved.
  double moved = 0;
  for (const auto& p : h.capture->packs)
    for (const auto& l : p.moves[0]) moved += 0.5 * (l.start_speed + l.end_speed) * l.duration_s;
  EXPECT_NEAR(impl.position_error[0], 0.32 + 4.0 - moved, 1e-3);
}

// Times derived by hand on the xy machine with x at 1000 mm/s² and a jerk of 8 mm/s (flat curve).
// The first block of a stream accelerates from rest over its own length only: 0.1 mm reaches
// √(2 · 1000 · 0.1) = 14.142 mm/s in 0.014142 s; the 9.9 mm block after it starts 8 mm/s faster
// (22.142), takes 0.027858 s to 50 mm/s (1.00487 mm), cruises 7.64513 mm (0.152903 s) and stops in
// 0.05 s (1.25 mm): 0.244903 s. Ten collinear 1 mm pieces take no less than one 10 mm move (0.25 s:
// 0.05 s up, 7.5 mm at 50, 0.05 s down). 11 mm at 0.2 mm/s is split in two halves; each takes
// 5.5 / 0.2 s plus the half of its 0.5 ms speed-change leg that it loses: 55.0005 s (not 110).
TEST(Planner, HandTimedStreams) {
  Json::Value c = Config(64);
  auto& a = c["acceleration"];
  for (const char* axis : {"x", "y"}) {
    a["rate_mm_per_s_sq"][axis] = 1000.0;
    a["max_speed_change_mm_per_s"][axis] = 8.0;
    a["min_speed_change_mm_per_s"][axis] = 8.0;
    a["impulse_speed_limit_mm_per_s"][axis] = 1000.0;
  }
  const struct {
    const char* name;
    std::vector<float> x_pieces;
    float feedrate;
    double seconds;
  } cases[] = {
      {"first block 0.1 mm then 9.9 mm", {0.1f, 9.9f}, 50, 0.244903},
      {"one 10 mm move", {10}, 50, 0.25},
      {"ten 1 mm pieces", std::vector<float>(10, 1.0f), 50, 0.25},
      {"11 mm at 0.2 mm/s, split", {11}, 0.2f, 55.0005},
  };
  for (const auto& k : cases) {
    Harness h(c);
    ASSERT_EQ(h.loaded, kOk);
    h.planner->ToggleExpendBuffer(false);
    for (float x : k.x_pieces) ASSERT_EQ(h.Move({x, 0, 0, 0}, k.feedrate), kOk) << k.name;
    ASSERT_EQ(h.Drain(), kOk);
    const double period = h.impl().default_settings->tick_period_s;
    // Legs may run up to 1 % faster than planned, where their durations are rounded to ticks.
    if (k.x_pieces.size() == 10)
      EXPECT_GE(h.Seconds(), k.seconds / 1.01) << k.name;
    else
      EXPECT_NEAR(h.Seconds(), k.seconds, 3 * period) << k.name;
    for (const auto& p : h.capture->packs)
      for (const auto& l : p.moves[0]) EXPECT_LE(std::fabs(l.accel), 1000 * 1.02) << k.name;
  }
}
