/*
 * Geometric tests on plane segments: whether a point lies on one, whether and where two cross, and
 * whether two nearly joined ones form a straight line. They rest on the sign or size of cross
 * products, and the crossing point is computed only after the crossing test has succeeded.
 */
#include "garvel/line_segment.h"

#include <cmath>
#include <ostream>

namespace garvel {

namespace {
// +1 for zero and above, -1 otherwise (not-a-number included).
int side(double v) { return v >= 0 ? 1 : -1; }

// How far a point may stray from the line, measured on the cross product itself.
constexpr double kContainsCross = 0.01;
}  // namespace

// The tolerance applies to the cross product, so the allowed distance shrinks with length. On (0,
// 0) to (10, 0), the point (5, 0.0005) gives 0.005 and passes, while (5, 0.002) gives 0.02 and
// fails. The dot product then rejects points beyond either end.
bool LineSegment2::contains(Vector2 const& p) const {
  if (p == start || p == end) return true;
  Vector2 const d = end - start;
  Vector2 const v = p - start;
  if (std::fabs(d.crossProduct(v)) > kContainsCross) return false;
  double const k = d.dotProduct(v);
  if (k < 0) return false;
  return k <= d.dotProduct(d);
}

// Each segment's ends must fall on different sides of the other's line. A zero-length segment
// yields the same side twice, so it never crosses anything.
bool LineSegment2::intersects(LineSegment2 const& o) const {
  Vector2 const& a = start;
  Vector2 const& b = end;
  Vector2 const& c = o.start;
  Vector2 const& d = o.end;
  int const s1 = side((d - a).crossProduct(b - a));
  int const s2 = side((c - a).crossProduct(b - a));
  if (s1 == s2) return false;
  int const s3 = side((b - c).crossProduct(d - c));
  int const s4 = side((a - c).crossProduct(d - c));
  return s3 != s4;
}

bool LineSegment2::intersectionPoint(LineSegment2 const& o, Vector2& point) const {
  if (!intersects(o)) return false;
  Vector2 const u = (end - start).unit();
  Vector2 const w = (o.end - o.start).unit();
  Vector2 const n = Vector2(-w.y, w.x).unit();
  // Projecting on n, the normal of the other segment, gives the distance along u to the other
  // line.
  double const t = (o.start - start).dotProduct(n) / u.dotProduct(n);
  point = start + t * u;
  return true;
}

bool collinear(LineSegment2 const& first, LineSegment2 const& second, double tolerance,
               Vector2& joint) {
  // The midpoint of the gap is written even when the answer is false.
  joint = Vector2((first.end.x + second.start.x) / 2, (first.end.y + second.start.y) / 2);
  double const c = (joint - first.start).crossProduct(second.end - first.start);
  return tequals(c, 0, tolerance);
}

std::ostream& operator<<(std::ostream& os, LineSegment2 const& s) {
  return os << "(" << s.start.x << ", " << s.start.y << ") -> (" << s.end.x << ", " << s.end.y
            << ")";
}

}  // namespace garvel
