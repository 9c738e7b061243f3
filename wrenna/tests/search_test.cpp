#include "wrenna/search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "fake_clock.h"

using namespace LibWrenna;

namespace {

constexpr float kTwoToMinus32 = 2.3283064365386963e-10f;

// Candidates are points on a line; the closer to the target the better. Counts its draws.
struct Point {
  float x = 0;
  int id = 0;  // which draw made it
};

class LineProblem : public MetricSearchProblem<Point> {
 public:
  float target = 42;
  mutable int randomDraws = 0;
  mutable int neighborDraws = 0;

  Point randomCandidate(SimpleRandom& random) const override {
    return Point{random.uniform() * 100, ++randomDraws * 1000};
  }
  Point randomNeighbor(Point const& c, SimpleRandom& random) const override {
    return Point{c.x + random.uniformSigned() * 5, ++neighborDraws};
  }
  bool isBetter(Point const& a, Point const& b) const override {
    return std::fabs(a.x - target) < std::fabs(b.x - target);
  }
  float getDistance(Point const& a, Point const& b) const override {
    return std::fabs(a.x - target) - std::fabs(b.x - target);
  }
};

}  // namespace

TEST(SimpleRandom, IsTheReferenceMersenneTwister) {
  SimpleRandom a(5489);
  std::uint32_t v = 0;
  for (int i = 0; i < 10000; ++i) v = a();
  EXPECT_EQ(v, 4123659995u);  // the reference generator's 10000th output for its default seed
  SimpleRandom one(1);
  EXPECT_EQ(one(), 1791095845u);
  // A negative seed is its unsigned 32-bit value.
  SimpleRandom neg(-1), big(static_cast<int>(4294967295u));
  std::mt19937 ref(4294967295u);
  for (int i = 0; i < 3; ++i) {
    std::uint32_t const r = static_cast<std::uint32_t>(ref());
    EXPECT_EQ(neg(), r);
    EXPECT_EQ(big(), r);
  }
}

TEST(SimpleRandom, FloatDrawsScaleOutputsAndRedrawOnOne) {
  SimpleRandom r(7);
  std::mt19937 ref(7);
  for (int i = 0; i < 100; ++i) {
    float const u = r.uniform();
    EXPECT_EQ(u, static_cast<float>(ref()) * kTwoToMinus32);
    float const s = r.uniformSigned();
    EXPECT_EQ(s, static_cast<float>(ref()) * kTwoToMinus32 * 2 - 1);
    EXPECT_GE(s, -1.0f);
  }
  // Output 18743123 of seed 1 is 4294967182, which becomes exactly 1 as a float: both draws
  // skip it and use the next output.
  for (int signedDraw = 0; signedDraw < 2; ++signedDraw) {
    SimpleRandom g(1);
    std::mt19937 e(1);
    for (long i = 0; i < 18743123; ++i) g();
    e.discard(18743123);
    EXPECT_EQ(static_cast<std::uint32_t>(e()), 4294967182u);
    float const next = static_cast<float>(e()) * kTwoToMinus32;
    if (signedDraw) {
      EXPECT_EQ(g.uniformSigned(), next * 2 - 1);
    } else {
      EXPECT_EQ(g.uniform(), next);
    }
  }
}

TEST(SASearch, FixedSeedsRepeatAndCallsContinueOneAnother) {
  LineProblem p1, p2, p3;  // each counts its own draws into the ids
  SASchedule const schedule{10, 0.9f};
  SASearch<Point> one(schedule, 3), two(schedule, 3), split(schedule, 3);
  Point const& a = one.search(p1, -1, 300, nullptr);
  Point const& b = two.search(p2, -1, 300, nullptr);
  split.search(p3, -1, 120, nullptr);
  Point const& c = split.search(p3, -1, 180, nullptr);
  for (auto* s : {&two, &split}) {
    EXPECT_EQ(s->numIterations(), 300);
    EXPECT_EQ(s->numRestarts(), one.numRestarts());
    EXPECT_EQ(s->numBacktracks(), one.numBacktracks());
    EXPECT_EQ(s->current().x, one.current().x);
    EXPECT_EQ(s->currTemp(), one.currTemp());
  }
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.x, c.x);
  EXPECT_EQ(a.id, c.id);
  EXPECT_EQ(one.numRestarts(), 1);  // 10 * 0.9^k reaches 2^-23 after 174 iterations
  EXPECT_NEAR(a.x, 42, 0.5);
}

