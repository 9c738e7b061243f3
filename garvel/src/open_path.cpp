// Open paths and their stitching into loops.
//
// The chaining order is greedy and quadratic in the number of paths (each path looks at every
// later one). To keep each step cheap, the first points of all paths sit in two flat arrays (x and
// y apart) and the last points in a third, exchanged together with the paths, so the inner scan
// reads contiguous memory instead of the paths' point queues, several candidates at a time.
#include "garvel/open_path.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <utility>

namespace garvel {

namespace {
constexpr double kNothingFound = 1e100;
// Steps of the joining between two calls of the caller's check.
constexpr std::size_t kCheckEvery = 4096;
// Distances the chaining computes between two calls of the caller's check (a few milliseconds).
constexpr std::size_t kCheckWork = std::size_t(1) << 22;

void checkAt(std::size_t step, std::function<void()> const& check) {
  if (check && step % kCheckEvery == 0) check();
}

// The plain squared distance in the plane, in the same order of operations as a 3-D vector with
// z = 0, so results match findClosestPath bit for bit.
inline double squaredGap(double ax, double ay, double bx, double by) {
  double const dx = ax - bx, dy = ay - by;
  return dx * dx + dy * dy + 0.0 * 0.0;
}

#if defined(__x86_64__) && defined(__GNUC__)
// On processors with AVX the scan runs over whole blocks of candidates from `j` on, sixteen at a
// time in four independent minima (a running index would chain every step to the one before).
// leastBlockAvx returns the first block whose least distance beats `best`, or `end`, and lowers
// `best` to it; `j` ends after the last whole block. The same operations as squaredGap, lane by
// lane and without fused multiply-adds, give the same doubles (its last "+ 0 * 0" changes no sum
// of two squares, and is left out); a distance that is not a number never passes the minimum's
// second operand, the minimum so far. Elsewhere the plain loop below scans every candidate.
constexpr std::size_t kBlock = 64;

__attribute__((target("avx"))) inline __m256d gapsAvx(__m256d p_x, __m256d p_y, double const* xs,
                                                      double const* ys) {
  __m256d const dx = _mm256_sub_pd(p_x, _mm256_loadu_pd(xs));
  __m256d const dy = _mm256_sub_pd(p_y, _mm256_loadu_pd(ys));
  return _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy));
}

__attribute__((target("avx"))) std::size_t leastBlockAvx(double px, double py, double const* xs,
                                                         double const* ys, std::size_t& j,
                                                         std::size_t end, double& best) {
  std::size_t foundBlock = end;
  __m256d const p_x = _mm256_set1_pd(px), p_y = _mm256_set1_pd(py);
  for (; j + kBlock <= end; j += kBlock) {
    __m256d m0 = _mm256_set1_pd(kNothingFound), m1 = m0, m2 = m0, m3 = m0;
    for (std::size_t k = j; k < j + kBlock; k += 16) {
      m0 = _mm256_min_pd(gapsAvx(p_x, p_y, xs + k, ys + k), m0);
      m1 = _mm256_min_pd(gapsAvx(p_x, p_y, xs + k + 4, ys + k + 4), m1);
      m2 = _mm256_min_pd(gapsAvx(p_x, p_y, xs + k + 8, ys + k + 8), m2);
      m3 = _mm256_min_pd(gapsAvx(p_x, p_y, xs + k + 12, ys + k + 12), m3);
    }
    __m256d const m4 = _mm256_min_pd(_mm256_min_pd(m0, m1), _mm256_min_pd(m2, m3));
    __m128d const m = _mm_min_pd(_mm256_castpd256_pd128(m4), _mm256_extractf128_pd(m4, 1));
    double const least = _mm_cvtsd_f64(_mm_min_sd(m, _mm_unpackhi_pd(m, m)));
    if (least < best) {
      best = least;
      foundBlock = j;
    }
  }
  return foundBlock;
}

bool hasAvx() {
  __builtin_cpu_init();  // this may run before the compiler library's own initialisation
  return __builtin_cpu_supports("avx");
}
bool const kHasAvx = hasAvx();
#endif

// findClosestPath's scan over the first points [begin, end): the position of the first one at the
// smallest squared distance from (px, py) below `best`, or `end`; `best` becomes that distance.
// A distance that is not a number never wins, and of equal ones the earliest does.
std::size_t nearestStart(double px, double py, double const* xs, double const* ys,
                         std::size_t begin, std::size_t end, double& best) {
  std::size_t found = end;
  std::size_t j = begin;
#if defined(__x86_64__) && defined(__GNUC__)
  // The first block whose least distance beats the best holds the answer; a plain scan of that
  // block finds it.
  std::size_t const foundBlock = kHasAvx ? leastBlockAvx(px, py, xs, ys, j, end, best) : end;
  if (foundBlock != end)
    for (std::size_t k = foundBlock;; ++k)
      if (squaredGap(px, py, xs[k], ys[k]) == best) {
        found = k;
        break;
      }
#endif
  for (; j < end; ++j) {
    double const d = squaredGap(px, py, xs[j], ys[j]);
    if (d < best) {
      best = d;
      found = j;
    }
  }
  return found;
}

// Orders the non-empty paths [0, n) in place and returns the gap before each.
std::vector<double> chain(std::vector<OpenPath>& paths, std::size_t n,
                          std::function<void()> const& check) {
  std::vector<double> gaps;
  gaps.reserve(n);
  if (n == 0) return gaps;
  gaps.push_back(0);
  std::vector<double> firstX, firstY;
  std::vector<Vector2> lasts;
  firstX.reserve(n);
  firstY.reserve(n);
  lasts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    firstX.push_back(paths[i].front().x);
    firstY.push_back(paths[i].front().y);
    lasts.push_back(paths[i].back());
  }
  std::size_t work = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    work += n - i;
    if (check && work >= kCheckWork) {
      work = 0;
      check();
    }
    double best = kNothingFound;
    std::size_t const found =
        nearestStart(lasts[i].x, lasts[i].y, firstX.data(), firstY.data(), i + 1, n, best);
    if (found == n) {
      gaps.push_back(kNothingFound);
      continue;
    }
    if (found != i + 1) {
      // An exchange: the path at i + 1 takes the found path's place.
      paths[i + 1].swap(paths[found]);
      std::swap(firstX[i + 1], firstX[found]);
      std::swap(firstY[i + 1], firstY[found]);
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
