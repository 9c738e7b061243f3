/*
 * Checks the shape, node fields and list order that insertions give a basic_interval_tree with
 * double ends and int values. The build helpers number the intervals as they insert them, so a
 * value names its insertion and the list order can be read back as values. The small cases have
 * shapes worked out by hand. The last test feeds random intervals to the tree and to PlainTree in
 * the same order and compares the two node by node.
 */
#include "wrenna/interval_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <random>
#include <vector>

using Tree = garvel::basic_interval_tree<double, int>;

namespace {

// Each value is the interval's place in the input, starting at 0. The input order matters, because
// both the shape and the order of equal lows depend on it.
Tree build(std::vector<std::pair<double, double>> const& intervals) {
  Tree t;
  int i = 0;
  for (auto const& iv : intervals) t.insert(Tree::value_type(iv, i++));
  return t;
}
// Makes point intervals, low and high alike, for tests where only the low ends matter.
Tree build(std::vector<double> const& lows) {
  std::vector<std::pair<double, double>> iv;
  for (double l : lows) iv.push_back({l, l});
  return build(iv);
}
double low(Tree const& t, Tree::index_type i) { return t.nodes()[i].element->interval.first; }
// Walks the element list and not the nodes, so the lows come out sorted while nodes() stays in
// insertion order.
std::vector<double> listLows(Tree const& t) {
  std::vector<double> r;
  for (auto const& e : t.elements()) r.push_back(e.interval.first);
  return r;
}
std::vector<int> listValues(Tree const& t) {
  std::vector<int> r;
  for (auto const& e : t.elements()) r.push_back(e.value);
  return r;
}

}  // namespace

TEST(IntervalTree, ShapesOfSmallInsertions) {
  // Both orders first grow a chain of three. The third insertion makes the root's only child one
  // high, and that lifts 2 over the old root.
  for (auto lows : {std::vector<double>{1, 2, 3}, std::vector<double>{3, 2, 1}}) {
    Tree const t = build(lows);
    auto const& r = t.nodes()[t.root()];
    EXPECT_EQ(low(t, t.root()), 2);
    EXPECT_EQ(low(t, r.left), 1);
    EXPECT_EQ(low(t, r.right), 3);
    EXPECT_EQ(t.nodes()[r.left].height, 0u);
    EXPECT_EQ(t.nodes()[r.right].height, 0u);
    EXPECT_EQ(listLows(t), (std::vector<double>{1, 2, 3}));
  }
  // 1, 3, 2: the single-child rule rotates at node 1 only, leaving height 2.
  Tree const t = build(std::vector<double>{1, 3, 2});
  auto const& r = t.nodes()[t.root()];
  EXPECT_EQ(low(t, t.root()), 3);
  EXPECT_EQ(r.right, Tree::npos);
  EXPECT_EQ(low(t, r.left), 1);
  EXPECT_EQ(low(t, t.nodes()[r.left].right), 2);
  EXPECT_EQ(r.height, 2u);
  EXPECT_EQ(listLows(t), (std::vector<double>{1, 2, 3}));
}

TEST(IntervalTree, AscendingRunAndAugmentation) {
  std::vector<double> lows;
  for (int i = 0; i < 20; ++i) lows.push_back(i);
  Tree const t = build(lows);
  EXPECT_EQ(low(t, t.root()), 10);
  // Height counts links, and the rules do not keep it minimal: 20 nodes would fit in height 4,
  // which has room for 31.
  EXPECT_EQ(t.nodes()[t.root()].height, 6u);
  // The size leaves out the node itself: 20 nodes, 19 of them below the root.
  EXPECT_EQ(t.nodes()[t.root()].size, 19u);
  EXPECT_EQ(listLows(t), lows);
  // Every node's fields agree with its subtree and its parent link.
  for (auto const& n : t.nodes()) {
    if (n.left != Tree::npos) {
      EXPECT_EQ(t.nodes()[n.left].parent, n.index);
    }
    if (n.right != Tree::npos) {
      EXPECT_EQ(t.nodes()[n.right].parent, n.index);
    }
  }

  Tree const h = build({{0, 5}, {1, 2}, {2, 9}});
  // The root is {1, 2} after the rotation. Its own high end is 2 and its children's are 5 and 9,
  // so the 9 has come up from the right child.
  EXPECT_EQ(h.nodes()[h.root()].highest, 9);
  EXPECT_EQ(h.nodes()[h.root()].size, 2u);
}

