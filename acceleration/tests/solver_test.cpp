/*
 * Checks the fixed-point numbers, the junction limits built on them, and the solvers that lower
 * the speeds at which two consecutive blocks meet. Most solver tests take one set of limits from
 * Settings, build the blocks before and after a junction with MakeBlock, call Solve or Settle, and
 * read back the returned mask and the two junction speeds. Both blocks share the settings object
 * that also supplies the solver's limits, so limits and blocks agree. The random tests at the end
 * compare solvers with general rules and with a plain reference loop instead of fixed numbers.
 */
#include <gtest/gtest.h>

#include <random>

#include "bot_settings.h"
#include "impulse_solver.h"
#include "records.h"

using acceleration::Block;

// Raw values carry 14 fractional bits, so 1.5 is 1.5 * 16384 = 24576. Comparing raw integers pins
// the exact rounding, which a float tolerance would hide.
TEST(Q14, Arithmetic) {
  const Q14 a(1.5f), b(2.0f);
  EXPECT_EQ(a.raw(), 24576);
  EXPECT_EQ(b.raw(), 32768);
  EXPECT_EQ((a * b).raw(), 49152);
  // 16384 / 3 is 5461.33, and the fraction is dropped.
  EXPECT_EQ((Q14(1.0f) / Q14(3.0f)).raw(), 5461);
  EXPECT_EQ(sqrt(Q14(4.0f)).raw(), 32768);
  EXPECT_EQ(sqrt(Q14(-4.0f)).raw(), 0);
  EXPECT_EQ(sqrt(Q14(2.0f)).raw(), 23168);  // isqrt(32768) = 181, << 7
  EXPECT_EQ(Q14(-2.75f).raw(), -45056);
  EXPECT_EQ(Q14(0.00001f).raw(), 0);  // truncated towards zero
  // -0.00007 * 16384 is about -1.15. Truncation gives -1, where rounding down would give -2.
  EXPECT_EQ(Q14(-0.00007f).raw(), -1);
  EXPECT_FLOAT_EQ(Q14::FromRaw(8192).ToFloat(), 0.5f);
  EXPECT_EQ(abs(Q14(-3.0f)).raw(), Q14(3.0f).raw());
  EXPECT_EQ((-Q14(1.0f)).raw(), -16384);
  EXPECT_EQ((Q14(1.0f) / Q14()).raw(), 0);  // a zero divisor gives 0, not a trap
  // Out-of-range input saturates at the largest raw value instead of wrapping.
  EXPECT_EQ(Q14(1e30f).raw(), std::numeric_limits<std::int32_t>::max());
  // Zero counts as negative here, so a caller cannot expect a 0 result for a standing axis.
  EXPECT_EQ(sign(0.0f), -1);
  EXPECT_EQ(sign(0.5f), 1);
}

TEST(JunctionLimit, AllowedChange) {
  // The allowed change stays at 10 up to speed 10, then falls linearly to 2 just below speed 50,
  // and is 0 from 50 on. The slope is (2 - 10) / (50 - 10) = -0.2, so at 30 it gives 10 - 0.2 * 20
  // = 6. A negative speed is not made positive first: -20 yields 10, while +20 would yield 8.
  const JunctionLimit lim(10, 2, 50);
  struct Case {
    float speed;
    float allowed;
    float tolerance;
  } cases[] = {{0, 10, 0},      {-20, 10, 0},       {9.99f, 10, 0}, {10, 10, 0.001f},
               {30, 6, 0.002f}, {49.99f, 2, 0.01f}, {50, 0, 0},     {80, 0, 0}};
  for (const auto& c : cases)
    EXPECT_NEAR(lim.AllowedChange(Q14(c.speed)).ToFloat(), c.allowed, c.tolerance) << c.speed;

  const JunctionLimit flat(10, 2, 10.5f);  // no ramp within 1 mm/s
  // The ramp would span only 0.5, so the slope is set to 0. The limit then holds at 10 until 10.5
  // and drops straight to 0.
  EXPECT_EQ(flat.slope.raw(), 0);
  EXPECT_EQ(flat.AllowedChange(Q14(10.2f)).ToFloat(), 10.0f);
  EXPECT_EQ(flat.AllowedChange(Q14(10.5f)).raw(), 0);

  const JunctionLimit inverted(5, 8, 50);
  EXPECT_EQ(inverted.min_change, inverted.max_change);
}

