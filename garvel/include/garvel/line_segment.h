// A directed segment in the plane, with side tests, intersection and a collinearity test.
// A plain value: nothing allocated, nothing thrown, safe to use from any thread.
#ifndef GARVEL_LINE_SEGMENT_H
#define GARVEL_LINE_SEGMENT_H

#include <iosfwd>

#include "garvel/export.h"
#include "garvel/vector.h"

namespace garvel {

struct GARVEL_EXPORT LineSegment2 {
  Vector2 start;
  Vector2 end;

  LineSegment2() = default;
  LineSegment2(Vector2 const& s, Vector2 const& e) : start(s), end(e) {}
  LineSegment2(LineSegment2 const&) = default;
  LineSegment2& operator=(LineSegment2 const&) = default;

  bool operator==(LineSegment2 const& o) const { return start == o.start && end == o.end; }
  bool operator!=(LineSegment2 const& o) const { return !(*this == o); }

  double squaredLength() const { return (end - start).squaredMagnitude(); }
  double length() const { return (end - start).magnitude(); }
  Vector2 direction() const { return end - start; }
  // The direction turned a quarter turn counter-clockwise, not normalised.
  Vector2 normal() const {
    Vector2 const d = end - start;
    return Vector2(-d.y, d.x);
  }
  // Lengthened by d beyond the end (or before the start); a zero-length segment gives
  // not-a-number coordinates.
  LineSegment2 elongate(double const& d) const {
    return LineSegment2(start, end + d * (end - start).unit());
  }
  LineSegment2 prelongate(double const& d) const {
    return LineSegment2(start + d * (start - end).unit(), end);
  }
  LineSegment2 flip() const { return LineSegment2(end, start); }

  // Positive when p lies left of the line from start to end, zero on it.
  double testLeft(Vector2 const& p) const { return (end - start).crossProduct(p - start); }
  // Positive when p lies right of the line from start to end; computed from the end point.
  double testRight(Vector2 const& p) const { return (start - end).crossProduct(p - end); }

  // p on the segment: the cross product (not the distance) within 0.01, and between the ends.
  bool contains(Vector2 const& p) const;

  // Whether the two segments cross. Collinear segments never do; a point exactly on the other
  // line counts on its right side, so touching ends count only for some placements.
  bool intersects(LineSegment2 const& other) const;

  // On true, point holds the crossing point; on false point is unchanged.
  bool intersectionPoint(LineSegment2 const& other, Vector2& point) const;
};

inline bool intersects(LineSegment2 const& a, LineSegment2 const& b) { return a.intersects(b); }

// Whether first.start, the joint (midpoint of first.end and second.start) and second.end lie on
// one line within tolerance on twice the triangle's area. Always writes joint.
GARVEL_EXPORT bool collinear(LineSegment2 const& first, LineSegment2 const& second,
                             double tolerance, Vector2& joint);

// "(x1, y1) -> (x2, y2)"
GARVEL_EXPORT std::ostream& operator<<(std::ostream& os, LineSegment2 const& s);

}  // namespace garvel

#endif
