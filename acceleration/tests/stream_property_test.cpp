// Properties over random move streams (fixed seeds): limits hold, distances add up, the planner
// ends empty.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "planner_harness.h"

using Palvorin::ToolpathTag;

namespace {

struct Stats {
  double worst_speed = 0;  // largest |leg speed| / axis limit, gantry axes
  double worst_accel = 0;  // largest |leg accel| / axis limit, gantry axes
  double worst_jump = 0;   // largest junction jump beyond the max change, mm/s
  double max_error = 0;    // largest |input - output| over the axes, mm
};

Stats RunStream(const char* fixture, unsigned seed, int moves, std::size_t axes) {
  Harness h(LoadFixture(fixture));
  EXPECT_EQ(h.loaded, machine::kOk) << fixture;
  h.planner->ToggleExpendBuffer(false);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0, 1);
  std::vector<double> input(axes, 0.0);
  float angle = 0;
  for (int i = 0; i < moves; ++i) {
    std::vector<float> d(axes, 0.0f);
    std::vector<ToolpathTag> tags;
    float feed = 60;
    const float r = unit(rng);
    if (r < 0.04f) {  // retract, travel, restart
      d[3] = -1;
      EXPECT_EQ(h.Move(d, 30, i, {ToolpathTag::Retract}), machine::kOk) << fixture << " " << i;
      d[3] = 0;
      d[0] = (unit(rng) - 0.5f) * 60;
      d[1] = (unit(rng) - 0.5f) * 60;
      EXPECT_EQ(h.Move(d, 150, i, {ToolpathTag::TravelMove}), machine::kOk);
      for (std::size_t a = 0; a < 2; ++a) input[a] += d[a];
      d = std::vector<float>(axes, 0.0f);
      d[3] = 1;
      EXPECT_EQ(h.Move(d, 30, i, {ToolpathTag::Restart}), machine::kOk);
      continue;
    }
    if (r < 0.05f) {
      const float seconds = 0.01f + unit(rng) * 0.1f;
      machine::Error e;
      while ((e = h.planner->AddDelay(seconds, i, 0)) == machine::kNotReady) h.planner->Iterate();
      EXPECT_EQ(e, machine::kOk);
      continue;
    }
    if (r < 0.5f) {  // zig-zag infill, 1-5 mm
      const float len = 1 + 4 * unit(rng);
      d[0] = (i % 2 ? len : -len);
      d[1] = 0.3f * unit(rng);
      tags = {ToolpathTag::Infill};
      feed = 120;
    } else if (r < 0.9f) {  // circle segments of 0.2-0.5 mm
      const float seg = 0.2f + 0.3f * unit(rng);
      angle += 0.15f;
      d[0] = seg * std::cos(angle);
      d[1] = seg * std::sin(angle);
      tags = {ToolpathTag::Outline};
      feed = 50;
    } else {  // a long line, sometimes with z
      d[0] = 40 * (unit(rng) - 0.5f);
      d[1] = 40 * (unit(rng) - 0.5f);
      if (unit(rng) < 0.2f) d[2] = 0.2f;
      feed = 100;
    }
    const float e = 0.04f * std::sqrt(d[0] * d[0] + d[1] * d[1]);
    d[3] = e;
    for (std::size_t a = 0; a < 3; ++a) input[a] += d[a];
    EXPECT_EQ(h.Move(d, feed, i, tags), machine::kOk) << fixture << " " << i;
    if (i % 7 == 0) {
      EXPECT_EQ(h.planner->Iterate(), machine::kOk);
    }
  }
  EXPECT_EQ(h.Drain(), machine::kOk);
  EXPECT_TRUE(h.planner->BufferIsEmpty());
  EXPECT_TRUE(h.impl().ppq.empty());

  Stats st;
  std::vector<double> output(axes, 0.0);
  const acceleration::MovePack* prev = nullptr;
  for (const auto& p : h.capture->packs) {
    const BotSettings& s = *p.settings;
    for (std::size_t a = 0; a < 3; ++a) {
      for (const auto& l : p.moves[a]) {
        output[a] += 0.5 * (double(l.start_speed) + l.end_speed) * l.duration_s;
        st.worst_speed = std::max<double>(
            st.worst_speed, std::max(std::fabs(l.start_speed), std::fabs(l.end_speed)) /
                                s.max_speed_mm_per_second[a]);
        st.worst_accel =
            std::max<double>(st.worst_accel, std::fabs(l.accel) / s.rate_mm_per_s_sq[a]);
      }
      if (prev && prev->moves.size() > a) {
        const float end = prev->moves[a].empty() ? 0 : prev->moves[a].back().end_speed;
        const float start = p.moves[a].empty() ? 0 : p.moves[a].front().start_speed;
        const float allowed =
            std::max(s.max_speed_change_mm_per_s[a], prev->settings->max_speed_change_mm_per_s[a]);
        st.worst_jump = std::max<double>(st.worst_jump, std::fabs(end - start) - allowed);
      }
    }
    prev = &p;
  }
  for (std::size_t a = 0; a < 3; ++a)
    st.max_error = std::max(st.max_error, std::fabs(input[a] - output[a]));
  return st;
}

}  // namespace

