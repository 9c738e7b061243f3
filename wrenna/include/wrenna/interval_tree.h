// The z-index of a shell: a balanced binary search tree of intervals, each carrying a value, whose
// nodes live in one vector and refer to each other by 64-bit index (so moving the vector keeps
// every link valid).
//
// The layout and the insertion and balancing rules are shared with the mesh utility library,
// which fills and reads these trees directly; they must not change. Elements are kept in a list
// in the tree's in-order sequence: ascending low ends, the later of equal low ends first.
// Through this class a tree only grows; it is released as a whole.
//
// This template belongs with the geometry utilities (namespace garvel); it lives here until the
// geometry library carries it.
//
// A tree is used by one thread at a time.
#ifndef WRENNA_INTERVAL_TREE_H
#define WRENNA_INTERVAL_TREE_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <list>
#include <utility>
#include <vector>

namespace garvel {

template <typename Key, typename Value, typename Compare = std::less<Key>>
class basic_interval_tree {
 public:
  using index_type = std::uint64_t;
  static constexpr index_type npos = ~index_type(0);
  using interval_type = std::pair<Key, Key>;
  using value_type = std::pair<interval_type, Value>;

  struct element {
    index_type node;
    interval_type interval;
    Value value;
  };
  using element_list = std::list<element>;
  using iterator = typename element_list::iterator;
  using const_iterator = typename element_list::const_iterator;

  struct node {
    index_type index;
    index_type parent;
    index_type left;
    index_type right;
    index_type size;    // nodes below this one
    index_type height;  // longest downward path, 0 for a leaf
    Key highest;        // largest high end in the subtree, its own included
    iterator element;
  };

