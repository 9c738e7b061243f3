// Open paths and their stitching into loops.
//
// The chaining order is greedy: each path is followed by the later path whose first point lies
// nearest to its last point. A plain scan makes that quadratic in the number of paths (a cut
// through a million separate shells gives a million paths, some 5e11 distances); the first
// points sit in an index (start_index.h) that gives the plain scan's answer, ties included, in
// about logarithmic time per step.
#include "garvel/open_path.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <utility>

#include "start_index.h"

namespace garvel {

namespace {
constexpr double kNothingFound = detail::StartIndex::kNothingFound;
// Steps of the chaining and the joining between two calls of the caller's check.
constexpr std::size_t kCheckEvery = 4096;

void checkAt(std::size_t step, std::function<void()> const& check) {
  if (check && step % kCheckEvery == 0) check();
}

// Orders the non-empty paths [0, n) in place and returns the gap before each.
std::vector<double> chain(std::vector<OpenPath>& paths, std::size_t n,
                          std::function<void()> const& check) {
  std::vector<double> gaps;
  gaps.reserve(n);
  if (n == 0) return gaps;
  gaps.push_back(0);
  // The ends by the paths' original places (their ids); pathAt maps the vector's positions to
  // ids as the exchanges move the paths.
  std::vector<Vector2> firsts, lasts;
  firsts.reserve(n);
  lasts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    firsts.push_back(paths[i].front());
    lasts.push_back(paths[i].back());
  }
  std::vector<std::uint32_t> pathAt(n);
  for (std::size_t i = 0; i < n; ++i) pathAt[i] = static_cast<std::uint32_t>(i);
  detail::StartIndex index(firsts);
  index.take(pathAt[0]);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    checkAt(i + 1, check);
    double best = kNothingFound;
    std::uint32_t const found = index.nearest(lasts[pathAt[i]], best);
    std::uint32_t const next = pathAt[i + 1];
    if (found == detail::StartIndex::npos) {
      index.take(next);
      gaps.push_back(kNothingFound);
      continue;
    }
    if (found != next) {
      // An exchange: the path at i + 1 takes the found path's place.
      std::size_t const at = index.positionOf(found);
      paths[i + 1].swap(paths[at]);
      pathAt[i + 1] = found;
      pathAt[at] = next;
      index.move(next, static_cast<std::uint32_t>(at));
    }
    index.take(found);
    gaps.push_back(best);
  }
  return gaps;
}

// Empty paths have no ends to chain: move them behind the others, keeping the order of both.
std::size_t nonEmptyFirst(std::vector<OpenPath>& paths) {
  auto const it = std::stable_partition(paths.begin(), paths.end(),
                                        [](OpenPath const& p) { return !p.empty(); });
  return static_cast<std::size_t>(it - paths.begin());
}

void appendPoints(OpenPath const& path, Loop& loop) {
  for (Vector2 const& p : path) loop.push_back(p);
}
}  // namespace

LineSegment2 OpenPath::segmentAfterPoint(const_iterator pos) const {
  const_iterator next = pos;
  ++next;
  return LineSegment2(*pos, next == end() ? *pos : *next);
}

LineSegment2 OpenPath::segmentAfterPoint(const_reverse_iterator pos) const {
  const_reverse_iterator next = pos;
  ++next;
  return LineSegment2(*pos, next == rend() ? *pos : *next);
}

double OpenPath::distance() const {
  double total = 0;
  for (const_iterator it = begin(); it != end(); ++it) total += segmentAfterPoint(it).length();
  return total;
}

std::ostream& operator<<(std::ostream& os, OpenPath const& path) {
  os << "[";
  bool first = true;
  for (Vector2 const& p : path) {
    if (!first) os << ",";
    os << p;
    first = false;
  }
  return os << "(end)]";
}

double findClosestPath(Vector2 const& point, std::vector<OpenPath>::iterator first,
                       std::vector<OpenPath>::iterator last,
                       std::vector<OpenPath>::iterator& closest) {
  closest = last;
  double best = kNothingFound;
  for (auto it = first; it != last; ++it) {
    if (it->empty()) continue;
    Vector3 const d = Vector3(point, 0) - Vector3(it->front(), 0);
    double const sq = d.squaredMagnitude();
    if (sq < best) {
      best = sq;
      closest = it;
    }
  }
  return best;
}

namespace {

// Chains the paths, then joins consecutive ones into loops while their gap is below the tolerance
// (or equal to it, with `joinAtTolerance`). The two public forms differ only in that tie. The
// loops are made apart and appended at the end, so a check that throws leaves `loops` as it was.
void joinChained(std::vector<OpenPath>& paths, double tolerance, bool joinAtTolerance,
                 std::list<Loop>& loops, std::function<void()> const& check) {
  if (paths.empty()) return;
  std::size_t const n = nonEmptyFirst(paths);
  std::vector<double> const gaps = chain(paths, n, check);
  auto joins = [&](double gap) { return joinAtTolerance ? !(gap > tolerance) : gap < tolerance; };
  std::list<Loop> made;
  std::size_t i = 0;
  while (i < n) {
    Loop loop;
    do {
      checkAt(i + 1, check);
      appendPoints(paths[i], loop);
      ++i;
    } while (i < n && joins(gaps[i]));
    made.push_back(std::move(loop));
  }
  loops.splice(loops.end(), made);
}

}  // namespace

void pathsToLoops(std::vector<OpenPath>& paths, double tolerance, std::list<Loop>& loops) {
  joinChained(paths, tolerance, false, loops, {});
}

void pathsToLoops(std::vector<OpenPath>& paths, double tolerance, std::list<Loop>& loops,
                  std::function<void()> const& check) {
  joinChained(paths, tolerance, false, loops, check);
}

std::list<Loop> pathsToLoops(std::vector<OpenPath>& paths, double tolerance) {
  std::list<Loop> loops;
  joinChained(paths, tolerance, true, loops, {});
  paths.clear();
  return loops;
}

}  // namespace garvel