TEST(StreamProperties, RandomStreams) {
  // The exact solver meets every axis's limit at every junction. The iterative one settles one axis
  // per call and look-ahead revisits only the newest junctions; a concurrent retract merged into
  // its travel also joins two junctions that were each solved against a standstill. What stays is
  // below one more allowed change (max_speed_change of the axis, 15 or less in these fixtures).
  struct Case {
    const char* fixture;
    std::size_t axes;
    double jump;
  } cases[] = {{"xy_4axis.json", 4, 15},
               {"hbot.json", 4, 10.5},
               {"melt_flow.json", 5, 12.5},
               {"exact_solver.json", 4, 0.5}};
  for (const auto& c : cases) {
    for (unsigned seed : {1u, 2u}) {
      const Stats st = RunStream(c.fixture, seed, 2500, c.axes);
      // Legs keep within 1 % of the planned speeds (the tick clamp); a leg shortened to whole ticks
      // may accelerate up to half again as hard (rounding to the nearest tick).
      EXPECT_LE(st.worst_speed, 1.0101) << c.fixture << " seed " << seed;
      EXPECT_LE(st.worst_accel, 1.52) << c.fixture << " seed " << seed;
      EXPECT_LE(st.worst_jump, c.jump) << c.fixture << " seed " << seed;
      EXPECT_LE(st.max_error, 0.05) << c.fixture << " seed " << seed;
    }
  }
}

namespace {

// Every leg of a random stream mixing what real prints hold: long lines, short moves, tiny
// segments, sharp reversals, slow moves, retracts with travel, dwells.
struct LegLimits {
  double speeding_up = 0;  // largest |accel| / (limit x tick rounding bound), x y z
  double slowing_down = 0;
  double jump = 0;     // largest junction change beyond the faster side's allowance, mm/s
  double seam = 0;     // largest speed step between two legs of one pack, relative
  double error = 0;    // largest |input - output|, mm, x y z
  float last_end = 0;  // largest |speed| at the end of the stream
};

// The limit curve of an axis: the max change up to that speed, falling to the min change at the
// impulse limit (included), nothing above.
float Allowed(const BotSettings& s, std::size_t axis, float speed) {
  const float M = s.max_speed_change_mm_per_s[axis], I = s.impulse_speed_limit_mm_per_s[axis];
  const float m = std::min(s.min_speed_change_mm_per_s[axis], M);
  if (speed < M) return M;
  if (speed > I) return 0;
  return I - M > 1 ? M + (speed - M) * (m - M) / (I - M) : M;
}

LegLimits CheckLegs(const char* fixture, unsigned seed, int commands) {
  Harness h(LoadFixture(fixture));
  EXPECT_EQ(h.loaded, machine::kOk) << fixture;
  h.planner->ToggleExpendBuffer(false);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0, 1);
  std::vector<double> input(3, 0.0);
  const std::size_t axes = h.impl().default_settings->axis_count;
  float heading = 0;
  for (int i = 0; i < commands; ++i) {
    std::vector<float> d(axes, 0.0f);
    const float r = unit(rng);
    std::vector<ToolpathTag> tags;
    float feed = 80;
    if (r < 0.05f) {  // retract, travel, restart
      d[3] = -0.8f;
      EXPECT_EQ(h.Move(d, 35, i, {ToolpathTag::Retract}), machine::kOk);
      d[3] = 0;
      d[0] = (unit(rng) - 0.5f) * 40;
      d[1] = (unit(rng) - 0.5f) * 40;
      EXPECT_EQ(h.Move(d, 150, i, {ToolpathTag::TravelMove}), machine::kOk);
      input[0] += d[0];
      input[1] += d[1];
      d = std::vector<float>(axes, 0.0f);
      d[3] = 0.8f;
      EXPECT_EQ(h.Move(d, 35, i, {ToolpathTag::Restart}), machine::kOk);
      continue;
    }
    if (r < 0.06f) {
      machine::Error e;
      while ((e = h.planner->AddDelay(0.02f, i, 0)) == machine::kNotReady) h.planner->Iterate();
      EXPECT_EQ(e, machine::kOk);
      continue;
    }
    float len;
    if (r < 0.3f) {  // tiny segments of a curve
      len = 0.02f + 0.2f * unit(rng);
      heading += 0.3f * (unit(rng) - 0.3f);
    } else if (r < 0.5f) {  // short moves with sharp turns or reversals
      len = 0.1f + 3 * unit(rng);
      heading += 3.14159f * (0.5f + 0.5f * unit(rng));
    } else if (r < 0.55f) {  // slow moves
      len = 0.5f + 12 * unit(rng);
      feed = 0.2f + 2 * unit(rng);
      tags = {ToolpathTag::Infill};
    } else if (r < 0.8f) {
      len = 1 + 6 * unit(rng);
      heading += 1.6f * (unit(rng) - 0.5f);
      tags = {ToolpathTag::Infill};
      feed = 120;
    } else {  // long lines, sometimes with z
      len = 10 + 60 * unit(rng);
      heading += 2 * unit(rng);
      if (unit(rng) < 0.2f) d[2] = 0.2f;
      feed = 150;
    }
    d[0] = len * std::cos(heading);
    d[1] = len * std::sin(heading);
    d[3] = 0.04f * len;
    for (std::size_t a = 0; a < 3; ++a) input[a] += d[a];
    EXPECT_EQ(h.Move(d, feed, i, tags), machine::kOk) << fixture << " " << i;
    if (i % 5 == 0) {
      EXPECT_EQ(h.planner->Iterate(), machine::kOk);
    }
  }
  EXPECT_EQ(h.Drain(), machine::kOk);

