// Fuzzes the machine-configuration load: any JSON text is parsed and handed to the planner, which
// must answer a code and never crash, hang or leak; a loaded planner then plans a short move
// sequence so that accepted settings are also exercised.
#include <json/json.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "acceleration/acceleration_manager.h"
#include "json_input.h"
#include "planner_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  silencePlannerLog();
  Json::Value config;
  if (!parseJsonInput(data, size, &config)) return 0;
  auto transceiver = std::make_shared<CountingTransceiver>();
  AccelerationManager planner(transceiver);
  const machine::Error e = planner.LoadSettings(config);
  if (e != machine::kOk && e != machine::kInvalidAccelerationBufferSize) return 0;
  const std::vector<double> ticks = planner.GetTickTimes();
  transceiver->SetTickTimes(ticks.size(), ticks);
  if (planner.Initialize() != machine::kOk) return 0;

  // A square with a lift and extrusion, a delay, a reversal and a zero move, on as many axes as
  // the settings give (the planner refuses a move of another size with a code).
  const std::size_t axes = std::max<std::size_t>(ticks.size(), 4);
  const float legs[][4] = {{10, 0, 0, 0.5f},          {0, 10, 0, 0.5f}, {-10, 0, 0.2f, 0.5f},
                           {0, -10, 0, 0.5f},         {10, 0, 0, 0},    {0, 0, 0, 0},
                           {-0.01f, 0.01f, 0, 0.001f}};
  const float feedrates[] = {50, 120, 3000, 0.5f};
  int guard = 0;
  for (std::size_t i = 0; i < sizeof legs / sizeof legs[0]; ++i) {
    std::vector<float> deltas(axes, 0.0f);
    for (std::size_t a = 0; a < 4; ++a) deltas[a] = legs[i][a];
    machine::Error added;
    do {
      added = planner.AddMove(deltas, feedrates[i % 4]);
      if (added == machine::kNotReady) planner.Iterate();
    } while (added == machine::kNotReady && ++guard < 1000);
    if (added != machine::kOk) return 0;
    if (i == 3) planner.AddDelay(0.25f, static_cast<int>(i), 0);
  }
  planner.ToggleExpendBuffer(true);
  for (int i = 0; !planner.BufferIsEmpty() && i < 100000; ++i) {
    if (planner.Iterate() != machine::kOk) break;
  }
  return 0;
}
