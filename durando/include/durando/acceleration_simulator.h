// The print time estimator and planner simulator: runs a toolpath file through the planner and
// hands the planner's output to one of three transceivers (durando/transceivers.h,
// durando/testing_transceiver.h), or estimates a duration from commands sent one at a time.
//
// Errors: std::runtime_error with fixed texts naming machine codes as MachineErrorToString does
// ("LoadPrinterSettings encountered an error: machine::...", "Parse error: ...", "Unexpected error:
// machine::..."). Everything runs on the caller's thread; calls on different simulations share
// only the logging core and, with an empty output reference, the standard output.
#ifndef DURANDO_ACCELERATION_SIMULATOR_H_
#define DURANDO_ACCELERATION_SIMULATOR_H_

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "durando/management_accelerator.h"
#include "palvorin/toolpath_tag.h"

namespace Json {
class Value;
}

namespace AccelerationSimulator {

// Writes the print's duration in seconds and a newline to `output` (standard output when empty),
// also when the toolpath or the planner fails midway (then the time of what the planner emitted
// until then). A configuration the planner refuses writes nothing.
// `real_world_time` multiplies it by 1.05 (the toolhead's slower clock).
DURANDO_EXPORT void CalculateTimeEstimate(const Json::Value& config,
                                          const std::string& toolpath_path,
                                          std::shared_ptr<std::ostream> output,
                                          bool real_world_time);
// Checks the planner's output (durando/testing_transceiver.h). `benchmark`: run to the end and
// summarise the errors on `output`; otherwise throw at the first failed check.
DURANDO_EXPORT void DoTest(const Json::Value& config, const std::string& toolpath_path,
                           std::shared_ptr<std::ostream> output, bool benchmark);
// Writes the visualisation log, one line per leg; `write_parser_index` adds each leg's command.
DURANDO_EXPORT void DoLog(const Json::Value& config, const std::string& toolpath_path,
                          std::shared_ptr<std::ostream> output, bool write_parser_index);

// Estimates a duration from commands sent one at a time, without a toolpath file. Constructing one
// sets the logging core's process-wide filter to let only fatal records through (for good).
// Not thread-safe; one thread at a time.
class DURANDO_EXPORT CommandStreamTimeEstimator {
 public:
  CommandStreamTimeEstimator();
  CommandStreamTimeEstimator(const CommandStreamTimeEstimator&) = delete;
  CommandStreamTimeEstimator& operator=(const CommandStreamTimeEstimator&) = delete;
  ~CommandStreamTimeEstimator();

  // Reads the machine configuration file. False, with nothing changed, when it cannot be read or is
  // not JSON; a configuration the planner refuses throws (nothing changed either). True: ready,
  // earlier commands not yet estimated are dropped, the next command has index 0.
  // "do_ugly_quilthaw_timing_hack": true in the file asks for the 1.05 real-world factor.
  bool Initialize(const std::string& config_path);

  // Each command gets the next index and goes to the planner at once (offered again while the
  // planner's ring is full); ignored when not initialised. The planner's refusals are not reported:
  // the estimate covers what it accepted.
  void SendMoveCommand(const std::vector<float>& position, float feedrate,
                       const std::vector<bool>& relative);
  void SendMoveCommand(const std::vector<float>& position, float feedrate,
                       const std::vector<bool>& relative,
                       const std::vector<Palvorin::ToolpathTag>& tags);
  void SendDelay(float seconds);
  // A dwell of 14 seconds, whatever the tool.
  void SendWaitForTargetTemperature(std::uint8_t tool);

  // Drains the planner and answers the duration in seconds (six significant digits), then returns
  // to the uninitialised state; -1.0 when not initialised. Throws "Unexpected error: ..." when the
  // drain fails (the estimator stays initialised).
  double GetTimeEstimate();
  // Drops the simulation and its commands.
  void Reset();

 private:
  void Feed(machine::Error e, const std::function<machine::Error()>& again);

  bool initialised_ = false;
  std::unique_ptr<ManagementAccelerator> simulation_;
  std::shared_ptr<std::stringstream> text_sink_;
  std::int32_t command_counter_ = 0;
};

}  // namespace AccelerationSimulator

#endif  // DURANDO_ACCELERATION_SIMULATOR_H_
