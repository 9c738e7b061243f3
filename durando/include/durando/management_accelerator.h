// ManagementAccelerator: the object between a source of toolpath commands (the toolpath parser or
// the incremental estimator) and the planner. It owns the planner, shares the transceiver that gets
// the planner's output, turns absolute or per-axis relative positions into the per-axis distances
// the planner takes (mixing the first two axes on an H-bot gantry), and keeps a ring of the newest
// commands it fed, which the testing transceiver looks up by parser index.
//
// Planner codes pass through unchanged, except that success becomes kParseMore after a move, delay
// or temperature wait and kLocalEmpty after an iteration. Everything runs on the caller's thread;
// one object is used by one thread at a time.
#ifndef DURANDO_MANAGEMENT_ACCELERATOR_H_
#define DURANDO_MANAGEMENT_ACCELERATOR_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "acceleration/transceiver.h"
#include "durando/export.h"
#include "machine/error.h"
#include "palvorin/toolpath_tag.h"

namespace Json {
class Value;
}
namespace Quilthaw {
struct ParserInterface;
}

class ManagementAcceleratorPrivate;

class DURANDO_EXPORT ManagementAccelerator {
 public:
  // One command as it was fed. Delays and temperature waits are kept too, as commands that move no
  // axis (every axis relative 0), so that the legs of a dwell find their command.
  struct StoredMove {
    std::vector<float> position;  // as received: absolute values, or distances where relative
    float feedrate = 0;
    std::vector<bool> relative;
    std::int32_t index = -1;  // parser index
    std::vector<Palvorin::ToolpathTag> tags;
    std::vector<float> deltas;  // what the planner got, after the H-bot mixing
  };

  // A ring of `stored_move_capacity` commands when it is above 0, none otherwise.
  explicit ManagementAccelerator(std::int32_t stored_move_capacity);
  ManagementAccelerator(const ManagementAccelerator&) = delete;
  ManagementAccelerator& operator=(const ManagementAccelerator&) = delete;
  // Releases the stored moves, then the planner, then the transceiver (so a transceiver that
  // reports at destruction sees the planner gone first).
  ~ManagementAccelerator();

  // Stores the transceiver and creates a new planner on it (whose settings must then be loaded).
  void SetTransceiver(std::shared_ptr<AbstractTransceiverV2> transceiver);
  // Loads the planner's settings and answers the planner's code; whatever it answers, the axis
  // count follows the planner's tick times, positions are resized to it, the tick times go to the
  // transceiver and the gantry kind is read ("gantry" absent, not a text or "hbot": H-bot).
  machine::Error LoadSettings(const Json::Value& config);
  machine::Error Initialize();
  // Sets the planner's drain switch; always kOk.
  machine::Error ToggleExpendBuffer(bool drain);

  // Feeds one move: one position and one relative flag per axis. kParseMore when the planner took
  // it; otherwise the planner's code (kNotReady: offer it again after Iterate), and the last
  // position stays. Lists of another length than the axis count, and every move while the axis
  // count is below 2 (before settings are loaded), are refused with kJsonToolpathParseError.
  machine::Error AddMove(const std::vector<float>& position, const std::vector<bool>& relative,
                         std::int32_t parser_index, const std::vector<Palvorin::ToolpathTag>& tags,
                         float feedrate);
  machine::Error AddMove(const std::vector<float>& position, const std::vector<bool>& relative,
                         std::int32_t parser_index, float feedrate);
  // A dwell; kParseMore when taken.
  machine::Error AddDelay(std::int32_t parser_index, float seconds);
  // A wait for a target temperature: a dwell of 14 seconds, whatever the tool.
  machine::Error AddTemperatureWait(std::uint8_t tool, std::int32_t parser_index);
  // kLocalEmpty when the planner's iteration succeeded, else its code.
  machine::Error Iterate();
  machine::Error BufferIsEmpty(bool& empty) const;
  std::uint16_t BufferSize() const;
  std::uint64_t AxisCount() const;
  // Whether the first two axes are mixed (H-bot gantry), as the last LoadSettings read it.
  bool IsHbot() const;

  // The oldest stored command whose index is at least `parser_index`. Throws std::runtime_error
  // "No matching stored move" when there is none. The reference lives until the ring drops it.
  const StoredMove& FindStoredMove(std::int32_t parser_index) const;
  std::size_t StoredMoveCount() const;

  // Sets the slots this object serves (0, 1, 2, 5, 9, 12, 13 and the context, 15); the others stay
  // as they are.
  void FillParserInterface(Quilthaw::ParserInterface& table);

  static constexpr float kTemperatureWaitSeconds = 14.0f;

 private:
  std::unique_ptr<ManagementAcceleratorPrivate> d_;
};

#endif  // DURANDO_MANAGEMENT_ACCELERATOR_H_
