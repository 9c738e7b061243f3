// The slicing run: layer by layer, cut, build the region, and write its perimeters and infill as
// JSON toolpath commands into a file that replaces the target only once complete.
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <system_error>
#include <vector>

#include "kvl/errors.h"
#include "kvl/kvl.h"
#include "run.h"
#include "safefile/replacement_stream.h"
#include "slicer.h"

namespace kvl {
namespace detail {

namespace {

constexpr double kFixed = 65536.0;  // garvel's fixed-point scale
// How far a perimeter may leave the cut outline when its points are thinned out (mm).
constexpr double kPathTolerance = 0.01;
// Loops or lines written between two looks at the cancel flag inside a layer.
constexpr std::size_t kWritesPerCheck = 4096;

// Asked between the steps of a layer (each offset or clipping is one call that cannot be
// interrupted); throws LibWrenna::Stopped to end the layer. Empty: never stops.
using Check = std::function<void()>;

void check(Check const& c) {
  if (c) c();
}

struct Point {
  double x, y;
};

// Streams the commands; keeps the nozzle position so that extrusion follows the path length.
class ToolpathWriter {
 public:
  ToolpathWriter(std::ostream& out, Configuration const& c)
      : out_(out),
        longHop_(3 * c.nozzleDiameter()),
        retract_(c.retractDistance()),
        travelSpeed_(c.travelSpeed()),
        retractSpeed_(c.retractSpeed()),
        ePerMm_(c.nozzleDiameter() * c.layerHeight() /
                (kPi * c.filamentDiameter() * c.filamentDiameter() / 4)) {
    out_ << "[\n";
  }

  void finish() { out_ << "\n]\n"; }
  std::size_t commands() const { return count_; }
  double filament() const { return filament_; }

  void comment(std::string const& text) {
    begin();
    out_ << "{\"type\":\"comment\",\"text\":" << Json::valueToQuotedString(text.c_str()) << "}";
  }
  void setTemperature(double celsius) {
    begin();
    out_ << "{\"type\":\"set_temperature\",\"tool\":0,\"celsius\":" << num(celsius) << "}";
  }
  void waitTemperature(double celsius) {
    begin();
    out_ << "{\"type\":\"wait_temperature\",\"tool\":0,\"celsius\":" << num(celsius) << "}";
  }
  void fan(bool on) {
    begin();
    out_ << "{\"type\":\"fan\",\"tool\":0,\"on\":" << (on ? "true" : "false") << "}";
  }

  // Moves to (x, y) without extruding; a long hop (or one with a layer change) pulls the filament
  // back first so that nothing oozes on the way.
  void travel(Point p, double const* z = nullptr) {
    if (z == nullptr && known_ && p.x == at_.x && p.y == at_.y) return;
    bool const longHop = z != nullptr || !known_ || std::hypot(p.x - at_.x, p.y - at_.y) > longHop_;
    if (longHop) filamentMove(-retract_, "Retract");
    begin();
    out_ << "{\"type\":\"move\",\"target\":{\"x\":" << num(p.x) << ",\"y\":" << num(p.y);
    if (z) out_ << ",\"z\":" << num(*z);
    out_ << "},\"feedrate\":" << num(travelSpeed_) << ",\"tags\":[\"Travel Move\"]}";
    if (longHop) filamentMove(retract_, "Restart");
    at_ = p;
    known_ = true;
  }

  void extrude(Point p, double feedrate, char const* tag) {
    double const a = std::hypot(p.x - at_.x, p.y - at_.y) * ePerMm_;
    filament_ += a;
    begin();
    out_ << "{\"type\":\"move\",\"target\":{\"x\":" << num(p.x) << ",\"y\":" << num(p.y)
         << ",\"a\":" << num(a) << "},\"relative\":{\"a\":true},\"feedrate\":" << num(feedrate)
         << ",\"tags\":[\"" << tag << "\"]}";
    at_ = p;
  }

  // Once around a closed path, back to its first point.
  void loop(std::vector<Point> const& points, double feedrate, char const* tag) {
    if (points.size() < 3) return;
    travel(points.front());
    for (std::size_t i = 1; i < points.size(); ++i) extrude(points[i], feedrate, tag);
    extrude(points.front(), feedrate, tag);
  }

