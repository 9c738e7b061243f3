// The planner's stages on hand-made blocks and packs: look-ahead order, trapezoid shapes,
// extrusion adjustment, melt flow and the post-processing queue.
#include <gtest/gtest.h>

#include <cmath>

#include "log_capture.h"
#include "planner_harness.h"

using acceleration::AxisMove;
using acceleration::Block;
using acceleration::MovePack;

namespace {

// Records the junctions it is asked to solve, by the blocks' parser indices; a junction settles
// after one solve, so each visit of look-ahead is recorded once.
class RecordingSolver : public acceleration::ImpulseSolver {
 public:
  // The answer is the change mask handed back for every junction: 0x101 claims both sides changed,
  // 0 claims neither did. The block speeds themselves are left untouched, so look-ahead reacts to
  // the mask alone.
  explicit RecordingSolver(std::uint16_t answer) : answer_(answer) {}
  std::uint16_t Solve(Block& first, Block& second) override {
    calls.emplace_back(first.parser_index, second.parser_index);
    return answer_;
  }
  // Ignores the repeat count, otherwise one visit could be recorded several times.
  std::uint16_t SolveRepeatedly(Block& first, Block& second, int) override {
    return Solve(first, second);
  }
  std::vector<std::pair<int, int>> calls;

 private:
  std::uint16_t answer_;
};

// Splitting is turned off because LookAheadCalls relies on one ring entry per move to match parser
// indices with ring indices.
Json::Value Config(int buffer) {
  Json::Value c = LoadFixture("xy_4axis.json");
  c["acceleration"]["buffer_size"] = buffer;
  c["acceleration"]["split_move_recursion_count"] = 0;
  return c;
}

// Index i of the ring carries parser index i once `count` blocks are in (newest is index 0).
std::vector<std::pair<int, int>> LookAheadCalls(int pop_threshold, int count,
                                                std::uint16_t answer) {
  Harness h(Config(16));
  h.impl().default_settings->pop_threshold = static_cast<std::uint16_t>(pop_threshold);
  auto solver = std::make_shared<RecordingSolver>(answer);
  // The same recorder goes into the default and the drain settings, so a junction is logged
  // whichever of the two governs it.
  h.impl().default_settings->solver = solver;
  h.impl().drain_settings->solver = solver;
  // Holds the moves in the ring; if they were sent on while being added, the ring indices would no
  // longer match.
  h.planner->ToggleExpendBuffer(false);
  // Parser indices count down, so the last move added gets 0. EXPECT is used because ASSERT only
  // compiles in functions returning void.
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(h.planner->AddMove({20, 0, 0, 0}, 50, 0, count - 1 - i, 0, {}), machine::kOk);
  // Blocks of 20 mm at 50 mm/s reach any speed, so only the solver's answer decides early stops.
  return solver->calls;
}

// Keeps the last n calls, which are the ones made when the newest block was added. n must not
// exceed the size of v, or the start iterator would lie before the beginning.
std::vector<std::pair<int, int>> Tail(const std::vector<std::pair<int, int>>& v, std::size_t n) {
  return std::vector<std::pair<int, int>>(v.end() - static_cast<std::ptrdiff_t>(n), v.end());
}

}  // namespace

// Adding a block triggers a reverse pass from the newest junction towards older ones, then a
// forward pass back. In these sequences the forward pass ends at (2, 1), so the newest junction
// (1, 0) is solved once per added block.
TEST(LookAhead, CallSequences) {
  using P = std::vector<std::pair<int, int>>;
  // (older, newer) by ring index.
  EXPECT_EQ(LookAheadCalls(8, 2, 0x101), (P{{1, 0}}));
  // With three blocks the reverse pass ends at the oldest junction (2, 1), and the forward pass
  // visits that one again. The call from adding the second block is cut off by Tail.
  EXPECT_EQ(Tail(LookAheadCalls(8, 3, 0x101), 3), (P{{1, 0}, {2, 1}, {2, 1}}));
  // Ten blocks are in, but a threshold of 4 stops the reverse pass at (4, 3), even though the
  // solver keeps reporting changes.
  EXPECT_EQ(Tail(LookAheadCalls(4, 10, 0x101), 6),
            (P{{1, 0}, {2, 1}, {3, 2}, {4, 3}, {3, 2}, {2, 1}}));
  // Two unchanged junctions stop the reverse pass; the forward pass then revisits only (2, 1).
  EXPECT_EQ(Tail(LookAheadCalls(8, 10, 0), 3), (P{{1, 0}, {2, 1}, {2, 1}}));
  // pop_threshold 1: nothing is revised.
  EXPECT_TRUE(LookAheadCalls(1, 2, 0x101).empty());
}

