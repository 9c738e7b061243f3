// Closed polygons. basic_simple_loop is a circular doubly linked list whose nodes live in one
// growable array and refer to each other by index; Loop is such a ring of plane points with
// winding and on-edge tests.
//
// The ring order is the polygon's vertex order; the edge from the last point back to the head
// closes it. The head never moves once set. Copies are compacted (head at node 0, nodes in ring
// order). Values: run on the caller's thread, no locks.
#ifndef GARVEL_LOOP_H
#define GARVEL_LOOP_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "garvel/export.h"
#include "garvel/line_segment.h"
#include "garvel/vector.h"

namespace garvel {

template <typename Point, typename Alloc = std::allocator<Point>>
class basic_simple_loop {
 public:
  using index_type = std::uint64_t;
  static constexpr index_type npos = ~index_type(0);

  struct list_node {
    index_type previous;
    index_type next;
    Point point;
  };

  using node_allocator = typename std::allocator_traits<Alloc>::template rebind_alloc<list_node>;
  using node_array = std::vector<list_node, node_allocator>;
  using free_array = std::vector<index_type>;

  // A position in a loop: forward positions follow the next links, reverse ones the previous
  // links. Both start at the head; the end position has index npos. Positions of different loops
  // never compare equal unless both are the end.
  template <typename NodeArray, typename P, bool Reverse>
  class iterator_base {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::remove_const_t<P>;
    using difference_type = std::ptrdiff_t;
    using pointer = P*;
    using reference = P&;

    iterator_base() = default;
    iterator_base(NodeArray* nodes, index_type index, index_type head)
        : nodes_(index == npos ? nullptr : nodes), index_(index), head_(head) {}
    // Mutable positions convert to read-only ones.
    template <typename N2, typename P2,
              typename = std::enable_if_t<std::is_convertible<N2*, NodeArray*>::value>>
    iterator_base(iterator_base<N2, P2, Reverse> const& o)
        : nodes_(o.nodes_), index_(o.index_), head_(o.head_) {}

    reference operator*() const { return (*nodes_)[index_].point; }
    pointer operator->() const { return &(*nodes_)[index_].point; }
    iterator_base& operator++() {
      index_type const n = Reverse ? (*nodes_)[index_].previous : (*nodes_)[index_].next;
      if (n == head_) {
        index_ = npos;
        nodes_ = nullptr;
      } else {
        index_ = n;
      }
      return *this;
    }
    iterator_base operator++(int) {
      iterator_base old(*this);
      ++*this;
      return old;
    }
    template <typename N2, typename P2>
    bool operator==(iterator_base<N2, P2, Reverse> const& o) const {
      return index_ == o.index_ && nodes_ == o.nodes_;
    }
    template <typename N2, typename P2>
    bool operator!=(iterator_base<N2, P2, Reverse> const& o) const {
      return !(*this == o);
    }

    // The node's index in the node array (npos at the end).
    index_type node_index() const { return index_; }
    // The point of the node that follows in the ring in this position's direction, wrapping
    // around. REQUIRES: not the end position.
    P& following() const {
      list_node const& n = (*nodes_)[index_];
      return (*nodes_)[Reverse ? n.previous : n.next].point;
    }

   private:
    template <typename, typename, bool>
    friend class iterator_base;
    friend class basic_simple_loop;

    NodeArray* nodes_ = nullptr;
    index_type index_ = npos;
    index_type head_ = npos;
  };

  using iterator = iterator_base<node_array, Point, false>;
  using const_iterator = iterator_base<node_array const, Point const, false>;
  using reverse_iterator = iterator_base<node_array, Point, true>;
  using const_reverse_iterator = iterator_base<node_array const, Point const, true>;

  basic_simple_loop() = default;
  basic_simple_loop(basic_simple_loop const& o) { assign_compacted(o); }
  basic_simple_loop(basic_simple_loop&& o) noexcept
      : nodes_(std::move(o.nodes_)), free_(std::move(o.free_)), head_(o.head_) {
    o.nodes_.clear();
    o.free_.clear();
    o.head_ = npos;
  }
  // Compacts, also when assigning a loop to itself.
  basic_simple_loop& operator=(basic_simple_loop const& o) {
    if (this == &o) {
      basic_simple_loop tmp(o);
      swap(tmp);
    } else {
      assign_compacted(o);
    }
    return *this;
  }
  // Exchanges contents: the source afterwards holds the target's former points.
  basic_simple_loop& operator=(basic_simple_loop&& o) noexcept {
    swap(o);
    return *this;
  }

