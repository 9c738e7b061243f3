// The local clock that the search's time limit and the orientation problem's statistics read: the
// wall clock turned into local time, as a count of microseconds since 1970-01-01 00:00 local time.
// Local time moves with the wall clock and with daylight saving, so readings can go back.
#ifndef WRENNA_LOCAL_CLOCK_H
#define WRENNA_LOCAL_CLOCK_H

#include <cstdint>
#include <ctime>

namespace LibWrenna {
namespace detail {

// Seconds and microseconds since the epoch, as gettimeofday gives them.
struct WallTime {
  std::int64_t seconds;
  std::int64_t microseconds;
};

// The wall clock (gettimeofday, or the hook below).
WallTime readWallClock();

// The local time of a calendar second, in microseconds (a whole number of seconds). Throws
// std::runtime_error "could not convert calendar time to local time" when localtime_r fails.
std::int64_t localSecondsUs(std::int64_t calendarSeconds);

// The local clock of microsecond resolution: the wall clock's second as local time plus its
// microseconds. Throws as localSecondsUs does.
std::int64_t localMicroseconds();

// Tests replace how the wall clock is read and how a calendar time becomes local time (the second
// hook has localtime_r's contract: null on failure); nullptr restores the system's. Set them only
// while nothing measures on another thread.
using WallClockHook = WallTime (*)();
using LocalTimeHook = std::tm* (*)(std::time_t const*, std::tm*);
void setClockHooks(WallClockHook wallClock, LocalTimeHook localTime);

}  // namespace detail
}  // namespace LibWrenna

#endif
