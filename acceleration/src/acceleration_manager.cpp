// The facade and the planner-wide operations of the implementation.
#include "acceleration/acceleration_manager.h"

#include <json/value.h>

#include <boost/exception/diagnostic_information.hpp>
#include <exception>

#include "acceleration_manager_impl.h"
#include "logging.h"

// The converter is created here and shared with the conversions, so both work on the same object.
// The ring has no capacity yet, so no block fits before settings are loaded.
AccelerationManagerImpl::AccelerationManagerImpl(std::shared_ptr<StepperConversions> c)
    : converter(std::make_shared<UnitConverter>()), conversions(std::move(c)), ring(0) {
  conversions->Initialize(converter);
}

machine::Error AccelerationManagerImpl::Initialize() {
  ClearBuffer();
  return machine::kOk;
}

// Only the change from off to on touches the queued blocks, and only if the newest one is a real
// move; a repeated call just stores the flag again.
machine::Error AccelerationManagerImpl::ToggleExpendBuffer(bool drain) {
  // Draining means no more input follows: the newest block must stop at its end instead of keeping
  // its cruise speed (the machine cannot stop at once), and the blocks before it slow down for
  // that.
  if (drain && !drain_mode && acceleration_on && !ring.empty() &&
      ring.front().move_type == acceleration::kRealMove) {
    // The order matters: the newest block (the front) first gets an end speed of 0, then its start
    // speed is limited to what it can brake from, and only then does LookAhead carry the lower
    // speed to older blocks. For example, 5 mm at 1000 mm/s² can stop from at most sqrt(2 · 1000 ·
    // 5) = 100 mm/s.
    ring.front().end_junction_speed = 0;
    LimitStartSpeed(ring.front());
    LookAhead();
  }
  // Set for both directions. Turning drain mode off again does not restore junction speeds that
  // were lowered when it was turned on.
  drain_mode = drain;
  return machine::kOk;
}

void AccelerationManagerImpl::ToggleAcceleration(bool on) { acceleration_on = on; }

// The flag is set directly instead of through ToggleExpendBuffer: the ring is already empty, so
// there is no newest block to bring to rest. Settings and the acceleration flag stay as they are.
machine::Error AccelerationManagerImpl::Abort() {
  ClearBuffer();
  drain_mode = true;
  VLOG(debug) << "Clear Acceleration Buffer";
  return machine::kOk;
}

void AccelerationManagerImpl::ClearBuffer() {
  ring.clear();
  commands.clear();
  pending.clear();
  ppq.clear();
  // The two carry lists are zeroed rather than cleared, so they keep their length while the
  // remainders of the discarded moves are forgotten.
  std::fill(position_error.begin(), position_error.end(), 0.0);
  std::fill(dropped_carry.begin(), dropped_carry.end(), 0.0);
}

// A ring of capacity 0 counts as full, so before it gets a capacity both BufferIsFull and
// BufferIsEmpty answer true.
bool AccelerationManagerImpl::BufferIsFull() const { return ring.full(); }
std::uint16_t AccelerationManagerImpl::BufferSize() const {
  return default_settings ? default_settings->buffer_size : 0;
}
// All three stages must be empty: a move can still wait in pending, or its pack in ppq, while the
// ring holds nothing.
bool AccelerationManagerImpl::BufferIsEmpty() const {
  return ring.empty() && pending.empty() && ppq.empty();
}
std::uint32_t AccelerationManagerImpl::BufferFillCount() const {
  return static_cast<std::uint32_t>(ring.size());
}
// The comparison is strict: with a threshold of 16, 17 blocks answer true and 16 answer false.
// Without settings the answer is false.
bool AccelerationManagerImpl::BufferLengthAbovePop() const {
  return default_settings && ring.size() > default_settings->pop_threshold;
}

// ---- AccelerationManager

AccelerationManager::AccelerationManager(std::shared_ptr<AbstractTransceiverV2> transceiver)
    : AccelerationManager(std::make_shared<StepperConversions>(std::move(transceiver))) {}
AccelerationManager::AccelerationManager(std::shared_ptr<AbstractTransceiverV1> transceiver)
    : AccelerationManager(std::make_shared<StepperConversions>(std::move(transceiver))) {}
AccelerationManager::AccelerationManager(std::shared_ptr<StepperConversions> conversions)
    : impl_(std::make_unique<AccelerationManagerImpl>(std::move(conversions))) {}