TEST(SASearch, ZeroAndOneBudgetsOnlyChooseTheStart) {
  struct Case {
    std::int64_t maxTimeMs, maxIterations;
  };
  for (Case k : {Case{-1, 0}, Case{0, -1}, Case{-1, 1}}) {
    LineProblem p;
    SASearch<Point> s(SASchedule{1, 0.9f}, 1);
    EXPECT_FALSE(s.started());
    EXPECT_EQ(s.currTemp(), -1.0f);
    int calls = 0;
    s.search(p, k.maxTimeMs, k.maxIterations, [&](Point const&) { return ++calls, true; });
    EXPECT_TRUE(s.started());
    EXPECT_EQ(s.numIterations(), 1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(p.randomDraws, 1);
    EXPECT_EQ(p.neighborDraws, 0);
    EXPECT_EQ(s.currTemp(), 1.0f);
    // A later call continues the same chain.
    s.search(p, -1, 5, nullptr);
    EXPECT_EQ(s.numIterations(), 6);
    EXPECT_EQ(p.randomDraws, 1);
    EXPECT_EQ(p.neighborDraws, 5);
  }
}

TEST(SASearch, InitialCandidateCountsOnlyBeforeTheFirstCall) {
  LineProblem p;
  SASearch<Point> s(SASchedule{1, 0.9f}, 1);
  s.setInitialCandidate(Point{7, -1});
  s.setInitialCandidate(Point{42, -2});  // replaces the first
  EXPECT_EQ(s.search(p, -1, 0, nullptr).id, -2);
  EXPECT_EQ(p.randomDraws, 0);
  s.setInitialCandidate(Point{41, -3});
  s.search(p, -1, 10, nullptr);
  EXPECT_EQ(s.best().id, -2);  // nothing beats the target itself
}

TEST(SASearch, RestartsAtTheTemperatureFloor) {
  struct Case {
    float initialTemp, coolingFactor;
    std::int64_t restarts;  // over 50 loop iterations
  };
  // 0.5^23 = 2^-23 is at the floor: iterations 24 and 48 restart.
  for (Case k : {Case{1, 1, 0}, Case{1, 0.5f, 2}, Case{1.1920929e-7f, 1, 50}, Case{1e-9f, 0.5f, 50},
                 Case{std::nanf(""), 0.5f, 0}}) {
    LineProblem p;
    SASearch<Point> s(SASchedule{k.initialTemp, k.coolingFactor}, 9);
    s.search(p, -1, 51, nullptr);
    EXPECT_EQ(s.numRestarts(), k.restarts) << k.initialTemp << " " << k.coolingFactor;
    EXPECT_EQ(p.randomDraws, 1 + k.restarts);
    EXPECT_EQ(p.neighborDraws, 50 - k.restarts);
  }
}

TEST(SASearch, CallbackStopsTheSearch) {
  LineProblem p;
  {
    SASearch<Point> s(SASchedule{1, 0.9f}, 1);
    int calls = 0;
    s.search(p, -1, -1, [&](Point const&) { return ++calls, false; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(s.numIterations(), 1);
  }
  {
    // Stops after the iteration that made the third improvement, cooling included.
    SASearch<Point> s(SASchedule{1, 0.5f}, 1);
    int calls = 0;
    std::int64_t stopAt = 0;
    float tempAtStop = 0;
    s.search(p, -1, -1, [&](Point const& best) {
      EXPECT_EQ(&best, &s.best());
      if (++calls < 3) return true;
      stopAt = s.numIterations();
      tempAtStop = s.currTemp();
      return false;
    });
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(s.numIterations(), stopAt);
    EXPECT_EQ(s.currTemp(), tempAtStop * 0.5f);
  }
}

TEST(SASearch, WorseCandidatesAreAcceptedByTemperature) {
  // At a huge temperature every worse candidate is taken; at a tiny one (but above the floor)
  // none is.
  LineProblem p;
  SASearch<Point> hot(SASchedule{1e30f, 1}, 5), cold(SASchedule{1e-6f, 1}, 5);
  hot.search(p, -1, 200, nullptr);
  cold.search(p, -1, 200, nullptr);
  EXPECT_GT(hot.numBacktracks(), 50);
  EXPECT_EQ(cold.numBacktracks(), 0);
  EXPECT_EQ(cold.current().x, cold.best().x);
}

TEST(SASearch, TimeLimitCountsWholeSecondsOfLocalTime) {
  // The wall clock's readings: the start, then one after every loop iteration.
  struct Case {
    char const* what;
    std::vector<fake_clock::WallTime> readings;
    std::int64_t maxTimeMs, loopIterations, totalTimeMs;
  } const cases[] = {
      {"below a second runs until the second changes",
       {{100, 0}, {100, 400000}, {100, 999999}, {101, 0}},
       1,
       3,
       1000},
      {"a microsecond across a second counts as a second", {{100, 999999}, {101, 0}}, 1, 1, 1000},
      {"a limit of whole seconds", {{100, 500000}, {101, 0}, {101, 999999}}, 1000, 1, 1000},
      {"the elapsed time is never between whole seconds",
       {{100, 0}, {101, 0}, {102, 0}, {103, 0}},
       2500,
       3,
       3000},
      {"a clock set back counts as no time passed",
       {{100, 0}, {101, 0}, {50, 0}, {51, 0}, {52, 0}},
       2500,
       4,
       3000},
      {"so does a clock that stands still after being set back",
       {{100, 0}, {40, 0}, {40, 0}, {41, 0}},
       1000,
       3,
       1000},
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(k.what);
    fake_clock::readings = k.readings;
    fake_clock::Use use;
    LineProblem p;
    SASearch<Point> s(SASchedule{1, 1}, 2);
    s.search(p, k.maxTimeMs, 100, nullptr);
    EXPECT_EQ(s.numIterations(), 1 + k.loopIterations);
    EXPECT_EQ(s.totalTimeMs(), k.totalTimeMs);
  }
}

TEST(SASearch, OneMillisecondRunsUntilTheLocalSecondChanges) {
  LineProblem p;
  SASearch<Point> s(SASchedule{1, 1}, 2);
  auto const before = std::chrono::system_clock::now();
  // The iteration limit only keeps a broken clock from hanging the test.
  s.search(p, 1, 1000000000, nullptr);
  auto const after = std::chrono::system_clock::now();
  EXPECT_EQ(s.totalTimeMs(), 1000);
  EXPECT_GT(s.numIterations(), 2);
  EXPECT_LT(s.numIterations(), 1000000001);
  EXPECT_GT(std::chrono::system_clock::to_time_t(after),
            std::chrono::system_clock::to_time_t(before));
  s.search(p, 0, -1, nullptr);  // no loop, no time
  EXPECT_EQ(s.totalTimeMs(), 1000);
}

TEST(SASearch, FailsWhenTheTimeCannotBeHadAsLocalTime) {
  auto expectFailure = [](SASearch<Point>& s, LineProblem const& p) {
    try {
      s.search(p, -1, 10, nullptr);
      ADD_FAILURE() << "no failure";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), "could not convert calendar time to local time");
    }
  };
  LineProblem p;
  SASearch<Point> s(SASchedule{1, 1}, 2);
  {
    // At the start: nothing is chosen.
    fake_clock::conversionsLeft = 0;
    fake_clock::Use use;
    expectFailure(s, p);
    EXPECT_FALSE(s.started());
    EXPECT_EQ(s.numIterations(), 0);
  }
  {
    // At a measurement, once a new second has to be converted: the iteration is kept.
    fake_clock::stepUs = 1000000;
    fake_clock::conversionsLeft = 1;
    fake_clock::Use use;
    expectFailure(s, p);
    EXPECT_TRUE(s.started());
    EXPECT_EQ(s.numIterations(), 2);
    EXPECT_EQ(s.totalTimeMs(), 0);
  }
  s.search(p, -1, 10, nullptr);  // the system's clock again: the search continues
  EXPECT_EQ(s.numIterations(), 12);
}
