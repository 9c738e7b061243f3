// Rounding half away from zero, as std::round does, inline: without SSE4.1 the compiler calls the
// library for std::round, and the planner rounds a few numbers per leg.
//
// Below 2^23 (float) or 2^52 (double) a value splits exactly into its truncated integer part and a
// fraction (both exact), and adding one to the integer part is exact; from there on every value is
// already whole, as are infinities, and NaN stays NaN. The one difference from std::round is the
// sign of a zero result (std::round(-0.3) is -0.0, this gives +0.0): use it only where the result
// becomes an integer or is compared.
#ifndef ACCELERATION_ROUNDING_H_
#define ACCELERATION_ROUNDING_H_

#include <cmath>
#include <cstdint>

namespace acceleration {

inline float RoundHalfAway(float v) {
  if (!(std::fabs(v) < 8388608.0f)) return v;
  const float t = static_cast<float>(static_cast<std::int32_t>(v));
  const float f = v - t;
  if (f >= 0.5f) return t + 1.0f;
  if (f <= -0.5f) return t - 1.0f;
  return t;
}

inline double RoundHalfAway(double v) {
  if (!(std::fabs(v) < 4503599627370496.0)) return v;
  const double t = static_cast<double>(static_cast<std::int64_t>(v));
  const double f = v - t;
  if (f >= 0.5) return t + 1.0;
  if (f <= -0.5) return t - 1.0;
  return t;
}

}  // namespace acceleration

#endif  // ACCELERATION_ROUNDING_H_
