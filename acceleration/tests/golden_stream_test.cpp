// Golden output: fixed-seed streams through every fixture and solver, hashed (FNV-1a) over every
// leg in mm and s, every record the transceiver gets and the total ticks. Speed work on the planner
// must leave each hash as it is; a deliberate change of output updates the table below (the failure
// message prints the new value).
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "acceleration/acceleration_manager.h"
#include "acceleration_manager_impl.h"
#include "stepper_conversions.h"
#include "test_util.h"

using Palvorin::ToolpathTag;

namespace {

// Running 64-bit hash. Each byte is XORed in before the multiply, and the product wraps modulo
// 2^64, so the result depends on the order of the Add calls as well as on their values.
struct Fnv {
  std::uint64_t h = 1469598103934665603ull;
  void Bytes(const void* p, std::size_t n) {
    const auto* c = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
      h ^= c[i];
      h *= 1099511628211ull;
    }
  }
  template <typename T>
  void Add(T v) {
    // Takes the raw bytes of v, so the width of T counts: the same number added as 32 and as 64
    // bits gives different hashes. Pass scalars only, since padding bytes in a struct have no
    // fixed value.
    Bytes(&v, sizeof v);
  }
};

// Hashes each record and answers the totals a step generator would produce (as the capturing
// transceiver of the other tests does), so the position feedback runs as in real use.
class HashingTransceiver : public AbstractTransceiverV2 {
 public:
  std::vector<std::int64_t> Move(const std::vector<ConvertedMove>& moves) override {
    std::vector<std::int64_t> totals(axes, 0);
    // The count goes in first, so the same records grouped into different Move calls change the
    // hash.
    hash.Add<std::uint64_t>(moves.size());
    for (const auto& m : moves) {
      hash.Add(m.start_rate);
      hash.Add(m.accel);
      hash.Add(m.ticks);
      hash.Add(m.suspend_decel);
      hash.Add(m.suspend_ticks);
      hash.Add(m.parser_index);
      hash.Add(m.command_index);
      hash.Add(static_cast<std::int32_t>(m.axis));
      // Packs the flags into bits 0 to 2: a positive, last leg that cannot pause gives 1 | 0 | 4 =
      // 5.
      hash.Add(static_cast<std::uint8_t>(m.positive_direction | m.can_pause << 1 |
                                         m.last_of_input << 2));
      ++records;
      const double n = m.ticks;
      // Distance under constant acceleration: 100 ticks from rate 1000 with accel 10 give 100000 +
      // 50000 = 150000. The cast below drops the fraction toward zero, once per record.
      const double fsteps = n * double(m.start_rate) + 0.5 * double(m.accel) * n * n;
      if (static_cast<std::size_t>(m.axis) < totals.size())
        totals[m.axis] += static_cast<std::int64_t>(m.positive_direction ? fsteps : -fsteps);
    }
    return totals;
  }
  bool BufferIsFull(bool) override { return false; }
  void SetTickTimes(std::uint64_t count, const std::vector<double>&) override { axes = count; }

  std::size_t axes = 4;
  Fnv hash;
  std::size_t records = 0;
};

// Hashes each pack's legs in mm and seconds before they are converted.
class HashingConversions : public StepperConversions {
 public:
  explicit HashingConversions(std::shared_ptr<AbstractTransceiverV2> t)
      : StepperConversions(std::move(t)) {}
  void Move(const acceleration::MovePack& pack, double* out) override {
    hash.Add<std::uint64_t>(pack.moves.size());
    for (const auto& legs : pack.moves) {
      hash.Add<std::uint64_t>(legs.size());
      for (const auto& l : legs) {
        hash.Add(l.start_speed);
        hash.Add(l.end_speed);
        hash.Add(l.accel);
        hash.Add(l.duration_s);
        hash.Add(l.ticks);
      }
    }
    hash.Add(pack.ticks);
    hash.Add(pack.parser_index);
    hash.Add(pack.command_index);
    hash.Add(
        static_cast<std::uint8_t>(pack.can_pause | pack.last_of_input << 1 | pack.qh_advance << 2));
    hash.Add(pack.suspend_decel[0]);
    hash.Add(pack.suspend_decel[1]);
    hash.Add(pack.suspend_time_s);
    ticks += pack.ticks;
    StepperConversions::Move(pack, out);
  }
  Fnv hash;
  std::uint64_t ticks = 0;
};

