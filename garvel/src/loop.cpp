/*
 * Tests points against a closed loop and rewrites a loop to start at a canonical point. The walks
 * follow the next indices of the node array from head until they return there, so the closing edge
 * is included. An empty loop is handled first, because the do-while walks read a node before
 * checking the end.
 */
#include "garvel/loop.h"

#include <cstdint>
#include <ostream>

namespace garvel {

Loop::Loop(std::vector<Vector2> const& points) {
  reserve(points.size());
  for (Vector2 const& p : points) push_back(p);
}

bool Loop::windingContains(Vector2 const& p) const {
  if (empty()) return false;
  node_array const& n = nodes();
  std::int32_t winding = 0;
  index_type i = head();
  do {
    Vector2 const& a = n[i].point;
    Vector2 const& b = n[n[i].next].point;
    LineSegment2 const edge(a, b);
    // Each edge includes its lower end and excludes its upper one, so a vertex passed on the way
    // up or down counts once, and horizontal edges count in neither branch.
    if (a.y <= p.y) {
      if (p.y < b.y && edge.testLeft(p) > 0) ++winding;
    } else {
      if (b.y <= p.y && edge.testRight(p) > 0) --winding;
    }
    i = n[i].next;
  } while (i != head());
  return winding != 0;
}

bool Loop::onLoop(Vector2 const& p) const {
  if (empty()) return false;
  node_array const& n = nodes();
  index_type i = head();
  do {
    if (LineSegment2(n[i].point, n[n[i].next].point).contains(p)) return true;
    i = n[i].next;
  } while (i != head());
  return false;
}

// Starts at the smallest x, then the smallest y, and keeps the direction: (3, 1), (0, 2), (0, 0)
// becomes (0, 0), (3, 1), (0, 2).
Loop Loop::normalized() const {
  Loop result;
  if (empty()) return result;
  const_iterator start = begin();
  for (const_iterator it = begin(); it != end(); ++it) {
    if (it->x < start->x || (it->x == start->x && it->y < start->y)) start = it;
  }
  result.reserve(size());
  const_iterator it = start;
  do {
    result.push_back(*it);
    ++it;
    if (it == end()) it = begin();
  } while (it != start);
  return result;
}

std::ostream& operator<<(std::ostream& os, Loop const& loop) {
  os << "[";
  bool first = true;
  for (Vector2 const& p : loop) {
    if (!first) os << ",";
    os << p;
    first = false;
  }
  return os << "]";
}

}  // namespace garvel
