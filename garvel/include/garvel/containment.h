// The nesting of a region's loops: containment trees, islands (an outline with its holes).
//
// A loop A contains a loop B when A winds around B's first point and B does not wind around A's
// first point; an empty loop (the root, standing for the whole plane) contains every other loop.
// Values: run on the caller's thread, no locks. A DiscreteRegion builds its loop list on demand
// like any region, so use one from one thread at a time.
#ifndef GARVEL_CONTAINMENT_H
#define GARVEL_CONTAINMENT_H

#include <boost/throw_exception.hpp>
#include <cstddef>
#include <iterator>
#include <list>
#include <utility>

#include "garvel/errors.h"
#include "garvel/export.h"
#include "garvel/loop.h"
#include "garvel/region.h"

namespace garvel {

// A tree node over the node class T derived from it. Each node owns its loop and its children.
template <typename T>
class basic_containment_tree {
 public:
  // Throws ContainmentException for a loop without points.
  explicit basic_containment_tree(Loop const& loop) : loop_(loop) {
    if (loop_.empty())
      boost::throw_exception(
          ContainmentException("Attempted to construct ContainmentTree from empty loop!"));
  }

  Loop const& loop() const { return loop_; }
  std::list<T> const& children() const { return children_; }
  std::list<T>& children() { return children_; }

  // Whether this node's loop contains the other's.
  bool containsNode(basic_containment_tree const& other) const {
    if (loop_.empty() || other.loop_.empty()) return loop_.empty() && !other.loop_.empty();
    return loop_.windingContains(other.loop_.front()) &&
           !other.loop_.windingContains(loop_.front());
  }

  // Files the node (with its subtree) below this one; returns the node that now holds the
  // inserted loop.
  T& insert(T&& v) {
    T* n = static_cast<T*>(this);
    for (;;) {
      if (v.containsNode(*n)) {
        // The new loop encloses this node: they trade places and the old contents go below.
        n->swap(v);
        n->insert(std::move(v));
        return *n;
      }
      T* inside = nullptr;
      for (T& c : n->children_)
        if (c.containsNode(v)) {
          inside = &c;
          break;
        }
      if (!inside) break;
      n = inside;
    }
    for (auto it = n->children_.begin(); it != n->children_.end();) {
      if (v.containsNode(*it)) {
        v.insert(std::move(*it));
        it = n->children_.erase(it);
      } else {
        ++it;
      }
    }
    n->children_.push_back(std::move(v));
    return n->children_.back();
  }

 protected:
  // The root: an empty loop, standing for the whole plane.
  basic_containment_tree() = default;
  void swap_base(basic_containment_tree& o) {
    loop_.swap(o.loop_);
    children_.swap(o.children_);
  }

 private:
  Loop loop_;
  std::list<T> children_;
};

template <typename V>
class ContainmentTree : public basic_containment_tree<ContainmentTree<V>> {
  using base = basic_containment_tree<ContainmentTree<V>>;

 public:
  ContainmentTree() = default;  // the root
  ContainmentTree(Loop const& loop, V value = V()) : base(loop), value_(std::move(value)) {}

  V const& value() const { return value_; }
  void setValue(V v) { value_ = std::move(v); }

  // Exchanges loop, children and value.
  void swap(ContainmentTree& o) {
    this->swap_base(o);
    using std::swap;
    swap(value_, o.value_);
  }

 private:
  V value_ = V();
};

// One island: the outline (first loop) followed by its holes.
class GARVEL_EXPORT DiscreteRegion {
 public:
  using hole_iterator = std::list<Loop>::const_iterator;

  DiscreteRegion() = default;
  DiscreteRegion(Loop const& outline, std::list<Loop> const& holes);
  DiscreteRegion(Loop const& outline, std::list<Loop>&& holes);
  DiscreteRegion(Loop&& outline, std::list<Loop>&& holes);

  // The first loop; an island without loops gives an empty loop.
  Loop const& getOutline() const;
  // From the second loop to the end.
  std::pair<hole_iterator, hole_iterator> getHoles() const;
  std::size_t numHoles() const;
  Region const& getRegion() const { return region_; }
  // Inside the outline and inside no hole; false for an island without loops.
  bool contains(Vector2 const& point) const;

 private:
  Region region_;
};

}  // namespace garvel

#endif
