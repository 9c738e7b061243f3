// Junction limits, the null solver and what every solver shares.
#include "impulse_solver.h"

#include "records.h"

JunctionLimit::JunctionLimit(float max_change_mm_s, float min_change_mm_s, float impulse_limit_mm_s)
    : max_change(max_change_mm_s),
      min_change(min_change_mm_s),
      knee(max_change),
      impulse_limit(impulse_limit_mm_s) {
  if (max_change < min_change) min_change = max_change;
  // Below a 1 mm/s ramp the slope would be noise: the full change applies up to the impulse limit.
  if (impulse_limit - knee > Q14::FromRaw(16384))
    slope = (min_change - max_change) / (impulse_limit - knee);
}

namespace acceleration {

std::uint16_t NullSolver::Solve(Block&, Block&) { return 0; }

std::uint16_t ImpulseSolver::SolveRepeatedly(Block& first, Block& second, int max_calls) {
  std::uint16_t flags = 0;
  for (int i = 0; i < max_calls; ++i) {
    const std::uint16_t f = Solve(first, second);
    if (f == 0) break;
    flags |= f;
  }
  return flags;
}

std::uint16_t ImpulseSolver::Settle(Block& first, Block& second) {
  std::uint16_t flags = 0;
  for (int i = 0; i < kJunctionSolves; ++i) {
    const float end = first.end_junction_speed, start = second.start_junction_speed;
    const std::uint16_t f = Solve(first, second);
    flags |= f;
    if (f == 0 || BarelyMoved(end, first.end_junction_speed, start, second.start_junction_speed))
      break;
  }
  return flags;
}

}  // namespace acceleration