  void swap(basic_simple_loop& o) noexcept {
    nodes_.swap(o.nodes_);
    free_.swap(o.free_);
    std::swap(head_, o.head_);
  }

  iterator begin() { return iterator(&nodes_, head_, head_); }
  iterator end() { return iterator(); }
  const_iterator begin() const { return const_iterator(&nodes_, head_, head_); }
  const_iterator end() const { return const_iterator(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  // Reverse traversal: the head first, then the others from the last point backwards.
  reverse_iterator rbegin() { return reverse_iterator(&nodes_, head_, head_); }
  reverse_iterator rend() { return reverse_iterator(); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(&nodes_, head_, head_); }
  const_reverse_iterator rend() const { return const_reverse_iterator(); }

  std::size_t size() const { return nodes_.size() - free_.size(); }
  bool empty() const { return nodes_.size() == free_.size(); }
  index_type head() const { return head_; }
  // REQUIRES: not empty.
  Point const& front() const { return nodes_[head_].point; }
  node_array const& nodes() const { return nodes_; }

  void reserve(std::size_t n) { nodes_.reserve(n); }

  // Puts the point before pos (before the head, i.e. last, for the end position) and returns its
  // position.
  iterator insert(const_iterator pos, Point&& p) {
    bool const was_empty = empty();
    index_type slot;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
      nodes_[slot].point = std::move(p);
    } else {
      slot = nodes_.size();
      nodes_.push_back(list_node{npos, npos, std::move(p)});
    }
    if (was_empty) {
      head_ = slot;
      nodes_[slot].previous = slot;
      nodes_[slot].next = slot;
    } else {
      index_type const anchor = pos.index_ == npos ? head_ : pos.index_;
      index_type const before = nodes_[anchor].previous;
      nodes_[slot].previous = before;
      nodes_[slot].next = anchor;
      nodes_[before].next = slot;
      nodes_[anchor].previous = slot;
    }
    return iterator(&nodes_, slot, head_);
  }
  iterator insert(const_iterator pos, Point const& p) { return insert(pos, Point(p)); }
  void push_back(Point const& p) { insert(end(), Point(p)); }
  void push_back(Point&& p) { insert(end(), std::move(p)); }

 private:
  void assign_compacted(basic_simple_loop const& o) {
    nodes_.clear();
    free_.clear();
    head_ = npos;
    std::size_t const n = o.size();
    if (n == 0) return;
    nodes_.reserve(n);
    index_type i = 0;
    for (auto it = o.begin(); it != o.end(); ++it, ++i)
      nodes_.push_back(list_node{i == 0 ? index_type(n - 1) : i - 1, i + 1 == n ? 0 : i + 1, *it});
    head_ = 0;
  }

  node_array nodes_;
  free_array free_;
  index_type head_ = npos;
};

class GARVEL_EXPORT Loop : public basic_simple_loop<Vector2> {
 public:
  using base = basic_simple_loop<Vector2>;

  Loop() = default;
  Loop(base const& o) : base(o) {}
  Loop(base&& o) noexcept : base(std::move(o)) {}
  Loop(Loop const&) = default;
  Loop(Loop&&) noexcept = default;
  // The points in array order, the first at the head.
  explicit Loop(std::vector<Vector2> const& points);
  Loop& operator=(Loop const&) = default;
  Loop& operator=(Loop&&) noexcept = default;
  Loop& operator=(base const& o) {
    base::operator=(o);
    return *this;
  }
  Loop& operator=(base&& o) noexcept {
    base::operator=(std::move(o));
    return *this;
  }

  // Non-zero winding number around the point; an empty loop contains nothing.
  bool windingContains(Vector2 const& p) const;
  // The point lies on an edge (the closing edge included), with LineSegment2::contains.
  bool onLoop(Vector2 const& p) const;
  // The edge that leaves the point at pos in the direction of travel, wrapping around.
  // REQUIRES: pos names a point of this loop.
  LineSegment2 segmentAfterPoint(const_iterator pos) const {
    return LineSegment2(*pos, pos.following());
  }
  LineSegment2 segmentAfterPoint(const_reverse_iterator pos) const {
    return LineSegment2(*pos, pos.following());
  }
  // The same polygon, compacted, starting at its smallest point (least x, then least y).
  Loop normalized() const;
};

// "[[x, y],[x, y],...]"; an empty loop is "[]".
GARVEL_EXPORT std::ostream& operator<<(std::ostream& os, Loop const& loop);

}  // namespace garvel

#endif
