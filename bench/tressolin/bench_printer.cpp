// Calls through the printer's version-gated method objects against the simulated printer, and the
// gate on its own. The simulator is a Python process, so round trips measure it as much as the
// library; the pipelined figure and the gate-only figures show the library's share.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "methods.h"
#include "printer_sim/sim_process.h"
#include "tressolin/address.h"
#include "tressolin/api_version.h"
#include "tressolin/connection.h"
#include "tressolin/printer.h"

namespace {

struct Fixture {
  printer_sim::SimProcess sim;
  std::shared_ptr<tressolin::Printer> printer =
      tressolin::Printer::createNoAuth(sim.address()).get();
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One call at a time: gate, request, reply, conversion on its continuation thread.
void BM_GatedPingRoundTrip(benchmark::State& state) {
  tressolin::Printer& printer = *fixture().printer;
  for (auto _ : state) benchmark::DoNotOptimize(printer.Ping().get());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GatedPingRoundTrip)->UseRealTime();

// The same request through the call layer alone, without the method object and its conversion.
void BM_CallLayerPingRoundTrip(benchmark::State& state) {
  tressolin::Communication communication;
  communication.connect(tressolin::Address(fixture().sim.address()));
  tressolin::methods::Ping request;
  Json::Value const params(Json::objectValue);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        request.AsynchronousMethod::invoke(communication.jsonRpc(), params).get());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallLayerPingRoundTrip)->UseRealTime();

// 64 calls in flight, then all awaited: throughput with the round-trip latency overlapped.
void BM_GatedCallsPipelined(benchmark::State& state) {
  tressolin::Printer& printer = *fixture().printer;
  std::vector<boost::future<Json::Value>> calls;
  for (auto _ : state) {
    calls.clear();
    for (int i = 0; i < 64; ++i) calls.push_back(printer.GetMachineConfig());
    for (auto& call : calls) benchmark::DoNotOptimize(call.get());
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_GatedCallsPipelined)->UseRealTime();

// The gate alone: lock the state, parse the minimum, compare.
void BM_GateCheck(benchmark::State& state) {
  tressolin::Printer& printer = *fixture().printer;
  for (auto _ : state) benchmark::DoNotOptimize(printer.UpdateSpoolInfo.isSupported());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GateCheck);

void BM_VectorVersion(benchmark::State& state) {
  std::string const text = "1.10.0";
  for (auto _ : state) benchmark::DoNotOptimize(tressolin::VectorVersion(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VectorVersion);

}  // namespace

BENCHMARK_MAIN();
