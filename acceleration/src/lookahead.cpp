// Look-ahead: after each new block, revise the junction speeds of the newest blocks so that every
// block can slow down to its successor's start speed and reach its own end speed. Ring index 0 is
// the newest block; index i + 1 runs before index i.
#include <cmath>

#include "acceleration_manager_impl.h"
#include "logging.h"

using acceleration::Block;

bool AccelerationManagerImpl::LimitStartSpeed(Block& b) {
  if (b.can_reach_any_speed) return false;
  const std::size_t d = b.dominant_axis;
  const float v = AccelerationMath::ReachableSpeed(b.end_junction_speed, b.acceleration_rates[d],
                                                   b.move_lengths[d]);
  if (b.start_junction_speed > v) {
    b.start_junction_speed = v;
    return true;
  }
  return false;
}

bool AccelerationManagerImpl::LimitEndSpeed(Block& b) {
  if (b.can_reach_any_speed) return false;
  const std::size_t d = b.dominant_axis;
  const float v = AccelerationMath::ReachableSpeed(b.start_junction_speed, b.acceleration_rates[d],
                                                   b.move_lengths[d]);
  if (b.end_junction_speed > v) {
    b.end_junction_speed = v;
    return true;
  }
  return false;
}

namespace {

float SumSquares(const std::vector<float>& v) {
  float s = 0;
  for (float x : v) s += x * x;
  return s;
}

}  // namespace

// The junction is governed by the stricter of two settings records: smaller impulse limits first.
const BotSettings& JunctionSettingsOf(const BotSettings& older, const BotSettings& newer) {
  if (&older == &newer) return older;
  const std::vector<float> BotSettings::*lists[] = {&BotSettings::max_speed_change_mm_per_s,
                                                    &BotSettings::impulse_speed_limit_mm_per_s,
                                                    &BotSettings::min_speed_change_mm_per_s};
  for (auto list : lists) {
    const float a = SumSquares(older.*list), b = SumSquares(newer.*list);
    if (a < b) return older;
    if (b < a) return newer;
  }
  return older;
}

bool AccelerationManagerImpl::LookAheadCore(Block& older, Block& newer, bool reverse,
                                            bool forward) {
  if (!older.settings || !newer.settings) {
    VLOG(error) << "Block has no attached settings";
    return false;
  }
  const BotSettings& s = JunctionSettingsOf(*older.settings, *newer.settings);
  // Solved until it settles: the iterative solver lowers one axis per call, and a junction left
  // half solved would be finished only when its older block leaves the ring, by lowering that
  // block's end after its start is fixed, past what it can slow down to.
  const std::uint16_t flags = s.solver ? s.solver->Settle(older, newer) : 0;
  bool result = false;
  if (reverse) result = LimitStartSpeed(older) || (flags & 0x001);
  if (forward) {
    const bool changed = LimitEndSpeed(newer);
    result = changed || (flags & 0x100) || result;
  }
  return result;
}

void AccelerationManagerImpl::LookAhead() {
  const std::size_t n = ring.size();
  if (n < 2 || !default_settings) return;
  const std::size_t K = std::min<std::size_t>(n, default_settings->pop_threshold);
  if (K < 2) return;
  std::size_t stop = 0;  // older index of the stop pair
  bool previous_unchanged = false, stopped = false;
  for (std::size_t i = 0; i + 1 < K; ++i) {
    const bool changed = LookAheadCore(ring[i + 1], ring[i], true, false);
    if (!changed && previous_unchanged) {
      stop = i + 1;
      stopped = true;
      break;
    }
    previous_unchanged = !changed;
  }
  if (!stopped) stop = K < n ? K : K - 1;
  for (std::size_t older = stop; older >= 2; --older)
    LookAheadCore(ring[older], ring[older - 1], false, true);
}