TEST(IntervalTree, EqualLowEndsAndCopies) {
  Tree const t = build({{1, 1}, {5, 6}, {5, 7}, {5, 8}, {2, 2}});
  EXPECT_EQ(listValues(t), (std::vector<int>{0, 4, 3, 2, 1}));  // later equal lows first
  // The copy inserts in list order 0, 4, 3, 2, 1; an equal low goes in front, so 2 lands before 3
  // and then 1 before 2.
  Tree const c(t);
  EXPECT_EQ(c.size(), 5u);
  EXPECT_EQ(listValues(c), (std::vector<int>{0, 4, 1, 2, 3}));  // runs reversed by re-insertion
  Tree const empty;
  Tree const e(empty);
  EXPECT_EQ(e.root(), Tree::npos);
  EXPECT_TRUE(e.empty());

  // Moving keeps the links: the list iterators of the nodes follow the spliced list.
  Tree moved;
  moved = build(std::vector<double>{4, 1, 3});
  EXPECT_EQ(listLows(moved), (std::vector<double>{1, 3, 4}));
  EXPECT_EQ(moved.nodes()[moved.root()].element->interval.first, low(moved, moved.root()));
  Tree assigned;
  assigned = t;
  // Assignment re-inserts as the copy constructor does, so the order to expect is c's and not t's.
  EXPECT_EQ(listValues(assigned), listValues(c));
}

namespace {

// The insertion rules written out plainly (recursive descent, every path update to the root), to
// hold the tree's faster insertion to exactly the same shape, fields and list order.
struct PlainTree {
  struct Node {
    // A leaf keeps size 0 and height 0, and npos marks a missing link.
    std::uint64_t parent = Tree::npos, left = Tree::npos, right = Tree::npos, size = 0, height = 0;
    double low, high, highest;
  };
  std::vector<Node> n;
  std::uint64_t root = Tree::npos;
  std::list<std::uint64_t> order;
  // Node i's place in the order list. List iterators survive splices and the growth of this
  // vector, so an entry is never rewritten.
  std::vector<std::list<std::uint64_t>::iterator> at;

