// The planner's inline rounding against std::round: every one of the 2^32 floats, and doubles at
// the places where rounding can go wrong (halves, the neighbours of halves, the top of the exact
// range) plus random bit patterns. Values must be equal; the sign of a zero result may differ.
#include "rounding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace {

template <class T>
bool sameRounding(T v) {
  T ours = acceleration::RoundHalfAway(v);
  T theirs = std::round(v);
  // NaN compares unequal to itself, so it needs its own test before the comparison below; which
  // NaN comes back is left open.
  if (std::isnan(theirs)) return std::isnan(ours);
  return ours == theirs;  // +0 == -0
}

TEST(Rounding, EveryFloat) {
  // hardware_concurrency() may return 0 when the count is unknown, and the range division below
  // needs at least one worker.
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::atomic<std::uint64_t> wrong{0};
  std::atomic<std::uint32_t> firstWrong{0};
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      // Each end is computed by the same formula as the next begin, so the ranges meet without gap
      // or overlap. With three threads they start at 0, 1431655765 and 2863311530, and the last
      // ends at 2^32.
      std::uint64_t const begin = (std::uint64_t{1} << 32) * w / threads;
      std::uint64_t const end = (std::uint64_t{1} << 32) * (w + 1) / threads;
      std::uint64_t local = 0;
      // The counter has 64 bits because a 32-bit one would wrap to 0 before it reached the end
      // value 2^32 and the last worker would never stop.
      for (std::uint64_t bits = begin; bits < end; ++bits) {
        std::uint32_t const b = static_cast<std::uint32_t>(bits);
        float v;
        std::memcpy(&v, &b, sizeof v);
        if (!sameRounding(v)) {
          // Only a worker's first mismatch is stored, and a later store from another worker
          // replaces it, so the pattern printed is one of those firsts.
          if (local++ == 0) firstWrong = b;
        }
      }
      // Counting locally and adding once keeps the workers from contending for the atomic in the
      // inner loop.
      wrong += local;
    });
  }
  // The workers capture the counters by reference, so they must be joined before the totals are
  // read.
  for (auto& t : workers) t.join();
  EXPECT_EQ(0u, wrong.load()) << "first wrong bit pattern 0x" << std::hex << firstWrong.load();
}

TEST(Rounding, DoublesWhereRoundingCanGoWrong) {
  std::vector<double> values = {0.0,
                                -0.0,
                                0.5,
                                -0.5,
                                1.5,
                                -1.5,
                                2.5,
                                0.49999999999999994,
                                -0.49999999999999994,
                                4503599627370495.5,
                                4503599627370496.0,
                                -4503599627370495.5,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max()};
  for (std::int64_t i = -100000; i <= 100000; ++i) {
    double half = static_cast<double>(i) + 0.5;
    values.push_back(half);
    values.push_back(std::nextafter(half, 0.0));
    values.push_back(std::nextafter(half, 1e300));
    values.push_back(std::nextafter(half, -1e300));
  }
  // Runs from 2^52 down to 2. Below 2^52 doubles are at most 0.5 apart, so top - 0.5 is exact
  // throughout.
  for (double top = 4503599627370496.0; top > 1.0; top /= 2) {
    values.push_back(top - 0.5);
    values.push_back(std::nextafter(top - 0.5, 0.0));
    values.push_back(-(top - 0.5));
  }
  // The fixed seed gives the same bit patterns on each run, so a failure can be repeated.
  std::mt19937_64 random(20261215);
  for (int i = 0; i < 20000000; ++i) {
    std::uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
  }
  std::size_t wrong = 0;
  for (double v : values) {
    if (!sameRounding(v)) {
      if (wrong++ < 5) ADD_FAILURE() << "differs at " << v;
    }
  }
  EXPECT_EQ(0u, wrong);
}

}  // namespace
