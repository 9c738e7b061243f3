// Open paths and their stitching into loops.
//
// The chaining order is greedy and quadratic in the number of paths (each path looks at every
// later one). To keep each step cheap, the first and last points of all paths sit in two flat
// arrays that are exchanged together with the paths, so the inner search reads contiguous memory
// instead of the paths' point queues.
#include "garvel/open_path.h"

#include <algorithm>
#include <ostream>
#include <utility>

namespace garvel {

namespace {
constexpr double kNothingFound = 1e100;

// The plain squared distance in the plane, in the same order of operations as a 3-D vector with
// z = 0, so results match findClosestPath bit for bit.
inline double squaredGap(Vector2 const& a, Vector2 const& b) {
  double const dx = a.x - b.x, dy = a.y - b.y;
  return dx * dx + dy * dy + 0.0 * 0.0;
}

// Orders the non-empty paths [0, n) in place and returns the gap before each.
std::vector<double> chain(std::vector<OpenPath>& paths, std::size_t n) {
  std::vector<double> gaps;
  gaps.reserve(n);
  if (n == 0) return gaps;
  gaps.push_back(0);
  std::vector<Vector2> firsts, lasts;
  firsts.reserve(n);
  lasts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    firsts.push_back(paths[i].front());
    lasts.push_back(paths[i].back());
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    Vector2 const from = lasts[i];
    double best = kNothingFound;
    std::size_t found = n;
    for (std::size_t j = i + 1; j < n; ++j) {
      double const d = squaredGap(from, firsts[j]);
      if (d < best) {
        best = d;
        found = j;
      }
    }
    if (found == n) {
      gaps.push_back(kNothingFound);
      continue;
    }
    if (found != i + 1) {
      paths[i + 1].swap(paths[found]);
      std::swap(firsts[i + 1], firsts[found]);
      std::swap(lasts[i + 1], lasts[found]);
    }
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
// (or equal to it, with `joinAtTolerance`). The two public forms differ only in that tie.
void joinChained(std::vector<OpenPath>& paths, double tolerance, bool joinAtTolerance,
                 std::list<Loop>& loops) {
  if (paths.empty()) return;
  std::size_t const n = nonEmptyFirst(paths);
  std::vector<double> const gaps = chain(paths, n);
  auto joins = [&](double gap) { return joinAtTolerance ? !(gap > tolerance) : gap < tolerance; };
  std::size_t i = 0;
  while (i < n) {
    Loop loop;
    appendPoints(paths[i], loop);
    ++i;
    while (i < n && joins(gaps[i])) {
      appendPoints(paths[i], loop);
      ++i;
    }
    loops.push_back(std::move(loop));
  }
}

}  // namespace

void pathsToLoops(std::vector<OpenPath>& paths, double tolerance, std::list<Loop>& loops) {
  joinChained(paths, tolerance, false, loops);
}

std::list<Loop> pathsToLoops(std::vector<OpenPath>& paths, double tolerance) {
  std::list<Loop> loops;
  joinChained(paths, tolerance, true, loops);
  paths.clear();
  return loops;
}

}  // namespace garvel
