// Moves per second through AccelerationManager on synthetic streams, with a transceiver that only
// counts records (so the planner's own cost is measured):
//   BM_Stream/<stream>/<solver>/<buffer size>
// streams: 0 long lines, 1 zig-zag infill of 1-5 mm, 2 circles of 0.2-0.5 mm segments,
// 3 retract/travel/restart cycles, 4 infill with melt flow; solvers: 0 iterative, 1 exact, 2 null.
// BM_LoadSettings: one configuration load.
//
// Peak memory: `velomar_bench --memory <stream> <moves>` runs one stream and exits; time it with
// /usr/bin/time -v (bench/velomar/memory.sh).
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <boost/log/core.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "acceleration/acceleration_manager.h"

namespace {

// Stands in for the device: it keeps the size of what it is given and drops the contents, so the
// planner is not slowed by output. Both benchmarks and the memory run share it with their planner
// through a shared_ptr, which lets main read the pack count after the run.
class CountingTransceiver : public AbstractTransceiverV2 {
 public:
  // The returned totals stay at zero however many records arrive; one call counts as one pack.
  std::vector<std::int64_t> Move(const std::vector<ConvertedMove>& moves) override {
    records += moves.size();
    ++packs;
    return totals;
  }
  // Reporting room at all times means the planner is never held back by the receiving side.
  bool BufferIsFull(bool) override { return false; }
  // Resizes the totals to n entries, one per tick time; the times themselves are not used.
  void SetTickTimes(std::uint64_t n, const std::vector<double>&) override { totals.assign(n, 0); }
  std::vector<std::int64_t> totals = std::vector<std::int64_t>(8, 0);
  std::size_t records = 0, packs = 0;
};

Json::Value Fixture(const char* name) {
  std::ifstream in(std::string(VELOMAR_FIXTURES) + "/" + name);
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  Json::parseFromStream(b, in, &v, &errors);
  return v;
}

// Streams 1 and 4 generate identical moves, so this choice of fixture is the whole difference
// between them.
Json::Value Config(int stream, int solver, int buffer) {
  Json::Value c = Fixture(stream == 4 ? "melt_flow.json" : "xy_4axis.json");
  c["acceleration"]["buffer_size"] = buffer;
  // Any solver number other than 0 or 1 selects "null".
  c["acceleration"]["impulse_solver"] = solver == 0 ? "iterative" : solver == 1 ? "exact" : "null";
  c["acceleration"]["smooth_triangle_moves"] = false;
  return c;
}

// One command of a synthetic stream.
struct Cmd {
  std::vector<float> d;
  float feed;
  Palvorin::ToolpathTag tag;
  bool tagged;
};

// The fixed seed makes every Stream of the same kind and axis count repeat the same sequence.
// Counter, angle and generator carry on between calls, so successive batches continue the path
// instead of restarting it.
class Stream {
 public:
  Stream(int kind, std::size_t axes) : kind_(kind), axes_(axes), rng_(7) {}
  // Returns per-axis displacements, not positions. Every kind except 0 writes d[3], so those need
  // at least four axes.
  Cmd Next() {
    std::uniform_real_distribution<float> u(0, 1);
    // Stream 0 keeps tagged false, which makes Run pass an empty tag list for it.
    Cmd c{std::vector<float>(axes_, 0.0f), 60, Palvorin::Infill, false};
    ++n_;
    switch (kind_) {
      case 0:
        c.d[0] = (n_ % 2 ? 150.0f : -150.0f);
        c.d[1] = 20;
        c.feed = 150;
        break;
      case 1:
      case 4: {
        const float len = 1 + 4 * u(rng_);
        // X alternates in sign while Y always advances by 0.4, giving the zig-zag. A draw of 0.25
        // gives a length of 2.
        c.d[0] = n_ % 2 ? len : -len;
        c.d[1] = 0.4f;
        c.feed = 120;
        c.tag = Palvorin::Infill;
        c.tagged = true;
        break;
      }
      case 2: {
        // The heading turns 0.1 rad per segment, so about 63 segments close a circle.
        angle_ += 0.1f;
        const float seg = 0.2f + 0.3f * u(rng_);
        c.d[0] = seg * std::cos(angle_);
        c.d[1] = seg * std::sin(angle_);
        c.feed = 50;
        c.tag = Palvorin::Outline;
        c.tagged = true;
        break;
      }
      case 3:
        // The counter is already 1 on the first call, so the cycle starts with travel, then
        // restart, then retract. Each case returns directly, because the extrusion line after the
        // switch would overwrite d[3].
        switch (n_ % 3) {
          case 0:
            c.d[3] = -1;
            c.feed = 30;
            c.tag = Palvorin::Retract;
            c.tagged = true;
            return c;
          case 1:
            // Centres the draw on zero, for a range of -10 to 10: 0.75 gives 5.
            c.d[0] = 20 * (u(rng_) - 0.5f);
            c.d[1] = 20 * (u(rng_) - 0.5f);
            c.feed = 150;
            c.tag = Palvorin::TravelMove;
            c.tagged = true;
            return c;
          default:
            c.d[3] = 1;
            c.feed = 30;
            c.tag = Palvorin::Restart;
            c.tagged = true;
            return c;
        }
    }
    // Extrusion is proportional to the XY length: a 5 mm move gets 0.2.
    if (kind_ != 0) c.d[3] = 0.04f * std::hypot(c.d[0], c.d[1]);
    return c;
  }

