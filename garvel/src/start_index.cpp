#include "start_index.h"

#include <algorithm>
#include <cmath>

namespace garvel {
namespace detail {

namespace {
// Points per leaf: a leaf is scanned whole, and its smallest position is found again by a scan
// whenever one of its paths is taken or moved.
constexpr std::uint32_t kLeafSize = 8;
}  // namespace

StartIndex::StartIndex(std::vector<Vector2> const& firsts)
    : points_(firsts),
      position_(firsts.size()),
      leaf_(firsts.size(), npos),
      taken_(firsts.size(), false) {
  ids_.reserve(firsts.size());
  for (std::uint32_t id = 0; id < firsts.size(); ++id) {
    position_[id] = id;
    if (std::isfinite(firsts[id].x) && std::isfinite(firsts[id].y)) ids_.push_back(id);
  }
  if (ids_.empty()) return;
  nodes_.reserve(2 * (ids_.size() / kLeafSize + 1));
  root_ = build(0, static_cast<std::uint32_t>(ids_.size()), npos);
}

std::uint32_t StartIndex::build(std::uint32_t begin, std::uint32_t end, std::uint32_t parent) {
  std::uint32_t const index = static_cast<std::uint32_t>(nodes_.size());
  nodes_.push_back(Node{0, 0, 0, 0, begin, end, npos, npos, parent, npos});
  Vector2 const& p0 = points_[ids_[begin]];
  double minX = p0.x, maxX = p0.x, minY = p0.y, maxY = p0.y;
  std::uint32_t minPosition = ids_[begin];
  for (std::uint32_t i = begin + 1; i < end; ++i) {
    Vector2 const& p = points_[ids_[i]];
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
    minPosition = std::min(minPosition, ids_[i]);
  }
  {
    Node& n = nodes_[index];
    n.minX = minX;
    n.minY = minY;
    n.maxX = maxX;
    n.maxY = maxY;
    n.minPosition = minPosition;  // every position is the path's id at first
  }
  if (end - begin <= kLeafSize) {
    for (std::uint32_t i = begin; i < end; ++i) leaf_[ids_[i]] = index;
    return index;
  }
  bool const alongX = maxX - minX >= maxY - minY;
  std::uint32_t const middle = begin + (end - begin) / 2;
  std::nth_element(ids_.begin() + begin, ids_.begin() + middle, ids_.begin() + end,
                   [&](std::uint32_t a, std::uint32_t b) {
                     return alongX ? points_[a].x < points_[b].x : points_[a].y < points_[b].y;
                   });
  std::uint32_t const left = build(begin, middle, index);
  std::uint32_t const right = build(middle, end, index);
  nodes_[index].left = left;
  nodes_[index].right = right;
  return index;
}

double StartIndex::bound(Node const& n, Vector2 const& point) const {
  // The nearest point of the box, through the same distance formula: no point in the box gives
  // a smaller computed distance.
  Vector2 const clamped(std::min(std::max(point.x, n.minX), n.maxX),
                        std::min(std::max(point.y, n.minY), n.maxY));
  return squaredGap(point, clamped);
}

bool StartIndex::mayHold(Node const& n, double bound, Best const& best) const {
  if (n.minPosition == npos) return false;
  if (bound < best.distance) return true;
  // An equal distance wins only by an earlier position; with nothing found yet, 1e100 itself
  // does not win.
  return bound == best.distance && best.id != npos && n.minPosition < best.position;
}

void StartIndex::search(std::uint32_t node, Vector2 const& point, Best& best) const {
  Node const& n = nodes_[node];
  if (n.left == npos) {
    for (std::uint32_t i = n.begin; i < n.end; ++i) {
      std::uint32_t const id = ids_[i];
      if (taken_[id]) continue;
      double const d = squaredGap(point, points_[id]);
      if (d < best.distance ||
          (d == best.distance && best.id != npos && position_[id] < best.position))
        best = Best{d, id, position_[id]};
    }
    return;
  }
  Node const& a = nodes_[n.left];
  Node const& b = nodes_[n.right];
  double const da = bound(a, point), db = bound(b, point);
  // The nearer child first (at equal bounds the one holding the earlier position), so the best
  // found early prunes most of the other.
  bool const leftFirst = da < db || (da == db && a.minPosition <= b.minPosition);
  std::uint32_t const first = leftFirst ? n.left : n.right;
  std::uint32_t const second = leftFirst ? n.right : n.left;
  double const dFirst = leftFirst ? da : db, dSecond = leftFirst ? db : da;
  if (mayHold(nodes_[first], dFirst, best)) search(first, point, best);
  if (mayHold(nodes_[second], dSecond, best)) search(second, point, best);
}

std::uint32_t StartIndex::nearest(Vector2 const& point, double& distance) const {
  Best best{kNothingFound, npos, npos};
  if (root_ != npos && mayHold(nodes_[root_], bound(nodes_[root_], point), best))
    search(root_, point, best);
  distance = best.distance;
  return best.id;
}

void StartIndex::refresh(std::uint32_t leaf) {
  Node& n = nodes_[leaf];
  std::uint32_t minPosition = npos;
  for (std::uint32_t i = n.begin; i < n.end; ++i)
    if (!taken_[ids_[i]]) minPosition = std::min(minPosition, position_[ids_[i]]);
  n.minPosition = minPosition;
  for (std::uint32_t up = n.parent; up != npos; up = nodes_[up].parent) {
    Node& p = nodes_[up];
    std::uint32_t const m = std::min(nodes_[p.left].minPosition, nodes_[p.right].minPosition);
    if (m == p.minPosition) break;
    p.minPosition = m;
  }
}

void StartIndex::take(std::uint32_t id) {
  taken_[id] = true;
  if (leaf_[id] != npos) refresh(leaf_[id]);
}

void StartIndex::move(std::uint32_t id, std::uint32_t position) {
  position_[id] = position;
  if (leaf_[id] != npos && !taken_[id]) refresh(leaf_[id]);
}

}  // namespace detail
}  // namespace garvel
