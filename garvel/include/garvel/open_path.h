// Open polylines, and the stitching of the open paths of a height cut into closed loops.
// Run on the caller's thread, no locks.
#ifndef GARVEL_OPEN_PATH_H
#define GARVEL_OPEN_PATH_H

#include <deque>
#include <functional>
#include <iosfwd>
#include <list>
#include <vector>

#include "garvel/export.h"
#include "garvel/line_segment.h"
#include "garvel/loop.h"
#include "garvel/vector.h"

namespace garvel {

// Runs from front to back and does not close.
class GARVEL_EXPORT OpenPath : public std::deque<Vector2> {
 public:
  using std::deque<Vector2>::deque;

  // The segment to the following point in the position's direction; at the last point in that
  // direction, the zero-length segment at that point. REQUIRES: pos names a point of this path.
  LineSegment2 segmentAfterPoint(const_iterator pos) const;
  LineSegment2 segmentAfterPoint(const_reverse_iterator pos) const;
  // The length of the polyline; 0 for fewer than two points.
  double distance() const;
};

// "[[x, y],[x, y](end)]"; an empty path is "[(end)]".
GARVEL_EXPORT std::ostream& operator<<(std::ostream& os, OpenPath const& path);

// Finds the path in [first, last) whose first point is nearest to point and returns the squared
// distance. closest is set to last (and 1e100 returned) when none is nearer than 1e100. Ties keep
// the earlier path; empty paths are never chosen.
GARVEL_EXPORT double findClosestPath(Vector2 const& point, std::vector<OpenPath>::iterator first,
                                     std::vector<OpenPath>::iterator last,
                                     std::vector<OpenPath>::iterator& closest);

// Chains each path to the later path whose first point is nearest to its last point (exchanging
// it into the next place), then joins consecutive paths into one loop while the squared gap is
// below tolerance, and appends the loops to `loops` (which is not cleared). Paths are never
// reversed; the vector is reordered in place. Empty paths add no points and no loops: they are
// moved behind the others first.
GARVEL_EXPORT void pathsToLoops(std::vector<OpenPath>& paths, double tolerance,
                                std::list<Loop>& loops);
// The same, calling `check` every few million distances while it orders the paths and every few
// thousand paths while it joins them (a cut through a million shells gives a million paths, some
// 5e11 distances); `check` may throw to stop, and what it throws comes out. The paths are then
// partly reordered, all still in the vector with their points, and `loops` is as it was.
GARVEL_EXPORT void pathsToLoops(std::vector<OpenPath>& paths, double tolerance,
                                std::list<Loop>& loops, std::function<void()> const& check);

// As above, but consumes the paths (the vector ends empty) and returns the loops; a gap equal to
// the tolerance joins here.
GARVEL_EXPORT std::list<Loop> pathsToLoops(std::vector<OpenPath>& paths, double tolerance);

}  // namespace garvel

#endif