TEST(LookAhead, StricterSettingsGovernTheJunction) {
  Harness h(Config(16));
  auto& impl = h.impl();
  auto loose = std::make_shared<BotSettings>(*impl.default_settings);
  auto strict = std::make_shared<BotSettings>(*impl.default_settings);
  for (float& v : strict->max_speed_change_mm_per_s) v = 1;
  // Separate recorders reveal which settings supplied the solver. The strict ones belong to the
  // newer block here, and the loose solver must see no call at all.
  auto loose_solver = std::make_shared<RecordingSolver>(0),
       strict_solver = std::make_shared<RecordingSolver>(0);
  loose->solver = loose_solver;
  strict->solver = strict_solver;
  Block older(4), newer(4);
  older.settings = loose;
  newer.settings = strict;
  impl.LookAheadCore(older, newer, true, true);
  EXPECT_EQ(strict_solver->calls.size(), 1u);
  EXPECT_TRUE(loose_solver->calls.empty());
}

namespace {

// The numeric fields follow the argument order of LineBlock. The flag goes into
// allow_triangle_moves, and the last field is the number of legs expected on axis 0.
struct TrapezoidCase {
  const char* name;
  float vs, ve, L, P, A;
  bool triangles;
  std::size_t legs;
};

// Builds a move along axis 0 alone. The ratio of 1 makes the junction speeds equal to that axis's
// own speeds, so the expected values can be worked out in one dimension.
Block LineBlock(const std::shared_ptr<BotSettings>& s, float vs, float ve, float L, float P,
                float A) {
  Block b(4);
  b.settings = s;
  b.move_lengths[0] = L;
  b.direction_ratios[0] = 1;
  b.plateau_speeds[0] = P;
  b.acceleration_rates[0] = A;
  b.start_junction_speed = vs;
  b.end_junction_speed = ve;
  return b;
}

}  // namespace

