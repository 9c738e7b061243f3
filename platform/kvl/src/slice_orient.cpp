// The slice-based orientation problem.
#include "kvl/slice_orient.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "convex_hull.h"
#include "garvel/open_path.h"
#include "kvl/errors.h"
#include "slicer.h"
#include "wrenna/mesh.h"
#include "wrenna/orient.h"
#include "wrenna/scene.h"

namespace kvl {

namespace {

using detail::kPi;
using detail::kPlateTolerance;
constexpr float kNeighborStep = 0.17453292f;  // 10 degrees
constexpr double kStitchTolerance = 0.0001;   // mm

using Point = LibWrenna::ConnectedMesh::Point;

template <typename F>
void forEachTriangle(LibWrenna::ConnectedMesh const& shell, F f) {
  for (auto face : shell.faces()) {
    Point p[3];
    int i = 0;
    for (auto v : shell.fv_range(face)) {
      if (i == 3) break;
      p[i++] = shell.point(v);
    }
    if (i == 3) f(p[0], p[1], p[2]);
  }
}

double scoreOr(SlicedCandidate const& c, char const* name, double missing) {
  auto const it = c.getScores().find(name);
  return it == c.getScores().end() ? missing : it->second;
}

bool tie(double a, double b) {
  if (a == b) return true;
  if (!std::isfinite(a) || !std::isfinite(b)) return false;
  return std::fabs(a - b) <= 1e-3 * std::max(std::fabs(a), std::fabs(b));
}

// One key of the comparison: its value for a candidate (missing scores give the worst value)
// and whether less is better.
struct Compared {
  double (*value)(SlicedCandidate const&);
  bool lessIsBetter;
};

constexpr double kInf = std::numeric_limits<double>::infinity();

// 0 for a pose whose first layer holds the part as the slicer requires, infinite for one whose
// first layer the slicer refuses (the part would start in the air).
double airborne(SlicedCandidate const& c) {
  return scoreOr(c, "firstLayerHolds", 0) > 0 ? 0 : kInf;
}
// 0 for a pose whose centre of mass stands over what it touches the plate with, infinite for one
// that tips over.
double tipping(SlicedCandidate const& c) { return scoreOr(c, "tipsOver", 1) > 0 ? kInf : 0; }
// 0 for a pose that rests on faces of its own with room around the centre of mass, infinite for
// one that balances on a point, an edge, a rim or a curved underside.
double balancing(SlicedCandidate const& c) { return scoreOr(c, "restsOnFace", 0) > 0 ? 0 : kInf; }
double supportCost(SlicedCandidate const& c) { return scoreOr(c, "supportArea", kInf); }
double contactCost(SlicedCandidate const& c) { return scoreOr(c, "contactPenalty", kInf); }
double supportAndContactCost(SlicedCandidate const& c) { return supportCost(c) + contactCost(c); }
double hullArea(SlicedCandidate const& c) { return scoreOr(c, "contactHullArea", -kInf); }
double height(SlicedCandidate const& c) { return scoreOr(c, "height", kInf); }

// A pose should stand on a hull of a twentieth of the part's surface (a face of a box, a good part
// of a ring's underside; far more than an edge or a point gives) ...
double wantedHull(double surfaceArea) { return surfaceArea / 20; }
// ... with its centre of mass at least half its height inside the hull's edge (tipping over
// takes a tilt of 27 degrees).
constexpr double kStableReach = 0.5;
// The lowest layers, cut as printed for every candidate.
constexpr std::size_t kStandingLayers = 3;
// Above the standing layers a tall candidate is measured on this many layers, each no
// thinner than a printed one: the support a layer needs scales with its thickness, and a search
// measures hundreds of candidates.
constexpr std::size_t kEstimateLayers = 50;

struct EstimateLayer {
  double lower, upper;  // above the lowest point
  double cut;           // in the group's own coordinates
};

// The printed layers (LayerPlan) up to kStandingLayers + kEstimateLayers of them; above that the
// standing layers as printed and kEstimateLayers equal layers to the top.
std::vector<EstimateLayer> estimateLayers(garvel::Limits const& bounds, double layerHeight) {
  detail::LayerPlan const plan(bounds, layerHeight);
  std::vector<EstimateLayer> out;
  std::size_t const n = plan.count();
  std::size_t const fine = n <= kStandingLayers + kEstimateLayers ? n : kStandingLayers;
  for (std::size_t k = 0; k < fine; ++k)
    out.push_back({plan.lowerZ(k), plan.upperZ(k), plan.cutZ(k)});
  if (fine == n) return out;
  double const start = plan.upperZ(fine - 1), height = bounds.zmax - bounds.zmin;
  double const step = (height - start) / static_cast<double>(kEstimateLayers);
  for (std::size_t k = 0; k < kEstimateLayers; ++k) {
    double const lower = start + static_cast<double>(k) * step;
    double const upper = k + 1 == kEstimateLayers ? height : lower + step;
    out.push_back({lower, upper, bounds.zmin + (lower + upper) / 2});
  }
  return out;
}

// A pose that stands on nothing costs as much as printing support under a tenth of the surface.
double instabilityCost(double surfaceArea) { return surfaceArea / 10; }

// How far inside the convex loops of `hull` the point lies: negative outside, 0 without a hull.
double depthInside(garvel::Region const& hull, garvel::Vector2 const& p) {
  if (!hull.contains(p)) return -1;
  double depth = std::numeric_limits<double>::infinity();
  for (garvel::Loop const& loop : hull.getLoops()) {
    std::vector<garvel::Vector2> const points(loop.begin(), loop.end());
    for (std::size_t i = 0; i < points.size(); ++i) {
      garvel::Vector2 const& a = points[i];
      garvel::Vector2 const& b = points[(i + 1) % points.size()];
      double const dx = b.x - a.x, dy = b.y - a.y, len = std::hypot(dx, dy);
      if (len > 0) depth = std::min(depth, std::fabs((p.x - a.x) * dy - (p.y - a.y) * dx) / len);
    }
  }
  return std::isfinite(depth) ? depth : 0;
}

// A pose rests on a face with room when the model's own faces lying flat on the plate cover at
// least a disc this many line widths across: enough for perimeters and infill of their own, where a
// point, an edge or a curved underside gives a first layer only as wide as the layer's thickness
// spreads it ...
constexpr double kFootLines = 5;
// ... and the centre of mass lies inside the convex hull of those faces at least a line width from
// its edge, and so far in that the part stays on them when it leans by this much (a first layer
// curling up at one side, the nozzle pushing on a tall part).
constexpr double kRoomTiltDegrees = 5;

double minimumFootArea(Configuration const& c) {
  double const across = kFootLines * c.nozzleDiameter();
  return kPi * across * across / 4;
}

using Vector2d = Eigen::Vector2d;

double cross2(Vector2d const& o, Vector2d const& a, Vector2d const& b) {
  return (a.x() - o.x()) * (b.y() - o.y()) - (a.y() - o.y()) * (b.x() - o.x());
}

// The convex hull of `points`, counter-clockwise, without collinear corners (monotone chain).
std::vector<Vector2d> convexHull2d(std::vector<Vector2d> points) {
  std::sort(points.begin(), points.end(), [](Vector2d const& a, Vector2d const& b) {
    return a.x() < b.x() || (a.x() == b.x() && a.y() < b.y());
  });
  points.erase(std::unique(points.begin(), points.end()), points.end());
  if (points.size() < 3) return points;
  std::vector<Vector2d> hull(2 * points.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    while (k >= 2 && cross2(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
    hull[k++] = points[i];
  }
  for (std::size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
    while (k >= lower && cross2(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
    hull[k++] = points[i];
  }
  hull.resize(k - 1);
  return hull;
}

// How far inside the convex, counter-clockwise polygon `hull` the point lies: its distance to the
// nearest edge, negative outside; -infinity for a polygon without area.
double depthInConvex(std::vector<Vector2d> const& hull, Vector2d const& p) {
  if (hull.size() < 3) return -std::numeric_limits<double>::infinity();
  double depth = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < hull.size(); ++i) {
    Vector2d const& a = hull[i];
    Vector2d const& b = hull[(i + 1) % hull.size()];
    double const len = (b - a).norm();
    if (len > 0) depth = std::min(depth, cross2(a, b, p) / len);
  }
  return depth;
}

// Whether faces of `footArea` mm² lying flat on the plate, whose corners have the convex hull
// `footHull`, hold the centre of mass `com` (seen from above) at `comHeight` over the plate with
// room.
bool restsWithRoom(double footArea, std::vector<Vector2d> const& footHull, Vector2d const& com,
                   double comHeight, Configuration const& c) {
  if (footArea < minimumFootArea(c)) return false;
  double const room =
      std::max(c.nozzleDiameter(), comHeight * std::tan(kRoomTiltDegrees * kPi / 180));
  return depthInConvex(footHull, com) >= room;
}

// A shell of the group as given (its instance's transform applied), kept to measure how each pose
// meets the plate on the model as it prints rather than on its simplified copy.
struct FullShell {
  std::vector<Eigen::Vector3d> points;
  std::vector<std::array<int, 3>> faces;
};

// How a pose of the full model meets the plate, in the turned group's x and y.
struct Contact {
  garvel::Region firstLayer;  // the first layer's cut
  double printed = 0;         // what that layer lays down, mm²
  garvel::Region printing;    // the cut without what is narrower than a line
  garvel::Region hull;        // the convex hull of `printing`
  // The model's faces lying on the plate (every corner within the plate's tolerance of it): what
  // the pose stands on flat. Their area (summed: where shells overlap on the plate, counted for
  // each) and the convex hull of their corners.
  double footArea = 0;
  std::vector<Vector2d> footHull;
  Eigen::Vector3d centerOfMass = Eigen::Vector3d::Zero();  // z above the plate
};

// Which move a draw picks: a resting pose (when the group has one), a face turned down, or the
// move of its own kind (uniform angles, a small step). Without resting poses the draw's sign
// chooses between the other two.
enum class Move { Resting, FaceDown, Other };

Move pickMove(std::uint32_t draw, bool resting) {
  if (!resting) return static_cast<std::int32_t>(draw) < 0 ? Move::FaceDown : Move::Other;
  switch (draw % 3) {
    case 0:
      return Move::Resting;
    case 1:
      return Move::FaceDown;
    default:
      return Move::Other;
  }
}

}  // namespace

SlicedCandidate::SlicedCandidate() = default;
SlicedCandidate::~SlicedCandidate() = default;

std::vector<LocalSliceEstimate> const& SlicedCandidate::getLocalSliceEstimates() const {
  static std::vector<LocalSliceEstimate> const none;
  return localSliceEstimates_ ? *localSliceEstimates_ : none;
}

SliceOrientProblem::Options::Options()
    : desiredFacesPerMesh(2000),
      minSurfaceAreaPerMesh(1.0),
      stabilityScoring(true),
      surfaceScoring(true) {}

struct SliceOrientProblem::Private {
  std::shared_ptr<Configuration const> configuration;
  Options options;
  mutable NamedTimer stats;
  std::shared_ptr<LibWrenna::Gaggle> source;
  // The simplified group: one instance per instance of the given group, with its transform.
  std::shared_ptr<LibWrenna::Gaggle> simple;
  // Face normals of the simplified group as it stands, for turning a face down.
  std::vector<Eigen::Vector3f> normals;
  // The group as given, its centre of mass and surface area.
  std::vector<FullShell> full;
  Eigen::Vector3d fullCenterOfMass = Eigen::Vector3d::Zero();
  double fullSurfaceArea = 0;

  // The faces of the group's convex hull that hold its centre of mass (seen along the face's
  // normal, it lies over the face): the poses in which it comes to rest on the plate. Of those,
  // the ones on which it rests with room on faces of its own, when it has any. Their outward
  // normals, and the running sum of their areas, by which one is drawn.
  std::vector<Eigen::Vector3f> restingNormals;
  std::vector<double> restingAreaSums;

  void keepFullModel(LibWrenna::Gaggle const& gaggle);
  void findRestingFaces();
  bool restsWithRoomOn(Eigen::Vector3d const& normal) const;
  Eigen::Vector3f drawRestingNormal(LibWrenna::SimpleRandom& random) const;
  Contact measureContact(Eigen::Quaternionf const& rotation) const;

  // A pose whose first layer would not hold loses to every pose whose first layer does, then
  // (with stabilityScoring) one that tips over to every one that stands, and one that balances
  // on a point, an edge or a rim to every one that rests on faces of its own. Then (with
  // surfaceScoring) less support, where the missing plate contact counts as support to print
  // (with stabilityScoring): an edge or a point saves little support and stands on nothing. Then
  // (with stabilityScoring) the larger hull, then the lower height.
  std::vector<Compared> comparison() const {
    std::vector<Compared> order;
    order.push_back({airborne, true});
    if (options.stabilityScoring) {
      order.push_back({tipping, true});
      order.push_back({balancing, true});
    }
    if (options.surfaceScoring && options.stabilityScoring)
      order.push_back({supportAndContactCost, true});
    else if (options.surfaceScoring)
      order.push_back({supportCost, true});
    else if (options.stabilityScoring)
      order.push_back({contactCost, true});
    if (options.stabilityScoring) order.push_back({hullArea, false});
    order.push_back({height, true});
    return order;
  }
};

void SliceOrientProblem::Private::keepFullModel(LibWrenna::Gaggle const& gaggle) {
  // Volume and surface moments of the faces, each with the origin as a cone's apex.
  double volume = 0;
  Eigen::Vector3d moment = Eigen::Vector3d::Zero(), surfaceMoment = Eigen::Vector3d::Zero();
  for (auto const& instance : gaggle.instances()) {
    Eigen::Affine3d const placed = instance.transform().asAffine3f().cast<double>();
    // A mirroring placement turns the faces inside out unless their corners are swapped.
    bool const mirrored = placed.linear().determinant() < 0;
    for (auto const& shell : instance.mesh()->getConnectedMeshes()) {
      FullShell f;
      // Deleted vertices keep their place in the kernel's arrays: number the live ones anew.
      std::vector<int> number(shell.n_vertices(), -1);
      f.points.reserve(shell.n_vertices());
      for (auto v : shell.vertices()) {
        Point const& p = shell.point(v);
        number[static_cast<std::size_t>(v.idx())] = static_cast<int>(f.points.size());
        f.points.push_back(placed * Eigen::Vector3d(p[0], p[1], p[2]));
      }
      f.faces.reserve(shell.n_faces());
      for (auto face : shell.faces()) {
        std::array<int, 3> corners{};
        int i = 0;
        for (auto v : shell.fv_range(face)) {
          if (i == 3) break;
          corners[static_cast<std::size_t>(i++)] = number[static_cast<std::size_t>(v.idx())];
        }
        if (i != 3 || corners[0] < 0 || corners[1] < 0 || corners[2] < 0) continue;
        if (mirrored) std::swap(corners[1], corners[2]);
        f.faces.push_back(corners);
        Eigen::Vector3d const& a = f.points[static_cast<std::size_t>(corners[0])];
        Eigen::Vector3d const& b = f.points[static_cast<std::size_t>(corners[1])];
        Eigen::Vector3d const& c = f.points[static_cast<std::size_t>(corners[2])];
        double const v6 = a.dot(b.cross(c));
        volume += v6 / 6;
        moment += (a + b + c) * (v6 / 24);
        double const area = (b - a).cross(c - a).norm() / 2;
        fullSurfaceArea += area;
        surfaceMoment += (a + b + c) * (area / 3);
      }
      full.push_back(std::move(f));
    }
  }
  // An open surface encloses nothing: it weighs as a thin skin.
  if (volume > 1e-9 * std::max(1.0, fullSurfaceArea))
    fullCenterOfMass = moment / volume;
  else if (fullSurfaceArea > 0)
    fullCenterOfMass = surfaceMoment / fullSurfaceArea;
  findRestingFaces();
}

void SliceOrientProblem::Private::findRestingFaces() {
  std::size_t count = 0;
  for (FullShell const& shell : full) count += shell.points.size();
  std::vector<Eigen::Vector3d> points;
  points.reserve(count);
  for (FullShell const& shell : full)
    points.insert(points.end(), shell.points.begin(), shell.points.end());
  // Points within the plate's tolerance of a face lie on the plate when it is down.
  detail::ConvexHull const hull = detail::convexHull(points, kPlateTolerance);
  std::vector<detail::HullFace> resting;
  for (detail::HullFace& face : detail::hullFaces(hull, kPlateTolerance))
    if (face.area > 0 && face.holds(fullCenterOfMass)) resting.push_back(std::move(face));
  // The model's own faces on a face of its hull cover no more than that face: smaller faces of
  // the hull (the facets of a round part) are not tried.
  std::vector<bool> roomy(resting.size(), false);
  for (std::size_t i = 0; i < resting.size(); ++i)
    roomy[i] =
        resting[i].area >= minimumFootArea(*configuration) && restsWithRoomOn(resting[i].normal);
  bool const anyRoomy = std::find(roomy.begin(), roomy.end(), true) != roomy.end();
  double sum = 0;
  for (std::size_t i = 0; i < resting.size(); ++i) {
    if (anyRoomy && !roomy[i]) continue;
    sum += resting[i].area;
    restingNormals.push_back(resting[i].normal.cast<float>());
    restingAreaSums.push_back(sum);
  }
}

// As a candidate turned to put the hull's face of outward `normal` down measures it: the model's
// faces within the plate's tolerance of that plane, seen along the normal.
bool SliceOrientProblem::Private::restsWithRoomOn(Eigen::Vector3d const& normal) const {
  // Along the outward normal the plane is the farthest any corner reaches: the plate's level once
  // the face is turned down.
  double lowest = -kInf;
  for (FullShell const& shell : full)
    for (Eigen::Vector3d const& p : shell.points) lowest = std::max(lowest, normal.dot(p));
  Eigen::Vector3d const u = normal.unitOrthogonal(), v = normal.cross(u);
  double area = 0;
  std::vector<Vector2d> corners;
  for (FullShell const& shell : full)
    for (std::array<int, 3> const& face : shell.faces) {
      Vector2d at[3];
      bool flat = true;
      for (std::size_t k = 0; k < 3 && flat; ++k) {
        Eigen::Vector3d const& p = shell.points[static_cast<std::size_t>(face[k])];
        flat = normal.dot(p) >= lowest - kPlateTolerance;
        at[k] = Vector2d(u.dot(p), v.dot(p));
      }
      if (!flat) continue;
      area += std::fabs(cross2(at[0], at[1], at[2])) / 2;
      corners.insert(corners.end(), at, at + 3);
    }
  return restsWithRoom(area, convexHull2d(std::move(corners)),
                       Vector2d(u.dot(fullCenterOfMass), v.dot(fullCenterOfMass)),
                       lowest - normal.dot(fullCenterOfMass), *configuration);
}

Eigen::Vector3f SliceOrientProblem::Private::drawRestingNormal(
    LibWrenna::SimpleRandom& random) const {
  double const at = static_cast<double>(random.uniform()) * restingAreaSums.back();
  auto const it = std::upper_bound(restingAreaSums.begin(), restingAreaSums.end(), at);
  std::size_t const index =
      std::min(static_cast<std::size_t>(it - restingAreaSums.begin()), restingNormals.size() - 1);
  return restingNormals[index];
}

Contact SliceOrientProblem::Private::measureContact(Eigen::Quaternionf const& rotation) const {
  Contact out;
  Eigen::Matrix3d const r = rotation.cast<double>().toRotationMatrix();
  Eigen::Vector3d const up = r.row(2).transpose();
  double zmin = kInf, zmax = -kInf;
  std::vector<std::vector<double>> heights(full.size());
  for (std::size_t s = 0; s < full.size(); ++s) {
    heights[s].reserve(full[s].points.size());
    for (Eigen::Vector3d const& p : full[s].points) {
      double const z = up.dot(p);
      heights[s].push_back(z);
      zmin = std::min(zmin, z);
      zmax = std::max(zmax, z);
    }
  }
  if (!(zmax > zmin)) return out;
  out.centerOfMass = r * fullCenterOfMass;
  out.centerOfMass.z() -= zmin;
  detail::LayerPlan const plan(
      garvel::Limits(garvel::Vector3(0, 0, zmin), garvel::Vector3(0, 0, zmax)),
      configuration->layerHeight());
  double const cut = plan.cutZ(0);
  // Only the faces that reach down to the cut: a small mesh of the part's foot, cut as the
  // slicer cuts its first layer.
  std::list<garvel::Loop> loops;
  std::vector<garvel::OpenPath> open;
  bool anyOpen = false;
  double const flat = zmin + kPlateTolerance;
  std::vector<Vector2d> footCorners;
  for (std::size_t s = 0; s < full.size(); ++s) {
    FullShell const& shell = full[s];
    std::vector<double> const& z = heights[s];
    LibWrenna::ConnectedMesh foot;
    std::vector<int> handle(shell.points.size(), -1);
    for (std::array<int, 3> const& face : shell.faces) {
      auto const a = static_cast<std::size_t>(face[0]), b = static_cast<std::size_t>(face[1]),
                 c = static_cast<std::size_t>(face[2]);
      if (z[a] <= flat && z[b] <= flat && z[c] <= flat) {
        Vector2d corners[3];
        for (std::size_t k = 0; k < 3; ++k) {
          Eigen::Vector3d const p = r * shell.points[static_cast<std::size_t>(face[k])];
          corners[k] = Vector2d(p.x(), p.y());
          footCorners.push_back(corners[k]);
        }
        out.footArea += std::fabs(cross2(corners[0], corners[1], corners[2])) / 2;
      }
      if (z[a] > cut && z[b] > cut && z[c] > cut) continue;
      std::vector<OpenMesh::VertexHandle> corners;
      for (int i : face) {
        int& h = handle[static_cast<std::size_t>(i)];
        if (h < 0) {
          Eigen::Vector3d const p = r * shell.points[static_cast<std::size_t>(i)];
          h = foot.add_vertex(Point(p.x(), p.y(), p.z())).idx();
        }
        corners.emplace_back(h);
      }
      if (!foot.add_face(corners).is_valid()) foot.addDisconnectedFace(corners);
    }
    if (foot.n_faces() > 0) anyOpen = foot.generatePaths(cut, loops, open) || anyOpen;
  }
  // Open pieces (a mesh with holes) are stitched as the scene stitches them for slicing.
  if (anyOpen) garvel::pathsToLoops(open, kStitchTolerance, loops);
  out.firstLayer = garvel::Region::combine(garvel::Region(std::move(loops)), garvel::Region());
  out.printed = detail::firstLayerPrintedArea(out.firstLayer, *configuration);
  double const halfLine = configuration->nozzleDiameter() / 2;
  out.printing = garvel::Region::offset(
      garvel::Region::offset(out.firstLayer, -halfLine, false, 2.0), halfLine, false, 2.0);
  out.hull = garvel::Region::convexRegion(out.printing);
  out.footHull = convexHull2d(std::move(footCorners));
  return out;
}

SliceOrientProblem::SliceOrientProblem(Configuration const& configuration,
                                       std::shared_ptr<LibWrenna::Gaggle> gaggle,
                                       Options const& options, LibWrenna::StopAsked const& stop)
    : p_(new Private) {
  p_->configuration = std::make_shared<Configuration const>(configuration);
  p_->options = options;
  if (!gaggle || gaggle->instances().empty())
    throw Exception("nothing to orient: the group holds no mesh");
  ScopedTimer timing(p_->stats, "simplify");
  p_->source = gaggle;
  p_->simple = std::make_shared<LibWrenna::Gaggle>(gaggle->name(), true);
  for (auto const& instance : gaggle->instances()) {
    std::shared_ptr<LibWrenna::Mesh> simple;
    try {
      simple = LibWrenna::OrientProblem::buildSimpleMesh(
          *instance.mesh(), options.desiredFacesPerMesh,
          static_cast<float>(options.minSurfaceAreaPerMesh), stop);
    } catch (std::invalid_argument const& e) {
      throw Exception(std::string("cannot orient the group: ") + e.what());
    }
    p_->simple->addInstance(simple, instance.transform(), instance.materialString());
  }
  p_->simple->prepareForSlicing();
  for (auto const& instance : p_->simple->instances())
    for (auto const& shell : detail::shellsOf(instance))
      forEachTriangle(shell, [&](Point const& a, Point const& b, Point const& c) {
        Point const n = (b - a) % (c - a);
        if (n.sqrnorm() > 0)
          p_->normals.emplace_back(static_cast<float>(n[0]), static_cast<float>(n[1]),
                                   static_cast<float>(n[2]));
      });
  if (p_->normals.empty())
    throw Exception("nothing to orient: no shell of the group reaches the minimum surface area");
  p_->simple->clearSlicingData();
  LibWrenna::throwIfStopped(&stop);
  p_->keepFullModel(*gaggle);
}

SliceOrientProblem::~SliceOrientProblem() = default;

Configuration const& SliceOrientProblem::getConfiguration() const { return *p_->configuration; }
SliceOrientProblem::Options const& SliceOrientProblem::getOptions() const { return p_->options; }
NamedTimer const& SliceOrientProblem::getStats() const { return p_->stats; }

SlicedCandidate SliceOrientProblem::buildCandidate(garvel::Vector3 const& eulerAngles) const {
  Configuration const& c = *p_->configuration;
  SlicedCandidate out;
  NamedTimer& t = out.timer_;
  t.start("buildCandidate");
  out.eulerAngles_ = eulerAngles;
  out.configuration_ = p_->configuration;

  Eigen::Quaternionf const q = LibWrenna::OrientProblem::eulerToQuaternion(
      Eigen::Vector3f(static_cast<float>(eulerAngles.x), static_cast<float>(eulerAngles.y),
                      static_cast<float>(eulerAngles.z)));
  // Dropped onto the plate, so that its bounds start at z = 0 as the chunk heights do.
  out.gaggle_ = detail::rotatedCopy(*p_->simple, q, false);
  out.gaggle_->prepareForSlicing();
  out.gaggle_->clearSlicingData();
  // One group per instance, so that each is cut on its own for its local estimate.
  std::vector<std::shared_ptr<LibWrenna::Gaggle>> parts;
  garvel::Limits bounds;
  for (auto const& instance : out.gaggle_->instances()) {
    parts.push_back(std::make_shared<LibWrenna::Gaggle>(out.gaggle_->name(), true));
    parts.back()->addInstance(instance.mesh(), instance.transform(), instance.materialString());
    parts.back()->prepareForSlicing();
    bounds.grow(parts.back()->getLimits());
  }
  double const zmin = bounds.zmin;

  // --- The mesh as it stands. ---
  t.start("meshEstimate");
  MeshEstimate::Data m;
  m.manifold = true;
  m.watertight = true;
  double const sinSupport = std::sin(c.supportAngleDegrees() * kPi / 180);
  std::vector<int> unsupportedCounts;
  double mx = 0, my = 0, mz = 0, sx = 0, sy = 0, sz = 0;
  garvel::Region plated;
  std::list<garvel::Loop> platedLoops;
  for (auto const& part : parts) {
    int count = 0;
    for (auto& shell : detail::shellsOf(part->instances().front())) {
      m.manifold = m.manifold && shell.isManifold();
      m.watertight = m.watertight && shell.isWatertight(true, garvel::Vector3(0, 0, 1));
      double w = 0;
      garvel::Vector3 const com = shell.getCenterOfMass(&w);
      m.volume += w;
      mx += com.x * w;
      my += com.y * w;
      mz += (com.z - zmin) * w;
      garvel::Vector3 const scom = shell.getShellCenterOfMass(&w);
      m.surfaceArea += w;
      sx += scom.x * w;
      sy += scom.y * w;
      sz += (scom.z - zmin) * w;

      UnsupportedArea u;
      for (auto v : shell.vertices()) {
        Point const& p = shell.point(v);
        u.limits.grow(p[0], p[1], p[2] - zmin);
      }
      forEachTriangle(shell, [&](Point const& a, Point const& b, Point const& cc) {
        Point const n = (b - a) % (cc - a);
        double const twice = n.norm();
        if (!(twice > 0)) return;
        double const area = twice / 2, nz = n[2] / twice;
        bool const onPlate = a[2] - zmin <= kPlateTolerance && b[2] - zmin <= kPlateTolerance &&
                             cc[2] - zmin <= kPlateTolerance;
        if (onPlate && nz < 0) {
          garvel::Loop loop(std::vector<garvel::Vector2>{
              {a[0], a[1]}, {cc[0], cc[1]}, {b[0], b[1]}});  // seen from above: clockwise
          platedLoops.push_back(std::move(loop));
        }
        if (-nz <= sinSupport) return;
        u.total += area;
        u.projected += area * -nz;
        if (!onPlate) {
          u.unplated += area * -nz;
          ++count;
          // Nearly level undersides: what a bridge can span.
          if (c.doBridging() && -nz > 0.98) u.bridgeable += area * -nz;
        }
      });
      m.unsupportedAreas.push_back(u);
    }
    unsupportedCounts.push_back(count);
  }
  if (m.volume != 0) m.centerOfMass = garvel::Vector3(mx / m.volume, my / m.volume, mz / m.volume);
  if (m.surfaceArea > 0)
    m.shellCenterOfMass =
        garvel::Vector3(sx / m.surfaceArea, sy / m.surfaceArea, sz / m.surfaceArea);
  m.platedRegion =
      garvel::Region::combine(garvel::Region(std::move(platedLoops)), garvel::Region());
  m.platedHull = garvel::Region::convexRegion(m.platedRegion);
  auto meshEstimate = std::make_shared<MeshEstimate const>(std::move(m));
  t.stop("meshEstimate");

  // --- The slices: each part on the common layers, the group as their union. ---
  t.start("slice");
  std::vector<EstimateLayer> const layers = estimateLayers(bounds, c.layerHeight());
  std::vector<std::vector<Chunk>> partChunks(parts.size());
  std::vector<Chunk> groupChunks;
  groupChunks.reserve(layers.size());
  for (EstimateLayer const& layer : layers) {
    ChunkPosition const position{layer.lower, layer.upper, c.raftThickness()};
    garvel::Region group;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      garvel::Limits const& l = parts[i]->getLimits();
      double const z = layer.cut;
      if (z < l.zmin || z > l.zmax) continue;
      garvel::Region region = detail::cutRegion(*parts[i], z, nullptr, nullptr);
      // A part alone is the group: its stack and estimate are the group's.
      if (parts.size() == 1) {
        group = std::move(region);
        continue;
      }
      group = garvel::Region::combine(group, region);
      partChunks[i].emplace_back(std::move(region), position);
    }
    groupChunks.emplace_back(std::move(group), position);
  }
  garvel::Limits stackBounds = bounds;
  stackBounds.zmin = 0;
  stackBounds.zmax = bounds.zmax - bounds.zmin;
  out.stack_ =
      std::make_shared<ChunkStack const>(SliceKind::Regioned, stackBounds, std::move(groupChunks));
  t.stop("slice");

  t.start("sliceEstimate");
  auto const whole = std::make_shared<SliceEstimate const>(SliceEstimate::fromStack(out.stack_, c));
  auto locals = std::make_shared<std::vector<LocalSliceEstimate>>();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    LocalSliceEstimate e;
    e.limits = parts[i]->getLimits();
    if (e.limits.uninitialized()) {
      // Every shell was below the minimum area: the bounds of the mesh as given, turned and
      // dropped like the rest.
      auto const& instance = out.gaggle_->instances()[i];
      Eigen::AlignedBox3f const box = p_->source->instances()[i].mesh()->nonLocalAabb(
          instance.transform().asAffine3f().matrix());
      if (!box.isEmpty())
        e.limits = garvel::Limits(garvel::Vector3(box.min().x(), box.min().y(), box.min().z()),
                                  garvel::Vector3(box.max().x(), box.max().y(), box.max().z()));
    }
    e.limits.zmin -= zmin;
    e.limits.zmax -= zmin;
    e.numUnsupported = unsupportedCounts[i];
    if (parts.size() == 1) {
      // A part of one group is the whole stack, unless it had nothing to slice.
      if (!parts[0]->getLimits().uninitialized()) e.estimate = whole;
    } else if (!partChunks[i].empty()) {
      garvel::Limits partBounds = e.limits;
      auto stack = std::make_shared<ChunkStack const>(SliceKind::Regioned, partBounds,
                                                      std::move(partChunks[i]));
      e.estimate = std::make_shared<SliceEstimate const>(SliceEstimate::fromStack(stack, c));
    }
    locals->push_back(std::move(e));
  }
  t.stop("sliceEstimate");

  double support = 0;
  int floating = 0;
  for (FloorIsland const& island : whole->getFloorIslands()) {
    if (whole->isPlatedIsland(island, 0)) continue;
    double const area = island.toSupport.area();
    support += area;
    if (area > 0) ++floating;
  }
  double overhang = 0;
  for (UnsupportedArea const& u : meshEstimate->getUnsupportedAreas()) overhang += u.unplated;
  out.scores_["supportArea"] = support;
  out.scores_["floorIslands"] = floating;
  out.scores_["overhangArea"] = overhang;
  // --- How the model as it prints meets the plate. ---
  t.start("contact");
  Contact const contact = p_->measureContact(q);
  t.stop("contact");
  out.scores_["platedArea"] = contact.firstLayer.area();
  out.scores_["platedHullArea"] = garvel::Region::convexRegion(contact.firstLayer).area();
  out.scores_["printedArea"] = contact.printed;
  out.scores_["firstLayerHolds"] = contact.printed >= detail::minimumFirstLayerArea(c) ? 1 : 0;
  out.scores_["contactArea"] = contact.printing.area();
  double const hull = contact.hull.area();
  out.scores_["contactHullArea"] = hull;
  // Standing: the centre of mass over the hull of what prints, or the part tips over. Then the
  // share of the wanted hull that is missing, or the share of the stable reach that the centre of
  // mass lacks inside the hull, whichever is worse, prices how well it stands.
  Eigen::Vector3d const& com = contact.centerOfMass;
  double const depth = hull > 0 ? depthInside(contact.hull, garvel::Vector2(com.x(), com.y())) : -1;
  out.scores_["tipsOver"] = depth >= 0 ? 0 : 1;
  double const surface = p_->fullSurfaceArea;
  double instability = 1;
  if (hull > 0) {
    double const lacking =
        depth < 0 ? 1 : std::max(0.0, 1 - depth / (kStableReach * std::max(com.z(), 1e-9)));
    instability = std::max(std::max(0.0, 1 - hull / wantedHull(surface)), std::min(1.0, lacking));
  }
  out.scores_["contactPenalty"] = instabilityCost(surface) * instability;
  // Resting on faces of its own, with room around the centre of mass: what a part can stand on
  // whenever it has such faces, rather than a point, an edge or a rim.
  out.scores_["footArea"] = contact.footArea;
  out.scores_["restsOnFace"] =
      restsWithRoom(contact.footArea, contact.footHull, Vector2d(com.x(), com.y()), com.z(), c) ? 1
                                                                                                : 0;
  out.scores_["height"] = bounds.zmax - bounds.zmin;
  out.meshEstimate_ = std::move(meshEstimate);
  out.localSliceEstimates_ = std::move(locals);
  t.stop("buildCandidate");
  p_->stats.merge(t);
  return out;
}

SlicedCandidate SliceOrientProblem::randomCandidate(LibWrenna::SimpleRandom& random) const {
  Move const move = pickMove(random(), !p_->restingNormals.empty());
  if (move == Move::Resting) {
    Eigen::Vector3f const a = LibWrenna::OrientProblem::turnDown(p_->drawRestingNormal(random));
    return buildCandidate(garvel::Vector3(a.x(), a.y(), 0));
  }
  if (move == Move::FaceDown) {
    std::size_t const index = random() % p_->normals.size();
    Eigen::Vector3f const a = LibWrenna::OrientProblem::turnDown(p_->normals[index]);
    return buildCandidate(garvel::Vector3(a.x(), a.y(), 0));
  }
  double const x = random.uniformSigned() * kPi, y = random.uniformSigned() * kPi / 2;
  return buildCandidate(garvel::Vector3(x, y, 0));
}

SlicedCandidate SliceOrientProblem::randomNeighbor(SlicedCandidate const& candidate,
                                                   LibWrenna::SimpleRandom& random) const {
  Move const move = pickMove(random(), !p_->restingNormals.empty());
  if (move != Move::Other) {
    // Turn down a resting face or a face of the candidate as it stands: its normal rotated by the
    // candidate, so that the turn keeps the candidate's heading.
    garvel::Vector3 const& e = candidate.getEulerAngles();
    Eigen::Quaternionf const q = LibWrenna::OrientProblem::eulerToQuaternion(
        Eigen::Vector3f(static_cast<float>(e.x), static_cast<float>(e.y), static_cast<float>(e.z)));
    Eigen::Vector3f const normal = move == Move::Resting
                                       ? p_->drawRestingNormal(random)
                                       : p_->normals[random() % p_->normals.size()];
    Eigen::Quaternionf const turn =
        LibWrenna::OrientProblem::eulerToQuaternion(LibWrenna::OrientProblem::turnDown(q * normal));
    Eigen::Vector3f const a = LibWrenna::OrientProblem::quaternionToEuler(turn * q);
    return buildCandidate(garvel::Vector3(a.x(), a.y(), a.z()));
  }
  garvel::Vector3 const& e = candidate.getEulerAngles();
  float const dx = random.uniformSigned(), dy = random.uniformSigned();
  return buildCandidate(garvel::Vector3(e.x + dx * kNeighborStep, e.y + dy * kNeighborStep, e.z));
}

bool SliceOrientProblem::isBetter(SlicedCandidate const& a, SlicedCandidate const& b) const {
  for (Compared const& k : p_->comparison()) {
    double const x = k.value(a), y = k.value(b);
    if (tie(x, y)) continue;
    return k.lessIsBetter ? x < y : x > y;
  }
  return false;
}

float SliceOrientProblem::getDistance(SlicedCandidate const& a, SlicedCandidate const& b) const {
  for (Compared const& k : p_->comparison()) {
    double const x = k.value(a), y = k.value(b);
    if (tie(x, y)) continue;
    double const d = x - y;
    return std::isfinite(d) ? static_cast<float>(d) : std::numeric_limits<float>::max();
  }
  return 0;
}

}  // namespace kvl
