// Stands in for the wall clock and the local-time conversion that libwrenna's local clock reads
// (the search's time limit, the orientation problem's statistics). Local time is UTC here.
#ifndef WRENNA_TESTS_FAKE_CLOCK_H
#define WRENNA_TESTS_FAKE_CLOCK_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "local_clock.h"

namespace fake_clock {

using LibWrenna::detail::WallTime;

// The wall clock reads these in turn, the last one for ever; when empty it starts at nowUs and
// moves by stepUs after every reading.
inline std::vector<WallTime> readings;
inline std::size_t nextReading = 0;
inline std::int64_t nowUs = 0;
inline std::int64_t stepUs = 0;
// Conversions to local time that succeed before every further one fails; negative: all succeed.
inline int conversionsLeft = -1;

inline WallTime wallClock() {
  if (!readings.empty()) {
    WallTime const r = readings[nextReading];
    if (nextReading + 1 < readings.size()) ++nextReading;
    return r;
  }
  std::int64_t const us = nowUs;
  nowUs += stepUs;
  return WallTime{us / 1000000, us % 1000000};
}

inline std::tm* localTime(std::time_t const* t, std::tm* out) {
  if (conversionsLeft == 0) return nullptr;
  if (conversionsLeft > 0) --conversionsLeft;
  return ::gmtime_r(t, out);
}

// While it lives, the local clock reads the fake wall clock (when `wall`) and converts with the
// fake conversion; it starts from the state given to the fields above.
class Use {
 public:
  explicit Use(bool wall = true) {
    nextReading = 0;
    LibWrenna::detail::setClockHooks(wall ? &wallClock : nullptr, &localTime);
  }
  ~Use() {
    LibWrenna::detail::setClockHooks(nullptr, nullptr);
    readings.clear();
    nowUs = stepUs = 0;
    conversionsLeft = -1;
  }
  Use(Use const&) = delete;
  Use& operator=(Use const&) = delete;
};

}  // namespace fake_clock

#endif