// The numeric value also feeds the seed (11 + kind) in the test, so reordering these changes the
// streams and with them the hashes.
enum StreamKind { kInfill, kCircles, kRetractCycles, kMixed };

// Runs one stream; returns a hash of everything the planner sent.
std::uint64_t RunGolden(const char* fixture, const char* solver, int buffer, StreamKind kind,
                        unsigned seed) {
  Json::Value config = LoadFixture(fixture);
  config["acceleration"]["impulse_solver"] = solver;
  if (std::strcmp(solver, "exact") == 0) config["acceleration"]["smooth_triangle_moves"] = false;
  if (buffer > 0) config["acceleration"]["buffer_size"] = buffer;
  auto transceiver = std::make_shared<HashingTransceiver>();
  auto conversions = std::make_shared<HashingConversions>(transceiver);
  AccelerationManager planner{std::shared_ptr<StepperConversions>(conversions)};
  EXPECT_EQ(planner.LoadSettings(config), machine::kOk) << fixture;
  // Must match the planner's axis count, since the transceiver sizes the totals it returns from
  // this value.
  transceiver->SetTickTimes(planner.GetTickTimes().size(), planner.GetTickTimes());
  planner.Initialize();
  planner.ToggleExpendBuffer(false);
  const std::size_t axes = planner.GetTickTimes().size();

  // The engine's sequence is fixed by the C++ standard but that of uniform_real_distribution is
  // not, so the hashes can differ between standard libraries. Adding, removing or reordering a
  // draw shifts everything after it.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0, 1);
  float angle = 0;
  auto move = [&](const std::vector<float>& d, float feed, int i, std::vector<ToolpathTag> tags) {
    machine::Error e;
    int guard = 0;
    // kNotReady means the move was not taken, so the planner gets an Iterate and the same move is
    // offered again. After 1000 refusals the loop ends and the check below fails instead of
    // hanging.
    while ((e = planner.AddMove(d, feed, 2.0f, i, static_cast<std::uint16_t>(i % 3), tags)) ==
               machine::kNotReady &&
           ++guard < 1000)
      planner.Iterate();
    EXPECT_EQ(e, machine::kOk) << fixture << " " << solver << " move " << i;
  };
  auto infill = [&](int i) {
    std::vector<float> d(axes, 0.0f);
    const float len = 1 + 4 * unit(rng);
    d[0] = i % 2 ? len : -len;
    d[1] = 0.4f * unit(rng);
    d[3] = 0.04f * std::hypot(d[0], d[1]);
    move(d, 120, i, {ToolpathTag::Infill});
  };
  auto circle = [&](int i) {
    std::vector<float> d(axes, 0.0f);
    // angle lives outside the lambda, so each segment turns 0.1 to 0.2 rad further than the one
    // before, even with other moves in between.
    angle += 0.1f + 0.1f * unit(rng);
    const float seg = 0.2f + 0.3f * unit(rng);
    d[0] = seg * std::cos(angle);
    d[1] = seg * std::sin(angle);
    d[3] = 0.04f * seg;
    move(d, 50, i, {ToolpathTag::Outline});
  };
  auto retract_cycle = [&](int i) {
    std::vector<float> d(axes, 0.0f);
    d[3] = -1;
    move(d, 30, i, {ToolpathTag::Retract});
    // d is reused, so the retract has to be cleared before the travel; the restart then returns
    // the same 1 that was taken out.
    d[3] = 0;
    d[0] = 40 * (unit(rng) - 0.5f);
    d[1] = 40 * (unit(rng) - 0.5f);
    move(d, 150, i, {ToolpathTag::TravelMove});
    d = std::vector<float>(axes, 0.0f);
    d[3] = 1;
    move(d, 30, i, {ToolpathTag::Restart});
  };

  // A retract command is three moves plus three infills, so 400 of them make 2400 moves against
  // 1200 in the infill and circle streams.
  const int commands = kind == kRetractCycles ? 400 : 1200;
  for (int i = 0; i < commands; ++i) {
    switch (kind) {
      case kInfill:
        infill(i);
        break;
      case kCircles:
        circle(i);
        break;
      case kRetractCycles:
        retract_cycle(i);
        // A few extruding moves between cycles, as a print has.
        for (int j = 0; j < 3; ++j) infill(i);
        break;
      case kMixed: {
        // One draw picks the command: about 4 % retract cycles, 2 % delays, 39 % infill, 40 %
        // circle segments and 15 % long lines.
        const float r = unit(rng);
        if (r < 0.04f) {
          retract_cycle(i);
        } else if (r < 0.06f) {
          machine::Error e;
          const float seconds = 0.01f + unit(rng) * 0.1f;
          while ((e = planner.AddDelay(seconds, i, 0)) == machine::kNotReady) planner.Iterate();
          EXPECT_EQ(e, machine::kOk);
        } else if (r < 0.45f) {
          infill(i);
        } else if (r < 0.85f) {
          circle(i);
        } else {  // a long line, split on the way in, sometimes with z and untagged
          std::vector<float> d(axes, 0.0f);
          d[0] = 60 * (unit(rng) - 0.5f);
          d[1] = 60 * (unit(rng) - 0.5f);
          if (unit(rng) < 0.2f) d[2] = 0.2f;
          d[3] = 0.03f * std::hypot(d[0], d[1]);
          move(d, 100 + 60 * unit(rng), i, {});
        }
        // Also iterates between commands, at i = 0, 7, 14 and so on; until the final drain the
        // other streams iterate only when a move is refused.
        if (i % 7 == 0) {
          EXPECT_EQ(planner.Iterate(), machine::kOk);
        }
        break;
      }
    }
  }
  planner.ToggleExpendBuffer(true);
  // Bounded, so a planner that stops making progress fails the emptiness check below instead of
  // hanging.
  for (int guard = 0; !planner.BufferIsEmpty() && guard < 100000; ++guard) {
    EXPECT_EQ(planner.Iterate(), machine::kOk);
  }
  EXPECT_TRUE(planner.BufferIsEmpty());
  // Without records the hash would still be a stable number and could pass while covering nothing.
  EXPECT_GT(transceiver->records, 0u);

  Fnv all;
  all.Add(transceiver->hash.h);
  all.Add(conversions->hash.h);
  all.Add(conversions->ticks);
  return all.h;
}

}  // namespace