  basic_interval_tree() = default;
  basic_interval_tree(basic_interval_tree const& other) {
    nodes_.reserve(other.nodes_.size());
    for (element const& e : other.elements_) insert(value_type(e.interval, e.value));
  }
  basic_interval_tree(basic_interval_tree&& other) noexcept { take(other); }
  basic_interval_tree& operator=(basic_interval_tree const& other) {
    if (this != &other) {
      basic_interval_tree copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  basic_interval_tree& operator=(basic_interval_tree&& other) noexcept {
    if (this != &other) {
      std::vector<node>().swap(nodes_);
      std::vector<index_type>().swap(free_);
      elements_.clear();
      take(other);
    }
    return *this;
  }

  // Empties the tree and releases its storage.
  void clear() {
    root_ = npos;
    elements_.clear();
    std::vector<node>().swap(nodes_);
    std::vector<index_type>().swap(free_);
  }
  void reserve(std::size_t n) { nodes_.reserve(n); }

  bool empty() const { return elements_.empty(); }
  std::size_t size() const { return elements_.size(); }
  index_type root() const { return root_; }
  std::vector<node> const& nodes() const { return nodes_; }
  element_list const& elements() const { return elements_; }
  const_iterator begin() const { return elements_.begin(); }
  const_iterator end() const { return elements_.end(); }

  iterator insert(value_type&& v) {
    elements_.push_back(element{npos, v.first, std::move(v.second)});
    iterator const it = std::prev(elements_.end());
    index_type slot;
    node const fresh{0, npos, npos, npos, 0, 0, it->interval.second, it};
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
      nodes_[slot] = fresh;
    } else {
      slot = nodes_.size();
      nodes_.push_back(fresh);
    }
    nodes_[slot].index = slot;
    it->node = slot;
    if (root_ == npos)
      root_ = slot;
    else
      insert_node(nodes_[root_], nodes_[slot]);
    return it;
  }

  // The steps of insertion; public because the mesh utility library shares these rules.
  // Descends from a to where b is linked, then balances every node of the way, the deepest first
  // (the order a recursive descent would unwind in).
  void insert_node(node& a, node& b) {
    // Scratch kept per thread rather than in the tree, whose layout is fixed.
    static thread_local std::vector<index_type> path_;
    path_.clear();
    index_type at = a.index;
    for (;;) {
      path_.push_back(at);
      node& n = nodes_[at];
      bool const right = compare_(n.element->interval.first, b.element->interval.first);
      index_type& child = right ? n.right : n.left;
      if (child != npos) {
        at = child;
        continue;
      }
      child = b.index;
      b.parent = n.index;
      iterator const pos = right ? std::next(n.element) : n.element;
      if (pos != b.element && std::next(b.element) != pos)
        elements_.splice(pos, elements_, b.element);
      update_path(b.index);
      break;
    }
    for (std::size_t k = path_.size(); k-- > 0;) {
      index_type const i = path_[k];
      bool const has_left = nodes_[i].left != npos, has_right = nodes_[i].right != npos;
      if (has_left && has_right)
        rebalance_complete(i);
      else if (has_left)
        rebalance_left(i, false);
      else if (has_right)
        rebalance_right(i, false);
    }
  }

  void rebalance_complete(index_type i) {
    index_type const l = nodes_[i].left, r = nodes_[i].right;
    index_type const hl = nodes_[l].height, hr = nodes_[r].height;
    if (hl > hr + 1) {
      if (nodes_[l].right != npos) rebalance_right(l, true);
      rebalance_left(i, true);
    } else if (hr > hl + 1) {
      if (nodes_[r].left != npos) rebalance_left(r, true);
      rebalance_right(i, true);
    }
  }

  // Rotates the left child of i up into i's place.
  void rebalance_left(index_type i, bool force) {
    index_type const l = nodes_[i].left;
    if (nodes_[l].height == 0 && !force) return;
    index_type const lr = nodes_[l].right;
    nodes_[i].left = lr;
    if (lr != npos) nodes_[lr].parent = i;
    nodes_[l].right = i;
    replace_in_parent(i, l);
    update_path(i);
  }

  // Rotates the right child of i up into i's place.
  void rebalance_right(index_type i, bool force) {
    index_type const r = nodes_[i].right;
    if (nodes_[r].height == 0 && !force) return;
    index_type const rl = nodes_[r].left;
    nodes_[i].right = rl;
    if (rl != npos) nodes_[rl].parent = i;
    nodes_[r].left = i;
    replace_in_parent(i, r);
    update_path(i);
  }

 private:
  void take(basic_interval_tree& other) noexcept {
    root_ = other.root_;
    elements_.splice(elements_.end(), other.elements_);
    nodes_.swap(other.nodes_);
    free_.swap(other.free_);
    other.root_ = npos;
  }

  // c takes the place of i below i's parent (or as the root); i becomes c's child.
  void replace_in_parent(index_type i, index_type c) {
    index_type const p = nodes_[i].parent;
    nodes_[i].parent = c;
    nodes_[c].parent = p;
    if (p == npos) {
      root_ = c;
    } else if (nodes_[p].left == i) {
      nodes_[p].left = c;
    } else {
      nodes_[p].right = c;
    }
  }

  // Recomputes the fields from i up to the root. Above the first two nodes (the ones whose
  // children may have changed), a node whose fields come out bit for bit as before leaves every
  // node above it as it was, so the walk stops there.
  void update_path(index_type i) {
    for (int depth = 0; i != npos; ++depth) {
      node& n = nodes_[i];
      index_type const old_size = n.size, old_height = n.height;
      Key const old_highest = n.highest;
      n.size = 0;
      n.height = 0;
      n.highest = n.element->interval.second;
      if (n.left != npos) {
        node const& l = nodes_[n.left];
        n.size = l.size + 1;
        n.height = l.height + 1;
        if (compare_(n.highest, l.highest)) n.highest = l.highest;
      }
      if (n.right != npos) {
        node const& r = nodes_[n.right];
        n.size = n.size + r.size + 1;
        if (r.height + 1 > n.height) n.height = r.height + 1;
        if (compare_(n.highest, r.highest)) n.highest = r.highest;
      }
      if (depth >= 2 && n.size == old_size && n.height == old_height &&
          std::memcmp(&n.highest, &old_highest, sizeof(Key)) == 0)
        return;
      i = n.parent;
    }
  }

  Compare compare_;
  index_type root_ = npos;
  element_list elements_;
  std::vector<node> nodes_;
  std::vector<index_type> free_;
};

}  // namespace garvel

#endif