  LegLimits st;
  std::vector<double> output(3, 0.0);
  const acceleration::MovePack* prev = nullptr;
  for (const auto& p : h.capture->packs) {
    const BotSettings& s = *p.settings;
    for (std::size_t a = 0; a < 3; ++a) {
      const auto& legs = p.moves[a];
      for (std::size_t k = 0; k < legs.size(); ++k) {
        const auto& l = legs[k];
        output[a] += 0.5 * (double(l.start_speed) + l.end_speed) * l.duration_s;
        const double ratio = std::fabs(l.accel) / (s.rate_mm_per_s_sq[a] * (1 + 0.5 / l.ticks));
        if (std::fabs(l.end_speed) > std::fabs(l.start_speed))
          st.speeding_up = std::max(st.speeding_up, ratio);
        else
          st.slowing_down = std::max(st.slowing_down, ratio);
        if (k > 0) {
          const double step = std::fabs(l.start_speed - legs[k - 1].end_speed);
          st.seam = std::max(st.seam, step / std::max(1.0f, std::fabs(l.start_speed)));
        }
      }
      if (prev) {
        const float end = prev->moves[a].empty() ? 0 : prev->moves[a].back().end_speed;
        const float start = legs.empty() ? 0 : legs.front().start_speed;
        // The stricter of the two settings governs a junction; each leg's speeds may be up to 1 %
        // off the plan (the tick clamp), so the allowance is looked up 1 % lower and 1 % of both
        // speeds is added.
        const float faster = std::max(std::fabs(end), std::fabs(start)) / 1.01f;
        const float allowed = std::min(Allowed(s, a, faster), Allowed(*prev->settings, a, faster));
        const double jj =
            std::fabs(end - start) - allowed - 0.01 * (std::fabs(end) + std::fabs(start));
        st.jump = std::max<double>(st.jump, jj);
      }
    }
    prev = &p;
  }
  if (prev)
    for (std::size_t a = 0; a < 3; ++a)
      if (!prev->moves[a].empty())
        st.last_end = std::max(st.last_end, std::fabs(prev->moves[a].back().end_speed));
  for (std::size_t a = 0; a < 3; ++a)
    st.error = std::max(st.error, std::fabs(input[a] - output[a]));
  return st;
}

}  // namespace

// Bounds: a leg of n ticks whose exact duration was rounded to n may accelerate (n + 0.5) / n times
// as hard as planned, and its speeds stay within 1 % of the plan (the tick clamp): 1.0101 x the
// limit x (1 + 0.5 / n), speeding up or slowing down. Junction changes are held to the limit curve
// of the stricter settings at the faster side (1 % lower, plus 1 % of both speeds for the clamp),
// except where a concurrent retract is merged into its travel: that joins two junctions each solved
// against standstill, so x and y may change by up to one more allowed change there. A merged pack
// also starts its travel after a wait leg, so speed steps inside packs are checked only without
// merges.
TEST(StreamProperties, EveryLegWithinTheLimits) {
  const struct {
    const char* fixture;
    bool merges;
    double jump;
  } cases[] = {{"xy_4axis.json", false, 0.01},
               {"hbot.json", true, 10},  // one more max change of x and y
               {"melt_flow.json", true, 12},
               {"exact_solver.json", false, 0.01}};
  for (const auto& c : cases) {
    for (unsigned seed : {3u, 4u}) {
      const LegLimits st = CheckLegs(c.fixture, seed, 3000);
      EXPECT_LE(st.speeding_up, 1.0101) << c.fixture << " seed " << seed;
      EXPECT_LE(st.slowing_down, 1.0101) << c.fixture << " seed " << seed;
      EXPECT_LE(st.jump, c.jump) << c.fixture << " seed " << seed;
      if (!c.merges) {
        EXPECT_LE(st.seam, 0.0203) << c.fixture << " seed " << seed;
      }
      EXPECT_LE(st.error, 0.05) << c.fixture << " seed " << seed;
      EXPECT_EQ(st.last_end, 0.0f) << c.fixture << " seed " << seed;
    }
  }
}
