// Measuring a candidate orientation, and drawing candidates.
#include <cfloat>
#include <cmath>
#include <vector>

#include "orient_internal.h"
#include "wrenna/orient.h"

namespace LibWrenna {

namespace {

constexpr float kPi = 3.14159265358979323846f;
// A neighbour turns by up to this about x and about y (10 degrees).
constexpr float kNeighborStep = 0.17453292f;

Eigen::Vector3f toFloat(MeshKernel::Point const& p) {
  return Eigen::Vector3f(static_cast<float>(p[0]), static_cast<float>(p[1]),
                         static_cast<float>(p[2]));
}

// v turned by angle a about the unit axis d.
Eigen::Vector3f rotateAbout(Eigen::Vector3f const& v, Eigen::Vector3f const& d, float a) {
  // Rodrigues' rotation formula; d must have length 1 or the result is scaled. With v = (1,0,0), d
  // = (0,0,1) and a quarter turn, c is 0 and s is 1, so the result is d x v = (0,1,0).
  float const c = std::cos(a), s = std::sin(a);
  return c * v + s * d.cross(v) + (1 - c) * d * d.dot(v);
}

// The faces around a vertex: those of its outgoing halfedges, in circulation order.
template <typename F>
void forFacesAround(ConnectedMesh const& s, OpenMesh::VertexHandle v, F&& f) {
  for (auto h : s.voh_range(v)) {
    OpenMesh::FaceHandle const face = s.face_handle(h);
    // An outgoing halfedge on the border of an open mesh has no face, so its invalid handle is
    // skipped here and callers need no test of their own.
    if (face.is_valid()) f(face);
  }
}

// The unsupported faces of one shell: the ordered set of the record plus a flag per face index,
// so that the edge and vertex passes test membership in constant time.
struct FaceMarks {
  // A reference into the candidate's map, so marking a face changes the candidate itself. The map
  // must keep its entries in place while marks for further shells are being made.
  OrientedMesh::UnsupportedElements& record;
  std::vector<char> marked;
  FaceMarks(OrientedMesh::UnsupportedElements& r, std::size_t faces) : record(r), marked(faces, 0) {
    for (auto f : r.faces)
      if (static_cast<std::size_t>(f.idx()) < marked.size()) marked[f.idx()] = 1;
  }
  bool has(OpenMesh::FaceHandle f) const {
    return f.is_valid() && static_cast<std::size_t>(f.idx()) < marked.size() && marked[f.idx()];
  }
  // Keeps the set and the flags in step. Inserting into record.faces directly would leave has()
  // answering false for that face, and later passes would treat it as supported.
  void add(OpenMesh::FaceHandle f) {
    if (!f.is_valid()) return;
    record.faces.insert(f);
    if (static_cast<std::size_t>(f.idx()) < marked.size()) marked[f.idx()] = 1;
  }
};

}  // namespace

OrientedMesh::UnsupportedElements& OrientedMesh::getUnsupportedElements(
    ConnectedMesh const* shell) {
  if (!unsupportedElements) unsupportedElements = std::make_shared<UnsupportedMap>();
  // Indexing creates an empty record for a shell seen for the first time. The key is the shell's
  // address, so an entry is meaningful only while that shell stays where it is.
  return (*unsupportedElements)[shell];
}

// Needs c.instance and c.limits set beforehand. Torque and totals are added to and the group lists
// appended to, so a candidate must come in with these at zero and empty; a second run on it would
// count everything twice. The passes run from faces to edges to vertices to groups, because each
// one reads the marks left by those before it.
void OrientProblem::evaluateCandidate(OrientedMesh& c) const {
  detail::Timer whole(stats_.evalCandidateTimeMs);
  Config const& cfg = config_;
  double const zMin = c.limits.zmin;
  std::vector<ConnectedMesh>& shells = c.instance->getTransformedMeshes();

  {
    detail::Timer t(stats_.evalStabilityTimeMs);
    c.platedRegion = std::make_shared<garvel::Region>();
    c.platedHullRegion = std::make_shared<garvel::Region>();
    garvel::Region& plated = *c.platedRegion;
    for (int i = 0; i < cfg.plateLayers; ++i) {
      // Slices at the middle of each layer, which avoids cutting exactly through a face lying on
      // the plate. With a layer height of 0.2 and three layers, the cuts are 0.1, 0.3 and 0.5
      // above zMin.
      double const z = zMin + static_cast<double>(static_cast<float>(i) * cfg.layerHeight) +
                       static_cast<double>(cfg.layerHeight) / 2;
      plated += garvel::Region(c.instance->getLoops(z));
    }
    // Open and close by half a millimetre: slivers thinner than 1 mm do not hold a part down.
    garvel::Region cleaned =
        garvel::Region::offset(garvel::Region::offset(plated, -0.5, true, 2.0), 1.0, true, 2.0);
    // When the offsets leave nothing, the raw slices stay, so a part standing on thin contacts
    // still has a plated area and a hull.
    if (!cleaned.empty()) plated = std::move(cleaned);
    *c.platedHullRegion = garvel::Region::convexRegion(plated);
    c.platedArea = static_cast<float>(plated.area());
    c.platedHullArea = static_cast<float>(c.platedHullRegion->area());
    // Without a hull there is nothing to tip over, and the torque keeps its earlier value. A low
    // torque therefore says nothing about stability unless the plated area is looked at too.
    if (c.platedHullArea != 0) {
      // Zero makes getPlateTorque weigh the shells as solids; an open mesh encloses no dependable
      // volume, so its surface is weighed instead.
      int const thickness = meshWatertight_ ? 0 : cfg.shellThickness;
      c.plateTorque +=
          getPlateTorque(shells, thickness, *c.platedHullRegion, static_cast<float>(zMin));
    }
    t.stop();
  }

  std::vector<FaceMarks> marks;
  // marks[k] belongs to shells[k] in all the passes below.
  marks.reserve(shells.size());
  for (ConnectedMesh const& s : shells)
    marks.emplace_back(c.getUnsupportedElements(&s), s.n_faces());

  {
    detail::Timer t(stats_.evalFacesTimeMs);
    for (std::size_t k = 0; k < shells.size(); ++k)
      for (auto f : shells[k].faces())
        if (!isSupportedFace(shells[k], f, cfg.maxSupportedAngleRads)) marks[k].add(f);
    t.stop();
  }
  {
    detail::Timer t(stats_.evalEdgesTimeMs);
    for (std::size_t k = 0; k < shells.size(); ++k) {
      ConnectedMesh const& s = shells[k];
      for (auto e : s.edges()) {
        OpenMesh::FaceHandle const f0 = s.face_handle(s.halfedge_handle(e, 0));
        OpenMesh::FaceHandle const f1 = s.face_handle(s.halfedge_handle(e, 1));
        // An edge beside an unsupported face is already covered by that face. Faces added in this
        // loop count as well, so an edge visited later can be skipped because of one visited
        // earlier.
        if (marks[k].has(f0) || marks[k].has(f1)) continue;
        if (isDownwardEdge(s, e, cfg.maxEdgeSlopeRads)) {
          marks[k].add(f0);
          marks[k].add(f1);
          marks[k].record.edges.insert(e);
        }
      }
    }
    t.stop();
  }
  {
    detail::Timer t(stats_.evalVerticesTimeMs);
    for (std::size_t k = 0; k < shells.size(); ++k) {
      ConnectedMesh const& s = shells[k];
      for (auto v : s.vertices()) {
        bool touches = false;
        // Same rule as for edges: a vertex is recorded only if none of its faces has been marked
        // by the face pass, the edge pass or an earlier vertex.
        forFacesAround(s, v, [&](OpenMesh::FaceHandle f) { touches = touches || marks[k].has(f); });
        if (touches || !isDownwardVertex(s, v)) continue;
        forFacesAround(s, v, [&](OpenMesh::FaceHandle f) { marks[k].add(f); });
        marks[k].record.vertices.insert(v);
      }
    }
    t.stop();
  }
  {
    detail::Timer t(stats_.evalFaceGroupsTimeMs);
    for (std::size_t k = 0; k < shells.size(); ++k) {
      ConnectedMesh const& s = shells[k];
      OrientedMesh::UnsupportedElements& e = marks[k].record;
      {
        detail::Timer t0(stats_.debugTimers[0]);
        std::vector<OpenMesh::FaceHandle> const faces(e.faces.begin(), e.faces.end());
        // The groups built next refer to regions by pointer, so the regions are stored in the
        // record first and must not be moved or changed while the groups are in use.
        e.faceRegions = FaceRegion::discreteIslands(s, faces, true);
        t0.stop();
      }
      {
        detail::Timer t1(stats_.debugTimers[1]);
        // A negative distance turns off grouping by nearness.
        e.faceGroups = cfg.faceGroupDistance >= 0
                           ? FaceRegion::groupNearby(e.faceRegions, cfg.faceGroupDistance)
                           : FaceRegion::groupTrivial(e.faceRegions);
        t1.stop();
      }
      detail::Timer t2(stats_.debugTimers[2]);
      for (auto const& group : e.faceGroups) {
        float area = 0, projected = 0, unplated = 0;
        for (FaceRegion const* r : group) {
          area += static_cast<float>(std::fabs(r->getArea()));
          projected += static_cast<float>(std::fabs(r->getProjectedArea(garvel::Vector3(0, 0, 1))));
          for (auto f : *r) {
            float const p = getPlateFaceFraction(s, f, static_cast<float>(zMin), cfg.layerHeight,
                                                 cfg.plateLayers);
            // Counts the share of the face above the plated layers: a face of area 8 with a plate
            // fraction of 0.75 adds 2.
            unplated += (1 - p) * static_cast<float>(detail::faceArea(s, f));
          }
        }
        // The three lists grow together, so one index means the same group in all of them; groups
        // of successive shells follow one another.
        c.unsupportedGroupAreas.push_back(area);
        c.totalUnsupportedGroupArea += area;
        c.unsupportedProjectedAreas.push_back(projected);
        c.totalUnsupportedProjectedArea += projected;
        c.unsupportedUnplatedAreas.push_back(unplated);
        c.totalUnsupportedUnplatedArea += unplated;
      }
      t2.stop();
    }
    t.stop();
  }
  whole.stop();
}

float OrientProblem::getPlateTorque(std::vector<ConnectedMesh> const& shells, int thickness,
                                    garvel::Region const& hull, float plateZ) {
  if (shells.empty()) return 0;
  Eigen::Vector3f sum = Eigen::Vector3f::Zero();
  double total = 0;
  for (ConnectedMesh const& s : shells) {
    if (s.n_faces() == 0) continue;
    double w = 0;
    garvel::Vector3 centre;
    if (thickness >= 1) {
      centre = s.getShellCenterOfMass(&w);
      // Area times thickness approximates the volume of the wall, so the weight is a volume in
      // both branches.
      w *= thickness;
    } else {
      centre = s.getCenterOfMass(&w);
    }
    float const wf = static_cast<float>(w);
    sum += Eigen::Vector3f(static_cast<float>(centre.x) * wf, static_cast<float>(centre.y) * wf,
                           static_cast<float>(centre.z) * wf);
    total += w;
  }
  // Avoids dividing by zero when the shells have no weight or their signed weights cancel.
  if (total == 0) return 0;
  Eigen::Vector3f const com(static_cast<float>(sum.x() / total),
                            static_cast<float>(sum.y() / total),
                            static_cast<float>(sum.z() / total));
  float const weight = static_cast<float>(total);
  float const h = com.z() - plateZ;
  float tipping = 0;
  if (!hull.contains(garvel::Vector2(com.x(), com.y()))) {
    garvel::Vector2 const centroid = hull.centroid();
    Eigen::Vector3f const d(com.x() - static_cast<float>(centroid.x),
                            com.y() - static_cast<float>(centroid.y), h);
    if (d.norm() == 0) return 0;
    // The force is vertical, so the height in d drops out and the result is weight times
    // horizontal distance from the hull's centroid. For weight 10, offsets 3 and 4 and height 2,
    // tipping is 50 and the returned sum is 20 + 50 = 70.
    tipping = d.cross(Eigen::Vector3f(0, 0, -weight)).norm();
  }
  return std::fabs(weight) * h + tipping;
}

bool OrientProblem::isSupportedFace(ConnectedMesh const& shell, OpenMesh::FaceHandle face,
                                    float maxAngle) {
  // Compares the angle between the normal and straight up: 0 for a top face, 90 degrees for a
  // wall, 180 for a face looking down.
  return std::acos(detail::faceNormal(shell, face).z()) <= maxAngle;
}

bool OrientProblem::isDownwardEdge(ConnectedMesh const& s, OpenMesh::EdgeHandle edge,
                                   float maxSlope) {
  OpenMesh::HalfedgeHandle const h0 = s.halfedge_handle(edge, 0), h1 = s.halfedge_handle(edge, 1);
  MeshKernel::Point d = s.point(s.to_vertex_handle(h0)) - s.point(s.to_vertex_handle(h1));
  double const len = d.norm();
  if (len != 0) d /= len;
  // After normalising, the z part of d is the sine of the edge's slope, so sines are compared. A
  // zero-length edge stays zero and passes as level.
  if (!(std::fabs(static_cast<float>(d[2])) <= std::fabs(std::sin(maxSlope)))) return false;
  float const theta = static_cast<float>(s.calc_dihedral_angle(edge));
  // The angle is 0 between coplanar faces and negative at a concave fold; neither can form a ridge
  // pointing down.
  if (!(theta > 0 && theta <= kPi)) return false;
  OpenMesh::FaceHandle const f0 = s.face_handle(h0), f1 = s.face_handle(h1);
  if (!f0.is_valid() || !f1.is_valid()) return false;
  Eigen::Vector3f const m = (detail::faceNormal(s, f0) + detail::faceNormal(s, f1)).normalized();
  // Turning the mean normal by psi either way about the edge gives the directions running from the
  // edge into its two faces. For a square edge theta is 90 degrees and psi is 135. The edge points
  // down when both directions rise.
  float const psi = kPi - (kPi - theta) / 2;
  Eigen::Vector3f const axis = toFloat(d);
  return rotateAbout(m, axis, -psi).z() > 0 && rotateAbout(m, axis, psi).z() > 0;
}

Eigen::Vector3f OrientProblem::getVertexNormal(ConnectedMesh const& s, OpenMesh::VertexHandle v) {
  Eigen::Vector3f sum = Eigen::Vector3f::Zero();
  float n = 0;
  forFacesAround(s, v, [&](OpenMesh::FaceHandle f) {
    sum += detail::faceNormal(s, f);
    n += 1;
  });
  return sum / n;  // not a number without faces
}

bool OrientProblem::isDownwardVertex(ConnectedMesh const& s, OpenMesh::VertexHandle v) {
  if (getVertexNormal(s, v).z() >= 0) return false;
  float const z = static_cast<float>(s.point(v)[2]);
  for (auto h : s.voh_range(v))
    if (z - static_cast<float>(s.point(s.to_vertex_handle(h))[2]) > 0) return false;
  return true;
}

float OrientProblem::getPlateFaceFraction(ConnectedMesh const& s, OpenMesh::FaceHandle face,
                                          float zMin, float layerHeight, int layers) {
  float const t = static_cast<float>(layers) * layerHeight;
  float const top = zMin + t;
  float lo = FLT_MAX, hi = -FLT_MAX;
  for (auto v : s.fv_range(face)) {
    float const z = static_cast<float>(s.point(v)[2]);
    lo = std::fmin(lo, z);
    hi = std::fmax(hi, z);
  }
  if (lo > top) return 0;
  // An estimate by height, not by exact area. With three layers of 0.2, t is 0.6: a face ending
  // within the layers gives 1, and one reaching 1.8 above them gives 0.6 / 2.4 = 0.25.
  return t / (std::fmax(0.0f, hi - top) + t);
}

// --- Drawing candidates. ---

OrientedMesh OrientProblem::randomCandidate(SimpleRandom& random) const {
  // Separate declarations fix the order of the two draws, so a given seed repeats the same
  // candidates; as arguments of one call their order would be unspecified.
  float const u1 = random.uniform(), u2 = random.uniform();
  double const twoPi = 2 * 3.14159265358979323846;
  OrientedMesh seed;
  seed.orientation =
      Eigen::Vector3f(static_cast<float>(twoPi * u1), static_cast<float>(twoPi * u2), 0);
  return randomNeighbor(seed, random);
}

OrientedMesh OrientProblem::randomNeighbor(OrientedMesh const& c, SimpleRandom& random) const {
  // The top bit of the draw decides, so about half of the neighbours ignore c and turn a face
  // normal down. This lets the search jump between distant orientations as well as refine the
  // current one.
  if (static_cast<std::int32_t>(random()) < 0) return randomNormalCandidate(random);
  float const dx = random.uniformSigned(), dy = random.uniformSigned();
  return getCandidate(Eigen::Vector3f(c.orientation.x() + dx * kNeighborStep,
                                      c.orientation.y() + dy * kNeighborStep, 0));
}

OrientedMesh OrientProblem::randomNormalCandidate(SimpleRandom& random) const {
  std::size_t const n = faceNormals_.size();
  // Nothing to turn down: keep the mesh as it stands.
  if (n == 0) return getCandidate(Eigen::Vector3f::Zero());
  std::uint32_t index = 0;
  if (n > 1) {
    // Rejection sampling keeps the draw uniform over the n normals.
    std::uint32_t const m = static_cast<std::uint32_t>(n);
    // The bucket is 2^32 / m rounded down; the next line corrects the case where m divides 2^32
    // exactly. For m = 3 it is 1431655765, and only the draw 0xffffffff gives index 3 and is
    // repeated; for m = 4 no draw is rejected.
    std::uint32_t bucket = 0xffffffffu / m;
    if (0xffffffffu % m == m - 1) ++bucket;
    do {
      index = random() / bucket;
    } while (index > m - 1);
  }
  return getCandidate(turnDown(faceNormals_[index]));
}

Eigen::Vector3f OrientProblem::turnDown(Eigen::Vector3f const& normal) {
  // Rx(a) * Ry(b) * normal = (0, 0, -1) with normal = (sin b cos a, -sin a, -cos b cos a).
  if (!normal.allFinite() || normal.squaredNorm() == 0) return Eigen::Vector3f::Zero();
  Eigen::Vector3f const n = normal.normalized();
  // The clamp keeps rounding from pushing the value outside asin's range, which would give a NaN
  // angle. A normal of (1,0,0) gives a = 0 and b = 90 degrees; one already facing down gives no
  // turn.
  float const a = -std::asin(std::fmax(-1.0f, std::fmin(1.0f, n.y())));
  float const b = std::atan2(n.x(), -n.z());
  return Eigen::Vector3f(a, b, 0);
}

}  // namespace LibWrenna
