// The set-up and the run shared by the batch entry points and the incremental estimator.
#ifndef DURANDO_SIMULATION_H_
#define DURANDO_SIMULATION_H_

#include <iosfwd>
#include <memory>
#include <string>

#include "durando/management_accelerator.h"

namespace Json {
class Value;
}

namespace AccelerationSimulator {

enum SimulationKind { kTiming = 0, kTesting = 1, kLogging = 2 };

// Builds the transceiver of the kind on `output`, the planner on it, loads the settings and
// initialises the planner. Throws std::runtime_error "Error with output stream" or
// "LoadPrinterSettings encountered an error: <name>, run with logging to diagnose"; a failed set-up
// writes nothing to `output`.
std::unique_ptr<ManagementAccelerator> CreateSimulation(int kind, const Json::Value& config,
                                                        std::shared_ptr<std::ostream> output,
                                                        bool flag);

// Parses the toolpath through the simulation, then drains the planner.
void RunSimulation(std::shared_ptr<ManagementAccelerator> simulation, std::string toolpath_path);

// Drains: iterates until one pass after the planner first reports itself empty.
void Drain(ManagementAccelerator& simulation);

}  // namespace AccelerationSimulator

#endif  // DURANDO_SIMULATION_H_
