// Q14: a signed 32-bit fixed-point number with 14 fraction bits (1.0 = 16384). The junction limits
// and the iterative solver compute in it so that their results match the firmware bit for bit.
// Arithmetic wraps like the 32-bit integers it is made of.
#ifndef ACCELERATION_Q14_H_
#define ACCELERATION_Q14_H_

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

class Q14 {
 public:
  constexpr Q14() = default;
  // x × 16384, truncated towards zero. Values beyond the 32-bit range saturate and NaN gives 0,
  // where a plain conversion would be undefined.
  explicit Q14(float x) : raw_(FromFloat(x)) {}
  static constexpr Q14 FromRaw(std::int32_t raw) {
    Q14 q;
    q.raw_ = raw;
    return q;
  }
  constexpr std::int32_t raw() const { return raw_; }
  float ToFloat() const { return static_cast<float>(raw_) * 6.103515625e-05f; }
  explicit operator float() const { return ToFloat(); }

  friend Q14 operator+(Q14 a, Q14 b) { return FromRaw(Wrap(std::int64_t(a.raw_) + b.raw_)); }
  friend Q14 operator-(Q14 a, Q14 b) { return FromRaw(Wrap(std::int64_t(a.raw_) - b.raw_)); }
  friend Q14 operator*(Q14 a, Q14 b) {
    return FromRaw(Wrap((std::int64_t(a.raw_) * b.raw_) >> 14));
  }
  // (a × 2^28) / b, then >> 14. Division by zero, undefined for the integers, gives 0.
  friend Q14 operator/(Q14 a, Q14 b) {
    if (b.raw_ == 0) return Q14();
    return FromRaw(Wrap((std::int64_t(a.raw_) * (std::int64_t(1) << 28) / b.raw_) >> 14));
  }
  Q14 operator-() const { return FromRaw(Wrap(-std::int64_t(raw_))); }
  Q14& operator+=(Q14 o) { return *this = *this + o; }
  Q14& operator-=(Q14 o) { return *this = *this - o; }
  Q14& operator*=(Q14 o) { return *this = *this * o; }
  Q14& operator/=(Q14 o) { return *this = *this / o; }
  friend bool operator<(Q14 a, Q14 b) { return a.raw_ < b.raw_; }
  friend bool operator>(Q14 a, Q14 b) { return a.raw_ > b.raw_; }
  friend bool operator<=(Q14 a, Q14 b) { return a.raw_ <= b.raw_; }
  friend bool operator>=(Q14 a, Q14 b) { return a.raw_ >= b.raw_; }
  friend bool operator==(Q14 a, Q14 b) { return a.raw_ == b.raw_; }
  friend bool operator!=(Q14 a, Q14 b) { return a.raw_ != b.raw_; }
  friend std::ostream& operator<<(std::ostream& os, Q14 q) { return os << q.ToFloat(); }

 private:
  static std::int32_t Wrap(std::int64_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  }
  static std::int32_t FromFloat(float x) {
    const float scaled = x * 16384.0f;
#if defined(__SSE__) || defined(__x86_64__)
    // The truncating conversion answers INT32_MIN for everything out of range (and NaN); only then
    // do the checks below run. In range it is the plain conversion.
    const std::int32_t fast = _mm_cvtt_ss2si(_mm_set_ss(scaled));
    if (fast != std::numeric_limits<std::int32_t>::min()) return fast;
#endif
    if (scaled > -2147483648.0f && scaled < 2147483647.0f) return static_cast<std::int32_t>(scaled);
    if (!(scaled == scaled)) return 0;
    if (scaled >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
    if (scaled <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(scaled);
  }

  std::int32_t raw_ = 0;
};

inline Q14 abs(Q14 a) { return a > Q14() ? a : -a; }
inline Q14 max(Q14 a, Q14 b) { return a < b ? b : a; }
inline Q14 min(Q14 a, Q14 b) { return b < a ? b : a; }

// Integer square root found bit by bit, shifted back to 14 fraction bits; 0 for negative values.
inline Q14 sqrt(Q14 a) {
  if (a.raw() < 0) return Q14();
  std::uint32_t value = static_cast<std::uint32_t>(a.raw());
  std::uint32_t root = 0;
  for (std::uint32_t bit = 1u << 30; bit != 0; bit >>= 2) {
    if (value >= root + bit) {
      value -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
  }
  return Q14::FromRaw(static_cast<std::int32_t>(root << 7));
}

// 1 when x > 0, otherwise -1.
inline int sign(float x) { return x > 0 ? 1 : -1; }

#endif  // ACCELERATION_Q14_H_
