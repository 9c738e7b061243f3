// An index over the first points of a set of open paths, for the greedy chaining of
// pathsToLoops: it answers which remaining path's first point lies nearest to a point, with
// exactly the answer of a plain scan over the remaining paths in vector order (findClosestPath),
// while the paths are taken one by one and exchanged with each other.
//
// The plain scan keeps the first path whose squared distance is smaller than every earlier one
// (and than 1e100), so its answer is the smallest distance and, among equal distances, the path
// that stands earliest in the vector at that moment. The index finds the same pair: a k-d tree
// (leaves of a few points) whose nodes keep their bounding box and the smallest position among
// their remaining paths. A node is skipped only when the distance to its box is larger than the
// best found, or equal to it with no earlier position inside. The bound is computed with the
// same floating-point operations as the distance, on the point clamped to the box; rounding is
// monotone, so the bound never exceeds the computed distance of any point in the box and the
// pruning is exact.
//
// Runs on the caller's thread, no locks.
#ifndef GARVEL_SRC_START_INDEX_H
#define GARVEL_SRC_START_INDEX_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "garvel/vector.h"

namespace garvel {
namespace detail {

// What the chaining compares: the squared distance in the plane, in the order of operations of
// findClosestPath (3-D vectors with z = 0), so both give the same bits.
inline double squaredGap(Vector2 const& a, Vector2 const& b) {
  double const dx = a.x - b.x, dy = a.y - b.y;
  return dx * dx + dy * dy + 0.0 * 0.0;
}

class StartIndex {
 public:
  static constexpr std::uint32_t npos = UINT32_MAX;
  static constexpr double kNothingFound = 1e100;

  // Path `id` has its first point at firsts[id] and stands at position id. Points that are not
  // finite are left out: their distance to any point is infinite or not a number, which never
  // wins.
  // REQUIRES: fewer than 2^32 - 1 paths; `firsts` outlives the index.
  explicit StartIndex(std::vector<Vector2> const& firsts);

  // The remaining path nearest to `point` (npos when none is nearer than 1e100) and its squared
  // distance (1e100 when none).
  std::uint32_t nearest(Vector2 const& point, double& distance) const;
  // Path `id` is no longer a candidate.
  void take(std::uint32_t id);
  // Path `id` now stands at `position`.
  void move(std::uint32_t id, std::uint32_t position);
  std::uint32_t positionOf(std::uint32_t id) const { return position_[id]; }

 private:
  struct Node {
    double minX, minY, maxX, maxY;
    std::uint32_t begin, end;   // range of ids_
    std::uint32_t left, right;  // npos for a leaf
    std::uint32_t parent;
    std::uint32_t minPosition;  // among the remaining paths below; npos when none remains
  };
  struct Best {
    double distance;
    std::uint32_t id, position;
  };

  std::uint32_t build(std::uint32_t begin, std::uint32_t end, std::uint32_t parent);
  void search(std::uint32_t node, Vector2 const& point, Best& best) const;
  double bound(Node const& n, Vector2 const& point) const;
  bool mayHold(Node const& n, double bound, Best const& best) const;
  void refresh(std::uint32_t leaf);

  std::vector<Vector2> const& points_;
  std::vector<std::uint32_t> ids_;       // the indexed paths, grouped by leaf
  std::vector<std::uint32_t> position_;  // per path
  std::vector<std::uint32_t> leaf_;      // per path; npos when not indexed
  std::vector<bool> taken_;              // per path
  std::vector<Node> nodes_;
  std::uint32_t root_ = npos;
};

}  // namespace detail
}  // namespace garvel

#endif
