/*
 * Writes a repeatable JSON toolpath in a cycle of twenty commands (one retract, one travel,
 * eighteen infill moves), and registers single wall-clock runs with the benchmark library.
 */
#include "synthetic_toolpath.h"

#include <cstdio>
#include <utility>

namespace bench {

std::string MakeToolpath(int commands) {
  std::string s = "[\n";
  char line[256];
  for (int i = 0; i < commands; ++i) {
    // x stays within 10 to 48.4 and y within 10 to 45.2; as 97 and 89 share no factor, a point
    // recurs only after 8,633 commands.
    const double x = 10 + (i % 97) * 0.4, y = 10 + (i % 89) * 0.4;
    if (i % 20 == 0)
      std::snprintf(
          line, sizeof line,
          R"({"type":"move","target":{"a":-0.8},"relative":{"a":true},"feedrate":35.0,"tags":["Retract"]})");
    else if (i % 20 == 1)
      std::snprintf(
          line, sizeof line,
          R"({"type":"move","target":{"x":%.4f,"y":%.4f,"z":%.4f},"feedrate":150.0,"tags":["Travel Move"]})",
          x, y, 0.2 + i / 1000 * 0.2);
    else
      std::snprintf(
          line, sizeof line,
          R"({"type":"move","target":{"x":%.4f,"y":%.4f,"a":%.4f},"relative":{"a":true},"feedrate":60.0,"tags":["Infill"]})",
          x, y, 0.0133);
    s += line;
    // No comma after the last command, as JSON forbids it.
    s += i + 1 < commands ? ",\n" : "\n";
  }
  return s + "]\n";
}

void RegisterGivenFileRun(const char* name, std::function<void(benchmark::State&)> run) {
  benchmark::RegisterBenchmark(name, std::move(run))
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
}

}  // namespace bench
