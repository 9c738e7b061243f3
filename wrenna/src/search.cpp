// The random source of the search framework; the templates live in the header.
#include "wrenna/search.h"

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

}  // namespace LibWrenna
