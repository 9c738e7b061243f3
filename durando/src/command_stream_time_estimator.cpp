// The incremental estimator: a timing simulation whose transceiver writes into a string stream; the
// estimate is the number read back from it.
#include <json/json.h>

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/trivial.hpp>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>

#include "durando/acceleration_simulator.h"
#include "safefile/source_file.h"
#include "simulation.h"

namespace AccelerationSimulator {

namespace {
// A command refused with kNotReady waits for room in the planner's ring; one iteration normally
// makes it, the bound only keeps a broken planner from hanging the caller.
constexpr int kMaxOffers = 1000;
// Far more than any machine configuration.
constexpr std::uint64_t kMaxConfigBytes = std::uint64_t(16) << 20;
}  // namespace

CommandStreamTimeEstimator::CommandStreamTimeEstimator() {
  boost::log::core::get()->set_filter(boost::log::trivial::severity >= boost::log::trivial::fatal);
}

CommandStreamTimeEstimator::~CommandStreamTimeEstimator() {
  text_sink_.reset();
  simulation_.reset();
}

bool CommandStreamTimeEstimator::Initialize(const std::string& config_path) {
  Json::Value config;
  {
    // Read inside the caller's process: a FIFO without a writer or a device without end is
    // refused rather than waited for or read for ever (a machine configuration is a few KiB).
    std::string text;
    try {
      text = safefile::readWholeFile(config_path, kMaxConfigBytes);
    } catch (std::system_error const&) {
      return false;
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &config, &errors)) return false;
  }
  bool timing_hack = false;
  if (config.isObject() && config.isMember("do_ugly_quilthaw_timing_hack")) {
    const Json::Value& v = config["do_ugly_quilthaw_timing_hack"];
    timing_hack = v.isConvertibleTo(Json::booleanValue) && v.asBool();
  }
  auto sink = std::make_shared<std::stringstream>();
  std::unique_ptr<ManagementAccelerator> simulation =
      CreateSimulation(kTiming, config, sink, timing_hack);
  text_sink_ = std::move(sink);
  simulation_ = std::move(simulation);
  simulation_->ToggleExpendBuffer(false);
  command_counter_ = 0;
  initialised_ = true;
  return true;
}

void CommandStreamTimeEstimator::Feed(machine::Error e,
                                      const std::function<machine::Error()>& again) {
  // The planner's ring was full: the command was not taken. Make room and offer it again, so no
  // command (a 14-second wait, a relative move) is silently lost.
  for (int offers = 1; e == machine::kNotReady && offers < kMaxOffers; ++offers) {
    simulation_->Iterate();
    e = again();
  }
  simulation_->Iterate();
}

void CommandStreamTimeEstimator::SendMoveCommand(const std::vector<float>& position, float feedrate,
                                                 const std::vector<bool>& relative) {
  static const std::vector<Palvorin::ToolpathTag> kNoTags;
  SendMoveCommand(position, feedrate, relative, kNoTags);
}

void CommandStreamTimeEstimator::SendMoveCommand(const std::vector<float>& position, float feedrate,
                                                 const std::vector<bool>& relative,
                                                 const std::vector<Palvorin::ToolpathTag>& tags) {
  if (!initialised_) return;
  const std::int32_t index = command_counter_++;
  auto offer = [&] { return simulation_->AddMove(position, relative, index, tags, feedrate); };
  Feed(offer(), offer);
}

void CommandStreamTimeEstimator::SendDelay(float seconds) {
  if (!initialised_) return;
  const std::int32_t index = command_counter_++;
  auto offer = [&] { return simulation_->AddDelay(index, seconds); };
  Feed(offer(), offer);
}

void CommandStreamTimeEstimator::SendWaitForTargetTemperature(std::uint8_t tool) {
  if (!initialised_) return;
  const std::int32_t index = command_counter_++;
  auto offer = [&] { return simulation_->AddTemperatureWait(tool, index); };
  Feed(offer(), offer);
}

double CommandStreamTimeEstimator::GetTimeEstimate() {
  if (!initialised_) return -1.0;
  simulation_->ToggleExpendBuffer(true);
  Drain(*simulation_);
  simulation_.reset();  // the timing transceiver writes its line now
  const std::string text = text_sink_->str();
  const double seconds = std::strtod(text.c_str(), nullptr);
  Reset();
  return seconds;
}

void CommandStreamTimeEstimator::Reset() {
  simulation_.reset();
  text_sink_.reset();
  initialised_ = false;
}

}  // namespace AccelerationSimulator