// Ramping between 0 and 100 at 2000 takes 100² / (2 * 2000) = 2.5 mm, so 50 mm leaves 45 mm of
// cruise and gives three legs. A 2 mm move cannot fit two such ramps: it peaks near sqrt(2000 * 2)
// = 63 as a triangle, or cruises at a lower speed. For 50 mm a triangle peaking at 100 would need
// 1 s against 0.55 s for the trapezoid, so three legs win even where triangles are allowed.
TEST(Trapezoid, Shapes) {
  Harness h(Config(16));
  auto& impl = h.impl();
  const double period = impl.default_settings->tick_period_s;  // 80 µs
  const TrapezoidCase cases[] = {
      {"short: one leg", 10, 12, 0.0001f, 100, 2000, true, 1},
      {"equal ends in the short plan", 20, 20, 0.025f, 100, 2000, false, 1},
      {"rest to rest, trapezoid", 0, 0, 50, 100, 2000, false, 3},
      {"rest to rest, triangle allowed but slower", 0, 0, 50, 100, 2000, true, 3},
      {"too short for the plateau: triangle", 0, 0, 2, 100, 2000, true, 2},
      {"too short for the plateau: lower cruise", 0, 0, 2, 100, 2000, false, 3},
      {"starts at the plateau: two legs", 100, 0, 50, 100, 2000, true, 2},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy of the settings, so the flag does not leak into the harness
    // defaults or the next case.
    auto s = std::make_shared<BotSettings>(*impl.default_settings);
    s->allow_triangle_moves = c.triangles;
    const MovePack p = impl.GetBaseMoveTrapezoid(LineBlock(s, c.vs, c.ve, c.L, c.P, c.A));
    ASSERT_EQ(p.moves[0].size(), c.legs) << c.name;
    EXPECT_TRUE(p.moves[1].empty()) << c.name;
    std::uint64_t ticks = 0;
    double distance = 0;
    for (const auto& l : p.moves[0]) {
      ticks += l.ticks;
      // Average speed times duration is the exact distance of a leg with constant acceleration.
      distance += 0.5 * (l.start_speed + l.end_speed) * l.duration_s;
      EXPECT_FLOAT_EQ(l.duration_s, static_cast<float>(l.ticks * period)) << c.name;
      // A single leg is exempt: going from 10 to 12 within one 80 µs tick would already mean 25000
      // mm/s². For longer plans the factor leaves room for legs rounded to whole ticks.
      if (c.legs > 1) {
        EXPECT_LE(std::fabs(l.accel), c.A * 1.52f) << c.name;
      }
      EXPECT_LE(std::max(std::fabs(l.start_speed), std::fabs(l.end_speed)), c.P * 1.01f) << c.name;
    }
    EXPECT_EQ(p.ticks, ticks) << c.name;
    // The 0.0001 mm move is left out, since even one tick at about 11 mm/s covers roughly nine
    // times that length.
    if (c.L > 0.01f) {
      // Rounding a leg to whole ticks changes its distance slightly; the position error feeds it
      // back.
      EXPECT_NEAR(distance, c.L, c.L * 0.025) << c.name;
    }
  }
  // Rest to rest with A·T ≥ P: the first and last legs last exactly T.
  auto s = std::make_shared<BotSettings>(*impl.default_settings);
  s->allow_triangle_moves = false;
  // The minimum leg is 0.8 ms, while reaching speed 1 at 2000 takes only 0.5 ms or 6.25 ticks. The
  // ramps are therefore stretched to 10 ticks each.
  s->min_move_leg_s = static_cast<float>(10 * period);
  const MovePack p = impl.GetBaseMoveTrapezoid(LineBlock(s, 0, 0, 50, 1, 2000));
  ASSERT_EQ(p.moves[0].size(), 3u);
  EXPECT_EQ(p.moves[0][0].ticks, 10u);
  EXPECT_EQ(p.moves[0][2].ticks, 10u);
}

TEST(Trapezoid, OneTickMinimumAndClamp) {
  // The capture has to exist before the warning further down is logged, or the message would be
  // missed.
  LogCapture log;
  Harness h(Config(16));
  auto& impl = h.impl();
  const double period = impl.default_settings->tick_period_s;
  // The length equals 1.4 ticks at 10 mm/s. Squeezed into one tick it would need 14 mm/s, but the
  // x speed is held at 1% above its planned 10.
  Block b =
      LineBlock(impl.default_settings, 10, 10, static_cast<float>(10 * 1.4 * period), 100, 2000);
  // The extruder axis gets the same length and ratio, so the two axes differ only in how the speed
  // correction treats them.
  b.move_lengths[3] = b.move_lengths[0];
  b.direction_ratios[3] = 1;
  const MovePack p = impl.GetBaseMoveTrapezoid(b);
  ASSERT_EQ(p.moves[0].size(), 1u);
  EXPECT_EQ(p.moves[0][0].ticks, 1u);
  EXPECT_FLOAT_EQ(p.moves[0][0].start_speed, 10 * 1.01f);
  EXPECT_FLOAT_EQ(p.moves[3][0].start_speed, 10.0f);  // the extruder keeps its speed

  // At 0.3 ticks the leg would round to nothing; it is raised to one tick and the planner logs a
  // warning.
  const Block tiny =
      LineBlock(impl.default_settings, 10, 10, static_cast<float>(10 * 0.3 * period), 100, 2000);
  const MovePack q = impl.GetBaseMoveTrapezoid(tiny);
  EXPECT_EQ(q.moves[0][0].ticks, 1u);
  EXPECT_TRUE(
      log.contains(boost::log::trivial::warning, "Unacheivably short leg at parser index 0"));

  // With acceleration off, the junction speeds of 0 are disregarded and the whole move runs as one
  // leg at about the plateau speed of 50.
  impl.ToggleAcceleration(false);
  const MovePack flat =
      impl.GetBaseMoveTrapezoid(LineBlock(impl.default_settings, 0, 0, 10, 50, 2000));
  ASSERT_EQ(flat.moves[0].size(), 1u);
  EXPECT_NEAR(flat.moves[0][0].start_speed, 50, 0.5);
  EXPECT_EQ(flat.moves[0][0].start_speed, flat.moves[0][0].end_speed);

  Block dwell(4);
  dwell.settings = impl.default_settings;
  dwell.initialize_delay_block(3, 0, 0.5f);
  EXPECT_EQ(impl.GetPauseMoveTrapezoid(dwell).ticks, 6250u);  // 0.5 s of 80 µs
}

