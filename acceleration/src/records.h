// The records every planner stage works on.
//
// A raw move is a move or dwell as it arrives; a block is a planned move in the look-ahead ring,
// with its junction speeds (speeds of its dominant axis, the axis that moves farthest, at its start
// and end) and per-axis plateau speeds and accelerations; a move pack holds the legs planned for
// one block, per axis, each leg of constant acceleration and a whole number of ticks.
//
// Units: mm, mm/s, mm/s², seconds. Per-axis speeds and accelerations in legs are signed by the
// axis's direction of travel; block plateau speeds and rates are magnitudes.
#ifndef ACCELERATION_RECORDS_H_
#define ACCELERATION_RECORDS_H_

#include <boost/container/small_vector.hpp>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "axis_list.h"

class BotSettings;

namespace acceleration {

class SolverData;

enum MoveType : std::int32_t { kRealMove = 0, kDelay = 1 };

struct RawMove {
  AxisList<float> deltas;
  float feedrate = 0;
  std::int32_t parser_index = -1;
  std::uint16_t command_index = 0;
  bool end_of_command = false;
  float distance_to_edge = 0;
  MoveType move_type = kRealMove;
  float delay_seconds = 0;
  std::shared_ptr<const BotSettings> settings;

  explicit RawMove(std::size_t axis_count) : deltas(axis_count) {}
  RawMove(std::size_t axis_count, MoveType type, float delay, std::int32_t parser,
          std::uint16_t command, std::shared_ptr<const BotSettings> s)
      : deltas(axis_count),
        parser_index(parser),
        command_index(command),
        move_type(type),
        delay_seconds(delay),
        settings(std::move(s)) {}
  RawMove(const AxisList<float>& d, float feed, float edge, std::int32_t parser,
          std::uint16_t command, std::shared_ptr<const BotSettings> s)
      : deltas(d),
        feedrate(feed),
        parser_index(parser),
        command_index(command),
        distance_to_edge(edge),
        settings(std::move(s)) {}
};

struct Block {
  float start_junction_speed = 0;
  float end_junction_speed = 0;
  AxisList<float> plateau_speeds;
  AxisList<float> acceleration_rates;
  AxisList<float> direction_ratios;
  AxisList<float> move_lengths;
  AxisList<float> commanded_distance;
  std::uint32_t dominant_axis = 0;
  bool can_reach_any_speed = false;
  std::int32_t parser_index = 0;
  std::uint16_t command_index = 0;
  bool end_of_command = false;
  float distance_to_edge = 0;
  MoveType move_type = kRealMove;
  float delay_seconds = 0;
  std::shared_ptr<const BotSettings> settings;
  std::shared_ptr<SolverData> start_solver_data;
  std::shared_ptr<SolverData> end_solver_data;
  // The junction speeds (Q14 raw values: the first block's end, this block's start) at which the
  // iterative solver found this block's junction with its predecessor in the ring settled.
  bool settled_known = false;
  std::int32_t settled_end_q14 = 0;
  std::int32_t settled_start_q14 = 0;

  Block() = default;
  explicit Block(std::size_t axis_count)
      : plateau_speeds(axis_count),
        acceleration_rates(axis_count),
        direction_ratios(axis_count),
        move_lengths(axis_count),
        commanded_distance(axis_count) {}

  void initialize(const std::vector<float>& max_speeds, const std::vector<float>& accel_limits,
                  const AxisList<float>& deltas, float feedrate, float distance_to_edge,
                  bool end_of_command, bool hbot, std::int32_t parser_index,
                  std::uint16_t command_index);
  void initialize_delay_block(std::int32_t parser_index, std::uint16_t command_index,
                              float seconds);
};

// One constant-acceleration leg of one axis.
struct AxisMove {
  float start_speed = 0;
  float end_speed = 0;
  float accel = 0;
  float duration_s = 0;
  std::uint32_t ticks = 0;
};

// One axis's legs in a pack, kept in place (no allocation per pack): a trapezoid has at most three,
// and extrusion adjustment splits each at most once where its speed crosses zero; the melt-flow
// model's sampling and retract merges may need more.
using Legs = boost::container::small_vector<AxisMove, 6>;

struct MovePack {
  AxisList<Legs> moves;
  std::uint32_t ticks = 0;
  std::int32_t parser_index = -1;
  std::uint16_t command_index = 0;
  bool can_pause = false;
  float suspend_decel[2] = {0, 0};
  float suspend_time_s = 0;
  bool last_of_input = false;
  bool qh_advance = false;
  std::shared_ptr<const BotSettings> settings;
};

std::ostream& operator<<(std::ostream& os, const Block& block);
std::ostream& operator<<(std::ostream& os, const AxisMove& leg);
std::ostream& operator<<(std::ostream& os, const MovePack& pack);

}  // namespace acceleration

// Scalar speed arithmetic shared by the stages; single precision, a zero divisor gives 0.
namespace AccelerationMath {

inline bool IsNearlyZero(float x) { return std::fabs(x) < 0.0001220703125f; }
inline float DistanceForSpeedChange(float start, float end, float accel) {
  if (accel == 0) return 0;
  return std::fabs((start * start - end * end) / (2.0f * accel));
}
inline float AccelerationForSpeedChange(float start, float end, float distance) {
  if (distance == 0) return 0;
  return (end * end - start * start) / std::fabs(2.0f * distance);
}
inline float TimeForDistance(float start, float end, float distance) {
  const float sum = start + end;
  if (sum == 0) return 0;
  return 2.0f * std::fabs(distance) / sum;
}
inline float ReachableSpeed(float start, float accel, float distance) {
  return std::sqrt(start * start + std::fabs(2.0f * accel * distance));
}

acceleration::AxisList<float> GetAxisFeedrates(const acceleration::AxisList<float>& lengths,
                                               const std::vector<float>& max_speeds, float feedrate,
                                               bool hbot);
acceleration::AxisList<float> GetAxisAccelerationRates(const acceleration::AxisList<float>& lengths,
                                                       float dominant_length, float dominant_rate,
                                                       const std::vector<float>& limits);

}  // namespace AccelerationMath

#endif  // ACCELERATION_RECORDS_H_
