// TestingTransceiver: re-simulates the stepping that the planner's legs describe and checks it
// against the toolpath and the machine's limits: x and y legs pair up, parser indexes never go
// backwards, the x/y position stays near the straight path of its command and ends near its end
// point, and per axis the junction speed change, the speed and the acceleration stay under the
// configured limits.
//
// In the fast test the first failed check throws std::runtime_error (the planner turns it into
// kMachineDriverFailure). In benchmark mode each failure is reported, its allowance raised to 1.1
// times the failure, and the run goes on; destruction writes a summary of the worst errors to the
// output stream. Failure reports and diagnostic dumps go to the standard error stream.
#ifndef DURANDO_TESTING_TRANSCEIVER_H_
#define DURANDO_TESTING_TRANSCEIVER_H_

#include <array>
#include <cstdint>
#include <vector>

#include "durando/management_accelerator.h"
#include "durando/transceivers.h"

namespace Json {
class Value;
}

// A straight piece in a plane: x/y millimetres for a command's path, (speed, speed change) for the
// pieces of a jerk limit.
struct DURANDO_EXPORT XYSegment {
  double start_x = 0, start_y = 0, end_x = 0, end_y = 0;
  double direction_x = 0, direction_y = 0;
  double squared_length = 0;
  double last_projection = 0;  // (point - start) . direction of the last point compared
  bool valid = false;          // long enough to project on
  bool end_compare = false;    // the last comparison was the end-point check

  void Set(double sx, double sy, double ex, double ey);
  // Distance of the point from the piece (from its nearer end when it is not valid).
  double Distance(double px, double py);
  void Dump() const;  // to the standard error stream
};

// The allowed junction speed change of one axis as a function of the speed: flat at the maximum
// change up to the low knee, sloping down to the minimum change at the impulse speed limit, the
// tolerance alone above. The curve is read at the speed divided by the planner's speed clamp (1 %),
// so that a leg whose speeds the planner scaled up past the impulse speed limit is not held to the
// tolerance alone.
struct DURANDO_EXPORT JerkLimit {
  double min_speed_change = 0;     // m
  double max_speed_change = 0;     // M
  double impulse_speed_limit = 0;  // I
  // The planner's junction speeds are fixed point and its legs whole ticks, so a change lands a
  // little past the exact curve: half a mm/s everywhere, plus 2 % of the speed it is taken at.
  static constexpr double kDefaultTolerance = 0.5;  // mm/s
  static constexpr double kSpeedShare = 0.02;
  // The planner scales a short leg's gantry speeds by up to 1 % to fit whole ticks.
  static constexpr double kSpeedClamp = 0.01;
  double tolerance = kDefaultTolerance;
  double low_knee = 0, high_knee = 0, slope = 0, intercept = 0;
  std::array<XYSegment, 3> pieces;

  void Init(double m, double M, double I);
  void SetTolerance(double t);
  double Allowed(double speed) const;
  double Distance(double speed, double change);
};

class DURANDO_EXPORT TestingTransceiver : public LoggingTransceiverBase {
 public:
  // Reads per axis ("x", "y", "z", "a", "b" of "steps_per_mm") the steps, the step radix
  // ("acceleration"."step_radices", defaulting as the planner does), the maximum speed and
  // acceleration and the junction limits. Throws std::runtime_error "Assist axes not supported" for
  // six or more axes. The feeding must outlive every Move.
  TestingTransceiver(const ManagementAccelerator& feeding, const Json::Value& config,
                     bool fast_test);
  ~TestingTransceiver() override;

  std::vector<std::int64_t> Move(const std::vector<ConvertedMove>& moves) override;

  // The worst recorded errors (benchmark mode).
  double PositionError() const { return position_error_; }
  double JerkError() const { return jerk_error_; }
  double VelocityError() const { return velocity_error_; }
  double AccelerationError() const { return acceleration_error_; }
  double Seconds() const;

 private:
  void CheckXYLeg(const ConvertedMove& x, const ConvertedMove& y);
  void CheckEndOfMove();
  void RecordPositionError(double distance);
  void DumpState() const;
  static void DumpStoredMove(const ManagementAccelerator::StoredMove& move);
  void DumpConvertedMoves(const std::vector<ConvertedMove>& moves) const;

  // Per-axis limits: the configuration's, and those of each toolpath tag that "bead_mode" overrides
  // (the planner plans a tagged command with its tag's limits).
  struct Limits {
    std::vector<JerkLimit> jerk;
    std::vector<double> max_speed;
    std::vector<double> max_acceleration;
  };
  Limits& LimitsOf(const ManagementAccelerator::StoredMove& move);

  const ManagementAccelerator& feeding_;
  std::vector<double> mm_per_fstep_;
  std::vector<Limits> tag_limits_;    // index 0: the configuration's; then one per overriding tag
  std::vector<int> tag_limit_index_;  // per tag: its entry in tag_limits_, 0 when none
  ManagementAccelerator::StoredMove current_;
  ManagementAccelerator::StoredMove last_;
  XYSegment segment_;
  std::int32_t move_index_within_parser_move_ = -1;
  std::int64_t cumulative_x_ = 0, cumulative_y_ = 0;
  double position_x_ = 0, position_y_ = 0;
  std::vector<double> last_axis_speeds_;
  bool fast_test_;
  // Allowances for what the stepping itself adds, not for planning faults: positions are whole
  // fsteps and a leg's end rounds to a whole tick, so the head strays a little from the straight
  // path (0.05 mm, a few steps at usual resolutions); a leg's gantry speeds may be scaled by up to
  // 1 % to fit whole ticks, and its speed and acceleration are rounded to fsteps per tick (and tick
  // squared), so they may pass the limit by a few percent. A leg's acceleration is first divided by
  // what rounding its duration to whole planner ticks (the longest tick time) can add: up to half
  // a tick over the leg's length, (n + 1/2) / n for a leg of n ticks.
  static constexpr double kAllowedXYErrorMm = 0.05;
  static constexpr double kAllowedVelocityExcess = 0.05;      // 5 % over the axis's maximum speed
  static constexpr double kAllowedAccelerationExcess = 0.06;  // 6 % over its acceleration rate
  // In benchmark mode a failure raises its allowance to a little above itself, so the run reports
  // each worse failure once instead of every leg near the same one.
  static constexpr double kRaiseFactor = 1.1;
  double position_error_ = 0;
  double allowed_xy_error_ = kAllowedXYErrorMm;
  double jerk_error_ = 0;
  double velocity_error_ = 0;
  double allowed_velocity_excess_ = kAllowedVelocityExcess;
  double acceleration_error_ = 0;
  double allowed_acceleration_excess_ = kAllowedAccelerationExcess;
  std::uint64_t total_ticks_ = 0;
};

#endif  // DURANDO_TESTING_TRANSCEIVER_H_
