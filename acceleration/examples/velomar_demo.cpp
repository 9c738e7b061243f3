// velomar_demo: plans a 20 mm square (with a retract, a travel, a restart and a dwell) on a machine
// configuration and prints each pack's legs and the total time.
//
// Usage: velomar_demo <machine-config.json>
#include <json/json.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

#include "acceleration/acceleration_manager.h"

namespace {

// Prints every leg it gets and adds up the time of each pack: the longest sum of ticks × tick time
// over the axes.
class PrintingTransceiver : public AbstractTransceiverV2 {
 public:
  std::vector<std::int64_t> Move(const std::vector<ConvertedMove>& moves) override {
    // Both lists take their size from tick_times_, so SetTickTimes must come before the first
    // pack. Without tick times every leg is skipped and the totals come back empty.
    std::vector<double> axis_seconds(tick_times_.size(), 0.0);
    std::vector<std::int64_t> totals(tick_times_.size(), 0);
    int parser = moves.empty() ? -1 : moves.front().parser_index;
    std::printf("pack %zu (command %d):\n", ++packs_, parser);
    for (const auto& m : moves) {
      const std::size_t a = static_cast<std::size_t>(m.axis);
      if (a >= tick_times_.size()) continue;
      // Tick times are in µs, hence the 1e-6: 50000 ticks of 2 µs add 0.1 s. The legs of one axis
      // follow each other, so their times add up.
      axis_seconds[a] += m.ticks * tick_times_[a] * 1e-6;
      const double n = m.ticks;
      // Distance under constant acceleration, n·v + a·n²/2, worked in doubles because the products
      // can pass 32 bits. Rate 1000, accel 10 and 100 ticks give 100000 + 50000 = 150000 fsteps.
      const double fsteps = n * double(m.start_rate) + 0.5 * double(m.accel) * n * n;
      // start_rate is a magnitude, so the direction flag supplies the sign; the cast cuts each
      // leg's fraction off towards zero.
      totals[a] += static_cast<std::int64_t>(m.positive_direction ? fsteps : -fsteps);
      // This check comes after the sums, so such a leg still counts towards its axis's time and is
      // only left out of the printout.
      if (m.start_rate == 0 && m.accel == 0) continue;  // an idle axis
      std::printf("  %-2s %8u ticks  rate %11u  accel %+9d  %s%s\n",
                  AxisNameToString(m.axis).c_str(), m.ticks, m.start_rate, m.accel,
                  m.positive_direction ? "+" : "-", m.last_of_input ? "  (end of command)" : "");
    }
    double pack_seconds = 0;
    // The axes run at the same time, so the pack lasts as long as its slowest axis: 0.1 s on x and
    // 0.08 s on y make 0.1 s, not 0.18 s.
    for (double s : axis_seconds) pack_seconds = std::max(pack_seconds, s);
    seconds_ += pack_seconds;
    std::printf("  -> %.6f s\n", pack_seconds);
    return totals;
  }
  bool BufferIsFull(bool) override { return false; }
  void SetTickTimes(std::uint64_t, const std::vector<double>& tick_times) override {
    tick_times_ = tick_times;
  }

  double seconds() const { return seconds_; }

 private:
  std::vector<double> tick_times_;
  double seconds_ = 0;
  std::size_t packs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: velomar_demo <machine-config.json>\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  Json::Value config;
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!in || !Json::parseFromStream(builder, in, &config, &errors)) {
    std::cerr << "cannot read " << argv[1] << ": " << errors << "\n";
    return 1;
  }
  auto transceiver = std::make_shared<PrintingTransceiver>();
  AccelerationManager planner(transceiver);
  const machine::Error loaded = planner.LoadSettings(config);
  std::printf("LoadSettings: %s\n", MachineErrorToString(loaded).c_str());
  if (loaded != machine::kOk) return 1;
  // Must follow a successful load, since the tick times are empty before it, and precede the first
  // Iterate, which can already send a pack to Move.
  transceiver->SetTickTimes(planner.GetTickTimes().size(), planner.GetTickTimes());
  planner.Initialize();
  planner.ToggleExpendBuffer(false);

  using Palvorin::ToolpathTag;
  struct Command {
    std::vector<float> deltas;  // x, y, z, a
    float feedrate;
    std::vector<ToolpathTag> tags;
    float dwell;  // > 0: a dwell instead of a move
  };
  const float e = 0.8f;  // filament per 20 mm side
  const std::vector<Command> commands = {
      {{20, 0, 0, e}, 60, {Palvorin::Outline}, 0},
      {{0, 20, 0, e}, 60, {Palvorin::Outline}, 0},
      {{-20, 0, 0, e}, 60, {Palvorin::Outline}, 0},
      {{0, -20, 0, e}, 60, {Palvorin::Outline}, 0},
      {{0, 0, 0, -1}, 0, {Palvorin::Retract}, 0},
      {{10, 10, 0.2f, 0}, 150, {Palvorin::TravelMove}, 0},
      {{0, 0, 0, 1}, 0, {Palvorin::Restart}, 0},
      {{}, 0, {}, 0.5f},
  };
  int index = 0;
  for (const Command& c : commands) {
    machine::Error r;
    // kNotReady means the move was not taken, so offering it again after Iterate does not queue it
    // twice.
    do {
      r = c.dwell > 0 ? planner.AddDelay(c.dwell, index, 0)
                      : planner.AddMove(c.deltas, c.feedrate, 0.0f, index, 0, c.tags);
      if (r == machine::kNotReady) planner.Iterate();
    } while (r == machine::kNotReady);
    if (r != machine::kOk) {
      std::printf("command %d: %s\n", index, MachineErrorToString(r).c_str());
      return 1;
    }
    planner.Iterate();
    ++index;
  }
  // With drain mode off Iterate holds blocks back for look-ahead, and the loop below would not see
  // the buffer run empty.
  planner.ToggleExpendBuffer(true);
  while (!planner.BufferIsEmpty()) {
    const machine::Error r = planner.Iterate();
    if (r != machine::kOk) {
      std::printf("Iterate: %s\n", MachineErrorToString(r).c_str());
      return 1;
    }
  }
  std::printf("total time: %.6f s\n", transceiver->seconds());
  return 0;
}