// ScaleToDirection finds the largest multiple of the direction that breaks no cap. For the caps
// {10, 2} the axes permit 10 / 1 = 10 and 2 / 0.5 = 4, so 4 wins and the result is {4, 2}.
TEST(Trapezoid, ScaleToDirectionAndPausing) {
  float out[2];
  const float d[2] = {1, 0.5f};
  const float caps1[2] = {10, 10}, caps2[2] = {10, 2};
  AccelerationManagerImpl::ScaleToDirection(d, caps1, out);
  EXPECT_FLOAT_EQ(out[0], 10);
  EXPECT_FLOAT_EQ(out[1], 5);
  AccelerationManagerImpl::ScaleToDirection(d, caps2, out);
  EXPECT_FLOAT_EQ(out[0], 4);
  EXPECT_FLOAT_EQ(out[1], 2);

  Harness h(Config(16));
  auto& impl = h.impl();
  // Builds a pack whose last speeds are vx and vz. With vz at 0 the z axis stays without legs, so
  // MakePausable also has to cope with an empty axis.
  auto pack_ending_at = [](float vx, float vz) {
    MovePack p;
    p.moves.resize(4);
    p.moves[0] = {AxisMove{vx, vx, 0, 0.01f, 125}};
    if (vz != 0) p.moves[2] = {AxisMove{vz, vz, 0, 0.01f, 125}};
    return p;
  };
  Block b = LineBlock(impl.default_settings, 0, 0, 10, 100, 2000);
  MovePack slow = pack_ending_at(10, 0);
  impl.MakePausable(slow, b);
  EXPECT_TRUE(slow.can_pause);
  EXPECT_EQ(slow.suspend_time_s, 0);
  // The x speed is the same as in the slow pack, so the z motion alone rules out the pause.
  MovePack z_fast = pack_ending_at(10, 5);
  impl.MakePausable(z_fast, b);
  EXPECT_FALSE(z_fast.can_pause);
  b.distance_to_edge = 100;
  MovePack fast = pack_ending_at(60, 0);
  impl.MakePausable(fast, b);  // allow_suspend_decel is on in the fixture
  EXPECT_TRUE(fast.can_pause);
  // The pack must first brake from 60 to 15 at 2000, which takes 0.0225 s. The deceleration is
  // negative because it opposes motion in +x.
  EXPECT_NEAR(fast.suspend_time_s, (60 - 15) / 2000.0, 1e-5);
  EXPECT_FLOAT_EQ(fast.suspend_decel[0], -2000);
  // Braking from 60 to 15 covers (3600 - 225) / 4000 = 0.84 mm, which fits within a distance of
  // 100 but not within 0.1.
  b.distance_to_edge = 0.1f;
  MovePack near_edge = pack_ending_at(60, 0);
  impl.MakePausable(near_edge, b);
  EXPECT_FALSE(near_edge.can_pause);
}

