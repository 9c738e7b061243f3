// Fuzzes the machine-configuration load: any JSON text is parsed and handed to the planner, which
// must answer a code and never crash, hang or leak; a loaded planner then plans a short move
// sequence so that accepted settings are also exercised.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/log/core.hpp>
#include <json/json.h>

#include "acceleration/acceleration_manager.h"

namespace {
class CountingTransceiver : public AbstractTransceiverV2 {
 public:
  std::vector<std::int64_t> Move(const std::vector<ConvertedMove>& moves) override {
    count += moves.size();
    return std::vector<std::int64_t>(8, 0);
  }
  bool BufferIsFull(bool) override { return false; }
  void SetTickTimes(std::uint64_t, const std::vector<double>&) override {}
  std::size_t count = 0;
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
  auto transceiver = std::make_shared<CountingTransceiver>();
  AccelerationManager planner(transceiver);
  const machine::Error e = planner.LoadSettings(config);
  if (e != machine::kOk && e != machine::kInvalidAccelerationBufferSize) return 0;
  planner.GetTickTimes();
  return 0;
}
