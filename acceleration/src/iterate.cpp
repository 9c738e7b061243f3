// Iteration: when blocks leave the ring, and the queued non-move commands.
#include "acceleration_manager_impl.h"
#include "logging.h"

machine::Error AccelerationManagerImpl::Iterate() {
  AddRawMoves();
  if (ring.empty() && pending.empty() && ppq.empty()) return PopNonMoveCommands();
  if (ring.full()) {
    while (BufferLengthAbovePop()) {
      const machine::Error e = PopMove();
      if (e != machine::kOk) return e;
    }
  } else if (drain_mode) {
    while (!ring.empty() || !pending.empty() || !ppq.empty()) {
      const machine::Error e = PopMove();
      if (e != machine::kOk) return e;
    }
  }
  return machine::kOk;
}

machine::Error AccelerationManagerImpl::PopNonMoveCommands() {
  if (conversions->BufferIsFull(false)) return machine::kNotReady;
  while (!commands.empty()) {
    const auto command = commands.back();
    // A command waits until every block up to its place in the stream has left the ring.
    if (!ring.empty() && ring.back().parser_index != -1 &&
        static_cast<std::int32_t>(command->parser_index) >= ring.back().parser_index)
      return machine::kOk;
    machine::Error e;
    try {
      e = command->Execute();
    } catch (...) {
      // A command that cannot run at all (a fan on a V2 transceiver) is dropped, so it does not
      // refuse every later iteration; the caller's wrapper reports the failure once.
      commands.pop_back();
      throw;
    }
    if (e == machine::kOk) {
      commands.pop_back();
      continue;
    }
    if (e != machine::kNotReady) VLOG(info) << " Error in pop non Move: " << static_cast<int>(e);
    return e;
  }
  return machine::kOk;
}

// Look-ahead revises only the newest junctions, and a solver may lower a block's start speed while
// working on its later junction (smoothing), after the junction before it was settled. Settle the
// popped block's junction with its successor once more, now that its start can no longer change:
// only its end speed and the successor's start speed may drop.
void AccelerationManagerImpl::SettleJunctionWithSuccessor(acceleration::Block& block) {
  if (!acceleration_on || ring.empty() || !block.settings) return;
  acceleration::Block& next = ring.back();
  if (!next.settings || next.move_type != acceleration::kRealMove ||
      block.move_type != acceleration::kRealMove)
    return;
  const float start = block.start_junction_speed;
  const acceleration::AxisList<float> plateau = block.plateau_speeds;
  const BotSettings& s = JunctionSettingsOf(*block.settings, *next.settings);
  if (s.solver) s.solver->SolveRepeatedly(block, next, acceleration::kJunctionSolves);
  block.start_junction_speed = start;
  block.plateau_speeds = plateau;
  // The successor's start may have dropped: it must still reach its end speed within its length.
  LimitEndSpeed(next);
}

machine::Error AccelerationManagerImpl::PopMove() {
  AddRawMoves();
  machine::Error e = PopNonMoveCommands();
  if (e != machine::kOk) return e;
  e = PPQPopMoves();
  if (e != machine::kOk) return e;
  if (!ring.empty()) {
    ppq.emplace_front();
    PPQEntry& entry = ppq.front();
    entry.blocks.push_back(std::move(ring.back()));
    ring.pop_back();
    const acceleration::Block& block = entry.blocks.front();
    if (!block.settings) {
      VLOG(error) << "Block has no attached settings";
      return machine::kMachineDriverFailure;
    }
    if (!block.settings->defer_trapezoid) {
      SettleJunctionWithSuccessor(entry.blocks.front());
      entry.pack = MakePack(GetMoveTrapezoid(block));
      if (entry.pack->ticks == 0) {
        // No motion: what the block stood for stays owed in the position error.
        for (std::size_t i = 0;
             i < 3 && i < position_error.size() && i < block.commanded_distance.size(); ++i)
          position_error[i] += block.commanded_distance[i];
        RecyclePack(entry.pack);
        ppq.pop_front();
        return machine::kOk;
      }
    }
    PPQProcess();
    return PPQPopMoves();
  }
  if (!ppq.empty()) {
    VLOG(error) << "PPQPopMoves did not fully flush";
    return machine::kMachineDriverFailure;
  }
  if (!pending.empty()) {
    VLOG(error) << "AddRawMoves did not flush";
    return machine::kMachineDriverFailure;
  }
  return machine::kOk;
}

void AccelerationManagerImpl::QueueFilamentFan(std::uint8_t tool, bool on,
                                               std::uint32_t parser_index) {
  auto conv = conversions;
  commands.push_front(std::make_shared<acceleration::FanCommand>(
      tool, on, parser_index,
      [conv](std::uint8_t t, bool v) { return conv->SetFilamentFan(t, v); }));
}

void AccelerationManagerImpl::QueueTemperatureTarget(std::uint8_t tool, std::int16_t temperature,
                                                     std::uint32_t parser_index) {
  commands.push_front(std::make_shared<acceleration::TemperatureCommand>(
      tool, temperature, parser_index, [](std::uint8_t, std::uint16_t) { return machine::kOk; }));
}

void AccelerationManagerImpl::QueueFilamentFanDuty(std::uint8_t tool, float duty,
                                                   std::uint32_t parser_index) {
  auto conv = conversions;
  commands.push_front(std::make_shared<acceleration::FanDutyCommand>(
      tool, duty, parser_index,
      [conv](std::uint8_t t, float d) { return conv->SetFilamentFanDuty(t, d); }));
}
