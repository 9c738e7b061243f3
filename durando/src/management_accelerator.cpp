/*
 * Turns parser or caller commands into per-axis distances for the planner and translates the
 * planner's answers into the codes a parser expects. Moves, delays and temperature waits all end
 * in a call to the planner, after a copy went to the ring when there is one. The commanded
 * position is shared from move to move and advances only when the planner accepts a move, which
 * makes offering a refused one again harmless. SetTransceiver must come first, because it creates
 * the planner, and LoadSettings next, because it sets the axis count that AddMove checks.
 */
#include "durando/management_accelerator.h"

#include <json/json.h>

#include <algorithm>
#include <boost/circular_buffer.hpp>
#include <cstring>
#include <stdexcept>

#include "acceleration/acceleration_manager.h"
#include "log.h"
#include "tracklet/json_toolpath_parser.h"

class ManagementAcceleratorPrivate {
 public:
  std::uint64_t axis_count = 0;
  // End point of the last accepted move in unmixed axis coordinates; absolute moves are measured
  // from it and relative ones added to it.
  std::vector<float> last_position;
  std::vector<float> next_position;
  std::shared_ptr<AbstractTransceiverV2> transceiver;
  std::unique_ptr<AccelerationManager> manager;
  // Null when no ring was asked for; Store then does nothing and every lookup throws.
  std::unique_ptr<boost::circular_buffer<ManagementAccelerator::StoredMove>> stored_moves;
  // Commands arrive in index order, so the ring is sorted and a lookup can bisect; a caller that
  // feeds indexes out of order gets the linear search instead.
  bool stored_sorted = true;
  bool hbot = true;
  std::vector<float> deltas;  // scratch, reused from move to move

  // Runs before the planner is given the command, so a lookup made while the planner handles it
  // already finds the record.
  void Store(const std::vector<float>& position, float feedrate, const std::vector<bool>& relative,
             std::int32_t index, const std::vector<Palvorin::ToolpathTag>& tags,
             const std::vector<float>& d) {
    if (!stored_moves) return;
    auto& ring = *stored_moves;
    ManagementAccelerator::StoredMove* slot;
    if (!ring.empty() && ring.back().index == index) {
      slot = &ring.back();  // the same command offered again after the planner's ring was full
    } else {
      // An index of 5 after 7 clears the flag for good, even once the ring has dropped the records
      // that were out of order.
      if (!ring.empty() && index < ring.back().index) stored_sorted = false;
      // Moving the oldest record out before the pop keeps its vectors' memory, which the
      // assignments below can fill without allocating again. Every field is overwritten, so
      // nothing of the old command remains.
      if (ring.full()) {
        // Reuse the oldest record's storage.
        ManagementAccelerator::StoredMove recycled = std::move(ring.front());
        ring.pop_front();
        ring.push_back(std::move(recycled));
      } else {
        ring.push_back(ManagementAccelerator::StoredMove());
      }
      slot = &ring.back();
    }
    slot->position = position;
    slot->feedrate = feedrate;
    slot->relative = relative;
    slot->index = index;
    slot->tags = tags;
    slot->deltas = d;
  }

  // Every planner call goes through here, so a missing SetTransceiver gives an exception instead
  // of a null dereference.
  AccelerationManager& Planner() const {
    if (!manager) throw std::logic_error("ManagementAccelerator used before SetTransceiver");
    return *manager;
  }
};

