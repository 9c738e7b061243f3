// The nesting of a region's loops, its islands, and the convex hull.
//
// The tree is built with the same rules as basic_containment_tree::insert (a new loop goes below
// the first child that contains it, takes over the children it contains, and trades places with
// a node it contains), but over an arena of nodes that point into the region's loop list instead
// of copying loops, and each containment test first checks the probe point against the other
// loop's bounding box.
#include <algorithm>
#include <boost/throw_exception.hpp>
#include <cmath>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "garvel/containment.h"
#include "garvel/errors.h"
#include "garvel/region.h"
#include "island_index.h"

namespace garvel {
namespace detail {

// The box grows from the first point: (0, 0), (4, 1), (2, 5) give x from 0 to 4 and y from 0 to 5.
// A loop without points keeps the inverted starting box, whose minima exceed its maxima, so
// mayWind is false for every point.
Box Box::of(Loop const& loop) {
  Box b{1e300, -1e300, 1e300, -1e300};
  bool first = true;
  for (Vector2 const& p : loop) {
    if (first) {
      b = Box{p.x, p.x, p.y, p.y};
      first = false;
      continue;
    }
    if (p.x < b.xmin) b.xmin = p.x;
    if (p.x > b.xmax) b.xmax = p.x;
    if (p.y < b.ymin) b.ymin = p.y;
    if (p.y > b.ymax) b.ymax = p.y;
  }
  // Not-a-number or infinite coordinates: no box can stand for the loop.
  if (!(std::isfinite(b.xmin) && std::isfinite(b.xmax) && std::isfinite(b.ymin) &&
        std::isfinite(b.ymax)))
    b = Box{-INFINITY, INFINITY, -INFINITY, INFINITY};
  return b;
}

namespace {

// Children are named by their position in the tree's nodes_. The outline flag means nothing until
// markDepths has run.
struct Node {
  IslandLoop loop;  // loop.loop is null for the root
  std::vector<std::uint32_t> children;
  bool outline = false;
};

class Tree {
 public:
  // Takes room for the root and n loops at once. The root is value-initialised, so its loop
  // pointer is null, and it stays at position 0, where insertion and both walks start.
  explicit Tree(std::size_t n) { nodes_.reserve(n + 1), nodes_.emplace_back(); }

  // Keeps the loop's address, so the list must outlive the tree and the islands taken from it.
  void add(Loop const& loop) {
    nodes_.push_back(Node{IslandLoop{&loop, Box::of(loop)}, {}, false});
    insert(0, static_cast<std::uint32_t>(nodes_.size() - 1));
  }

  // The flag flips at each level: false for the root, true for its children (outlines), false for
  // theirs (holes), and so on. Run it after the last add, because a later insertion can push a
  // loop one level down.
  void markDepths() {
    // Iterative, so deep nesting cannot exhaust the stack.
    std::vector<std::pair<std::uint32_t, bool>> todo{{0, false}};
    while (!todo.empty()) {
      auto const [n, value] = todo.back();
      todo.pop_back();
      nodes_[n].outline = value;
      for (std::uint32_t c : nodes_[n].children) todo.emplace_back(c, !value);
    }
  }

  // Relies on the flags from markDepths. The stack is read from its end, so later siblings come
  // out first. If A holds B and B holds C, the result is A with hole B, then C without holes.
  std::vector<Island> walk() const {
    std::vector<Island> islands;
    std::vector<std::uint32_t> stack(nodes_[0].children.begin(), nodes_[0].children.end());
    for (;;) {
      // A hole on top gives way to its children, which are outlines, so this stops with an outline
      // on top or with nothing left.
      while (!stack.empty() && !nodes_[stack.back()].outline) {
        std::uint32_t const hole = stack.back();
        stack.pop_back();
        for (std::uint32_t c : nodes_[hole].children) stack.push_back(c);
      }
      if (stack.empty()) return islands;
      std::uint32_t const outline = stack.back();
      stack.pop_back();
      Island island{nodes_[outline].loop, {}};
      for (std::uint32_t c : nodes_[outline].children) {
        // The hole is stacked as well as recorded, since loops nested inside it start islands of
        // their own.
        stack.push_back(c);
        island.holes.push_back(nodes_[c].loop);
      }
      islands.push_back(std::move(island));
    }
  }

 private:
  // Probes with b's first point alone, so b must not be empty; build checks that before any loop
  // is added.
  bool winds(IslandLoop const& a, IslandLoop const& b) const {
    return a.windingContains(b.loop->front());
  }
  // Whether node a's loop contains node b's; the root contains everything else.
  bool contains(std::uint32_t a, std::uint32_t b) const {
    IslandLoop const& la = nodes_[a].loop;
    IslandLoop const& lb = nodes_[b].loop;
    if (!la.loop || !lb.loop) return !la.loop && lb.loop;
    // Asking both ways means that a and b can never each contain the other. For squares from 0 to
    // 10 and from 2 to 4, (2, 2) lies in the big one and (0, 0) outside the small one, so the big
    // one contains the small one.
    return winds(la, lb) && !winds(lb, la);
  }

  void swapContents(std::uint32_t a, std::uint32_t b) {
    std::swap(nodes_[a].loop, nodes_[b].loop);
    nodes_[a].children.swap(nodes_[b].children);
  }

