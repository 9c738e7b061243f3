// The toolpath parser alone: commands per second and MB/s, from memory (the reader) and from a file
// through the callback table with callbacks that only count. TRACKLET_BENCH_FILE names a toolpath
// to time as well (bench/durando/run.sh sets it).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "synthetic_toolpath.h"
#include "toolpath_reader.h"
#include "tracklet/json_toolpath_parser.h"

namespace {

void BM_ReaderFromMemory(benchmark::State& state) {
  const std::string text = bench::MakeToolpath(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new reader for each iteration, as the loop below reads it to its end. The text is built
    // once, outside the timed loop, and must outlive the readers.
    tracklet::ToolpathReader reader(tracklet::MemorySource(text.data(), text.size()), 4);
    tracklet::Command c;
    std::int64_t n = 0;
    while (reader.Next(&c)) ++n;
    // Keeps the compiler from dropping the count, and with it work whose result nobody uses.
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReaderFromMemory)->Arg(100000)->Unit(benchmark::kMillisecond);

struct Counter {
  std::int64_t moves = 0;
};

// The table holds a bare pointer to the counter and hands it to the callbacks as their context, so
// the counter must outlive each parser that uses the table.
Quilthaw::ParserInterface CountingTable(Counter* counter) {
  Quilthaw::ParserInterface t;
  t.move = [](void* c, const std::vector<float>&, const std::vector<bool>&,
              const std::vector<Palvorin::ToolpathTag>&, std::int32_t, float) {
    ++static_cast<Counter*>(c)->moves;
    return machine::kParseMore;
  };
  t.iterate = [](void*) { return machine::kLocalEmpty; };
  t.context = counter;
  return t;
}

void ParseFile(benchmark::State& state, const std::string& path) {
  std::int64_t commands = 0;
  for (auto _ : state) {
    // Counter and table are declared before the parser, so they are destroyed after it.
    Counter counter;
    const Quilthaw::ParserInterface table = CountingTable(&counter);
    Quilthaw::JsonToolpathParser parser(&table, path, 4, -1);
    machine::Error e;
    // Steps until the parser returns something other than kParseMore. The expected last answer is
    // kJsonToolpathNothingParsed; another code marks the benchmark as failed with the parser's own
    // message.
    do e = parser.ParseNext();
    while (e == machine::kParseMore);
    if (e != machine::kJsonToolpathNothingParsed) state.SkipWithError(parser.GetError().c_str());
    commands = parser.CommandsRead();
  }
  // Each iteration reads the same file, so the last count times the iterations gives the total for
  // commands per second.
  state.SetItemsProcessed(state.iterations() * commands);
}

void BM_ParserFromFile(benchmark::State& state) {
  const std::string path = "/tmp/tracklet_bench_toolpath.json";
  std::ofstream(path) << bench::MakeToolpath(static_cast<int>(state.range(0)));
  ParseFile(state, path);
  std::remove(path.c_str());
}
// Wall time includes waiting for the file, which CPU time would miss.
BENCHMARK(BM_ParserFromFile)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Registration has to come before RunSpecifiedBenchmarks. Without the variable only the
  // synthetic toolpaths are timed.
  if (const char* file = std::getenv("TRACKLET_BENCH_FILE"))
    bench::RegisterGivenFileRun("BM_ParseGivenFile",
                                [file](benchmark::State& s) { ParseFile(s, file); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
