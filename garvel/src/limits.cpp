/*
 * Extends a box of limits by the points of a region or an open path, and prints its lower and
 * upper corners.
 */
#include "garvel/limits.h"

#include <ostream>

#include "garvel/open_path.h"
#include "garvel/region.h"

namespace garvel {

// The points have no z, so the box's own zmin is passed in its place.
void Limits::grow(Region const& region) {
  for (Loop const& loop : region.getLoops())
    for (Vector2 const& p : loop) grow(p.x, p.y, zmin);
}

void Limits::grow(OpenPath const& path) {
  for (Vector2 const& p : path) grow(p.x, p.y, zmin);
}

std::ostream& operator<<(std::ostream& os, Limits const& l) {
  return os << "[" << l.xmin << ", " << l.ymin << ", " << l.zmin << "] ,[" << l.xmax << ", "
            << l.ymax << ", " << l.zmax << "]";
}

}  // namespace garvel