 private:
  void begin() {
    if (count_++) out_ << ",\n";
  }
  void filamentMove(double a, char const* tag) {
    if (a == 0) return;
    begin();
    out_ << "{\"type\":\"move\",\"target\":{\"a\":" << num(a)
         << "},\"relative\":{\"a\":true},\"feedrate\":" << num(retractSpeed_) << ",\"tags\":[\""
         << tag << "\"]}";
  }
  // Four decimals (a tenth of a micrometre), trailing zeros dropped.
  char const* num(double v) {
    if (std::fabs(v) < 5e-5) v = 0;
    int n = std::snprintf(buf_, sizeof buf_, "%.4f", v);
    while (n > 1 && buf_[n - 1] == '0') buf_[--n] = 0;
    if (n > 1 && buf_[n - 1] == '.') buf_[--n] = 0;
    return buf_;
  }

  std::ostream& out_;
  // The settings every move reads, taken once (the configuration looks each up by name).
  double const longHop_, retract_, travelSpeed_, retractSpeed_;
  double ePerMm_;
  std::size_t count_ = 0;
  double filament_ = 0;
  Point at_{0, 0};
  bool known_ = false;
  // Room for any finite double in "%.4f": a setting of 1e308 mm/s prints its 309 digits.
  char buf_[328];
};

// The loop's points without those that lie within `tolerance` of the path that skips them (every
// skipped point is checked against the chord that replaces it), so a finely cut curve keeps its
// shape to a hundredth of a millimetre with a fraction of the moves.
std::vector<Point> simplified(garvel::Loop const& loop, double tolerance) {
  std::vector<Point> in;
  in.reserve(loop.size());
  for (auto const& p : loop) in.push_back(Point{p.x, p.y});
  if (in.size() < 4) return in;
  std::vector<Point> out;
  out.push_back(in[0]);
  std::size_t anchor = 0;
  double const tol2 = tolerance * tolerance;
  auto within = [&](std::size_t from, std::size_t to) {
    Point const a = in[from], b = in[to % in.size()];
    double const dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
    for (std::size_t i = from + 1; i < to; ++i) {
      double const px = in[i].x - a.x, py = in[i].y - a.y;
      double const cross = px * dy - py * dx;
      double const d2 = len2 > 0 ? cross * cross / len2 : px * px + py * py;
      if (d2 > tol2) return false;
    }
    return true;
  };
  for (std::size_t i = 2; i <= in.size(); ++i) {
    // The window is capped so that long straight runs of points stay linear in time.
    if (i - anchor > 256 || !within(anchor, i)) {
      anchor = i - 1;
      out.push_back(in[anchor]);
    }
  }
  return out;
}

garvel::Region thinned(garvel::Region const& region, double tolerance) {
  std::list<garvel::Loop> loops;
  for (auto const& loop : region.getLoops()) {
    std::vector<Point> const points = simplified(loop, tolerance);
    if (points.size() < 3) continue;
    garvel::Loop out;
    out.reserve(points.size());
    for (Point const& p : points) out.push_back(garvel::Vector2(p.x, p.y));
    loops.push_back(std::move(out));
  }
  return garvel::Region(std::move(loops));
}

// Parallel lines `spacing` apart on a grid fixed to the plate (so layers line up), clipped to the
// region, ordered back and forth: along x when `alongX`, else along y.
std::vector<std::pair<Point, Point>> hatch(garvel::Region const& region, double spacing,
                                           bool alongX) {
  std::vector<std::pair<Point, Point>> out;
  garvel::ClipperPaths const& clip = region.getClipperPaths();
  if (clip.empty() || !(spacing > 0)) return out;
  ClipperLib::cInt lo = 0, hi = 0, alo = 0, ahi = 0;
  bool first = true;
  for (auto const& path : clip)
    for (auto const& p : path) {
      ClipperLib::cInt const across = alongX ? p.Y : p.X, along = alongX ? p.X : p.Y;
      if (first) {
        lo = hi = across;
        alo = ahi = along;
        first = false;
      }
      lo = std::min(lo, across);
      hi = std::max(hi, across);
      alo = std::min(alo, along);
      ahi = std::max(ahi, along);
    }
  double const step = spacing * kFixed;
  ClipperLib::Paths lines;
  for (double c = std::ceil(lo / step) * step; c <= hi; c += step) {
    auto const ci = static_cast<ClipperLib::cInt>(c);
    ClipperLib::Path line(2);
    line[0] = alongX ? ClipperLib::IntPoint(alo - 16, ci) : ClipperLib::IntPoint(ci, alo - 16);
    line[1] = alongX ? ClipperLib::IntPoint(ahi + 16, ci) : ClipperLib::IntPoint(ci, ahi + 16);
    lines.push_back(line);
  }
  if (lines.empty()) return out;
  ClipperLib::Clipper clipper;
  clipper.AddPaths(lines, ClipperLib::ptSubject, false);
  clipper.AddPaths(clip, ClipperLib::ptClip, true);
  ClipperLib::PolyTree tree;
  clipper.Execute(ClipperLib::ctIntersection, tree, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
  ClipperLib::Paths pieces;
  ClipperLib::OpenPathsFromPolyTree(tree, pieces);

  struct Piece {
    ClipperLib::cInt across, from, to;
  };
  std::vector<Piece> sorted;
  sorted.reserve(pieces.size());
  for (auto const& piece : pieces) {
    if (piece.size() < 2) continue;
    auto const& a = piece.front();
    auto const& b = piece.back();
    ClipperLib::cInt const f = alongX ? a.X : a.Y, t = alongX ? b.X : b.Y;
    sorted.push_back(Piece{alongX ? a.Y : a.X, std::min(f, t), std::max(f, t)});
  }
  std::sort(sorted.begin(), sorted.end(), [](Piece const& a, Piece const& b) {
    return a.across != b.across ? a.across < b.across : a.from < b.from;
  });
  // Back and forth: every other line runs the other way, its pieces in reverse order.
  std::size_t line = 0;
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j < sorted.size() && sorted[j].across == sorted[i].across) ++j;
    bool const backwards = (line++ % 2) == 1;
    for (std::size_t k = 0; k < j - i; ++k) {
      Piece const& p = sorted[backwards ? j - 1 - k : i + k];
      double const across = static_cast<double>(p.across) / kFixed;
      double from = static_cast<double>(p.from) / kFixed, to = static_cast<double>(p.to) / kFixed;
      if (backwards) std::swap(from, to);
      out.emplace_back(alongX ? Point{from, across} : Point{across, from},
                       alongX ? Point{to, across} : Point{across, to});
    }
    i = j;
  }
  return out;
}

using PathLoops = std::vector<std::pair<std::vector<Point>, char const*>>;
using Lines = std::vector<std::pair<Point, Point>>;

// The perimeters of a layer's (thinned) region, outermost first.
PathLoops perimetersOf(garvel::Region const& region, Configuration const& c,
                       Check const& stop = {}) {
  PathLoops loops;
  double const nozzle = c.nozzleDiameter();
  for (int s = 0; s < c.shells(); ++s) {
    check(stop);
    garvel::Region const perimeter = inset(region, nozzle / 2 + s * nozzle);
    for (auto const& loop : perimeter.getLoops()) {
      std::vector<Point> points = simplified(loop, kPathTolerance);
      if (points.size() >= 3) loops.emplace_back(std::move(points), s == 0 ? "Outline" : "Inset");
    }
  }
  return loops;
}

// What the infill fills: inside the perimeters.
garvel::Region infillAreaOf(garvel::Region const& region, Configuration const& c) {
  double const nozzle = c.nozzleDiameter();
  return c.shells() > 0 ? inset(region, c.shells() * nozzle) : inset(region, nozzle / 2);
}

// Solid lines over the skin, sparse ones over the rest of the area.
Lines infillLines(garvel::Region const& area, garvel::Region const& skin, bool alongX,
                  Configuration const& c, Check const& stop = {}) {
  double const nozzle = c.nozzleDiameter(), sparse = c.infillDensity();
  Lines lines = hatch(skin, nozzle, alongX);
  if (sparse > 0) {
    check(stop);
    auto more = hatch(skin.empty() ? area : area - skin, nozzle / sparse, alongX);
    lines.insert(lines.end(), more.begin(), more.end());
  }
  return lines;
}

// The length of nozzle path that extrudes: every loop closed, every line once.
double extrudedLength(PathLoops const& loops, Lines const& lines) {
  double length = 0;
  for (auto const& loop : loops) {
    std::vector<Point> const& p = loop.first;
    for (std::size_t i = 0; i < p.size(); ++i) {
      Point const& a = p[i];
      Point const& b = p[(i + 1) % p.size()];
      length += std::hypot(b.x - a.x, b.y - a.y);
    }
  }
  for (auto const& line : lines)
    length += std::hypot(line.second.x - line.first.x, line.second.y - line.first.y);
  return length;
}

std::string areaText(double mm2) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", mm2);
  return text;
}

void fill(ToolpathWriter& w, garvel::Region const& region, double spacing, bool alongX,
          double feedrate, char const* tag) {
  for (auto const& line : hatch(region, spacing, alongX)) {
    w.travel(line.first);
    w.extrude(line.second, feedrate, tag);
  }
}

void progressLine(std::ostream& progress, std::string const& text) {
  progress << text << '\n';
  progress.flush();
}

// The thinned regions of the layers around the one being written: its skins are found by
// comparing it with the `reach` layers above and below, so those are cut ahead and kept.
class LayerWindow {
 public:
  LayerWindow(LibWrenna::Gaggle& gaggle, LayerPlan const& plan, std::size_t reach,
              RunReport& report, std::atomic<bool> const& cancel)
      : gaggle_(gaggle), plan_(plan), reach_(reach), report_(report), stop_([&cancel] {
          return cancelled(cancel);
        }) {}