TEST(Extrusion, AdvanceSlipAndZeroCrossing) {
  Json::Value c = Config(16);
  c["acceleration"]["extruder_tau_accel_s"]["a"] = 0.01;
  c["acceleration"]["extruder_tau_decel_s"]["a"] = 0.02;
  // The table maps 0 to 0 and 1000 to 1000, so it leaves speeds unchanged and the numbers below
  // show the advance alone.
  c["acceleration"]["slip_compensation_table"]["a"] = ParseJson("[[0, 0], [1000, 1000]]");
  Harness h(c);
  auto& impl = h.impl();
  const float p = static_cast<float>(impl.default_settings->tick_period_s);
  // Runs one leg through the adjustment as the only motion of a pack, on axis 3. The pack points
  // at the shared default settings, so later edits to them take effect in the next call.
  auto adjust = [&](AxisMove leg) {
    MovePack pack;
    pack.moves.resize(4);
    pack.moves[3] = {leg};
    pack.ticks = leg.ticks;
    pack.settings = impl.default_settings;
    impl.AdjustExtrusionSpeeds(pack);
    EXPECT_TRUE(pack.qh_advance);
    return pack.moves[3];
  };
  // Advance adds acceleration times the time constant: 100 * 0.01 = 1 moves both ends up, from 2
  // and 4 to 3 and 5, and leaves the acceleration as it was.
  auto legs = adjust(AxisMove{2, 4, 100, 0.02f, 250});
  ASSERT_EQ(legs.size(), 1u);
  EXPECT_FLOAT_EQ(legs[0].start_speed, 3);
  EXPECT_FLOAT_EQ(legs[0].end_speed, 5);
  EXPECT_FLOAT_EQ(legs[0].accel, 100);
  legs = adjust(AxisMove{4, 2, -100, 0.02f, 250});  // the decelerating constant
  // Here the shift is -100 * 0.02 = -2, so the start drops from 4 to 2.
  EXPECT_FLOAT_EQ(legs[0].start_speed, 2);
  legs = adjust(AxisMove{3, 3, 0, 0.02f, 250});  // no acceleration, no advance
  EXPECT_FLOAT_EQ(legs[0].start_speed, 3);

  // +2 -> -1 over 300 ticks: the crossing is at two thirds, tick 200 (without advance here).
  impl.default_settings->extruder_tau_decel_s[0] = 0;
  // The duration is 300 ticks and the speed falls by 3 in total, so 2 / 3 of the time passes
  // before it reaches zero.
  legs = adjust(AxisMove{2.0f + 0.0f, -1.0f, -3.0f / (300 * p), 300 * p, 300});
  ASSERT_EQ(legs.size(), 2u);
  // Both halves meet at exactly 0, so neither leg holds speeds of both signs. Their ticks must
  // still add up to the original 300, or the extruder would fall out of step with the other axes.
  EXPECT_EQ(legs[0].end_speed, 0);
  EXPECT_EQ(legs[1].start_speed, 0);
  EXPECT_EQ(legs[0].ticks + legs[1].ticks, 300u);
  EXPECT_EQ(legs[0].ticks, 200u);
  for (const auto& l : legs) EXPECT_TRUE(std::isfinite(l.accel));
}

