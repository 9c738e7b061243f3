// BotSettings: the planner's limits and tuning for one kind of move, read from the machine
// configuration (see acceleration/README.md for the format). A plain record with value semantics;
// per-axis lists have axis_count entries and per-toolhead lists toolhead_axis_count entries
// (toolhead k drives axis 3 + k). After loading a record is only read.
#ifndef ACCELERATION_BOT_SETTINGS_H_
#define ACCELERATION_BOT_SETTINGS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "impulse_solver.h"
#include "machine/error.h"
#include "palvorin/toolpath_tag.h"

namespace Palvorin {
namespace SafeJson {
class Value;
}
}  // namespace Palvorin

struct FloatPoint {
  float x = 0;
  float y = 0;
  bool operator==(const FloatPoint& o) const { return x == o.x && y == o.y; }
};

// Axis and toolhead counts a configuration may give. Every per-axis and per-toolhead list is sized
// by them, and the junction solvers keep one bit per axis in 32 bits; the suspend deceleration
// reads the limits of x and y, so a machine has at least those two axes.
inline constexpr std::uint64_t kMinAxisCount = 2;
inline constexpr std::uint64_t kMaxAxisCount = 32;
inline constexpr std::uint64_t kMaxToolheadCount = 32;

class BotSettings {
 public:
  BotSettings(std::uint64_t axis_count, std::uint64_t toolhead_axis_count);

  std::uint64_t axis_count;
  std::uint64_t toolhead_axis_count;
  std::uint16_t buffer_size = 0;
  std::uint16_t pop_threshold = 0;
  std::vector<float> max_speed_mm_per_second;
  std::vector<float> rate_mm_per_s_sq;
  std::vector<float> max_speed_change_mm_per_s;
  std::vector<float> min_speed_change_mm_per_s;
  std::vector<float> impulse_speed_limit_mm_per_s;
  std::vector<float> drop_threshold;
  std::vector<JunctionLimit> solver_limits;
  float split_move_distance_mm = 0;
  std::uint64_t split_move_recursion_count = 0;
  std::vector<std::vector<FloatPoint>> slip_compensation_table;
  std::vector<float> extruder_tau_accel_s;
  std::vector<float> extruder_tau_decel_s;
  bool allow_suspend_decel = false;
  bool smooth_triangle_moves = true;
  float min_move_leg_s = 0;
  bool allow_triangle_moves = true;
  bool hbot = false;
  std::shared_ptr<acceleration::ImpulseSolver> solver;
  std::string gantry = "hbot";
  std::string impulse_solver = "iterative";
  bool adjust_extrusion = true;
  std::uint32_t junction_axes = 0xFFFFFFFFu;  // bit i: axis i counts for the junction solvers
  bool defer_trapezoid = false;
  bool concurrent_retract = false;
  bool concurrent_restart = false;
  std::vector<float> min_sit_s;
  std::vector<std::int32_t> concurrent_offset_ticks;
  bool melt_flow = false;
  std::vector<std::vector<float>> mf_tau_s;
  std::vector<std::vector<float>> mf_xi;
  std::vector<std::vector<float>> mf_alpha;
  bool is_retract = false;
  bool is_restart = false;
  float mf_error = 0.001f;
  bool any_axes = true;
  std::vector<std::vector<float>> mf_keep;
  std::vector<std::vector<float>> mf_gain;
  std::vector<std::vector<float>> mf_decay;
  std::vector<float> retract_dist;
  std::vector<float> steps_per_mm;
  std::vector<double> tick_times_us;
  double tick_period_s = 0;
  std::vector<std::uint8_t> step_radices;
  double tickrate_us = 0;

  // Reads one settings object (the root, or a "bead_mode" override) and finishes with FinishRead.
  machine::Error Read(const Palvorin::SafeJson::Value& obj);
  // The drain keys of the root's "acceleration", then FinishRead.
  machine::Error ReadDrain(const Palvorin::SafeJson::Value& root);
  // The retract keys for one of Retract, Restart, Long Retract and Long Restart, then FinishRead.
  machine::Error ReadRetract(const Palvorin::SafeJson::Value& root, Palvorin::ToolpathTag tag);
  // Logs the collected JSON errors and warnings, validates; kJsonConfigValueError or kOk.
  machine::Error FinishRead(const Palvorin::SafeJson::Value& value);
  // Derives the computed fields and checks the record; false (after logging) when it is unusable.
  bool Validate();
  // Slip-compensated extrusion rate of toolhead k; negative rates pass unchanged.
  float CompensateSlip(std::size_t toolhead, float rate) const;
};

#endif  // ACCELERATION_BOT_SETTINGS_H_
