// Junction impulse limits and solvers.
//
// At the junction of two consecutive blocks every axis changes speed at once. A stepper tolerates
// such an impulse only up to a limit that depends on the speed (JunctionLimit). A solver lowers the
// two junction speeds (the first block's end speed, the second block's start speed) until every
// axis's jump is within its limit; no solver ever raises a speed.
#ifndef ACCELERATION_IMPULSE_SOLVER_H_
#define ACCELERATION_IMPULSE_SOLVER_H_

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "q14.h"

// The impulse limit of one axis: the full change up to the knee, falling linearly to the min change
// at the impulse limit, and nothing from the impulse limit on.
struct JunctionLimit {
  Q14 max_change;
  Q14 min_change;
  Q14 knee;
  Q14 impulse_limit;
  Q14 slope;

  JunctionLimit() = default;
  JunctionLimit(float max_change_mm_s, float min_change_mm_s, float impulse_limit_mm_s);
  Q14 AllowedChange(Q14 speed) const {
    if (speed < knee) return max_change;
    if (speed < impulse_limit) return max_change + (speed - knee) * slope;
    return Q14();
  }
};

namespace acceleration {
struct Block;
}

// One boundary vertex of a region of junction-speed pairs (J1, J2); a vertex with an end point
// starts a radial line piece running to that point.
struct SolverVertex {
  double x = 0;
  double y = 0;
  double key = 0;  // x / y; +infinity on the x axis
  std::optional<std::pair<double, double>> end;

  SolverVertex() = default;
  SolverVertex(double x_, double y_);
  SolverVertex(double x_, double y_, std::pair<double, double> end_);
};
std::ostream& operator<<(std::ostream& os, const SolverVertex& v);
// A region: its vertices in decreasing key, the origin implied.
using SolverRegion = std::vector<SolverVertex>;
std::ostream& operator<<(std::ostream& os, const SolverRegion& r);

namespace acceleration {

struct IterativeSolverJunction;

class SolverData {
 public:
  virtual ~SolverData() = default;
};

class ExactSolverData : public SolverData {
 public:
  double target_first = 0;
  double target_second = 0;
  double solution_first = 0;
  double solution_second = 0;
  SolverRegion region;
};

class ImpulseSolver {
 public:
  virtual ~ImpulseSolver() = default;
  // Bit 0: the first block's end speed was changed; bit 8: the second block's start speed.
  virtual std::uint16_t Solve(Block& first, Block& second) = 0;
  // Solve again and again, until it answers 0 or max_calls calls were made; the same as calling
  // Solve in a loop, which a solver may do faster for one junction. Answers the flags of all calls.
  virtual std::uint16_t SolveRepeatedly(Block& first, Block& second, int max_calls);
  // Look-ahead's solve of a junction in the ring (first is second's predecessor there, as long as
  // second is in the ring): up to kJunctionSolves calls of Solve, until one answers 0 or changes
  // neither speed by kSettledChange or more. Answers the flags of all calls. A solver may remember
  // in second where the junction settled, so as not to solve it again at the same speeds.
  virtual std::uint16_t Settle(Block& first, Block& second);
};

// Solves of one junction before it counts as settled: a junction above the impulse limit may never
// reach a fixed point (each solve lowers one side by a truncated ratio).
constexpr int kJunctionSolves = 16;
// Above the impulse limit a junction may never reach a fixed point (each call lowers one side by a
// truncated ratio, about 0.007 mm/s): look-ahead counts it as settled once a call changes neither
// speed by this much (mm/s).
constexpr float kSettledChange = 0.01f;

// Whether a solve lowered neither junction speed by kSettledChange or more.
inline bool BarelyMoved(float end_before, float end_after, float start_before, float start_after) {
  return end_before - end_after < kSettledChange && start_before - start_after < kSettledChange;
}

class NullSolver : public ImpulseSolver {
 public:
  NullSolver() = default;
  std::uint16_t Solve(Block& first, Block& second) override;
};

class IterativeSolver : public ImpulseSolver {
 public:
  IterativeSolver(const std::vector<JunctionLimit>& limits, bool smooth);
  std::uint16_t Solve(Block& first, Block& second) override;
  std::uint16_t SolveRepeatedly(Block& first, Block& second, int max_calls) override;
  // A junction's solve depends only on the two junction speeds (in Q14) and what the blocks keep
  // for their life in the ring, so a junction found settled stays settled at those speeds.
  std::uint16_t Settle(Block& first, Block& second) override;

 private:
  // What a solve of one junction reads that no solve changes: the axes, their ratios and
  // directions.
  void Prepare(const Block& first, const Block& second, IterativeSolverJunction& j) const;
  template <typename Junction>
  std::uint16_t Step(const Junction& j, Block& first, Block& second) const;

  std::vector<JunctionLimit> limits_;
  bool smooth_;
};

class ExactSolver : public ImpulseSolver {
 public:
  explicit ExactSolver(const std::vector<JunctionLimit>& limits);
  std::uint16_t Solve(Block& first, Block& second) override;

  const SolverRegion& SameDirectionShape(std::size_t axis) const { return same_[axis]; }
  const SolverRegion& ReversalShape(std::size_t axis) const { return reversal_[axis]; }

 private:
  // A junction's record, reused from one that no block holds any more where it can.
  std::shared_ptr<ExactSolverData> NewData();

  std::vector<SolverRegion> same_;
  std::vector<SolverRegion> reversal_;
  std::vector<std::shared_ptr<ExactSolverData>> data_pool_;
  std::size_t next_data_ = 0;
  SolverRegion box_, mapped_;  // Solve's scratch
};

// Region operations of the exact solver, exposed for tests.
SolverRegion SolverBox(double a, double b);
SolverRegion IntersectRegions(const SolverRegion& a, const SolverRegion& b);
std::pair<double, double> ChooseSolution(const SolverRegion& region, double t1, double t2);

}  // namespace acceleration

#endif  // ACCELERATION_IMPULSE_SOLVER_H_
