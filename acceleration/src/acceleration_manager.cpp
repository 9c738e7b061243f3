// The facade and the planner-wide operations of the implementation.
#include "acceleration/acceleration_manager.h"

#include <exception>

#include <boost/exception/diagnostic_information.hpp>
#include <json/value.h>

#include "acceleration_manager_impl.h"
#include "logging.h"

AccelerationManagerImpl::AccelerationManagerImpl(std::shared_ptr<StepperConversions> c)
    : converter(std::make_shared<UnitConverter>()), conversions(std::move(c)), ring(0) {
  conversions->Initialize(converter);
}

machine::Error AccelerationManagerImpl::Initialize() {
  ClearBuffer();
  return machine::kOk;
}

machine::Error AccelerationManagerImpl::ToggleExpendBuffer(bool drain) {
  drain_mode = drain;
  return machine::kOk;
}

void AccelerationManagerImpl::ToggleAcceleration(bool on) { acceleration_on = on; }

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
  std::fill(position_error.begin(), position_error.end(), 0.0);
  std::fill(dropped_carry.begin(), dropped_carry.end(), 0.0);
}

bool AccelerationManagerImpl::BufferIsFull() const { return ring.full(); }
std::uint16_t AccelerationManagerImpl::BufferSize() const {
  return default_settings ? default_settings->buffer_size : 0;
}
bool AccelerationManagerImpl::BufferIsEmpty() const { return ring.empty() && pending.empty() && ppq.empty(); }
std::uint32_t AccelerationManagerImpl::BufferFillCount() const { return static_cast<std::uint32_t>(ring.size()); }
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
AccelerationManager::~AccelerationManager() = default;

machine::Error AccelerationManager::LoadSettings(Json::Value config) {
  try {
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
machine::Error AccelerationManager::ToggleExpendBuffer(bool drain) { return impl_->ToggleExpendBuffer(drain); }
void AccelerationManager::ToggleAcceleration(bool on) { impl_->ToggleAcceleration(on); }
machine::Error AccelerationManager::Abort() { return impl_->Abort(); }
void AccelerationManager::ClearBuffer() { impl_->ClearBuffer(); }
bool AccelerationManager::BufferIsFull() const { return impl_->BufferIsFull(); }
std::uint16_t AccelerationManager::BufferSize() const { return impl_->BufferSize(); }
bool AccelerationManager::BufferIsEmpty() const { return impl_->BufferIsEmpty(); }
std::string AccelerationManager::LogChannelName() { return "acceleration"; }
std::string AccelerationManager::TelemetryChannelName() { return "telemetry"; }