// Defaulted here because the header only declares AccelerationManagerImpl, and unique_ptr needs
// the complete type to delete it.
AccelerationManager::~AccelerationManager() = default;

machine::Error AccelerationManager::LoadSettings(Json::Value config) {
  try {
    // Codes returned by the implementation pass through unchanged; only a thrown std::exception is
    // turned into a code below.
    return impl_->LoadSettings(config);
  } catch (const std::exception& e) {
    // Json::LogicError (a refused conversion, e.g. a negative count read as unsigned) derives from
    // std::exception only; it is a configuration fault like any runtime error of the load.
    VLOG(error) << "Config parse failure: " << e.what();
    return machine::kDefaultConfigParseFailure;
  }
}

std::vector<double> AccelerationManager::GetTickTimes() const { return impl_->GetTickTimes(); }
machine::Error AccelerationManager::Initialize() { return impl_->Initialize(); }
machine::Error AccelerationManager::ToggleExpendBuffer(bool drain) {
  return impl_->ToggleExpendBuffer(drain);
}
void AccelerationManager::ToggleAcceleration(bool on) { impl_->ToggleAcceleration(on); }
machine::Error AccelerationManager::Abort() { return impl_->Abort(); }
void AccelerationManager::ClearBuffer() { impl_->ClearBuffer(); }
bool AccelerationManager::BufferIsFull() const { return impl_->BufferIsFull(); }
std::uint16_t AccelerationManager::BufferSize() const { return impl_->BufferSize(); }
bool AccelerationManager::BufferIsEmpty() const { return impl_->BufferIsEmpty(); }
std::string AccelerationManager::LogChannelName() { return "acceleration"; }
std::string AccelerationManager::TelemetryChannelName() { return "telemetry"; }

namespace {
// Every exception beneath the three feeding operations becomes kMachineDriverFailure, logged with
// its diagnostic information.
template <typename F>
machine::Error Guarded(const char* operation, F&& f) {
  try {
    return f();
  } catch (...) {
    // The diagnostic text is taken from the exception being handled, so this call must stay inside
    // the catch block. Nothing is rolled back here: changes made before the throw remain in the
    // planner.
    VLOG(error) << "Error during AccelerationManager::" << operation << ":\n"
                << boost::current_exception_diagnostic_information();
    return machine::kMachineDriverFailure;
  }
}
}  // namespace

machine::Error AccelerationManager::AddMove(const std::vector<float>& deltas, float feedrate,
                                            float distance_to_edge, std::int32_t parser_index,
                                            std::uint16_t command_index,
                                            const std::vector<Palvorin::ToolpathTag>& tags) {
  return Guarded("AddMove", [&] {
    return impl_->AddMove(deltas, feedrate, distance_to_edge, parser_index, command_index, tags);
  });
}

machine::Error AccelerationManager::AddMove(const std::vector<float>& deltas, float feedrate) {
  // Parser index -1 marks a move without a toolpath command. The empty tag list means that in
  // drain mode the move uses the drain settings.
  return Guarded("AddMove", [&] { return impl_->AddMove(deltas, feedrate, 0.0f, -1, 0, {}); });
}

machine::Error AccelerationManager::AddDelay(float seconds, int parser_index,
                                             unsigned short command_index) {
  return Guarded("AddDelay", [&] { return impl_->AddDelay(seconds, parser_index, command_index); });
}

machine::Error AccelerationManager::Iterate() {
  return Guarded("Iterate", [&] { return impl_->Iterate(); });
}

// This and the two calls below are not wrapped in Guarded, so an exception while queueing reaches
// the caller. The command itself runs later, from Iterate, where its exceptions are caught.
void AccelerationManager::QueueFilamentFan(unsigned char tool, bool on, unsigned int parser_index) {
  impl_->QueueFilamentFan(tool, on, parser_index);
}
void AccelerationManager::QueueTemperatureTarget(unsigned char tool, short temperature,
                                                 unsigned int parser_index) {
  impl_->QueueTemperatureTarget(tool, temperature, parser_index);
}
void AccelerationManager::QueueFilamentFanDuty(unsigned char tool, float duty,
                                               unsigned int parser_index) {
  impl_->QueueFilamentFanDuty(tool, duty, parser_index);
}
