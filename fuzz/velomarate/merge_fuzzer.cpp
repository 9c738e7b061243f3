// The planner tool's extruder-profile merge over any JSON: it ends in a merged configuration, a
// "Missing key" / "no materials!!!" runtime error or the JSON library's type error, never a crash,
// and a merged configuration is then loaded by the planner as the tool loads it.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "acceleration/acceleration_manager.h"
#include "json_input.h"
#include "machine_config_merge.h"
#include "planner_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  silencePlannerLog();
  Json::Value config;
  if (!parseJsonInput(data, size, &config)) return 0;
  try {
    munge_machine_config(config);
  } catch (const Json::Exception&) {
    return 0;
  } catch (const std::runtime_error&) {
    return 0;
  }
  AccelerationManager planner(std::make_shared<CountingTransceiver>());
  (void)planner.LoadSettings(config);
  return 0;
}
