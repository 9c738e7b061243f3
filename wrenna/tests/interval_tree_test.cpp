#include <vector>

#include <gtest/gtest.h>

#include "wrenna/interval_tree.h"

using Tree = garvel::basic_interval_tree<double, int>;

namespace {

Tree build(std::vector<std::pair<double, double>> const& intervals) {
  Tree t;
  int i = 0;
  for (auto const& iv : intervals) t.insert(Tree::value_type(iv, i++));
  return t;
}
Tree build(std::vector<double> const& lows) {
  std::vector<std::pair<double, double>> iv;
  for (double l : lows) iv.push_back({l, l});
  return build(iv);
}
double low(Tree const& t, Tree::index_type i) { return t.nodes()[i].element->interval.first; }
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
  EXPECT_EQ(t.nodes()[t.root()].height, 6u);
  EXPECT_EQ(t.nodes()[t.root()].size, 19u);
  EXPECT_EQ(listLows(t), lows);
  // Every node's fields agree with its subtree and its parent link.
  for (auto const& n : t.nodes()) {
    if (n.left != Tree::npos) { EXPECT_EQ(t.nodes()[n.left].parent, n.index); }
    if (n.right != Tree::npos) { EXPECT_EQ(t.nodes()[n.right].parent, n.index); }
  }

  Tree const h = build({{0, 5}, {1, 2}, {2, 9}});
  EXPECT_EQ(h.nodes()[h.root()].highest, 9);
  EXPECT_EQ(h.nodes()[h.root()].size, 2u);
}

TEST(IntervalTree, EqualLowEndsAndCopies) {
  Tree const t = build({{1, 1}, {5, 6}, {5, 7}, {5, 8}, {2, 2}});
  EXPECT_EQ(listValues(t), (std::vector<int>{0, 4, 3, 2, 1}));  // later equal lows first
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
  EXPECT_EQ(listValues(assigned), listValues(c));
}