TEST(MeltFlow, StateDecaysAndLegsStayFinite) {
  Harness h(LoadFixture("melt_flow.json"));
  auto& impl = h.impl();
  const BotSettings& s = *impl.default_settings;
  // The state is carried from one call to the next and changed by each, so it is set again before
  // every comparison.
  impl.melt_states[0] = {0.5f, -0.2f};
  impl.MeltFlowAdjust(s, 0, 0, 0, 0.1f);
  impl.MeltFlowAdjust(s, 0, 0, 0, 0.2f);
  const auto two = impl.melt_states[0];
  impl.melt_states[0] = {0.5f, -0.2f};
  // Exponential decay composes: 0.1 s followed by 0.2 s must leave the same state as 0.3 s at
  // once. Otherwise the result would depend on how a move is cut into legs.
  const auto points = impl.MeltFlowAdjust(s, 0, 0, 0, 0.3f);
  EXPECT_NEAR(impl.melt_states[0][0], two[0], 1e-5);
  EXPECT_NEAR(impl.melt_states[0][1], two[1], 1e-5);
  EXPECT_NEAR(impl.melt_states[0][0], 0.5f * std::exp(-0.3f / 0.05f), 1e-6);
  ASSERT_GE(points.size(), 2u);
  // The second member of a point is its time. The points run from 0 to exactly the leg's duration
  // and strictly increase, so no leg built between two of them has zero length.
  EXPECT_EQ(points.front().second, 0.0f);
  EXPECT_EQ(points.back().second, 0.3f);
  for (std::size_t i = 1; i < points.size(); ++i) EXPECT_GT(points[i].second, points[i - 1].second);

  // A very long leg ends (float time stops advancing long before), with strictly increasing times.
  impl.melt_states[0] = {1e6f, 1e6f};
  // Near 1e6 neighbouring floats are 0.0625 apart, so a much smaller time step would be rounded
  // away and a loop adding it would never finish.
  const auto long_points = impl.MeltFlowAdjust(s, 0, 0, 1000, 1e6f);
  for (std::size_t i = 1; i < long_points.size(); ++i)
    ASSERT_GT(long_points[i].second, long_points[i - 1].second);

  // A toolhead that does not move still runs its model over the pack while its state is not empty
  // (toolhead 1, whose state decays over the pack's time), and is left alone once it is (toolhead
  // 0).
  impl.melt_states[0].clear();
  impl.melt_states[1] = {0.3f, 0.1f};
  MovePack pack;
  // Five axes: the toolheads use axes 3 and 4, and only x has a leg of its own.
  pack.moves.resize(5);
  pack.moves[0] = {AxisMove{10, 10, 0, 0.05f, 893}};
  pack.ticks = 893;
  pack.settings = impl.default_settings;
  impl.AdjustExtrusionSpeeds(pack);
  EXPECT_TRUE(pack.moves[3].empty());
  EXPECT_TRUE(impl.melt_states[0].empty());
  ASSERT_FALSE(pack.moves[4].empty());
  // The expected decay spans the pack's whole tick count, with time constants of 0.05 s for the
  // first state entry and 0.4 s for the second.
  const float T = 893 * static_cast<float>(s.tick_period_s);
  EXPECT_NEAR(impl.melt_states[1][0], 0.3f * std::exp(-T / 0.05f), 1e-6);
  EXPECT_NEAR(impl.melt_states[1][1], 0.1f * std::exp(-T / 0.4f), 1e-6);
  float covered = 0;
  for (const auto& l : pack.moves[4]) {
    EXPECT_TRUE(std::isfinite(l.accel));
    EXPECT_GT(l.ticks, 0u);
    covered += l.duration_s;
  }
  // The legs added for the idle toolhead must fill the pack completely, since all axes run for the
  // same time.
  EXPECT_NEAR(covered, T, 1e-5);
}

TEST(PostProcessing, LimitJunctionSpeed) {
  // Allowed change 8 at 20 mm/s, but the block would be the faster side: at 28 mm/s only 6.4 is
  // allowed, so it enters at 20 + 6.4.
  const JunctionLimit lim(10, 2, 50);
  float speed = 100;
  LimitJunctionSpeed(speed, lim, 20, 1, 5);
  EXPECT_NEAR(speed, 26.4, 0.01);
  // A reversing neighbour at -20 already exceeds the allowed change of 5 by itself, so stopping is
  // all this side can contribute.
  speed = 100;
  LimitJunctionSpeed(speed, JunctionLimit(5, 5, 100), -20, 1, 5);  // neighbour reverses faster
  EXPECT_EQ(speed, 0);
  // The gap from 3 to 20 is larger than allowed, but this side is the slower one. The speed is
  // only ever lowered here, so it stays at 3.
  speed = 3;
  LimitJunctionSpeed(speed, lim, 20, 1, 5);
  EXPECT_EQ(speed, 3);
}

