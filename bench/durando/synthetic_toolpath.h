// What the benchmarks of the parser and of the estimator share: a toolpath text in our JSON format
// with the generator's command shapes, and the registration of a run on a given file.
#ifndef DURANDO_BENCH_SYNTHETIC_TOOLPATH_H_
#define DURANDO_BENCH_SYNTHETIC_TOOLPATH_H_

#include <benchmark/benchmark.h>

#include <functional>
#include <string>

namespace bench {

// Extrusion moves with a tag, travels, retracts: `commands` commands in one array.
std::string MakeToolpath(int commands);

// Registers `run` under `name` as one timed run (wall time, milliseconds), for a file named by the
// environment (bench/durando/run.sh).
void RegisterGivenFileRun(const char* name, std::function<void(benchmark::State&)> run);

}  // namespace bench

#endif  // DURANDO_BENCH_SYNTHETIC_TOOLPATH_H_