  // Layer k's region, after cutting up to `reach` layers ahead and dropping those more than
  // `reach` below. A cancel ends the cut with LibWrenna::Stopped.
  garvel::Region const& advance(std::size_t k) {
    std::size_t const last = std::min(k + reach_, plan_.count() - 1);
    while (first_ + layers_.size() <= last) layers_.push_back(cut(first_ + layers_.size()));
    while (first_ + reach_ < k) {
      layers_.pop_front();
      ++first_;
    }
    return at(k);
  }
  garvel::Region const& at(std::size_t j) const { return layers_[j - first_]; }

 private:
  garvel::Region cut(std::size_t j) {
    garvel::Region const region =
        cutRegion(gaggle_, plan_.cutZ(j), &report_.timer, &report_.segments, stop_);
    LibWrenna::throwIfStopped(&stop_);
    // Every offset works on the thinned cut, far fewer points than a fine mesh's cut.
    ScopedTimer timing(report_.timer, "toolpath");
    report_.timer.start("paths");
    garvel::Region thin = thinned(region, kPathTolerance);
    report_.timer.stop("paths");
    return thin;
  }

  LibWrenna::Gaggle& gaggle_;
  LayerPlan const& plan_;
  std::size_t const reach_;
  RunReport& report_;
  LibWrenna::StopAsked const stop_;
  std::deque<garvel::Region> layers_;
  std::size_t first_ = 0;
};

// The part of layer k's infill area that is filled solid: what the `solid` layers above (its top
// skin) or below (its bottom skin) do not all cover, so every surface facing up or down gets that
// many solid layers, inside the model as on its outside; a layer with fewer layers of the model
// above or below is solid throughout. Parts narrower than a line are dropped (the slivers of a
// steep wall), the rest reaches one line into the sparse infill to anchor it.
garvel::Region skinOf(garvel::Region const& area, LayerWindow const& window, std::size_t k,
                      std::size_t solid, std::size_t count, double width, Check const& stop) {
  if (solid == 0 || area.empty()) return garvel::Region();
  if (k < solid || k + solid >= count) return area;
  // Layer by layer rather than through the intersection of the neighbours: the area lies a few
  // lines inside its own outline, so where the walls rise steeply the outlines of the layers
  // around do not cross it, and each difference is quick; intersecting nearly equal outlines
  // with each other is not.
  garvel::ClipperPaths const& own = window.at(k).getClipperPaths();
  garvel::Region skin;
  for (std::size_t d = 1; d <= solid; ++d)
    for (std::size_t j : {k + d, k - d}) {
      // A layer cut to the same outline as this one (the walls of a prism) covers the area.
      if (window.at(j).getClipperPaths() == own) continue;
      check(stop);
      garvel::Region missed = area - window.at(j);
      if (!missed.empty()) skin = skin.empty() ? std::move(missed) : skin + missed;
    }
  if (skin.empty()) return skin;
  check(stop);
  skin = inset(skin, width / 2);
  if (skin.empty()) return skin;
  check(stop);
  return garvel::Region::offset(skin, width / 2 + width, false, 2.0) * area;
}

}  // namespace