namespace {

// Each listed axis gets one constant-speed leg as long as the pack, and the others stay empty.
// Which axes are filled is what marks a pack as travel or extruder motion in the merge tests.
std::shared_ptr<MovePack> Pack(std::uint32_t ticks, std::vector<std::size_t> axes,
                               std::shared_ptr<const BotSettings> s, float period) {
  auto p = std::make_shared<MovePack>();
  p->moves.resize(4);
  for (std::size_t a : axes) p->moves[a] = {AxisMove{5, 5, 0, ticks * period, ticks}};
  p->ticks = ticks;
  p->settings = std::move(s);
  return p;
}

}  // namespace

TEST(PostProcessing, ConcurrentRetractMerge) {
  // Retract and restart take 200 ticks each. In the first case 800 ticks of travel leave a gap of
  // 800 - 400 = 400 between them. In the second the travel lasts only 100, so the pack takes 400
  // ticks and x waits 300 before it moves.
  struct Case {
    std::uint32_t travel1, travel2;
    std::uint32_t ticks, lead, pad;
  } cases[] = {{300, 500, 800, 0, 400}, {60, 40, 400, 300, 0}};
  for (const auto& c : cases) {
    Harness h(LoadFixture("hbot.json"));
    auto& impl = h.impl();
    const float period = static_cast<float>(impl.default_settings->tick_period_s);
    auto retract = impl.tag_settings.at(Palvorin::Retract);
    // Works on a copy, so switching on the concurrent restart does not alter the settings stored
    // under the tag.
    auto restart = std::make_shared<BotSettings>(*impl.tag_settings.at(Palvorin::Restart));
    restart->concurrent_restart = true;
    ASSERT_TRUE(retract->concurrent_retract);
    // Every entry brings one block, so the merged entry must end up owning four of them.
    auto entry = [&](std::shared_ptr<MovePack> p) {
      AccelerationManagerImpl::PPQEntry e;
      e.blocks.emplace_back(4);
      e.pack = std::move(p);
      return e;
    };
    // Newest first.
    impl.ppq.push_back(entry(Pack(200, {3}, restart, period)));
    impl.ppq.push_back(entry(Pack(c.travel2, {0, 1}, impl.default_settings, period)));
    impl.ppq.push_back(entry(Pack(c.travel1, {0, 1}, impl.default_settings, period)));
    impl.ppq.push_back(entry(Pack(200, {3}, retract, period)));
    // The scan starts at the oldest entry, the retract. It moves the index to the restart at 0,
    // where the merged pack is stored.
    std::size_t at = 3;
    ASSERT_TRUE(impl.ConcurScan(at));
    EXPECT_EQ(at, 0u);
    const MovePack& merged = *impl.ppq[0].pack;
    EXPECT_EQ(merged.ticks, c.ticks);
    EXPECT_EQ(impl.ppq[0].blocks.size(), 4u);
    std::uint64_t x_ticks = 0, a_ticks = 0;
    for (const auto& l : merged.moves[0]) x_ticks += l.ticks;
    for (const auto& l : merged.moves[3]) a_ticks += l.ticks;
    // Both axes must fill the merged pack to the tick, waiting legs included, or one would finish
    // before the other.
    EXPECT_EQ(x_ticks, c.ticks);
    EXPECT_EQ(a_ticks, c.ticks);
    EXPECT_EQ(merged.moves[0].front().ticks, c.lead ? c.lead : c.travel1);
    // The extruder has retract, pause and restart legs, or just the two moves when no gap remains.
    ASSERT_EQ(merged.moves[3].size(), c.pad ? 3u : 2u);
    // Merged entries stay in the queue, marked ready but without a pack, because their motion and
    // blocks now belong to entry 0.
    for (std::size_t i = 1; i < 4; ++i) {
      EXPECT_TRUE(impl.ppq[i].ready);
      EXPECT_FALSE(impl.ppq[i].pack);
    }
  }
}

