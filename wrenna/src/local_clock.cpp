/*
 * Turns the wall clock into microseconds of local time. localMicroseconds takes one reading,
 * localSecondsUs breaks its second into a local date and time of day, and daysFromCivil turns the
 * date into a day count.
 */
#include "local_clock.h"

#include <sys/time.h>

#include <atomic>
#include <boost/throw_exception.hpp>
#include <stdexcept>

namespace LibWrenna {
namespace detail {

namespace {

std::atomic<WallClockHook> wallClockHook{nullptr};
std::atomic<LocalTimeHook> localTimeHook{nullptr};

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar (month 1..12).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so a leap day falls at the year's end; January and February
  // belong to the year before.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years too: -1 gives era -1 and year 399 of it.
  std::int64_t const era = (year >= 0 ? year : year - 399) / 400;
  auto const yearOfEra = static_cast<unsigned>(year - era * 400);
  unsigned const dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  unsigned const dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // For 1970-01-01 the year is 1969, era 4, year of era 369 and day of year 306; that makes 584388
  // + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

}  // namespace

WallTime readWallClock() {
  if (WallClockHook hook = wallClockHook.load(std::memory_order_relaxed)) return hook();
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return WallTime{static_cast<std::int64_t>(now.tv_sec), static_cast<std::int64_t>(now.tv_usec)};
}

std::int64_t localSecondsUs(std::int64_t calendarSeconds) {
  std::time_t const t = static_cast<std::time_t>(calendarSeconds);
  std::tm local{};
  LocalTimeHook hook = localTimeHook.load(std::memory_order_relaxed);
  if ((hook ? hook(&t, &local) : ::localtime_r(&t, &local)) == nullptr)
    boost::throw_exception(std::runtime_error("could not convert calendar time to local time"));
  std::int64_t const days =
      daysFromCivil(static_cast<std::int64_t>(local.tm_year) + 1900,
                    static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday));
  // 01:30 on 1970-01-02 local time gives 86400 + 3600 + 1800 = 91800 seconds.
  std::int64_t const seconds = days * 86400 + static_cast<std::int64_t>(local.tm_hour) * 3600 +
                               static_cast<std::int64_t>(local.tm_min) * 60 + local.tm_sec;
  return seconds * 1000000;
}

std::int64_t localMicroseconds() {
  WallTime const now = readWallClock();
  return localSecondsUs(now.seconds) + now.microseconds;
}

void setClockHooks(WallClockHook wallClock, LocalTimeHook localTime) {
  wallClockHook.store(wallClock, std::memory_order_relaxed);
  localTimeHook.store(localTime, std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace LibWrenna