double minimumFirstLayerArea(Configuration const& c) {
  return kPi * c.nozzleDiameter() * c.nozzleDiameter() / 4;
}

double firstLayerPrintedArea(garvel::Region const& cut, Configuration const& c) {
  garvel::Region const region = thinned(cut, kPathTolerance);
  PathLoops const loops = perimetersOf(region, c);
  garvel::Region const area = infillAreaOf(region, c);
  // The first layer is solid throughout unless no layer is.
  garvel::Region const skin = c.solidLayers() > 0 ? area : garvel::Region();
  return extrudedLength(loops, infillLines(area, skin, true, c)) * c.nozzleDiameter();
}

bool writeToolpath(LibWrenna::Gaggle& gaggle, std::string const& name, Configuration const& c,
                   std::ostream& out, std::ostream& progress, std::atomic<bool>& cancel,
                   RunReport& report) {
  report.triangles = countTriangles(gaggle);
  garvel::Limits const bounds = gaggle.getLimits();
  LayerPlan const plan(bounds, c.layerHeight());
  report.layers = plan.count();
  progressLine(progress, "slicing " + std::to_string(plan.count()) + " layers");

  ToolpathWriter w(out, c);
  double const nozzle = c.nozzleDiameter();
  double const printSpeed = c.printSpeed(), infillSpeed = c.infillSpeed();
  double const raft = c.raftThickness();
  std::size_t const solid = static_cast<std::size_t>(c.solidLayers());
  w.comment(std::string("kvl ") + KOLV_VERSION + ": " + name + ", " + std::to_string(plan.count()) +
            " layers of " + std::to_string(c.layerHeight()) + " mm");
  w.setTemperature(c.temperature());
  w.waitTemperature(c.temperature());
  LayerWindow window(gaggle, plan, solid, report, cancel);
  Check const stop = [&cancel] { stopIfCancelled(cancel); };
  // Every `kWritesPerCheck`th loop or line written asks the flag.
  std::size_t written = 0;
  auto writing = [&] {
    if (++written % kWritesPerCheck == 0) stopIfCancelled(cancel);
  };
  try {
    for (std::size_t k = 0; k < plan.count(); ++k) {
      if (cancelled(cancel)) return false;
      garvel::Region const& region = window.advance(k);
      ScopedTimer timing(report.timer, "toolpath");  // paths and their text
      // The layer's paths first, then their text, so that the two costs are timed apart.
      report.timer.start("paths");
      PathLoops const loops = perimetersOf(region, c, stop);
      stopIfCancelled(cancel);
      garvel::Region const area = infillAreaOf(region, c);
      stopIfCancelled(cancel);
      report.timer.start("skins");
      garvel::Region const skin = skinOf(area, window, k, solid, plan.count(), nozzle, stop);
      report.timer.stop("skins");
      stopIfCancelled(cancel);
      bool const alongX = k % 2 == 0;
      Lines const lines = infillLines(area, skin, alongX, c, stop);
      report.timer.stop("paths");
      stopIfCancelled(cancel);
      // A model that meets the plate only at points or edges has nothing to lay down here, and
      // one that meets it on less than a nozzle's footprint cannot hold on to it; what follows
      // would be printed in the air.
      if (k == 0 && loops.empty() && area.empty())
        throw Exception(
            "the first layer is empty: the model touches the plate only at points or edges; turn "
            "it to stand on a face");
      if (k == 0) {
        double const printed = extrudedLength(loops, lines) * nozzle;
        if (printed < minimumFirstLayerArea(c))
          throw Exception("the first layer is too small to hold the model: it lays down " +
                          areaText(printed) + " mm², less than a disc as wide as the nozzle (" +
                          areaText(minimumFirstLayerArea(c)) + " mm²); turn it to stand on a face");
      }

      if (k == 0 && c.doRaft()) {
        // Every raft layer has the same outline and fill area; only the fill direction
        // alternates.
        garvel::Region const base = garvel::Region::offset(region, c.raftMargin(), false, 2.0);
        garvel::Region const outlineRegion = inset(base, nozzle / 2);
        std::vector<std::vector<Point>> outline;
        for (auto const& loop : outlineRegion.getLoops()) {
          std::vector<Point> points = simplified(loop, kPathTolerance);
          if (points.size() >= 3) outline.push_back(std::move(points));
        }
        garvel::Region const fillArea = inset(base, nozzle);
        stopIfCancelled(cancel);
        for (int r = 0; r < c.raftLayers(); ++r) {
          double const z = (r + 1) * c.layerHeight();
          for (auto const& points : outline) {
            writing();
            w.travel(points.front(), &z);
            w.loop(points, printSpeed, "Support");
          }
          fill(w, fillArea, nozzle * 1.5, r % 2 == 0, infillSpeed, "Support");
          stopIfCancelled(cancel);
        }
      }

      double const z = plan.upperZ(k) + raft;
      bool first = true;
      for (auto const& loop : loops) {
        writing();
        if (first) w.travel(loop.first.front(), &z);
        first = false;
        w.loop(loop.first, printSpeed, loop.second);
      }
      for (auto const& line : lines) {
        writing();
        if (first) w.travel(line.first, &z);
        first = false;
        w.travel(line.first);
        w.extrude(line.second, infillSpeed, "Infill");
      }
      if (k == 0) w.fan(true);
      progressLine(progress, "layer " + std::to_string(k + 1) + "/" + std::to_string(plan.count()));
    }
  } catch (LibWrenna::Stopped const&) {
    return false;
  }
  if (cancelled(cancel)) return false;

  double const top = (bounds.zmax - bounds.zmin) + raft + 10;
  w.fan(false);
  w.setTemperature(0);
  w.travel(Point{bounds.xmin, bounds.ymin}, &top);
  w.finish();
  report.commands = w.commands();
  report.filament = w.filament();
  return true;
}

