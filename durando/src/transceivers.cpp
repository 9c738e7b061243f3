/*
 * Turns packs of legs into text or a duration, and sums the signed steps of every axis for the
 * sender. The base class owns the axis count, tick times and output stream that both sinks share;
 * SetTickTimes has to come before the first pack, because the sums and the duration rest on it.
 * LoggingTransceiver prints a pack and then sums it, while TimingTransceiver counts z ticks and
 * prints the seconds when it is destroyed.
 */
#include "durando/transceivers.h"

#include <fstream>
#include <iostream>
#include <stdexcept>

// These sinks consume a pack during the call, so a sender is not made to wait for room.
bool LoggingTransceiverBase::BufferIsFull(bool) { return false; }

void LoggingTransceiverBase::SetTickTimes(std::uint64_t axis_count,
                                          const std::vector<double>& tick_times_us) {
  axis_count_ = axis_count;
  tick_times_ = tick_times_us;
}

void LoggingTransceiverBase::SetOutputStream(std::shared_ptr<std::ostream> stream) {
  output_ = std::move(stream);
}

// A failed open does not throw: it leaves failbit set, which OutputStreamIsGood reports.
void LoggingTransceiverBase::SetOutputFile(const std::string& path) {
  output_ = std::make_shared<std::ofstream>(path, std::ios::out | std::ios::trunc);
}

// No stream counts as good because OutputStream then falls back to std::cout. The end-of-file bit
// is ignored.
bool LoggingTransceiverBase::OutputStreamIsGood() const {
  return !output_ || !(output_->rdstate() & (std::ios::failbit | std::ios::badbit));
}

std::ostream& LoggingTransceiverBase::OutputStream() const {
  return output_ ? *output_ : std::cout;
}

// With rate 10, accel -3 and 5 ticks, q is 10 / 3 = 3, so the leg counts 7 + 4 + 1 = 12; the
// formula gives 3 * (-3 * 4 + 20) / 2 = 12.
std::int64_t LoggingTransceiverBase::LegSteps(std::uint32_t start_rate, std::int32_t accel,
                                              std::uint32_t ticks, bool positive_direction) {
  const std::int64_t r = start_rate, a = accel;
  std::int64_t d = ticks;
  if (a < 0) {
    // A decelerating leg counts only the ticks before its rate would fall below zero.
    const std::int64_t q = r / (-a);
    if (q <= d) d = q;
  }
  // (r + a) + (r + 2a) + ... + (r + d a); the product is even. 128 bits keep long fast legs exact.
  const __int128 s = static_cast<__int128>(d) * (static_cast<__int128>(a) * (d + 1) + 2 * r) / 2;
  const std::int64_t steps = static_cast<std::int64_t>(s);
  return positive_direction ? steps : -steps;
}

std::vector<std::int64_t> LoggingTransceiverBase::SumAxisSteps(
    const std::vector<ConvertedMove>& moves) const {
  std::vector<std::int64_t> totals;
  SumAxisSteps(moves, totals);
  return totals;
}

void LoggingTransceiverBase::SumAxisSteps(const std::vector<ConvertedMove>& moves,
                                          std::vector<std::int64_t>& totals) const {
  totals.assign(axis_count_, 0);
  for (const ConvertedMove& m : moves) {
    // A negative axis wraps to a large unsigned number, so the one comparison below refuses it
    // too.
    const auto axis = static_cast<std::uint32_t>(m.axis);
    if (axis >= axis_count_)
      throw std::runtime_error("Leg on axis " + std::to_string(static_cast<std::int32_t>(m.axis)) +
                               " beyond the axis count " + std::to_string(axis_count_));
    if (m.ticks) totals[axis] += LegSteps(m.start_rate, m.accel, m.ticks, m.positive_direction);
  }
}

void LoggingTransceiver::Write(const std::vector<ConvertedMove>& moves) {
  std::ostream& out = OutputStream();
  for (const ConvertedMove& m : moves) {
    if (m.ticks == 0) continue;
    const std::int64_t sign = m.positive_direction ? 1 : -1;
    // The sign applies to rate and accel alike: a backward leg of rate 100 that slows by 5 per
    // tick prints as -100 5.
    out << AxisNameToString(m.axis) << ": " << sign * static_cast<std::int64_t>(m.start_rate) << ' '
        << sign * static_cast<std::int64_t>(m.accel) << ' ' << m.ticks << ' '
        << (m.can_pause ? 1 : 0) + (m.suspend_ticks != 0 ? 1 : 0);
    if (write_parser_index_) out << ' ' << m.parser_index;
    if (static_cast<std::int32_t>(m.axis) <= 2)
      out << ' ' << m.suspend_decel << ' ' << m.suspend_ticks;
    out << '\n';
    out.flush();
  }
}

std::vector<std::int64_t> LoggingTransceiver::Move(const std::vector<ConvertedMove>& moves) {
  // Printing comes first, so a pack whose axis makes the sum throw is already in the log.
  Write(moves);
  return SumAxisSteps(moves);
}

void LoggingTransceiver::MoveInto(const std::vector<ConvertedMove>& moves,
                                  std::vector<std::int64_t>& totals) {
  Write(moves);
  SumAxisSteps(moves, totals);
}

std::vector<std::int64_t> TimingTransceiver::Move(const std::vector<ConvertedMove>& moves) {
  std::vector<std::int64_t> totals;
  MoveInto(moves, totals);
  return totals;
}

void TimingTransceiver::MoveInto(const std::vector<ConvertedMove>& moves,
                                 std::vector<std::int64_t>& totals) {
  for (const ConvertedMove& m : moves)
    if (m.axis == machine::z) total_ticks_ += m.ticks;
  SumAxisSteps(moves, totals);
}

double TimingTransceiver::Seconds() const {
  // Without a z tick time no z leg can have arrived either.
  if (tick_times_.size() < 3) return 0.0;
  // Tick times are in microseconds: 50000 ticks of 50 with factor 1 give 2.5 s.
  return static_cast<double>(total_ticks_) * tick_times_[2] * 0.000001 * time_factor_;
}

TimingTransceiver::~TimingTransceiver() {
  // An exception leaving a destructor would end the process.
  try {
    std::ostream& out = OutputStream();
    out << Seconds() << '\n';
    out.flush();
  } catch (...) {
    // A stream set to throw: the error stays in its state, as for every other write.
  }
}