TEST(PostProcessing, NoMergeWhenTravelExtrudesOrRetractMovesXY) {
  // Variant 0 lets the travel extrude, and variant 1 adds x motion to the retract. Either would
  // put two motions on one axis at the same time if merged.
  for (int variant = 0; variant < 2; ++variant) {
    Harness h(LoadFixture("hbot.json"));
    auto& impl = h.impl();
    const float period = static_cast<float>(impl.default_settings->tick_period_s);
    auto retract = impl.tag_settings.at(Palvorin::Retract);
    auto restart = std::make_shared<BotSettings>(*impl.tag_settings.at(Palvorin::Restart));
    restart->concurrent_restart = true;
    auto entry = [&](std::shared_ptr<MovePack> p) {
      AccelerationManagerImpl::PPQEntry e;
      e.blocks.emplace_back(4);
      e.pack = std::move(p);
      return e;
    };
    impl.ppq.push_back(entry(Pack(200, {3}, restart, period)));
    impl.ppq.push_back(entry(
        Pack(300, variant == 0 ? std::vector<std::size_t>{0, 1, 3} : std::vector<std::size_t>{0, 1},
             impl.default_settings, period)));
    impl.ppq.push_back(
        entry(Pack(200, variant == 0 ? std::vector<std::size_t>{3} : std::vector<std::size_t>{0, 3},
                   retract, period)));
    std::size_t at = 2;
    // The scan still reports success: the retract is released on its own, and the restart keeps
    // its own 200 ticks.
    ASSERT_TRUE(impl.ConcurScan(at));
    EXPECT_TRUE(impl.ppq[2].ready);
    EXPECT_TRUE(impl.ppq[2].pack);  // sent unmerged, its x motion kept
    EXPECT_EQ(impl.ppq[0].pack->ticks, 200u);
  }
}

TEST(PostProcessing, DeferredRetractGetsPackAfterItsSuccessor) {
  Harness h(Config(16));  // retract_accel given: retracts are deferred
  auto& impl = h.impl();
  // Keeps the moves in the ring so the pops below can be done one at a time.
  h.planner->ToggleExpendBuffer(false);
  ASSERT_EQ(h.Move({10, 0, 0, 0.4f}, 50, 0), machine::kOk);
  ASSERT_EQ(h.Move({0, 0, 0, -1}, 30, 1, {Palvorin::Retract}), machine::kOk);
  ASSERT_EQ(h.Move({10, 10, 0, 0}, 100, 2, {Palvorin::TravelMove}), machine::kOk);
  // Pop the first two blocks by hand: the retract has no pack while its successor is still in the
  // ring.
  ASSERT_EQ(impl.PopMove(), machine::kOk);
  ASSERT_EQ(impl.PopMove(), machine::kOk);
  ASSERT_FALSE(impl.ppq.empty());
  // The newest entry is at the front, so this is the retract, queued but still without a pack.
  EXPECT_FALSE(impl.ppq.front().pack);
  // Popping the travel move gives the retract its successor, after which its pack can be built.
  ASSERT_EQ(impl.PopMove(), machine::kOk);
  ASSERT_EQ(h.Drain(), machine::kOk);
  ASSERT_EQ(h.capture->packs.size(), 3u);
  // Deferring must not reorder the output: the retract still leaves second, with its extruder legs
  // in place.
  EXPECT_EQ(h.capture->packs[1].parser_index, 1);
  EXPECT_FALSE(h.capture->packs[1].moves[3].empty());
  EXPECT_TRUE(h.planner->BufferIsEmpty());

  // While the transceiver is full, Iterate answers kNotReady and the move stays buffered. Once
  // there is room again the same move drains normally, so nothing is lost by the refusal.
  h.transceiver->full = true;
  h.planner->ToggleExpendBuffer(false);
  ASSERT_EQ(h.Move({10, 0, 0, 0}, 50, 5), machine::kOk);
  h.planner->ToggleExpendBuffer(true);
  EXPECT_EQ(h.planner->Iterate(), machine::kNotReady);
  EXPECT_FALSE(h.planner->BufferIsEmpty());
  h.transceiver->full = false;
  EXPECT_EQ(h.Drain(), machine::kOk);
}
