// An axis-aligned 3-D bounding box. It starts empty (every minimum +1e20, every maximum -1e20,
// the only marker of emptiness) and only ever grows unless reset, inflated or assigned.
//
// The six members are public and read directly by other libraries; their order is fixed.
// A plain value: no allocation, nothing thrown, safe to use from any thread.
#ifndef GARVEL_LIMITS_H
#define GARVEL_LIMITS_H

#include <iosfwd>

#include "garvel/export.h"
#include "garvel/vector.h"

namespace garvel {

class Region;
class OpenPath;

struct GARVEL_EXPORT Limits {
  static constexpr double kEmptyMin = 1e20;
  static constexpr double kEmptyMax = -1e20;

  double xmin = kEmptyMin;
  double xmax = kEmptyMax;
  double ymin = kEmptyMin;
  double ymax = kEmptyMax;
  double zmin = kEmptyMin;
  double zmax = kEmptyMax;

  Limits() = default;
  // Not reordered: the caller gives the corners as they should stand.
  Limits(Vector3 const& lower, Vector3 const& upper)
      : xmin(lower.x), xmax(upper.x), ymin(lower.y), ymax(upper.y), zmin(lower.z), zmax(upper.z) {}

  // True only for the exact empty box.
  bool uninitialized() const {
    return xmax == kEmptyMax && ymax == kEmptyMax && zmax == kEmptyMax && xmin == kEmptyMin &&
           ymin == kEmptyMin && zmin == kEmptyMin;
  }

  // Strict comparisons, so a not-a-number value never becomes a bound.
  void grow(double x, double y, double z) {
    if (x < xmin) xmin = x;
    if (x > xmax) xmax = x;
    if (y < ymin) ymin = y;
    if (y > ymax) ymax = y;
    if (z < zmin) zmin = z;
    if (z > zmax) zmax = z;
  }
  void grow(Vector3 const& p) { grow(p.x, p.y, p.z); }
  void grow(Limits const& o) {
    if (o.xmin < xmin) xmin = o.xmin;
    if (o.xmax > xmax) xmax = o.xmax;
    if (o.ymin < ymin) ymin = o.ymin;
    if (o.ymax > ymax) ymax = o.ymax;
    if (o.zmin < zmin) zmin = o.zmin;
    if (o.zmax > zmax) zmax = o.zmax;
  }
  // Grows by every loop point of the region (building its loop list when absent), and by every
  // point of the path; each point counts at the box's current zmin.
  void grow(Region const& region);
  void grow(OpenPath const& path);

  // Inclusive on every side; false for any point of the empty box and for not-a-number.
  bool contains(double x, double y, double z) const {
    return xmin <= x && x <= xmax && ymin <= y && y <= ymax && zmin <= z && z <= zmax;
  }

  // Widens each axis by its argument in total, half on each side.
  void inflate(double dx, double dy, double dz) {
    xmin -= dx / 2;
    xmax += dx / 2;
    ymin -= dy / 2;
    ymax += dy / 2;
    zmin -= dz / 2;
    zmax += dz / 2;
  }

  void reset(double x, double y, double z) {
    xmin = xmax = x;
    ymin = ymax = y;
    zmin = zmax = z;
  }
  void reset(Limits const& o) { *this = o; }

  double deltaX() const { return xmax - xmin; }
  double deltaY() const { return ymax - ymin; }
  Vector3 center() const {
    return Vector3((xmin + xmax) / 2, (ymin + ymax) / 2, (zmin + zmax) / 2);
  }
  // Same width and depth, centred on the vertical axis; z unchanged.
  Limits centeredLimits() const {
    Limits l(*this);
    double const hx = (xmax - xmin) / 2, hy = (ymax - ymin) / 2;
    l.xmin = -hx;
    l.xmax = hx;
    l.ymin = -hy;
    l.ymax = hy;
    return l;
  }
  // Grows the box to hold every rotation of its x-y rectangle about its vertical centre line.
  void tubularZ() {
    Vector3 const c = center();
    double const hx = (xmax - xmin) / 2, hy = (ymax - ymin) / 2;
    double const r = std::sqrt(hx * hx + hy * hy);
    grow(Vector3(c.x, c.y + r, c.z));
    grow(Vector3(c.x, c.y - r, c.z));
    grow(Vector3(c.x + r, c.y, c.z));
    grow(Vector3(c.x - r, c.y, c.z));
  }
};

// "[xmin, ymin, zmin] ,[xmax, ymax, zmax]"
GARVEL_EXPORT std::ostream& operator<<(std::ostream& os, Limits const& l);

}  // namespace garvel

#endif