namespace {

const std::vector<Palvorin::ToolpathTag> kNoTags;

// The cast is unchecked: the context must be the pointer that FillParserInterface stored.
ManagementAccelerator& Self(void* context) { return *static_cast<ManagementAccelerator*>(context); }

machine::Error OnParserIterate(void* context) { return Self(context).Iterate(); }
machine::Error OnParserQueryFlag(void*, bool* flag) {
  *flag = false;
  return machine::kOk;
}
machine::Error OnParserMove(void* context, const std::vector<float>& position,
                            const std::vector<bool>& relative,
                            const std::vector<Palvorin::ToolpathTag>& tags, std::int32_t index,
                            float feedrate) {
  return Self(context).AddMove(position, relative, index, tags, feedrate);
}
machine::Error OnParserWaitForTemperature(void* context, std::uint8_t tool, std::int32_t index) {
  return Self(context).AddTemperatureWait(tool, index);
}
machine::Error OnParserDelay(void* context, std::int32_t index, float seconds) {
  return Self(context).AddDelay(index, seconds);
}
std::uint32_t OnParserQueryIndex(void*) { return 0xffffffffu; }
std::uint16_t OnParserBufferSize(void* context) { return Self(context).BufferSize(); }

}  // namespace

ManagementAccelerator::ManagementAccelerator(std::int32_t stored_move_capacity)
    : d_(std::make_unique<ManagementAcceleratorPrivate>()) {
  if (stored_move_capacity > 0)
    d_->stored_moves = std::make_unique<boost::circular_buffer<StoredMove>>(stored_move_capacity);
}

ManagementAccelerator::~ManagementAccelerator() {
  d_->stored_moves.reset();
  d_->manager.reset();
  d_->transceiver.reset();
}

void ManagementAccelerator::SetTransceiver(std::shared_ptr<AbstractTransceiverV2> transceiver) {
  d_->transceiver = std::move(transceiver);
  d_->manager = std::make_unique<AccelerationManager>(d_->transceiver);
}

machine::Error ManagementAccelerator::LoadSettings(const Json::Value& config) {
  AccelerationManager& planner = d_->Planner();
  const machine::Error result = planner.LoadSettings(config);
  const std::vector<double> tick_times = planner.GetTickTimes();
  d_->axis_count = tick_times.size();
  // Resizing keeps the values already there, so loading settings again does not send the position
  // back to zero; only added axes start at 0.
  d_->last_position.resize(d_->axis_count, 0.0f);
  d_->next_position.resize(d_->axis_count, 0.0f);
  if (d_->axis_count > 0 && d_->transceiver)
    d_->transceiver->SetTickTimes(d_->axis_count, tick_times);
  // The lookup takes the key's begin and end, hence the 6 for its length. It gives null for an
  // absent key, and the object test keeps it off other kinds of value.
  const Json::Value* gantry = config.isObject() ? config.find("gantry", "gantry" + 6) : nullptr;
  d_->hbot = gantry && gantry->isString() ? gantry->asString() == "hbot" : true;
  return result;
}

machine::Error ManagementAccelerator::Initialize() { return d_->Planner().Initialize(); }

machine::Error ManagementAccelerator::ToggleExpendBuffer(bool drain) {
  d_->Planner().ToggleExpendBuffer(drain);
  DURANDO_LOG(info) << "Expend Buffer: " << (drain ? 1 : 0);
  return machine::kOk;
}

machine::Error ManagementAccelerator::AddMove(const std::vector<float>& position,
                                              const std::vector<bool>& relative,
                                              std::int32_t parser_index,
                                              const std::vector<Palvorin::ToolpathTag>& tags,
                                              float feedrate) {
  ManagementAcceleratorPrivate& d = *d_;
  const std::size_t n = d.axis_count;
  // The lower bound of two also protects the mixing below, which reads and writes the first two
  // entries.
  if (position.size() != n || relative.size() != n || n < 2)
    return machine::kJsonToolpathParseError;
  d.deltas.resize(n);
  // With a last position of 10, an absolute 12 gives a distance of 2 and a next position of 12; a
  // relative 12 gives 12 and 22.
  for (std::size_t i = 0; i < n; ++i) {
    const float v = position[i];
    d.deltas[i] = relative[i] ? v : v - d.last_position[i];
    d.next_position[i] = relative[i] ? d.last_position[i] + v : v;
  }
  // Both distances are copied first because each result needs both: 3 and 1 become 4 and 2. The
  // next position stays unmixed, so later moves still start from real axis coordinates.
  if (d.hbot) {
    const float dx = d.deltas[0], dy = d.deltas[1];
    d.deltas[0] = dx + dy;
    d.deltas[1] = dx - dy;
  }
  d.Store(position, feedrate, relative, parser_index, tags, d.deltas);
  const machine::Error e = d.Planner().AddMove(d.deltas, feedrate, 0.0f, parser_index, 0, tags);
  if (e != machine::kOk) return e;
  // Reached only on success. After a refusal the old position stands, so the same command offered
  // again yields the same distances.
  d.last_position = d.next_position;
  return machine::kParseMore;
}

