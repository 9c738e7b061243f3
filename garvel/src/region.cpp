// Regions: the two caches, the fixed-point conversions and the clipping operations.
#include "garvel/region.h"

#include <algorithm>
#include <boost/throw_exception.hpp>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

#include "garvel/errors.h"
#include "island_index.h"

namespace garvel {

namespace {
// Fixed-point steps are 1/65536, so 1.5 becomes 98304. An area carries the scale twice, hence
// 2^-32 on the way back.
constexpr double kToFixed = 65536.0;
constexpr double kFromFixed = 0.0000152587890625;      // 2^-16
constexpr double kAreaFromFixed = 1.0 / 4294967296.0;  // 2^-32
constexpr double kInt64Limit = 9223372036854775808.0;  // 2^63
// Offsets and Minkowski sums add to coordinates inside the clipping library; keep their results
// within the range it accepts (its hiRange) so no integer arithmetic there can overflow.
constexpr double kClipperRange = static_cast<double>(ClipperLib::hiRange);

[[noreturn]] void badCoordinate(double v, char const* what) {
  std::ostringstream msg;
  msg << "Coordinate " << v << " has no fixed-point form (" << what << ")";
  boost::throw_exception(CoordinateError(msg.str()));
}

// The range test must come before the cast, since casting a double that does not fit the integer
// type is undefined. For example, 1.00001 scales to 65536.65536 and is stored as 65536.
inline ClipperLib::cInt toFixed(double v) {
  double const s = v * kToFixed;
  // Also false for not-a-number; the cast then truncates toward zero.
  if (!(s > -kInt64Limit && s < kInt64Limit)) badCoordinate(v, "not finite or beyond 64 bits");
  return static_cast<ClipperLib::cInt>(s);
}

// Returns 0 when there are no points. The offset and the Minkowski sum use it to bound their
// results before calling the library.
double maxAbsCoordinate(ClipperPaths const& paths) {
  double m = 0;
  for (ClipperPath const& p : paths)
    for (ClipperLib::IntPoint const& q : p)
      m = std::max({m, std::fabs(static_cast<double>(q.X)), std::fabs(static_cast<double>(q.Y))});
  return m;
}

// Both regions are read with the non-zero filling rule, and the result holds only paths; its loops
// are made on first use.
Region clip(ClipperLib::ClipType type, char const* name, Region const& a, Region const& b) {
  ClipperPaths const& pa = a.getClipperPaths();
  ClipperPaths const& pb = b.getClipperPaths();
  ClipperLib::Clipper clipper;
  // The single | is deliberate: with || the second AddPaths would be skipped once the first had
  // succeeded, and b would be missing.
  bool const any = clipper.AddPaths(pa, ClipperLib::ptSubject, true) |
                   clipper.AddPaths(pb, ClipperLib::ptClip, true);
  ClipperPaths out;
  // The library also reports failure when it was given nothing to work on (no path with an
  // area); the empty result is right then. Otherwise a failure must not pass for a result.
  if (!clipper.Execute(type, out, ClipperLib::pftNonZero, ClipperLib::pftNonZero) && any)
    boost::throw_exception(ClippingError(std::string("Polygon clipping failed: ") + name));
  return Region(std::move(out));
}
}  // namespace

// Walks backwards through previous, so the path runs opposite to the loop. ClPolygonToLoop
// reverses again: A, B, C is stored as A, C, B and comes back as B, C, A, the same direction with
// another starting point.
void LoopToClPolygon(Loop const& loop, ClipperPath& path) {
  path.clear();
  if (loop.empty()) return;
  path.reserve(loop.size());
  Loop::node_array const& n = loop.nodes();
  Loop::index_type i = loop.head();
  do {
    Vector2 const& p = n[i].point;
    path.emplace_back(toFixed(p.x), toFixed(p.y));
    i = n[i].previous;
  } while (i != loop.head());
}

// Each loop gets a path at the same position, an empty one included.
void LoopsToClPolygons(std::list<Loop> const& loops, ClipperPaths& paths) {
  paths.clear();
  paths.resize(loops.size());
  std::size_t k = 0;
  for (Loop const& loop : loops) LoopToClPolygon(loop, paths[k++]);
}

// Appends to whatever the loop already holds; the overload for several paths starts from fresh
// loops.
void ClPolygonToLoop(ClipperPath const& path, Loop& loop) {
  loop.reserve(loop.size() + path.size());
  for (auto it = path.rbegin(); it != path.rend(); ++it)
    loop.push_back(
        Vector2(static_cast<double>(it->X) * kFromFixed, static_cast<double>(it->Y) * kFromFixed));
}

void ClPolygonToLoop(ClipperPaths const& paths, std::list<Loop>& loops) {
  loops.clear();
  for (ClipperPath const& path : paths) {
    loops.emplace_back();
    ClPolygonToLoop(path, loops.back());
  }
}

// A region holds its shape as loops, as paths, or as both, and converts on demand. With neither,
// as after a move, it counts as empty.
Region::Region() : loops_(std::make_unique<std::list<Loop>>()) {}
Region::Region(Loop const& loop) : loops_(std::make_unique<std::list<Loop>>(1, loop)) {}
Region::Region(Loop&& loop) : loops_(std::make_unique<std::list<Loop>>()) {
  loops_->push_back(std::move(loop));
}
Region::Region(std::list<Loop> const& loops) : loops_(std::make_unique<std::list<Loop>>(loops)) {}
Region::Region(std::list<Loop>&& loops)
    : loops_(std::make_unique<std::list<Loop>>(std::move(loops))) {
  // A moved-from list is only guaranteed to be valid, so clearing it makes the source reliably
  // empty.
  loops.clear();
}
Region::Region(ClipperPaths&& paths) : paths_(std::make_unique<ClipperPaths>(std::move(paths))) {
  paths.clear();
}

// The island index is not copied, because its pointers lead into the other region's loop list.
Region::Region(Region const& o)
    : loops_(o.loops_ ? std::make_unique<std::list<Loop>>(*o.loops_) : nullptr),
      paths_(o.paths_ ? std::make_unique<ClipperPaths>(*o.paths_) : nullptr) {}

// The list itself stays where it is and only its owner changes, so the moved island index still
// points at live loops.
Region::Region(Region&& o) noexcept
    : loops_(std::move(o.loops_)),
      paths_(std::move(o.paths_)),
      islands_(std::move(o.islands_)),
      loops_handed_out_(o.loops_handed_out_) {
  o.loops_handed_out_ = false;
}

Region& Region::operator=(Region const& o) {
  if (this != &o) {
    // The copy is finished before anything is exchanged, so an exception during copying leaves
    // this region as it was.
    Region copy(o);
    swap(copy);
  }
  return *this;
}

Region& Region::operator=(Region&& o) noexcept {
  if (this != &o) {
    Region taken(std::move(o));
    swap(taken);
  }
  return *this;
}

Region::~Region() = default;

void Region::swap(Region& o) noexcept {
  loops_.swap(o.loops_);
  paths_.swap(o.paths_);
  islands_.swap(o.islands_);
  std::swap(loops_handed_out_, o.loops_handed_out_);
}

void Region::drop_islands() const { islands_.reset(); }

std::list<Loop> const& Region::getLoops() const {
  if (!loops_) generateLoops();
  return *loops_;
}

// The loops must be generated before the paths are dropped, since the paths may be the only form
// held. The flag records that the caller can keep editing through the reference, which makes
// islands() rebuild on each call.
std::list<Loop>& Region::getMutableLoops() {
  getLoops();
  paths_.reset();
  drop_islands();
  loops_handed_out_ = true;
  return *loops_;
}

ClipperPaths const& Region::getClipperPaths() const {
  if (!paths_) generateClipperPaths();
  return *paths_;
}

void Region::generateLoops() const {
  // Without paths there is nothing to rebuild from: the loops, if any, are the region.
  if (!paths_) {
    if (!loops_) loops_ = std::make_unique<std::list<Loop>>();
    return;
  }
  auto loops = std::make_unique<std::list<Loop>>();
  ClPolygonToLoop(*paths_, *loops);
  loops_ = std::move(loops);
  drop_islands();
  // The new list has not been handed to anyone yet, so the island index may be cached again.
  const_cast<Region*>(this)->loops_handed_out_ = false;
}

void Region::generateClipperPaths() const {
  if (!loops_) {
    if (!paths_) paths_ = std::make_unique<ClipperPaths>();
    return;
  }
  // Built aside first: if a coordinate has no fixed-point form, the exception leaves paths_ unset.
  auto paths = std::make_unique<ClipperPaths>();
  LoopsToClPolygons(*loops_, *paths);
  paths_ = std::move(paths);
}

// As in getMutableLoops, the loops have to exist before the paths go. Both derived forms are
// dropped because they lack the new loop.
void Region::addLoop(Loop const& loop) {
  getLoops();
  paths_.reset();
  drop_islands();
  loops_->push_back(loop);
}

void Region::addLoop(Loop const&& loop) { addLoop(static_cast<Loop const&>(loop)); }

std::size_t Region::size() const { return getLoops().size(); }
bool Region::empty() const { return getLoops().empty(); }

void Region::clear() {
  loops_ = std::make_unique<std::list<Loop>>();
  paths_.reset();
  drop_islands();
  // The old list is gone and the new one has not been handed out.
  loops_handed_out_ = false;
}

// The areas are signed, so a hole running opposite to its outline is subtracted. A unit square
// measures 65536 * 65536 = 4294967296 in fixed point, which scales back to 1 in size.
double Region::area() const {
  double a = 0;
  for (ClipperPath const& p : getClipperPaths()) a += ClipperLib::Area(p);
  return a * kAreaFromFixed;
}

// Adds up the signed triangles between the origin and each edge, so loops of opposite direction
// subtract. For (0, 0), (3, 0), (0, 3) only the middle edge counts, with size 4.5: sx is 3 * 4.5 =
// 13.5, 3 * a is also 13.5, and x comes out as 1. Without any points the result is 0/0, not a
// number.
Vector2 Region::centroid() const {
  double a = 0, sx = 0, sy = 0;
  for (Loop const& loop : getLoops()) {
    if (loop.empty()) continue;
    Loop::node_array const& n = loop.nodes();
    Loop::index_type const head = loop.head();
    Loop::index_type pi = n[head].previous, qi = head;
    do {
      Vector2 const& p = n[pi].point;
      Vector2 const& q = n[qi].point;
      double const c = 0.5 * p.crossProduct(q);
      a += c;
      sx += (p.x + q.x) * c;
      sy += (p.y + q.y) * c;
      // p trails q by one node, starting on the closing edge, so the walk ends when p is back at
      // head's predecessor.
      pi = qi;
      qi = n[qi].next;
    } while (pi != n[head].previous);
  }
  return Vector2(sx / (3 * a), sy / (3 * a));
}

Region Region::combine(Region const& a, Region const& b) {
  return clip(ClipperLib::ctUnion, "union", a, b);
}
Region Region::subtract(Region const& a, Region const& b) {
  return clip(ClipperLib::ctDifference, "difference", a, b);
}
Region Region::intersect(Region const& a, Region const& b) {
  return clip(ClipperLib::ctIntersection, "intersection", a, b);
}
Region Region::exclusiveOr(Region const& a, Region const& b) {
  return clip(ClipperLib::ctXor, "exclusive or", a, b);
}

// The result is complete before it is assigned, so o may be this same region, and a failed
// clipping leaves the region unchanged. The other compound operators work the same way.
Region& Region::operator+=(Region const& o) {
  *this = combine(*this, o);
  return *this;
}
Region& Region::operator-=(Region const& o) {
  *this = subtract(*this, o);
  return *this;
}
Region& Region::operator*=(Region const& o) {
  *this = intersect(*this, o);
  return *this;
}
Region& Region::operator^=(Region const& o) {
  *this = exclusiveOr(*this, o);
  return *this;
}

Region Region::offset(Region const& source, double distance, bool square, double miterLimit) {
  ClipperPaths const& paths = source.getClipperPaths();
  double const delta = distance * kToFixed;
  if (!std::isfinite(delta)) badCoordinate(distance, "offset distance");
  if (!square && !std::isfinite(miterLimit)) badCoordinate(miterLimit, "offset miter limit");
  // A joint moves by at most delta times the larger of the miter limit and 2 (square joins
  // move by delta times the square root of 2).
  double const reach = std::fabs(delta) * (square ? 2.0 : std::max(2.0, std::fabs(miterLimit)));
  // Checked before the library runs. A distance of 2 with miter limit 3 gives delta 131072 and
  // reach 393216, which is added to the largest coordinate whatever the sign of the distance.
  if (maxAbsCoordinate(paths) + reach >= kClipperRange)
    badCoordinate(distance, "offset result beyond the clipping range");
  ClipperLib::ClipperOffset offsetter(2.0, 0.25);
  // Replaces the miter limit of 2.0 given to the constructor.
  offsetter.MiterLimit = miterLimit;
  offsetter.AddPaths(paths, square ? ClipperLib::jtSquare : ClipperLib::jtMiter,
                     ClipperLib::etClosedPolygon);
  ClipperPaths out;
  offsetter.Execute(out, delta);
  return Region(std::move(out));
}

Region Region::minkowskiSum(Region const& region, Loop const& pattern) {
  ClipperPaths const& paths = region.getClipperPaths();
  bool hasPoints = false;
  for (ClipperPath const& p : paths) hasPoints = hasPoints || !p.empty();
  // Comes before the pattern check, so a region without points gives an empty result even when the
  // pattern is empty too.
  if (!hasPoints) return Region(ClipperPaths());
  if (pattern.empty())
    boost::throw_exception(
        ClippingError("Minkowski sum needs a pattern loop with at least one point"));
  ClipperPath patternPath;
  LoopToClPolygon(pattern, patternPath);
  double const reach = maxAbsCoordinate(ClipperPaths{patternPath});
  // A sum's coordinate cannot exceed the two largest absolute values added together.
  if (maxAbsCoordinate(paths) + reach >= kClipperRange)
    boost::throw_exception(
        CoordinateError("Minkowski sum beyond the range of the clipping library"));
  ClipperPaths out;
  ClipperLib::MinkowskiSum(patternPath, paths, out, true);
  return Region(std::move(out));
}

Region Region::translate(Region const& region, Vector2 const& offset) {
  Region result(region);
  // Asking for mutable loops also discards the copied paths, which still describe the old
  // position.
  for (Loop& loop : result.getMutableLoops())
    for (Vector2& p : loop) p = p + offset;
  // The reference did not leave this function, so the result may cache its island index.
  result.loops_handed_out_ = false;
  return result;
}

// A cached index is trusted only while nobody outside may hold the mutable loops. The new one is
// built before the old is replaced, so if build throws on an empty loop the member stays as it
// was.
detail::IslandIndex const& Region::islands() const {
  if (islands_ && !loops_handed_out_) return *islands_;
  auto index = std::make_unique<detail::IslandIndex>(detail::IslandIndex::build(getLoops()));
  islands_ = std::move(index);
  return *islands_;
}

// One island is enough. A point in a hole may still lie in an island nested inside that hole, so
// the search goes on after a miss.
bool Region::contains(Vector2 const& point) const {
  for (detail::Island const& island : islands().islands)
    if (island.contains(point)) return true;
  return false;
}

std::ostream& operator<<(std::ostream& os, Region const& region) {
  os << "R:{";
  bool first = true;
  for (Loop const& loop : region.getLoops()) {
    if (!first) os << ",";
    os << loop;
    first = false;
  }
  return os << "}";
}

}  // namespace garvel