 private:
  int kind_;
  std::size_t axes_;
  std::mt19937 rng_;
  std::size_t n_ = 0;
  float angle_ = 0;
};

// Runs `moves` commands through the planner as the time estimator does; returns packs sent.
std::size_t Run(AccelerationManager& planner, Stream& stream, std::size_t moves) {
  std::vector<Palvorin::ToolpathTag> tags(1);
  const std::vector<Palvorin::ToolpathTag> none;
  for (std::size_t i = 0; i < moves; ++i) {
    const Cmd c = stream.Next();
    tags[0] = c.tag;
    machine::Error e;
    // While the planner answers kNotReady, one Iterate runs and the same command is offered again,
    // so no command is lost or generated twice.
    while ((e = planner.AddMove(c.d, c.feed, 0.0f, static_cast<int>(i), 0,
                                c.tagged ? tags : none)) == machine::kNotReady)
      planner.Iterate();
    if (e != machine::kOk) {
      std::fprintf(stderr, "AddMove failed: %s\n", MachineErrorToString(e).c_str());
      std::abort();
    }
  }
  // Drains what is still buffered, so the batch's time includes finishing all its moves. The mode
  // is switched back afterwards because the next batch expects normal buffering.
  planner.ToggleExpendBuffer(true);
  while (!planner.BufferIsEmpty()) planner.Iterate();
  planner.ToggleExpendBuffer(false);
  // This is the number of commands fed in, which BM_Stream sums for its rate.
  return moves;
}

void BM_Stream(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0)), solver = static_cast<int>(state.range(1));
  const int buffer = static_cast<int>(state.range(2));
  auto transceiver = std::make_shared<CountingTransceiver>();
  AccelerationManager planner(transceiver);
  if (planner.LoadSettings(Config(kind, solver, buffer)) != machine::kOk) {
    state.SkipWithError("configuration did not load");
    return;
  }
  // Has to follow LoadSettings, since the number of axes comes from the loaded configuration.
  transceiver->SetTickTimes(planner.GetTickTimes().size(), planner.GetTickTimes());
  planner.Initialize();
  planner.ToggleExpendBuffer(false);
  Stream stream(kind, planner.GetTickTimes().size());
  // A large batch spreads the cost of filling and draining the buffer over many moves.
  const std::size_t batch = 20000;
  std::size_t moves = 0;
  for (auto _ : state) moves += Run(planner, stream, batch);
  state.counters["moves/s"] =
      benchmark::Counter(static_cast<double>(moves), benchmark::Counter::kIsRate);
}

// Registers 5 x 3 x 4 = 60 combinations, in the argument order BM_Stream reads them.
void Args(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < 5; ++kind)
    for (int solver = 0; solver < 3; ++solver)
      for (int buffer : {16, 32, 128, 1024}) b->Args({kind, solver, buffer});
}
BENCHMARK(BM_Stream)->Apply(Args)->Unit(benchmark::kMillisecond);

// The fixture is parsed once outside the loop, so file reading and JSON parsing are not timed. The
// same planner is reloaded on each iteration.
void BM_LoadSettings(benchmark::State& state) {
  const Json::Value config = Fixture("xy_4axis.json");
  auto transceiver = std::make_shared<CountingTransceiver>();
  AccelerationManager planner(transceiver);
  for (auto _ : state) benchmark::DoNotOptimize(planner.LoadSettings(config));
}
BENCHMARK(BM_LoadSettings)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Comes before either mode starts, so log output does not distort time or memory.
  boost::log::core::get()->set_logging_enabled(false);
  // This mode bypasses the benchmark library, so the process's peak memory reflects a single
  // stream of a chosen length.
  if (argc == 4 && std::strcmp(argv[1], "--memory") == 0) {
    const int kind = std::atoi(argv[2]);
    const std::size_t moves = std::strtoull(argv[3], nullptr, 10);
    auto transceiver = std::make_shared<CountingTransceiver>();
    AccelerationManager planner(transceiver);
    // Only the stream varies here; the solver is fixed to iterative and the buffer size to 32.
    planner.LoadSettings(Config(kind, 0, 32));
    planner.Initialize();
    planner.ToggleExpendBuffer(false);
    Stream stream(kind, planner.GetTickTimes().size());
    Run(planner, stream, moves);
    std::printf("%zu moves, %zu packs\n", moves, transceiver->packs);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
