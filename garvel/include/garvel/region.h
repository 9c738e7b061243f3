// Planar regions: sets of closed loops (outlines, holes, islands in holes) with boolean
// operations, offsets, Minkowski sums, translation, area and centroid.
//
// Polygon arithmetic runs in the clipping library on signed 64-bit integers at 65536 units per
// loop unit, so a region keeps two caches, each built on demand from the other: the loop list
// (doubles) and the clipping path list (fixed point). Loop to path truncates toward zero and
// walks each loop backwards; path to loop scales by 2^-16 and walks each path backwards. Outer
// boundaries of clipping results therefore run clockwise as loops (x right, y up) and have a
// positive area.
//
// Const operations fill the caches: use one region from one thread at a time, even for reading.
// Errors: CoordinateError for coordinates that have no fixed-point form, ClippingError when the
// clipping library fails, ContainmentException for nesting a loop without points.
#ifndef GARVEL_REGION_H
#define GARVEL_REGION_H

#include <cstddef>
#include <iosfwd>
#include <list>
#include <memory>
#include <polyclipping/clipper.hpp>
#include <vector>

#include "garvel/export.h"
#include "garvel/loop.h"
#include "garvel/vector.h"

namespace garvel {

class DiscreteRegion;
namespace detail {
struct IslandIndex;
}

using ClipperPath = std::vector<ClipperLib::IntPoint>;
using ClipperPaths = std::vector<ClipperPath>;

// Appends the path's points, last to first, scaled by 2^-16. loop is not cleared.
GARVEL_EXPORT void ClPolygonToLoop(ClipperPath const& path, Loop& loop);
// Replaces loops by one loop per path.
GARVEL_EXPORT void ClPolygonToLoop(ClipperPaths const& paths, std::list<Loop>& loops);
// Replaces paths by one path per loop: each loop walked backwards from its head, scaled by 65536
// and truncated toward zero. Throws CoordinateError for a coordinate that is not finite or whose
// scaled value does not fit a signed 64-bit integer.
GARVEL_EXPORT void LoopsToClPolygons(std::list<Loop> const& loops, ClipperPaths& paths);
GARVEL_EXPORT void LoopToClPolygon(Loop const& loop, ClipperPath& path);

class GARVEL_EXPORT Region {
 public:
  // An empty loop list, no path list.
  Region();
  Region(Loop const& loop);
  Region(Loop&& loop);
  Region(std::list<Loop> const& loops);
  Region(std::list<Loop>&& loops);
  Region(ClipperPaths&& paths);
  Region(Region const& o);
  Region(Region&& o) noexcept;
  Region& operator=(Region const& o);
  Region& operator=(Region&& o) noexcept;
  ~Region();
  void swap(Region& o) noexcept;

  // The loop list, built from the paths when absent (the paths stay).
  std::list<Loop> const& getLoops() const;
  // The loop list for changing; discards the path list.
  std::list<Loop>& getMutableLoops();
  // The path list, built from the loops when absent (the loops stay).
  ClipperPaths const& getClipperPaths() const;
  // Rebuild one cache from the other; without the other cache the region stays as it is.
  void generateLoops() const;
  void generateClipperPaths() const;

  void addLoop(Loop const& loop);
  void addLoop(Loop const&& loop);
  std::size_t size() const;
  // No loop at all (a region holding one empty loop is not empty).
  bool empty() const;
  void clear();

  // Signed area: outer boundaries of clipping results positive, holes negative; a loop counts
  // positively when it runs clockwise.
  double area() const;
  // Area-weighted centroid; not-a-number when the signed area is zero.
  Vector2 centroid() const;

  // Non-zero fill rule on both operands. Throws ClippingError when the clipping library fails.
  static Region combine(Region const& a, Region const& b);
  static Region subtract(Region const& a, Region const& b);
  static Region intersect(Region const& a, Region const& b);
  static Region exclusiveOr(Region const& a, Region const& b);
  // Outward by distance (inward when negative); square joins, or miter joins limited by
  // miterLimit.
  static Region offset(Region const& source, double distance, bool square, double miterLimit);
  // Throws ClippingError for a pattern without points.
  static Region minkowskiSum(Region const& region, Loop const& pattern);
  static Region translate(Region const& region, Vector2 const& offset);

  // True when some island (outline without the holes directly inside it) contains the point.
  bool contains(Vector2 const& point) const;
  // Every island, outline first then its holes, depth-first with later siblings first.
  static std::vector<DiscreteRegion> discreteIslands(Region const& region);
  // One loop: the convex hull of all points, clockwise from the least point; empty with fewer
  // than two distinct points.
  static Region convexRegion(Region const& region);

  Region operator+(Region const& o) const { return combine(*this, o); }
  Region operator-(Region const& o) const { return subtract(*this, o); }
  Region operator*(Region const& o) const { return intersect(*this, o); }
  Region operator^(Region const& o) const { return exclusiveOr(*this, o); }
  Region& operator+=(Region const& o);
  Region& operator-=(Region const& o);
  Region& operator*=(Region const& o);
  Region& operator^=(Region const& o);

 private:
  detail::IslandIndex const& islands() const;
  void drop_islands() const;

  mutable std::unique_ptr<std::list<Loop>> loops_;
  mutable std::unique_ptr<ClipperPaths> paths_;
  // The nesting of the loop list, kept while the loop list cannot have been changed behind our
  // back (never after getMutableLoops handed it out).
  mutable std::unique_ptr<detail::IslandIndex> islands_;
  bool loops_handed_out_ = false;
};

// "R:{loop,loop}"
GARVEL_EXPORT std::ostream& operator<<(std::ostream& os, Region const& region);

}  // namespace garvel

#endif
