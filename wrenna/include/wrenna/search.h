// A small simulated-annealing framework: a problem draws random candidates and neighbours and
// compares them; SASearch anneals over it, keeps the best candidate met and can be run in several
// calls that continue one another. SimpleRandom is the only random source, so a search with a
// given seed over a deterministic problem repeats itself exactly (apart from its time limit, which
// is measured on the local wall clock in whole seconds).
//
// Requirements on the candidate type T: default-constructible, copyable and move-assignable.
// `best` is copied on every improvement, so candidates should share their heavy data.
//
// A search, its problem and its random source are used by one thread at a time.
#ifndef WRENNA_SEARCH_H
#define WRENNA_SEARCH_H

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>

#include "wrenna/export.h"

namespace LibWrenna {

// MT19937 seeded with the seed's unsigned 32-bit value: the reference generator's outputs.
class WRENNA_EXPORT SimpleRandom {
 public:
  explicit SimpleRandom(int seed) : engine_(static_cast<std::uint32_t>(seed)) {}

  // The next 32-bit output.
  std::uint32_t operator()() { return static_cast<std::uint32_t>(engine_()); }
  // Uniform in [0, 1): the output as a float times 2^-32, drawn again when the rounding gave 1.
  float uniform();
  // Uniform in [-1, 1): the same product doubled, minus 1, drawn again when not below 1.
  float uniformSigned();

 private:
  std::mt19937 engine_;
};

// The clock of a search call's time limit: the local wall-clock time in whole seconds. The elapsed
// time is the difference of two readings in microseconds divided by 1000, so it moves in steps of
// 1000 ms. A reading earlier than the one before (the clock or the zone's offset set back) counts
// as no time passed, so a set-back neither ends a search early nor lets it run past its limit
// by the amount set back. Reading the clock fails with std::runtime_error "could not convert
// calendar time to local time" when the wall-clock time cannot be turned into local time.
class WRENNA_EXPORT SearchStopwatch {
 public:
  // Reads the start.
  SearchStopwatch();
  // Reads the clock again: the elapsed milliseconds since the start.
  std::int64_t elapsedMs();

 private:
  std::int64_t lastWallSeconds_;  // the wall-clock second read last
  std::int64_t lastLocalUs_;      // ... as local time
  std::int64_t elapsedUs_ = 0;
};

template <typename T>
class SearchProblem {
 public:
  virtual ~SearchProblem() = default;
  // A candidate drawn from the whole space.
  virtual T randomCandidate(SimpleRandom& random) const = 0;
  // A candidate drawn near `candidate`.
  virtual T randomNeighbor(T const& candidate, SimpleRandom& random) const = 0;
  // True when a is strictly better than b.
  virtual bool isBetter(T const& a, T const& b) const = 0;
};

template <typename T>
class MetricSearchProblem : public SearchProblem<T> {
 public:
  // How far apart a and b are in the measure the comparison uses (the search takes |distance|).
  virtual float getDistance(T const& a, T const& b) const = 0;
};

struct WRENNA_EXPORT SASchedule {
  float initialTemp;    // at the start and after every restart
  float coolingFactor;  // multiplies the temperature after every iteration
};

template <typename T>
class SASearch {
 public:
  using Callback = std::function<bool(T const&)>;

  // Below this temperature the chain restarts from a random candidate (2^-23).
  static constexpr float kTemperatureFloor = 1.1920929e-7f;

  SASearch(SASchedule schedule, int seed) : schedule_(schedule), random_(seed) {}
  virtual ~SASearch() = default;

  // The starting candidate of the first search call; later calls ignore it.
  void setInitialCandidate(T const& candidate) { initial_.reset(new T(candidate)); }

  // Runs annealing iterations for at most maxTimeMs milliseconds (SearchStopwatch: whole seconds,
  // so a limit below 1000 runs until the clock's second changes) and maxIterations candidates
  // produced by this call; negative means no limit. `callback`, when set, is called
  // with `best` each time it is set; returning false ends the call. Returns `best`, valid until
  // the search is changed or destroyed.
  T const& search(MetricSearchProblem<T> const& problem, std::int64_t maxTimeMs,
                  std::int64_t maxIterations, Callback const& callback);

  T const& best() const { return best_; }
  T const& current() const { return current_; }
  bool started() const { return started_; }
  float currTemp() const { return currTemp_; }
  std::int64_t numIterations() const { return numIterations_; }
  std::int64_t numRestarts() const { return numRestarts_; }
  std::int64_t numBacktracks() const { return numBacktracks_; }
  std::int64_t totalTimeMs() const { return totalTimeMs_; }

 private:
  SASchedule schedule_;
  bool started_ = false;
  std::unique_ptr<T> initial_;
  T best_{};
  T current_{};
  float currTemp_ = -1.0f;
  SimpleRandom random_;
  std::int64_t numIterations_ = 0;
  std::int64_t numRestarts_ = 0;
  std::int64_t numBacktracks_ = 0;
  std::int64_t totalTimeMs_ = 0;
};

template <typename T>
T const& SASearch<T>::search(MetricSearchProblem<T> const& problem, std::int64_t maxTimeMs,
                             std::int64_t maxIterations, Callback const& callback) {
  constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();
  if (maxTimeMs < 0) maxTimeMs = kNoLimit;
  if (maxIterations < 0) maxIterations = kNoLimit;
  std::int64_t const atEntry = numIterations_;
  SearchStopwatch stopwatch;

  bool goOn = true;
  if (!started_) {
    current_ = initial_ ? T(*initial_) : problem.randomCandidate(random_);
    best_ = current_;
    ++numIterations_;
    if (callback) goOn = callback(best_);
    currTemp_ = schedule_.initialTemp;
    started_ = true;
  }

  std::int64_t elapsed = 0;
  if (goOn && elapsed < maxTimeMs) {
    while (numIterations_ - atEntry < maxIterations) {
      T candidate;
      if (currTemp_ <= kTemperatureFloor) {
        currTemp_ = schedule_.initialTemp;
        ++numRestarts_;
        candidate = problem.randomCandidate(random_);
      } else {
        candidate = problem.randomNeighbor(current_, random_);
      }
      ++numIterations_;
      if (problem.isBetter(candidate, best_)) {
        best_ = candidate;
        if (callback) goOn = callback(best_);
      }
      float const d = problem.getDistance(candidate, current_);
      if (problem.isBetter(current_, candidate)) {
        float const u = random_.uniform();
        if (std::exp(-std::fabs(d) / currTemp_) > u) {
          current_ = std::move(candidate);
          ++numBacktracks_;
        }
      } else {
        current_ = std::move(candidate);
      }
      currTemp_ *= schedule_.coolingFactor;
      elapsed = stopwatch.elapsedMs();
      if (!goOn || elapsed >= maxTimeMs) break;
    }
  }
  totalTimeMs_ += elapsed;
  return best_;
}

}  // namespace LibWrenna

#endif