TEST(GoldenStreams, OutputUnchanged) {
  struct Case {
    const char* fixture;
    const char* solver;
    int buffer;  // 0: the fixture's own
    StreamKind kind;
    std::uint64_t expected;
  };
  const Case cases[] = {
#include "golden_stream_values.inc"
  };
  // Built for every case, also after a mismatch, since EXPECT_EQ does not stop the test. Each line
  // has the form of a Case initializer, so the printout can replace the table's contents.
  std::string table;
  bool all_equal = true;
  for (const Case& c : cases) {
    const std::uint64_t h =
        RunGolden(c.fixture, c.solver, c.buffer, c.kind, 11 + static_cast<unsigned>(c.kind));
    char line[200];
    std::snprintf(line, sizeof line, "{\"%s\", \"%s\", %d, %s, 0x%016" PRIx64 "ull},\n", c.fixture,
                  c.solver, c.buffer,
                  c.kind == kInfill          ? "kInfill"
                  : c.kind == kCircles       ? "kCircles"
                  : c.kind == kRetractCycles ? "kRetractCycles"
                                             : "kMixed",
                  h);
    table += line;
    EXPECT_EQ(h, c.expected) << c.fixture << " " << c.solver << " buffer " << c.buffer << " stream "
                             << c.kind;
    all_equal = all_equal && h == c.expected;
  }
  if (!all_equal) std::printf("Current values:\n%s", table.c_str());
}