machine::Error ManagementAccelerator::AddMove(const std::vector<float>& position,
                                              const std::vector<bool>& relative,
                                              std::int32_t parser_index, float feedrate) {
  return AddMove(position, relative, parser_index, kNoTags, feedrate);
}

// The position is left alone, so the next move starts where the last accepted one ended. The test
// for a ring avoids building the zero lists for nothing.
machine::Error ManagementAccelerator::AddDelay(std::int32_t parser_index, float seconds) {
  if (d_->stored_moves) {
    const std::vector<float> zero(d_->axis_count, 0.0f);
    d_->Store(zero, 0.0f, std::vector<bool>(d_->axis_count, true), parser_index, kNoTags, zero);
  }
  const machine::Error e = d_->Planner().AddDelay(seconds, parser_index, 0);
  return e == machine::kOk ? machine::kParseMore : e;
}

machine::Error ManagementAccelerator::AddTemperatureWait(std::uint8_t, std::int32_t parser_index) {
  return AddDelay(parser_index, kTemperatureWaitSeconds);
}

machine::Error ManagementAccelerator::Iterate() {
  const machine::Error e = d_->Planner().Iterate();
  return e == machine::kOk ? machine::kLocalEmpty : e;
}

machine::Error ManagementAccelerator::BufferIsEmpty(bool& empty) const {
  empty = d_->Planner().BufferIsEmpty();
  return machine::kOk;
}

std::uint16_t ManagementAccelerator::BufferSize() const { return d_->Planner().BufferSize(); }
std::uint64_t ManagementAccelerator::AxisCount() const { return d_->axis_count; }
bool ManagementAccelerator::IsHbot() const { return d_->hbot; }

const ManagementAccelerator::StoredMove& ManagementAccelerator::FindStoredMove(
    std::int32_t parser_index) const {
  if (d_->stored_moves) {
    const auto& ring = *d_->stored_moves;
    if (d_->stored_sorted) {
      // Finds the first record not below the wanted index: with 3, 5 and 8 stored, asking for 4
      // gives 5, and asking for 9 falls through to the throw.
      const auto it =
          std::lower_bound(ring.begin(), ring.end(), parser_index,
                           [](const StoredMove& m, std::int32_t i) { return m.index < i; });
      if (it != ring.end()) return *it;
    } else {
      // Goes from oldest to newest and takes the first that qualifies, not the closest: with 3, 8
      // and 5 stored, asking for 5 gives 8.
      for (const StoredMove& m : ring)
        if (m.index >= parser_index) return m;
    }
  }
  throw std::runtime_error("No matching stored move");
}

std::size_t ManagementAccelerator::StoredMoveCount() const {
  return d_->stored_moves ? d_->stored_moves->size() : 0;
}

// The table keeps a plain pointer to this object, which must therefore outlive every call made
// through it.
void ManagementAccelerator::FillParserInterface(Quilthaw::ParserInterface& table) {
  table.iterate = &OnParserIterate;
  table.query_stop = &OnParserQueryFlag;
  table.move = &OnParserMove;
  table.wait_for_temperature = &OnParserWaitForTemperature;
  table.delay = &OnParserDelay;
  table.query_resume_index = &OnParserQueryIndex;
  table.buffer_size = &OnParserBufferSize;
  table.context = this;
}