  void insert(std::uint32_t n, std::uint32_t v) {
    for (;;) {
      if (contains(v, n)) {
        swapContents(n, v);
        insert(n, v);
        return;
      }
      std::uint32_t inside = 0;
      bool found = false;
      for (std::uint32_t c : nodes_[n].children)
        if (contains(c, v)) {
          inside = c;
          found = true;
          break;
        }
      if (!found) break;
      n = inside;
    }
    std::vector<std::uint32_t> keep;
    std::vector<std::uint32_t> moved;
    // Children that v contains must end up below it. If the square from 2 to 4 already hangs under
    // the root when the one from 0 to 10 arrives, the small one lands in moved and becomes the big
    // one's child. The nested calls change lists at or below v, so n's own list stays intact until
    // the swap.
    for (std::uint32_t c : nodes_[n].children) (contains(v, c) ? moved : keep).push_back(c);
    for (std::uint32_t c : moved) insert(v, c);
    nodes_[n].children.swap(keep);
    nodes_[n].children.push_back(v);
  }

  std::vector<Node> nodes_;
};

}  // namespace

IslandIndex IslandIndex::build(std::list<Loop> const& loops) {
  for (Loop const& loop : loops)
    if (loop.empty())
      boost::throw_exception(
          ContainmentException("Attempted to construct ContainmentTree from empty loop!"));
  Tree tree(loops.size());
  for (Loop const& loop : loops) tree.add(loop);
  tree.markDepths();
  IslandIndex index;
  index.islands = tree.walk();
  return index;
}

}  // namespace detail

// The loops are copied out of the index, so the results do not depend on the region's lifetime. A
// loop without points makes islands() throw.
std::vector<DiscreteRegion> Region::discreteIslands(Region const& region) {
  std::vector<DiscreteRegion> result;
  for (detail::Island const& island : region.islands().islands) {
    std::list<Loop> holes;
    for (detail::IslandLoop const& h : island.holes) holes.push_back(*h.loop);
    result.emplace_back(*island.outline.loop, std::move(holes));
  }
  return result;
}

Region Region::convexRegion(Region const& region) {
  std::vector<Vector2> points;
  // A point with a not-a-number coordinate has no place in the hull (nor in the sort order).
  for (Loop const& loop : region.getLoops())
    for (Vector2 const& p : loop)
      if (!std::isnan(p.x) && !std::isnan(p.y)) points.push_back(p);
  // Ordering by x, then y, lets each pass sweep in one direction and puts equal points side by
  // side for unique.
  std::sort(points.begin(), points.end(), [](Vector2 const& a, Vector2 const& b) {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
  });
  points.erase(std::unique(points.begin(), points.end()), points.end());
  Loop hull;
  // With fewer than two distinct points the hull stays an empty loop, which still becomes the
  // region's single loop.
  if (points.size() >= 2) {
    std::vector<Vector2> chain;
    chain.reserve(points.size());
    // Builds one side of the hull; the forward and the reverse pass together close it.
    auto pass = [&](auto first, auto last) {
      chain.clear();
      for (auto it = first; it != last; ++it) {
        Vector2 const& p = *it;
        // Only strictly negative turns survive, so points on a straight side go too: for (0, 0),
        // (1, 0), (2, 0) the cross product is 0 and (1, 0) is dropped.
        while (chain.size() >= 2) {
          Vector2 const& l = chain[chain.size() - 1];
          Vector2 const& m = chain[chain.size() - 2];
          if ((l - m).crossProduct(p - l) < 0) break;
          chain.pop_back();
        }
        chain.push_back(p);
      }
      // The end of this side is the start of the other pass, so leaving it out avoids a double
      // point.
      chain.pop_back();
      for (Vector2 const& p : chain) hull.push_back(p);
    };
    hull.reserve(points.size() + 1);
    pass(points.begin(), points.end());
    pass(points.rbegin(), points.rend());
  }
  return Region(std::move(hull));
}

// The outline goes first and the holes follow; the accessors below depend on that order.
DiscreteRegion::DiscreteRegion(Loop const& outline, std::list<Loop> const& holes) {
  std::list<Loop> loops(1, outline);
  loops.insert(loops.end(), holes.begin(), holes.end());
  region_ = Region(std::move(loops));
}

DiscreteRegion::DiscreteRegion(Loop const& outline, std::list<Loop>&& holes) {
  std::list<Loop> loops(1, outline);
  // Splicing relinks the list nodes without copying a hole, and leaves the caller's list empty.
  loops.splice(loops.end(), holes);
  region_ = Region(std::move(loops));
}

DiscreteRegion::DiscreteRegion(Loop&& outline, std::list<Loop>&& holes) {
  std::list<Loop> loops;
  loops.push_back(std::move(outline));
  loops.splice(loops.end(), holes);
  region_ = Region(std::move(loops));
}

Loop const& DiscreteRegion::getOutline() const {
  // Gives callers a reference that stays valid even when the region has no loops.
  static Loop const kNoOutline;
  std::list<Loop> const& loops = region_.getLoops();
  return loops.empty() ? kNoOutline : loops.front();
}

std::pair<DiscreteRegion::hole_iterator, DiscreteRegion::hole_iterator> DiscreteRegion::getHoles()
    const {
  std::list<Loop> const& loops = region_.getLoops();
  if (loops.empty()) return {loops.end(), loops.end()};
  return {std::next(loops.begin()), loops.end()};
}

std::size_t DiscreteRegion::numHoles() const {
  // The count is unsigned, so 0 - 1 would wrap to a huge number.
  std::size_t const n = region_.size();
  return n == 0 ? 0 : n - 1;
}

bool DiscreteRegion::contains(Vector2 const& point) const {
  std::list<Loop> const& loops = region_.getLoops();
  if (loops.empty()) return false;
  auto it = loops.begin();
  if (!it->windingContains(point)) return false;
  for (++it; it != loops.end(); ++it)
    if (it->windingContains(point)) return false;
  return true;
}

}  // namespace garvel
