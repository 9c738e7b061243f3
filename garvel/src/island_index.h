// The nesting of a region's loops as the island walk sees it, kept by a region between calls
// of contains. Built by the same insertion rules as the public containment tree, over pointers
// into the region's loop list, with bounding boxes to skip winding tests that cannot succeed.
#ifndef GARVEL_SRC_ISLAND_INDEX_H
#define GARVEL_SRC_ISLAND_INDEX_H

#include <list>
#include <vector>

#include "garvel/loop.h"
#include "garvel/vector.h"

namespace garvel {
namespace detail {

struct Box {
  double xmin, xmax, ymin, ymax;
  static Box of(Loop const& loop);
  // A loop never winds around a point outside its bounding box. The y test matches the winding
  // rule exactly (an edge counts only for ymin <= p.y < ymax).
  bool mayWind(Vector2 const& p) const {
    return ymin <= p.y && p.y < ymax && xmin <= p.x && p.x <= xmax;
  }
};

struct IslandLoop {
  Loop const* loop;
  Box box;
  bool windingContains(Vector2 const& p) const {
    return box.mayWind(p) && loop->windingContains(p);
  }
};

struct Island {
  IslandLoop outline;
  std::vector<IslandLoop> holes;
  bool contains(Vector2 const& p) const {
    if (!outline.windingContains(p)) return false;
    for (IslandLoop const& h : holes)
      if (h.windingContains(p)) return false;
    return true;
  }
};

struct IslandIndex {
  // In the order of the island walk.
  std::vector<Island> islands;
  // Throws ContainmentException when a loop has no points.
  static IslandIndex build(std::list<Loop> const& loops);
};

}  // namespace detail
}  // namespace garvel

#endif