namespace {

// Gives four axes the same limits. The numbers are stored both as plain floats and as
// JunctionLimit entries, and the two must agree because the solvers are constructed from
// solver_limits while blocks carry the whole settings object.
std::shared_ptr<BotSettings> Settings(float max_change, float min_change, float impulse) {
  auto s = std::make_shared<BotSettings>(4, 1);
  for (std::size_t i = 0; i < 4; ++i) {
    s->max_speed_change_mm_per_s[i] = max_change;
    s->min_speed_change_mm_per_s[i] = min_change;
    s->impulse_speed_limit_mm_per_s[i] = impulse;
    s->solver_limits[i] = JunctionLimit(max_change, min_change, impulse);
  }
  return s;
}

// A block along a direction (per-axis lengths) at the given junction speeds.
Block MakeBlock(std::vector<float> lengths, float start, float end,
                std::shared_ptr<BotSettings> s) {
  Block b(lengths.size());
  std::size_t dom = 0;
  // The strict comparison keeps the lowest index on a tie. At least one length must be non-zero,
  // or the ratios below become 0 / 0.
  for (std::size_t i = 0; i < lengths.size(); ++i)
    if (std::fabs(lengths[i]) > std::fabs(lengths[dom])) dom = i;
  b.dominant_axis = static_cast<std::uint32_t>(dom);
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    b.move_lengths[i] = lengths[i];
    // Ratios are magnitudes relative to the dominant axis, so the direction's sign survives only
    // in move_lengths. For {3, 4, 0, 0.1} they are 0.75, 1, 0 and 0.025, and an axis moves at the
    // junction speed times its ratio.
    b.direction_ratios[i] = std::fabs(lengths[i] / lengths[dom]);
    b.plateau_speeds[i] = 100 * b.direction_ratios[i];
    b.acceleration_rates[i] = 1000 * b.direction_ratios[i];
  }
  b.start_junction_speed = start;
  b.end_junction_speed = end;
  b.settings = std::move(s);
  return b;
}

}  // namespace

TEST(IterativeSolver, SlowsTheFasterSide) {
  auto s = Settings(10, 10, 100);
  acceleration::IterativeSolver solver(s->solver_limits, false);
  Block f = MakeBlock({10, 0, 0, 0}, 20, 20, s);
  Block g = MakeBlock({10, 0, 0, 0}, 5, 5, s);
  // The low bit of the mask reports that the first block's end speed was lowered. With an allowed
  // change of 10, the older block drops from 20 to 5 + 10 = 15 and the slower side is left alone.
  EXPECT_EQ(solver.Solve(f, g), 0x001);
  EXPECT_FLOAT_EQ(f.end_junction_speed, 15.0f);
  EXPECT_EQ(g.start_junction_speed, 5.0f);
}

TEST(Solvers, StraightContinuationUnchanged) {
  auto s = Settings(10, 2, 50);
  acceleration::NullSolver null_solver;
  acceleration::IterativeSolver iterative(s->solver_limits, true);
  acceleration::ExactSolver exact(s->solver_limits);
  for (acceleration::ImpulseSolver* solver :
       {static_cast<acceleration::ImpulseSolver*>(&null_solver),
        static_cast<acceleration::ImpulseSolver*>(&iterative),
        static_cast<acceleration::ImpulseSolver*>(&exact)}) {
    // 90 lies above the impulse limit of 50, where no change at all is allowed. It still passes
    // because doubling the lengths leaves every ratio identical, so no axis jumps.
    for (float speed : {5.0f, 40.0f, 90.0f}) {
      Block f = MakeBlock({3, 4, 0, 0.1f}, speed, speed, s);
      Block g = MakeBlock({6, 8, 0, 0.2f}, speed, speed, s);
      EXPECT_EQ(solver->Solve(f, g), 0) << speed;
      EXPECT_EQ(f.end_junction_speed, speed);
      EXPECT_EQ(g.start_junction_speed, speed);
    }
  }
}

TEST(IterativeSolver, ReversalClampsBothSides) {
  auto s = Settings(10, 10, 100);
  acceleration::IterativeSolver solver(s->solver_limits, false);
  Block f = MakeBlock({10, 0, 0, 0}, 30, 30, s);
  Block g = MakeBlock({-10, 0, 0, 0}, 30, 30, s);
  // Bit 8 reports the second block, so 0x101 means both sides were lowered. On a reversal the two
  // speeds add up: 30 and 30 make a jump of 60.
  EXPECT_EQ(solver.Solve(f, g), 0x101);
  // The jump from +v to -w may not exceed the max change 10.
  EXPECT_LE(f.end_junction_speed + g.start_junction_speed, 10.01f);
  EXPECT_GT(f.end_junction_speed, 0.0f);
}