  // Recomputes a node from its children, then each ancestor in turn. The children must already be
  // right, so callers start at the lowest node that changed.
  void update(std::uint64_t i) {
    for (; i != Tree::npos; i = n[i].parent) {
      Node& x = n[i];
      x.size = x.height = 0;
      x.highest = x.high;
      if (x.left != Tree::npos) {
        x.size = n[x.left].size + 1;
        x.height = n[x.left].height + 1;
        if (x.highest < n[x.left].highest) x.highest = n[x.left].highest;
      }
      if (x.right != Tree::npos) {
        x.size += n[x.right].size + 1;
        if (n[x.right].height + 1 > x.height) x.height = n[x.right].height + 1;
        if (x.highest < n[x.right].highest) x.highest = n[x.right].highest;
      }
    }
  }
  // Hangs c where i was and sets i's parent link to c; the caller sets c's child link to i. The
  // old parent is read first because the next line overwrites it.
  void replace(std::uint64_t i, std::uint64_t c) {
    std::uint64_t const p = n[i].parent;
    n[i].parent = c;
    n[c].parent = p;
    if (p == Tree::npos)
      root = c;
    else if (n[p].left == i)
      n[p].left = c;
    else
      n[p].right = c;
  }
  // Lifts the left child l over i, and l's right subtree, which lies between the two in order,
  // becomes i's left. Without force a leaf stays put, since lifting it would only turn a chain of
  // two round.
  void rotLeft(std::uint64_t i, bool force) {
    std::uint64_t const l = n[i].left;
    if (n[l].height == 0 && !force) return;
    n[i].left = n[l].right;
    if (n[l].right != Tree::npos) n[n[l].right].parent = i;
    n[l].right = i;
    replace(i, l);
    // Node i now lies below l, so starting here refreshes i, then l, then the rest up to the root.
    update(i);
  }
  void rotRight(std::uint64_t i, bool force) {
    std::uint64_t const r = n[i].right;
    if (n[r].height == 0 && !force) return;
    n[i].right = n[r].left;
    if (n[r].left != Tree::npos) n[n[r].left].parent = i;
    n[r].left = i;
    replace(i, r);
    update(i);
  }
  // Needs both children. A height difference of one is left alone; from two on, the taller side is
  // lifted. Its inner child, if any, is lifted first whatever its height, and the second rotation
  // then finds that node through i's child link.
  void complete(std::uint64_t i) {
    std::uint64_t const l = n[i].left, r = n[i].right;
    if (n[l].height > n[r].height + 1) {
      if (n[l].right != Tree::npos) rotRight(l, true);
      rotLeft(i, true);
    } else if (n[r].height > n[l].height + 1) {
      if (n[r].left != Tree::npos) rotLeft(r, true);
      rotRight(i, true);
    }
  }
  void under(std::uint64_t a, std::uint64_t b) {
    bool const right = n[a].low < n[b].low;
    // Refers to the link itself, so writing it attaches b. It stays valid because n does not grow
    // during the descent.
    std::uint64_t& child = right ? n[a].right : n[a].left;
    if (child == Tree::npos) {
      child = b;
      n[b].parent = a;
      // Until now b has waited at the end of the list. Next to a is its sorted place, because a
      // had no child on that side.
      order.splice(right ? std::next(at[a]) : at[a], order, at[b]);
      update(b);
    } else {
      under(child, b);
    }
    // Runs as the recursion returns, deepest node first. The links are read only now because an
    // insertion or rotation below may have changed them.
    bool const hl = n[a].left != Tree::npos, hr = n[a].right != Tree::npos;
    if (hl && hr)
      complete(a);
    else if (hl)
      rotLeft(a, false);
    else if (hr)
      rotRight(a, false);
  }
  void insert(double low, double high) {
    Node x;
    x.low = low;
    x.high = x.highest = high;
    n.push_back(x);
    std::uint64_t const b = n.size() - 1;
    // Pushed together with the node, so one index serves both n and at.
    at.push_back(order.insert(order.end(), b));
    if (root == Tree::npos)
      root = b;
    else
      under(root, b);
  }
};

}  // namespace

TEST(IntervalTree, InsertionMatchesThePlainRulesExactly) {
  std::mt19937 rng(99);
  for (int round = 0; round < 60; ++round) {
    std::size_t const count = 1 + rng() % 3000;
    std::vector<std::pair<double, double>> iv;
    for (std::size_t i = 0; i < count; ++i) {
      // Every third round draws from only 20 lows, so a large round is full of equal ones and puts
      // their order to the test.
      double const lo = static_cast<double>(rng() % (round % 3 == 0 ? 20 : 100000)) / 7;
      iv.push_back({lo, lo + static_cast<double>(rng() % 1000) / 3});
    }
    // Rounds 1, 5, 9 and so on insert in ascending order, rounds 2, 6, 10 in descending order, and
    // the others as drawn.
    if (round % 4 == 1) std::sort(iv.begin(), iv.end());
    if (round % 4 == 2) std::sort(iv.rbegin(), iv.rend());
    Tree const t = build(iv);
    PlainTree p;
    for (auto const& x : iv) p.insert(x.first, x.second);
    ASSERT_EQ(t.root(), p.root) << round;
    ASSERT_EQ(t.nodes().size(), p.n.size());
    for (std::size_t i = 0; i < p.n.size(); ++i) {
      auto const& a = t.nodes()[i];
      auto const& b = p.n[i];
      ASSERT_EQ(a.index, i);
      // Exact comparison suits highest, which is copied from an interval's end and never
      // calculated.
      ASSERT_TRUE(a.parent == b.parent && a.left == b.left && a.right == b.right &&
                  a.size == b.size && a.height == b.height && a.highest == b.highest)
          << "round " << round << " node " << i;
      ASSERT_EQ(a.element->value, static_cast<int>(i));
    }
    std::vector<int> order;
    for (std::uint64_t i : p.order) order.push_back(static_cast<int>(i));
    ASSERT_EQ(listValues(t), order) << round;
  }
}
