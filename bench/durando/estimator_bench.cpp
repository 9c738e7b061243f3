// The whole estimate (parser thread, move feeding, planner, timing transceiver) with every heap
// allocation counted: this program replaces operator new, so the libraries' allocations count too.
//   BM_Estimate/<commands>: a synthetic toolpath (the generator's command shapes) with
//   xy_4axis.json BM_EstimateGivenFile: DURANDO_BENCH_FILE with DURANDO_BENCH_CONFIG
//   (bench/durando/run.sh)
// Counters: commands/s, and allocs_per_command: the run's allocations less those of a run on a
// synthetic toolpath of kWarmCommands (the set-up: settings, threads, the parser's chunks and the
// planner's queues filled once), over the commands beyond those.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <boost/log/core.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "durando/acceleration_simulator.h"
#include "synthetic_toolpath.h"

namespace {
// Atomic because the parser's thread allocates too. Its initial value is a constant, so
// allocations made while other globals are being constructed already find it ready.
std::atomic<std::int64_t> g_allocations{0};

void* Allocate(std::size_t n) {
  // Relaxed order is enough: the counter is a plain tally and guards no other data.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, so a request for nothing asks for one byte; null then means that
  // memory ran out.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* AllocateAligned(std::size_t n, std::align_val_t a) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t align = static_cast<std::size_t>(a);
  // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 100 bytes
  // at alignment 64 become (100 + 63) / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
// Goes through Allocate so that these requests are counted as well; the exception must become null
// here, since leaving a noexcept function with it would end the program.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
// Both malloc and aligned_alloc memory is released by free, so every form of delete below can
// ignore the size and alignment it is given.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

Json::Value ReadConfig(const std::string& path) {
  std::ifstream in(path);
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  if (!Json::parseFromStream(b, in, &v, &errors)) {
    std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), errors.c_str());
    std::exit(2);
  }
  return v;
}

// Allocations of one estimate of the file.
std::int64_t Estimate(const Json::Value& config, const std::string& path) {
  // The difference takes in what every thread allocates between the two loads, so nothing
  // unrelated should run meanwhile. The output stream made for the call is counted too, but in the
  // warm run as well, so it cancels out in Run.
  const std::int64_t before = g_allocations.load();
  AccelerationSimulator::CalculateTimeEstimate(config, path, std::make_shared<std::ostringstream>(),
                                               false);
  return g_allocations.load() - before;
}

// Counts occurrences of the quoted key in the raw text without parsing it, so the result equals
// the number of commands as long as each one holds that key exactly once.
std::int64_t CountCommands(const std::string& path) {
  std::ifstream in(path);
  std::int64_t n = 0;
  const std::string key = "\"type\"";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) ++n;
  return n;
}

constexpr int kWarmCommands = 4096;

void Run(benchmark::State& state, const Json::Value& config, const std::string& path,
         std::int64_t commands) {
  const std::string warm = path + ".warm.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Estimate reads it. The file lies beside the measured one, so that folder must be
  // writable.
  std::ofstream(warm) << bench::MakeToolpath(kWarmCommands);
  const std::int64_t setup = Estimate(config, warm);
  std::remove(warm.c_str());
  std::int64_t allocations = 0;
  // Assigned, not summed: the counter below describes the last iteration alone.
  for (auto _ : state) allocations = Estimate(config, path);
  state.SetItemsProcessed(state.iterations() * commands);
  // With 100,000 commands the divisor is 100,000 - 4,096 = 95,904, so 95,904 allocations beyond
  // the set-up's read as 1.0. The lower bound of 1 keeps the divisor positive for files no longer
  // than the warm one.
  state.counters["allocs_per_command"] =
      double(allocations - setup) / double(std::max<std::int64_t>(commands - kWarmCommands, 1));
}

void BM_Estimate(benchmark::State& state) {
  const std::string path = "/tmp/durando_estimator_bench.json";
  std::ofstream(path) << bench::MakeToolpath(static_cast<int>(state.range(0)));
  Run(state, ReadConfig(DURANDO_BENCH_FIXTURES "/xy_4axis.json"), path, state.range(0));
  std::remove(path.c_str());
}
// Wall time, because the CPU time of the main thread would leave out the work done on the parser's
// thread.
BENCHMARK(BM_Estimate)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Log records would otherwise add their own time and allocations to the figures.
  boost::log::core::get()->set_logging_enabled(false);
  const char* file = std::getenv("DURANDO_BENCH_FILE");
  const char* config = std::getenv("DURANDO_BENCH_CONFIG");
  if (file) {
    const Json::Value c = ReadConfig(config ? config : DURANDO_BENCH_FIXTURES "/xy_4axis.json");
    const std::int64_t commands = CountCommands(file);
    // Captured by value: the run starts in RunSpecifiedBenchmarks, after this block's variables
    // are gone. The file name is a pointer into the environment, which must stay unchanged until
    // then.
    bench::RegisterGivenFileRun("BM_EstimateGivenFile", [c, file, commands](benchmark::State& s) {
      Run(s, c, file, commands);
    });
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