RunReport runSlicing(std::string const& model, std::string const& output, std::ostream& progress,
                     CommitDecision& decision, Configuration const& c,
                     std::string const& orientation, std::chrono::milliseconds outputStall) {
  std::atomic<bool>& cancel = decision.flag();
  RunReport report;
  Eigen::Quaternionf const rotation = parseOrientation(orientation);
  if (cancelled(cancel)) return report;

  progressLine(progress, "loading " + model);
  report.timer.start("load");
  auto gaggle = loadModel(model, rotation, cancel);
  report.timer.stop("load");
  if (!gaggle) return report;

  // The run is inside its caller's process: a FIFO without a reader fails at once, a reader that
  // takes nothing for `outputStall` fails the run, and a cancel ends a write that waits for room
  // (the run then ends as cancelled). A failed write ends the run at once, with its reason.
  safefile::ReplacementStream out(output, safefile::InPlace::NoWaitForReader,
                                  {outputStall, [&cancel] { return cancelled(cancel); }});
  out.exceptions(std::ios::badbit);
  auto unlessCancelled = [&cancel](auto&& step) {
    try {
      step();
      return true;
    } catch (std::system_error const&) {
      if (cancelled(cancel)) return false;
      throw;
    }
  };
  bool written = false;
  if (!unlessCancelled(
          [&] { written = writeToolpath(*gaggle, model, c, out, progress, cancel, report); }) ||
      !written)
    return report;
  progressLine(progress, "writing " + output);
  report.timer.start("commit");
  bool committed = false;
  // A cancel still ends the wait of the last bytes' reader; once the decision went to the commit
  // only the stall limit or the end of the environment does.
  if (!unlessCancelled([&] { committed = out.commit([&decision] { return decision.commit(); }); }))
    return report;
  report.timer.stop("commit");
  if (!committed) return report;
  report.completed = true;
  char filament[32];
  std::snprintf(filament, sizeof filament, "%.1f", report.filament);
  progressLine(progress, "done " + std::to_string(report.commands) + " commands, " + filament +
                             " mm filament");
  return report;
}

}  // namespace detail

