// The planner tool's extruder-profile merge over any JSON: it ends in a merged configuration, a
// "Missing key" / "no materials!!!" runtime error or the JSON library's type error, never a crash,
// and a merged configuration is then loaded by the planner as the tool loads it.
#include <json/json.h>

#include <boost/log/core.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "acceleration/acceleration_manager.h"
#include "machine_config_merge.h"

namespace {
class DiscardingTransceiver : public AbstractTransceiverV2 {
 public:
  std::vector<std::int64_t> Move(const std::vector<ConvertedMove>&) override {
    return std::vector<std::int64_t>(8, 0);
  }
  bool BufferIsFull(bool) override { return false; }
  void SetTickTimes(std::uint64_t, const std::vector<double>&) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    boost::log::core::get()->set_logging_enabled(false);
    return true;
  }();
  (void)quiet;
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 200;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value config;
  std::string errors;
  const char* begin = reinterpret_cast<const char*>(data);
  if (!reader->parse(begin, begin + size, &config, &errors)) return 0;
  try {
    munge_machine_config(config);
  } catch (const Json::Exception&) {
    return 0;
  } catch (const std::runtime_error&) {
    return 0;
  }
  AccelerationManager planner(std::make_shared<DiscardingTransceiver>());
  (void)planner.LoadSettings(config);
  return 0;
}
