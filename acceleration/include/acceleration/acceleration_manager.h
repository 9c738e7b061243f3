// AccelerationManager: the motion planner of libvelomar, the only class other deliverables
// construct.
//
// Moves (per-axis distances in mm with a feedrate in mm/s and toolpath tags) and dwells go in with
// AddMove and AddDelay; Iterate releases planned blocks, each as a pack of per-axis
// constant-acceleration legs of whole ticks, to the transceiver given at construction. See
// acceleration/README.md for the calling protocol.
//
// Errors are machine::Error codes. AddMove, AddDelay and Iterate catch every exception beneath
// them, log it and answer kMachineDriverFailure; LoadSettings answers kDefaultConfigParseFailure
// for a failure of the JSON library; the other operations let exceptions pass.
//
// Runs entirely on its caller's thread and takes no locks: one planner must not be used from two
// threads at once.
#ifndef ACCELERATION_ACCELERATION_MANAGER_H_
#define ACCELERATION_ACCELERATION_MANAGER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "acceleration/transceiver.h"
#include "machine/error.h"
#include "palvorin/toolpath_tag.h"

namespace Json {
class Value;
}
class AccelerationManagerImpl;
class StepperConversions;

class VELOMAR_EXPORT AccelerationManager {
 public:
  // A planner without settings, with acceleration on and drain mode on, sending to the transceiver.
  explicit AccelerationManager(std::shared_ptr<AbstractTransceiverV2> transceiver);
  explicit AccelerationManager(std::shared_ptr<AbstractTransceiverV1> transceiver);
  explicit AccelerationManager(std::shared_ptr<StepperConversions> conversions);
  AccelerationManager(const AccelerationManager&) = delete;
  AccelerationManager& operator=(const AccelerationManager&) = delete;
  // Discards everything still queued without output.
  ~AccelerationManager();

  // Loads the machine configuration: kOk when complete and valid; kInvalidAccelerationBufferSize
  // when "buffer_size" is 0 or absent (32 blocks are used); kJsonConfigValueError for missing or
  // mistyped keys and failed validation (the messages go to the "acceleration" log channel);
  // kDefaultConfigParseFailure when the JSON library refused a conversion. Must come before the
  // first AddMove, AddDelay or BufferSize; empties every queue.
  machine::Error LoadSettings(Json::Value config);
  // Tick times of the loaded settings, µs per tick per axis; empty before LoadSettings.
  std::vector<double> GetTickTimes() const;

  // Empties every queue; keeps settings and flags. Always kOk.
  machine::Error Initialize();
  // Drain mode on: Iterate empties the planner, untagged moves use the drain settings and every
  // block starts and ends at rest. Off: blocks are held back for look-ahead. Always kOk.
  machine::Error ToggleExpendBuffer(bool drain);
  void ToggleAcceleration(bool on);
  // Empties every queue and turns drain mode on. Always kOk.
  machine::Error Abort();
  void ClearBuffer();

  bool BufferIsFull() const;
  // The configured capacity of the block ring ("buffer_size"), not its fill.
  std::uint16_t BufferSize() const;
  // True when no raw move, block or post-processing entry is held (queued commands do not count).
  bool BufferIsEmpty() const;

  // Queues one move. kOk when taken; kNotReady when an earlier move still waits for room (Iterate,
  // then offer the same move again); kJsonToolpathParseError when no settings match the tags, or
  // for a delta list of another length than the axis count, a retract or restart that moves no
  // axis, two axes or a non-toolhead axis, NaN or infinite deltas, feedrate or distance to edge, a
  // move over an axis whose acceleration is not positive or whose steps per mm are 0, or a move
  // that would take no finite time or more than 1e7 s.
  machine::Error AddMove(const std::vector<float>& deltas, float feedrate, float distance_to_edge,
                         std::int32_t parser_index, std::uint16_t command_index,
                         const std::vector<Palvorin::ToolpathTag>& tags);
  machine::Error AddMove(const std::vector<float>& deltas, float feedrate);
  // Queues a dwell; a negative delay is ignored (kOk). A NaN one, one above 1e7 s and any dwell
  // before LoadSettings are refused with kJsonToolpathParseError.
  machine::Error AddDelay(float seconds, int parser_index, unsigned short command_index);
  // Releases blocks: all of them in drain mode, down to half the ring once it is full otherwise;
  // with nothing buffered it runs the queued commands. kOk, kNotReady or the first failing code.
  machine::Error Iterate();

  // Commands that run between moves, in stream order by parser index.
  void QueueFilamentFan(unsigned char tool, bool on, unsigned int parser_index);
  void QueueTemperatureTarget(unsigned char tool, short temperature, unsigned int parser_index);
  void QueueFilamentFanDuty(unsigned char tool, float duty, unsigned int parser_index);

  // Log channel names, for a host's log filter.
  static std::string LogChannelName();        // "acceleration"
  static std::string TelemetryChannelName();  // "telemetry"

  // For tests and tools inside the library's own folder.
  AccelerationManagerImpl& Impl() { return *impl_; }

 private:
  std::unique_ptr<AccelerationManagerImpl> impl_;
};

#endif  // ACCELERATION_ACCELERATION_MANAGER_H_