TEST(ExactSolver, Shapes) {
  acceleration::ExactSolver solver({JunctionLimit(10, 2, 50), JunctionLimit(0, 0, 0)});
  std::ostringstream os;
  // Each corner prints as (first, second)/ratio, the ratio being first over second, as in 50 / 48
  // = 1.04167. The corners follow the limit: 10 against a standing neighbour, and a difference of
  // 2 at speed 50.
  os << solver.SameDirectionShape(0);
  EXPECT_EQ(
      os.str(),
      "\n    (10,0)/inf\n -> (50,48)/1.04167\n -> (50,50)/1+(0,0)\n -> (48,50)/0.96\n -> (0,10)/0");
  EXPECT_EQ(solver.ReversalShape(0).size(), 2u);
  // An axis with all limits zero allows no jump. In the same direction the region shrinks to a
  // single entry with an end, and on a reversal to a single one without.
  ASSERT_EQ(solver.SameDirectionShape(1).size(), 1u);
  EXPECT_TRUE(solver.SameDirectionShape(1)[0].end.has_value());
  EXPECT_FALSE(solver.ReversalShape(1)[0].end.has_value());
}

TEST(ExactSolver, SolvedJunctionStaysSolved) {
  auto s = Settings(10, 2, 50);
  s->smooth_triangle_moves = false;
  acceleration::ExactSolver solver(s->solver_limits);
  Block f = MakeBlock({10, 0, 0, 0}, 40, 40, s);
  Block g = MakeBlock({0, 10, 0, 0}, 40, 40, s);  // a right angle
  const auto first = solver.Solve(f, g);
  EXPECT_NE(first, 0);
  // At a right angle x must drop from the end speed to 0 and y rise from 0 to the start speed, so
  // each speed is bounded by the max change of 10 on its own.
  EXPECT_LE(f.end_junction_speed, 10.001f);
  EXPECT_LE(g.start_junction_speed, 10.001f);
  const float e = f.end_junction_speed, st = g.start_junction_speed;
  // Exact equality matters: a second visit that shifted a speed even slightly would report a
  // change and keep look-ahead busy.
  EXPECT_EQ(solver.Solve(f, g), 0);
  EXPECT_EQ(f.end_junction_speed, e);
  EXPECT_EQ(g.start_junction_speed, st);
  ASSERT_TRUE(f.end_solver_data);
  // Both blocks hold the same solver data for their shared junction, not two equal copies.
  EXPECT_EQ(f.end_solver_data, g.start_solver_data);
  // A lower target later only clips the kept region.
  f.end_junction_speed = e / 2;
  solver.Solve(f, g);
  EXPECT_LE(f.end_junction_speed, e / 2);
}

TEST(ExactSolver, SameDirectionSpeedDrop) {
  auto s = Settings(10, 10, 100);
  acceleration::ExactSolver solver(s->solver_limits);
  Block f = MakeBlock({10, 0, 0, 0}, 20, 20, s);
  Block g = MakeBlock({10, 0, 0, 0}, 5, 5, s);
  EXPECT_EQ(solver.Solve(f, g), 0x001);
  EXPECT_NEAR(f.end_junction_speed, 15.0f, 1e-3);
  EXPECT_EQ(g.start_junction_speed, 5.0f);
}

TEST(RegionGeometry, BoxIntersections) {
  // The overlap of the two boxes is 5 by 10, so the wish (10, 20) is cut to its corner (5, 10).
  const auto r = acceleration::IntersectRegions(acceleration::SolverBox(10, 10),
                                                acceleration::SolverBox(5, 20));
  const auto sol = acceleration::ChooseSolution(r, 10, 20);
  EXPECT_DOUBLE_EQ(sol.first, 5);
  EXPECT_DOUBLE_EQ(sol.second, 10);
  const auto d =
      acceleration::IntersectRegions(acceleration::SolverBox(0, 7), acceleration::SolverBox(5, 5));
  // A box of zero width leaves a segment instead of an area, kept as one entry whose end marks the
  // far point at 5.
  ASSERT_EQ(d.size(), 1u);
  ASSERT_TRUE(d[0].end.has_value());
  EXPECT_DOUBLE_EQ(d[0].end->second, 5);
}

