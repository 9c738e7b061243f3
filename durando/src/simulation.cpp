// The batch run: set-up of the simulation, the parse loop over the toolpath and the final drain.
#include "simulation.h"

#include <json/json.h>

#include <ostream>
#include <stdexcept>

#include "durando/acceleration_simulator.h"
#include "durando/testing_transceiver.h"
#include "durando/transceivers.h"
#include "log.h"
#include "tracklet/json_toolpath_parser.h"

namespace AccelerationSimulator {

namespace {

// Keeps a partly built simulation from writing anything when its set-up fails.
std::shared_ptr<std::ostream> Discarding() { return std::make_shared<std::ostream>(nullptr); }

}  // namespace

// The set-up order matters: the stream is attached and tested before the settings load, and either
// failure swaps in a discarding stream before throwing. The meaning of flag depends on the kind,
// as each case below shows. The caller owns the returned planner.
std::unique_ptr<ManagementAccelerator> CreateSimulation(int kind, const Json::Value& config,
                                                        std::shared_ptr<std::ostream> output,
                                                        bool flag) {
  // Built before the transceiver because the testing one takes a reference to it in its
  // constructor and later looks up stored moves through it.
  auto simulation = std::make_unique<ManagementAccelerator>(kind == kTesting ? 1024 : 0);
  std::shared_ptr<LoggingTransceiverBase> transceiver;
  switch (kind) {
    case kTiming:
      transceiver = std::make_shared<TimingTransceiver>(flag ? 1.05 : 1.0);
      break;
    case kTesting:
      // The flag is inverted here. With false, the checks run in fast mode, where the first
      // violation throws and the destructor prints nothing. With true, violations are recorded,
      // their tolerances raised, and the destructor prints the time and errors.
      transceiver = std::make_shared<TestingTransceiver>(*simulation, config, !flag);
      break;
    case kLogging:
      transceiver = std::make_shared<LoggingTransceiver>(flag);
      break;
    default:
      throw std::invalid_argument("Unknown simulation kind " + std::to_string(kind));
  }
  transceiver->SetOutputStream(std::move(output));
  if (!transceiver->OutputStreamIsGood()) {
    // Unwinding may destroy the transceiver, and the testing one can write its report from its
    // destructor; a stream without a buffer swallows that.
    transceiver->SetOutputStream(Discarding());
    throw std::runtime_error("Error with output stream");
  }
  simulation->SetTransceiver(transceiver);
  const machine::Error loaded = simulation->LoadSettings(config);
  if (loaded != machine::kOk) {
    transceiver->SetOutputStream(Discarding());
    throw std::runtime_error("LoadPrinterSettings encountered an error: " +
                             MachineErrorToString(loaded) + ", run with logging to diagnose");
  }
  DURANDO_LOG(info) << MachineErrorToString(loaded);
  DURANDO_LOG(info) << "Initializing acceleration";
  DURANDO_LOG(info) << MachineErrorToString(simulation->Initialize());
  return simulation;
}

void Drain(ManagementAccelerator& simulation) {
  bool empty = false;
  do {
    // Read before the pass, so the pass that follows a true answer still runs: answers of false,
    // false, true give three Iterate calls, and a planner already empty gets one.
    simulation.BufferIsEmpty(empty);
    const machine::Error e = simulation.Iterate();
    // Even kOk counts as a failure here.
    if (e != machine::kLocalEmpty)
      throw std::runtime_error("Unexpected error: " + MachineErrorToString(e));
  } while (!empty);
}

void RunSimulation(std::shared_ptr<ManagementAccelerator> simulation, std::string toolpath_path) {
  DURANDO_LOG(info) << "Constructing parser with file \"" << toolpath_path << "\"";
  simulation->ToggleExpendBuffer(false);
  Quilthaw::ParserInterface table;  // every slot starts cleared
  simulation->FillParserInterface(table);
  // The parser is given the table's address, so the table is filled first and, being declared
  // earlier, outlives it.
  Quilthaw::JsonToolpathParser parser(&table, toolpath_path, simulation->AxisCount(), -1);
  machine::Error result = machine::kOk;
  while (result == machine::kOk || result == machine::kParseMore) {
    result = parser.ParseNext();
    DURANDO_LOG(info) << MachineErrorToString(result);
  }
  if (result == machine::kJsonToolpathParseError)
    throw std::runtime_error("Parse error: " + parser.GetError());
  // Having nothing left to parse is the one normal way out of the loop; any other result stops the
  // run before the drain.
  if (result != machine::kJsonToolpathNothingParsed)
    throw std::runtime_error("Unexpected error: " + MachineErrorToString(result));
  simulation->ToggleExpendBuffer(true);
  DURANDO_LOG(info) << "Exhausting acceleration buffer";
  Drain(*simulation);
}

namespace {

void Run(int kind, const Json::Value& config, const std::string& path,
         std::shared_ptr<std::ostream> output, bool flag) {
  // Held here until the run returns or throws, so the planner outlives the drain.
  std::shared_ptr<ManagementAccelerator> simulation =
      CreateSimulation(kind, config, std::move(output), flag);
  RunSimulation(simulation, path);
}

}  // namespace

void CalculateTimeEstimate(const Json::Value& config, const std::string& toolpath_path,
                           std::shared_ptr<std::ostream> output, bool real_world_time) {
  // A true real_world_time selects the 1.05 factor instead of 1.0.
  Run(kTiming, config, toolpath_path, std::move(output), real_world_time);
}

void DoTest(const Json::Value& config, const std::string& toolpath_path,
            std::shared_ptr<std::ostream> output, bool benchmark) {
  Run(kTesting, config, toolpath_path, std::move(output), benchmark);
}

void DoLog(const Json::Value& config, const std::string& toolpath_path,
           std::shared_ptr<std::ostream> output, bool write_parser_index) {
  Run(kLogging, config, toolpath_path, std::move(output), write_parser_index);
}

}  // namespace AccelerationSimulator
