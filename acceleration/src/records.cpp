// Block construction, per-axis speed arithmetic and the log printouts of blocks and packs.
#include "records.h"

#include <cmath>
#include <ostream>

namespace AccelerationMath {

// Every axis must finish at the same moment, so the move gets one duration and each axis speed is
// its length over that duration. The duration is the longer of the time the feedrate asks for and
// the time the slowest axis needs. Lengths (3, 4) at 50 mm/s take 5 / 50 = 0.1 s. If the second
// axis may only do 20 mm/s it needs 0.2 s, so the plateau speeds become 15 and 20.
acceleration::AxisList<float> GetAxisFeedrates(const acceleration::AxisList<float>& lengths,
                                               const std::vector<float>& max_speeds, float feedrate,
                                               bool hbot) {
  float t_axes = 0;
  float sum = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const float l = std::fabs(lengths[i]);
    // An axis with no entry in max_speeds, or with one that is not positive, puts no bound on the
    // duration.
    if (i < max_speeds.size() && max_speeds[i] > 0) t_axes = std::max(t_axes, l / max_speeds[i]);
    // On an H-bot the first two entries are the motor axes: half their squares make the path
    // length.
    sum += (hbot && i < 2) ? 0.5f * lengths[i] * lengths[i] : lengths[i] * lengths[i];
  }
  const float length = std::sqrt(sum);
  // A feedrate of zero or less asks for nothing, and the axis limits alone then set the duration.
  const float t = feedrate > 0 ? std::max(length / feedrate, t_axes) : t_axes;
  acceleration::AxisList<float> plateau(lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) plateau[i] = std::fabs(lengths[i]) / t;
  return plateau;
}

// Scales the dominant axis's rate to each axis by its share of the length, then slows all axes by
// one common factor until none exceeds its limit. A common factor keeps the ratios between axes,
// and with them the direction of travel. Lengths (30, 40) at a dominant rate of 1000 give 750 and
// 1000. A limit of 500 on the first axis makes s = 2/3, so the result is 500 and about 667.
acceleration::AxisList<float> GetAxisAccelerationRates(const acceleration::AxisList<float>& lengths,
                                                       float dominant_length, float dominant_rate,
                                                       const std::vector<float>& limits) {
  acceleration::AxisList<float> rate(lengths.size());
  float s = 1;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    rate[i] = std::fabs(lengths[i]) / dominant_length * dominant_rate;
    if (i < limits.size() && rate[i] > limits[i]) s = std::min(s, limits[i] / rate[i]);
  }
  for (float& r : rate) r *= s;
  return rate;
}

}  // namespace AccelerationMath

namespace acceleration {

// Fills in a real move with both junction speeds at zero. The settings, the solver data and the
// settled_ fields are not touched, so a reused block keeps its old ones. accel_limits needs an
// entry for the dominant axis, because it is indexed without a check.
void Block::initialize(const std::vector<float>& max_speeds, const std::vector<float>& accel_limits,
                       const AxisList<float>& deltas, float feedrate, float edge, bool eoc,
                       bool hbot, std::int32_t parser, std::uint16_t command) {
  end_of_command = eoc;
  parser_index = parser;
  command_index = command;
  distance_to_edge = edge;
  start_junction_speed = end_junction_speed = 0;
  delay_seconds = 0;
  move_type = kRealMove;
  can_reach_any_speed = false;
  move_lengths = deltas;
  const std::size_t n = deltas.size();
  dominant_axis = 0;
  // The strict comparison lets the lowest index win when two axes move equally far.
  for (std::size_t i = 1; i < n; ++i)
    if (std::fabs(deltas[i]) > std::fabs(deltas[dominant_axis]))
      dominant_axis = static_cast<std::uint32_t>(i);
  const float dom = std::fabs(deltas[dominant_axis]);
  direction_ratios.resize(n);
  // The dominant axis gets ratio 1 and the others at most 1. Its delta is the divisor, so a real
  // move needs at least one axis that moves.
  for (std::size_t i = 0; i < n; ++i)
    direction_ratios[i] = std::fabs(deltas[i] / deltas[dominant_axis]);
  plateau_speeds = AccelerationMath::GetAxisFeedrates(deltas, max_speeds, feedrate, hbot);
  acceleration_rates = AccelerationMath::GetAxisAccelerationRates(
      deltas, dom, accel_limits[dominant_axis], accel_limits);
  // True when the dominant axis, starting from rest, gets to its plateau speed within the length
  // of the block. With 1000 mm/s² over 20 mm it reaches sqrt(2 × 1000 × 20) = 200 mm/s. This must
  // come after the plateau speeds and the scaled rates are set.
  can_reach_any_speed = AccelerationMath::ReachableSpeed(0, acceleration_rates[dominant_axis],
                                                         dom) >= plateau_speeds[dominant_axis];
  commanded_distance.resize(n);
}

// Sets only the fields a dwell uses. Speeds, lengths and the other motion fields keep what they
// held, so check move_type before reading them.
void Block::initialize_delay_block(std::int32_t parser, std::uint16_t command, float seconds) {
  move_type = kDelay;
  parser_index = parser;
  command_index = command;
  delay_seconds = seconds;
}

namespace {
void List(std::ostream& os, const AxisList<float>& l) {
  os << "(";
  for (float v : l) os << v << ",";
  os << ")";
}
}  // namespace

std::ostream& operator<<(std::ostream& os, const Block& b) {
  os << "Block:\n\tStart junction speed: " << b.start_junction_speed
     << " mm/s\n\tEnd junction speed: " << b.end_junction_speed
     << " mm/s\n\tNominal plateau speed: ";
  List(os, b.plateau_speeds);
  os << "\n\tAcceleration rate: ";
  List(os, b.acceleration_rates);
  os << "\n\tMove length: ";
  List(os, b.move_lengths);
  os << "\n\tCan reach any speed " << (b.can_reach_any_speed ? 1 : 0) << "\n\tParser index "
     << b.parser_index << "\n\tCommand index " << b.command_index;
  if (b.end_of_command) os << " (end of command)";
  os << "\n\tMax move on axis " << b.dominant_axis << "\n\tDistance to edge " << b.distance_to_edge
     << "mm" << std::endl;
  return os;
}

std::ostream& operator<<(std::ostream& os, const AxisMove& m) {
  return os << m.duration_s << " s (" << m.ticks << " tick) move from " << m.start_speed
            << " mm/s to " << m.end_speed << " mm/s (acc " << m.accel << ")";
}

std::ostream& operator<<(std::ostream& os, const MovePack& p) {
  os << "MovePack of " << p.ticks << "ticks:\n";
  for (std::size_t i = 0; i < p.moves.size(); ++i) {
    os << "  Axis " << i;
    // An axis without legs is still listed, so the printed index matches the position in moves.
    if (p.moves[i].empty()) {
      os << " does not move\n";
      continue;
    }
    os << ":\n";
    for (const AxisMove& m : p.moves[i]) os << "    " << m << "\n";
  }
  os << "  Parser index: " << p.parser_index << "\n  Command index: " << p.command_index
     << "\n  Can pause: " << (p.can_pause ? 1 : 0);
  if (p.can_pause)
    os << " (at decels (" << p.suspend_decel[0] << ", " << p.suspend_decel[1] << ") mm/s, time "
       << p.suspend_time_s << "s";
  os << "\n  Last of input: " << (p.last_of_input ? 1 : 0)
     << "\n  QH advance: " << (p.qh_advance ? 1 : 0) << "\n";
  return os;
}

}  // namespace acceleration