// Property: over random junctions no solver raises a speed, and after the exact solver no axis
// jumps by more than its max change.
TEST(Solvers, NeverRaiseSpeedsRandomJunctions) {
  auto s = Settings(10, 3, 60);
  s->smooth_triangle_moves = false;
  acceleration::IterativeSolver iterative(s->solver_limits, false);
  acceleration::ExactSolver exact(s->solver_limits);
  // The fixed seed repeats the same engine output on each run. The generator runs on across
  // iterations, so reproducing case n needs the draws before it too.
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> len(-10, 10), speed(0, 120);
  for (int n = 0; n < 2000; ++n) {
    const std::vector<float> l1{len(rng), len(rng), len(rng) * 0.1f, len(rng) * 0.2f};
    const std::vector<float> l2{len(rng), len(rng), len(rng) * 0.1f, len(rng) * 0.2f};
    const float v1 = speed(rng), v2 = speed(rng);
    for (acceleration::ImpulseSolver* solver :
         {static_cast<acceleration::ImpulseSolver*>(&iterative),
          static_cast<acceleration::ImpulseSolver*>(&exact)}) {
      // Blocks are rebuilt for each solver, so the second one does not start from speeds the first
      // has already lowered.
      Block f = MakeBlock(l1, 100, v1, s);
      Block g = MakeBlock(l2, v2, 100, s);
      solver->Solve(f, g);
      ASSERT_LE(f.end_junction_speed, v1) << n;
      ASSERT_LE(g.start_junction_speed, v2) << n;
      ASSERT_GE(f.end_junction_speed, 0.0f) << n;
      ASSERT_GE(g.start_junction_speed, 0.0f) << n;
      if (solver == &exact) {
        for (std::size_t i = 0; i < 4; ++i) {
          const float a =
              f.end_junction_speed * f.direction_ratios[i] * (f.move_lengths[i] < 0 ? -1 : 1);
          const float b =
              g.start_junction_speed * g.direction_ratios[i] * (g.move_lengths[i] < 0 ? -1 : 1);
          // An axis that reverses or stands still on one side counts as the sum of both
          // magnitudes: +6 followed by -3 is a jump of 9.
          const bool same_way = (f.move_lengths[i] > 0 && g.move_lengths[i] > 0) ||
                                (f.move_lengths[i] < 0 && g.move_lengths[i] < 0);
          const float jump = same_way ? std::fabs(a - b) : std::fabs(a) + std::fabs(b);
          ASSERT_LE(jump, 10.0f + 0.01f) << n << " axis " << i;
        }
      }
    }
  }
}

// Settling with what a block remembers of its junction gives what the plain loop of solves gives,
// bit for bit: on random junctions (near-parallel ones make long chains of small steps, speeds
// above the impulse limit chains that never settle), visited again and again as look-ahead does, at
// the same speeds or after a neighbour lowered one.
TEST(IterativeSolver, SettleMatchesRepeatedSolves) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<float> unit(0, 1), len(-10, 10);
  int visits = 0, changed = 0;
  for (int n = 0; n < 3000; ++n) {
    // The draws keep the limits ordered: the max change is 2 to 20, the min change is at most
    // that, and the impulse limit is at least that.
    const float max_change = 2 + 18 * unit(rng);
    auto s = Settings(max_change, max_change * unit(rng), max_change + 150 * unit(rng));
    const bool smooth = unit(rng) < 0.5f;
    acceleration::IterativeSolver solver(s->solver_limits, smooth);
    const std::vector<float> l1{len(rng), len(rng), len(rng) * 0.1f, len(rng) * 0.2f};
    std::vector<float> l2{len(rng), len(rng), len(rng) * 0.1f, len(rng) * 0.2f};
    if (n % 2 == 0)  // nearly the same direction
      for (std::size_t i = 0; i < l2.size(); ++i) l2[i] = l1[i] * (1 + 0.2f * (unit(rng) - 0.5f));
    Block f = MakeBlock(l1, 200 * unit(rng), 200 * unit(rng), s);
    Block g = MakeBlock(l2, 200 * unit(rng), 200 * unit(rng), s);
    // The reference pair is copied before anything is settled, so both pairs start from identical
    // state.
    Block f_ref = f, g_ref = g;
    for (int round = 0; round < 4; ++round) {
      // The qualified name bypasses virtual dispatch and runs the base class version, which serves
      // as the reference for the call below.
      const std::uint16_t expected = solver.ImpulseSolver::Settle(f_ref, g_ref);
      ASSERT_EQ(solver.Settle(f, g), expected) << n << " round " << round;
      ASSERT_EQ(f.end_junction_speed, f_ref.end_junction_speed) << n << " round " << round;
      ASSERT_EQ(f.start_junction_speed, f_ref.start_junction_speed) << n << " round " << round;
      ASSERT_EQ(g.start_junction_speed, g_ref.start_junction_speed) << n << " round " << round;
      ASSERT_EQ(g.end_junction_speed, g_ref.end_junction_speed) << n << " round " << round;
      ASSERT_TRUE(f.plateau_speeds == f_ref.plateau_speeds) << n << " round " << round;
      ASSERT_TRUE(g.plateau_speeds == g_ref.plateau_speeds) << n << " round " << round;
      ++visits;
      changed += expected != 0;
      if (unit(rng) < 0.5f) {  // a neighbouring junction lowered one of the speeds
        const float k = unit(rng);
        // The chained assignment stores one product in both pairs, so they stay equal to the last
        // bit for the next round.
        if (unit(rng) < 0.5f)
          f.end_junction_speed = f_ref.end_junction_speed *= k;
        else
          g.start_junction_speed = g_ref.start_junction_speed *= k;
      }
    }
  }
  EXPECT_GT(changed, visits / 10);  // the cases do solve, not only confirm
}