bool CommitDecision::cancel() {
  int expected = kRunning;
  if (!state_.compare_exchange_strong(expected, kCancelled) && expected != kCancelled)
    return false;  // the run is putting its output in place, or has
  cancel_.store(true);
  return true;
}

bool CommitDecision::commit() {
  int expected = kRunning;
  if (cancel_.load()) {
    state_.compare_exchange_strong(expected, kCancelled);
    return false;
  }
  return state_.compare_exchange_strong(expected, kCommitting);
}

void runVantoliKolv(std::string const& model, std::string const& output, std::ostream& progress,
                    std::atomic<bool>& cancel, std::string const& configuration,
                    std::string const& orientation, std::string const& reserved1,
                    std::string const& reserved2) {
  CommitDecision decision(cancel);
  runVantoliKolv(model, output, progress, decision, configuration, orientation, reserved1,
                 reserved2);
}

void runVantoliKolv(std::string const& model, std::string const& output, std::ostream& progress,
                    CommitDecision& decision, std::string const& configuration,
                    std::string const& orientation, std::string const& reserved1,
                    std::string const& reserved2) {
  if (!reserved1.empty() || !reserved2.empty())
    throw Exception("the fifth and sixth slicing texts are reserved and must be empty");
  std::optional<Configuration> const c = detail::configurationOf(configuration, decision.flag());
  if (!c) return;  // cancelled while its file was read
  detail::runSlicing(model, output, progress, decision, *c, orientation);
}

}  // namespace kvl
