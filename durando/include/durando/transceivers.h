// The simulator's transceivers: they observe the planner's legs instead of driving motors.
//
// LoggingTransceiverBase holds the axis count, the tick times and the output stream (an empty
// reference means standard output); it never reports a full buffer. TimingTransceiver adds up the
// z ticks and writes the duration in seconds when it is destroyed; LoggingTransceiver writes one
// line per leg (the visualisation log). Every Move returns the signed per-axis fstep totals of the
// legs. All calls come from the thread that drives the planner.
#ifndef DURANDO_TRANSCEIVERS_H_
#define DURANDO_TRANSCEIVERS_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "acceleration/transceiver.h"
#include "durando/management_accelerator.h"

class DURANDO_EXPORT LoggingTransceiverBase : public AbstractTransceiverV2 {
 public:
  using ConvertedMove = AbstractTransceiverV2::ConvertedMove;

  bool BufferIsFull(bool has_suspend) override;
  void SetTickTimes(std::uint64_t axis_count, const std::vector<double>& tick_times_us) override;

  // Replaces the output stream; empty means standard output.
  void SetOutputStream(std::shared_ptr<std::ostream> stream);
  // Opens (creates or truncates) a file as the output stream; a file that cannot be opened leaves a
  // failed stream, which OutputStreamIsGood reports.
  void SetOutputFile(const std::string& path);
  // True for standard output, or a stream with neither the fail nor the bad bit set.
  bool OutputStreamIsGood() const;
  std::ostream& OutputStream() const;

  // fsteps one leg moves: the sum of its rates after each tick (the rate advances before each
  // tick's step), counting a decelerating leg only until its rate would fall below zero; negative
  // when positive_direction is not set.
  static std::int64_t LegSteps(std::uint32_t start_rate, std::int32_t accel, std::uint32_t ticks,
                               bool positive_direction);
  // Per-axis totals of the legs (axis count entries). Throws std::runtime_error for a leg whose
  // axis is not below the axis count.
  std::vector<std::int64_t> SumAxisSteps(const std::vector<ConvertedMove>& moves) const;
  void SumAxisSteps(const std::vector<ConvertedMove>& moves,
                    std::vector<std::int64_t>& totals) const;

  std::uint64_t AxisCount() const { return axis_count_; }
  const std::vector<double>& TickTimes() const { return tick_times_; }

 protected:
  std::uint64_t axis_count_ = 0;
  std::vector<double> tick_times_;
  std::shared_ptr<std::ostream> output_;
};

class DURANDO_EXPORT LoggingTransceiver : public LoggingTransceiverBase,
                                          public InPlaceTransceiverV2 {
 public:
  explicit LoggingTransceiver(bool write_parser_index) : write_parser_index_(write_parser_index) {}
  // One line per leg with ticks: "axis: rate accel ticks pause [index] [suspend_decel
  // suspend_ticks]".
  std::vector<std::int64_t> Move(const std::vector<ConvertedMove>& moves) override;
  void MoveInto(const std::vector<ConvertedMove>& moves,
                std::vector<std::int64_t>& totals) override;

 private:
  void Write(const std::vector<ConvertedMove>& moves);
  bool write_parser_index_;
};

class DURANDO_EXPORT TimingTransceiver : public LoggingTransceiverBase,
                                         public InPlaceTransceiverV2 {
 public:
  explicit TimingTransceiver(double time_factor) : time_factor_(time_factor) {}
  // Writes the duration line: z ticks x z tick time x factor, in seconds.
  ~TimingTransceiver() override;
  std::vector<std::int64_t> Move(const std::vector<ConvertedMove>& moves) override;
  void MoveInto(const std::vector<ConvertedMove>& moves,
                std::vector<std::int64_t>& totals) override;

  std::uint64_t TotalTicks() const { return total_ticks_; }
  double Seconds() const;

 private:
  std::uint64_t total_ticks_ = 0;
  double time_factor_;
};

#endif  // DURANDO_TRANSCEIVERS_H_
