// From a lookup by IP address to a connected printer authenticated with a token that our Python
// package made, against the simulated printer on a loopback address at port 9999. Each iteration:
// findByIp (connect, handshake, disconnect), then connectPrinter of the record (the package's
// local authentication, which asks the printer for its id over a connection of its own, in
// parallel with the printer's connection, handshake and "authenticate").
//
// Counters: median and p99 of the 200 iterations, and the share of that time spent inside the
// package's authentication coroutine (timed in Python, on the loop thread).
#include <benchmark/benchmark.h>
#include <nestora/nestora.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "printer_sim/sim_process.h"
#include "tressolin/printer.h"
#include "tressolin/printer_finder.h"

namespace {

// Wraps the package's authentication before the finder imports it, adding up the time it runs.
char const kTimedAuth[] =
    "import time, pavlet.auth as auth\n"
    "spent = [0.0]\n"
    "_original = auth.tressolin_auth\n"
    "async def _timed(*args):\n"
    "    start = time.perf_counter()\n"
    "    try:\n"
    "        return await _original(*args)\n"
    "    finally:\n"
    "        spent[0] += time.perf_counter() - start\n"
    "auth.tressolin_auth = _timed\n";

std::unique_ptr<printer_sim::SimProcess> simAt9999() {
  for (int attempt = 0;; ++attempt) {
    printer_sim::SimOptions options;
    unsigned const pid = static_cast<unsigned>(::getpid());
    options.tcp =
        "127." + std::to_string(20 + pid % 200) + ".250." + std::to_string(2 + attempt) + ":9999";
    options.args = {"--auth", "token", "--token-checker",
                    TRESSOLIN_SOURCE_ROOT "/testing/printer-sim/pavlet_tokens.py:check"};
    try {
      return std::make_unique<printer_sim::SimProcess>(options);
    } catch (printer_sim::SimError const&) {
      if (attempt == 4) throw;
    }
  }
}

void BM_FindByIpToAuthenticatedPrinter(benchmark::State& state) {
  auto interpreter = nestora::get_interpreter_ref();
  nestora::Namespace ns;
  ns.exec(kTimedAuth);
  tressolin::PrinterFinder finder;
  finder.setUsernameOnly("bench");
  finder.setClientSecret("bench-secret");
  auto sim = simAt9999();
  Json::Value set(Json::objectValue);
  set["handshake"]["iserial"] = "X1";  // one printer id on every connection, as a real printer
  sim->command("set", set);

  std::vector<double> seconds;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    tressolin::PrinterInfo info = finder.findByIp(sim->host()).get();
    std::shared_ptr<tressolin::Printer> printer = finder.connectPrinter(info).first.get();
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    printer->disconnect();
    printer.reset();
    state.ResumeTiming();
  }
  std::vector<double> sorted = seconds;
  std::sort(sorted.begin(), sorted.end());
  double total = 0;
  for (double s : seconds) total += s;
  double const python = std::stod(nestora::toString(ns.eval("spent[0]")));
  state.counters["median_ms"] = sorted[sorted.size() / 2] * 1e3;
  state.counters["p99_ms"] = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)] * 1e3;
  state.counters["python_share"] = python / total;
}
BENCHMARK(BM_FindByIpToAuthenticatedPrinter)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
