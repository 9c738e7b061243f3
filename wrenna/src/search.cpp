// The random source of the search framework; the templates live in the header.
#include "wrenna/search.h"

#include "local_clock.h"

namespace LibWrenna {

namespace {
constexpr float kTwoToMinus32 = 2.3283064365386963e-10f;
}

float SimpleRandom::uniform() {
  for (;;) {
    // The conversion rounds to nearest, so outputs near 2^32 become exactly 1: draw again.
    float const u = static_cast<float>((*this)()) * kTwoToMinus32 + 0.0f;
    if (u < 1.0f) return u;
  }
}

float SimpleRandom::uniformSigned() {
  for (;;) {
    float const u = static_cast<float>((*this)()) * kTwoToMinus32 * 2.0f - 1.0f;
    if (u < 1.0f) return u;
  }
}

SearchStopwatch::SearchStopwatch()
    : lastWallSeconds_(detail::readWallClock().seconds),
      lastLocalUs_(detail::localSecondsUs(lastWallSeconds_)) {}

std::int64_t SearchStopwatch::elapsedMs() {
  std::int64_t const wall = detail::readWallClock().seconds;
  // Within the second read last the local time is the same: the loop's measurements stay cheap.
  if (wall != lastWallSeconds_) {
    std::int64_t const local = detail::localSecondsUs(wall);
    if (local > lastLocalUs_) elapsedUs_ += local - lastLocalUs_;
    lastWallSeconds_ = wall;
    lastLocalUs_ = local;
  }
  return elapsedUs_ / 1000;
}

}  // namespace LibWrenna
