// Finding a print orientation: the orientation problem over the search framework (search.h).
//
// A candidate (OrientedMesh) is one rotation of a simplified copy of the mesh, placed as an
// Instance and measured: its plated footprint over the lowest layers, the footprint's convex hull,
// the torque of gravity about that hull, and the faces, edges and vertices that would print over
// air, joined into islands and groups with their areas. Its score vector is
// [stability, support, 0], compared lexicographically on the first two.
//
// Orientations are Euler angles (x, y, z) in radians standing for Rx(x) * Ry(y) * Rz(z) about the
// fixed axes: a mesh point is turned first about z, then y, then x.
//
// A problem and its candidates are used by one thread at a time, also through const operations
// (they update the statistics). Copies of a candidate share its instance, regions and records.
#ifndef WRENNA_ORIENT_H
#define WRENNA_ORIENT_H

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "garvel/limits.h"
#include "garvel/region.h"
#include "wrenna/connected_mesh.h"
#include "wrenna/export.h"
#include "wrenna/mesh.h"
#include "wrenna/scene.h"
#include "wrenna/search.h"
#include "wrenna/stop.h"
#include "wrenna/transform.h"

namespace LibWrenna {

class WRENNA_EXPORT OrientedMesh {
 public:
  // The unsupported elements of one transformed shell.
  struct UnsupportedElements {
    std::set<OpenMesh::FaceHandle> faces;
    std::set<OpenMesh::EdgeHandle> edges;
    std::set<OpenMesh::VertexHandle> vertices;
    // Islands of connected faces among `faces`.
    std::vector<FaceRegion> faceRegions;
    // Groups of nearby islands, pointing into faceRegions of this record: a copy of the record
    // still points into the original's regions.
    std::list<std::set<FaceRegion*>> faceGroups;
  };
  using UnsupportedMap = std::map<ConnectedMesh const*, UnsupportedElements>;

  // The record of `shell` (a transformed shell of `instance`), created empty on first access.
  UnsupportedElements& getUnsupportedElements(ConnectedMesh const* shell);

  // The report of an evaluated candidate, one measure a line.
  std::string toDebugString() const;

  Eigen::Vector3f orientation = Eigen::Vector3f::Zero();
  std::shared_ptr<Instance> instance;
  garvel::Limits limits;
  float surfaceArea = 0;
  bool isWatertight = false;
  std::shared_ptr<garvel::Region> platedRegion;
  std::shared_ptr<garvel::Region> platedHullRegion;
  float platedArea = 0;
  float platedHullArea = 0;
  float plateTorque = 0;
  std::shared_ptr<UnsupportedMap> unsupportedElements;
  std::vector<float> unsupportedGroupAreas;
  float totalUnsupportedGroupArea = 0;
  std::vector<float> unsupportedProjectedAreas;
  float totalUnsupportedProjectedArea = 0;
  std::vector<float> unsupportedUnplatedAreas;
  float totalUnsupportedUnplatedArea = 0;
};

class WRENNA_EXPORT OrientProblem : public MetricSearchProblem<OrientedMesh> {
 public:
  struct Config {
    float layerHeight = 0.2f;                  // one plated layer (mm)
    std::int32_t plateLayers = 3;              // layers above the lowest point that plate
    std::int32_t shellThickness = 2;           // torque weight per area of an open mesh
    float maxSupportedAngleRads = 2.6179938f;  // 150 degrees from +z
    float maxEdgeSlopeRads = 0.017453292f;     // 1 degree from horizontal
    float faceGroupDistance = 5.0f;            // negative: every island alone
    bool stabilityScoring = true;
    bool surfaceQualityScoring = true;
  };

  // Elapsed whole milliseconds of the construction and evaluation steps, read on the local clock
  // (microseconds divided by 1000, truncated; a clock set back adds nothing). Construction,
  // buildCandidate and the evaluation throw std::runtime_error "could not convert calendar time to
  // local time" when the clock cannot be read as local time.
  struct Stats {
    std::int64_t simplifyTimeMs = 0;
    std::int64_t buildCandidateTimeMs = 0;
    std::int64_t evalCandidateTimeMs = 0;
    std::int64_t evalStabilityTimeMs = 0;
    std::int64_t evalFacesTimeMs = 0;
    std::int64_t evalEdgesTimeMs = 0;
    std::int64_t evalVerticesTimeMs = 0;
    std::int64_t evalFaceGroupsTimeMs = 0;
    std::vector<std::int64_t> debugTimers = std::vector<std::int64_t>(10, 0);
  };

  // Torque per hull area up to which a candidate counts as stable.
  static constexpr float kStableTorquePerArea = 5000.0f;

  // Builds the simplified mesh: every shell of at least minComponentArea surface, decimated to
  // maxFaces faces (no limit when 0 or less). Throws std::invalid_argument when the mesh has a
  // coordinate that is not finite. The simplification of a big mesh takes long (some 40 s for a
  // million facets): `stop` is asked between shells and every few hundred collapses, and once it
  // answers true the constructor throws Stopped.
  OrientProblem(Mesh const& mesh, Eigen::Vector3f const& scale, int maxFaces,
                float minComponentArea, StopAsked const& stop = {});
  OrientProblem(std::shared_ptr<Mesh> mesh, Eigen::Vector3f const& scale, int maxFaces,
                float minComponentArea, StopAsked const& stop = {});
  OrientProblem(Mesh const& mesh, int maxFaces, float minComponentArea);
  OrientProblem(ConnectedMesh& shell, int maxFaces, float minComponentArea);

  Mesh const& getSimpleMesh() const { return *simpleMesh_; }
  float getMeshSurfaceArea() const { return meshSurfaceArea_; }
  bool isMeshWatertight() const { return meshWatertight_; }
  Config& getConfig() { return config_; }
  Config const& getConfig() const { return config_; }
  Stats const& getStats() const { return stats_; }
  std::vector<Eigen::Vector3f> const& getFaceNormals() const { return faceNormals_; }

  // --- Candidates. ---
  // Placed, not yet measured.
  OrientedMesh buildCandidate(Eigen::Vector3f const& angles) const;
  // Placed and measured.
  OrientedMesh getCandidate(Eigen::Vector3f const& angles) const;
  // Fills the measures of a candidate fresh from buildCandidate (evaluating twice accumulates).
  void evaluateCandidate(OrientedMesh& candidate) const;
  OrientedMesh randomCandidate(SimpleRandom& random) const override;
  // Half the time a face turned down, otherwise a step of up to 10 degrees about x and y; the z
  // angle is always 0.
  OrientedMesh randomNeighbor(OrientedMesh const& candidate, SimpleRandom& random) const override;
  // A face normal drawn uniformly, turned onto -z. Without faces: a step from no rotation.
  OrientedMesh randomNormalCandidate(SimpleRandom& random) const;

  // --- Scores. ---
  Eigen::Vector3f getScoreVector(OrientedMesh const& candidate) const;
  bool isBetter(OrientedMesh const& a, OrientedMesh const& b) const override;
  float getDistance(OrientedMesh const& a, OrientedMesh const& b) const override;
  static float supportScore(OrientedMesh const& candidate);
  static float stabilityScore(OrientedMesh const& candidate);

  // --- One whole search. ---
  // Searches from the transform's rotation at its scale for at most maxTimeMs (negative: until
  // a candidate needs no support, stands stably and plates more than 500 mm²). Seeds come from a
  // process-wide counter: 1, 2, 3, ... `config` replaces the defaults when not null; `verbose`
  // narrates on the standard output. Throws std::invalid_argument for a mesh without faces, of a
  // single face, or with a coordinate that is not finite.
  static OrientedMesh getAutoOrientation(Mesh const& mesh, Transform transform, int maxFaces,
                                         long maxTimeMs, Config const* config, bool verbose);
  // Whether the progress of getAutoOrientation stops at this candidate.
  static bool isFinalCandidate(OrientedMesh const& candidate);

  // --- Measures, usable alone. ---
  static float getPlateTorque(std::vector<ConnectedMesh> const& shells, int thickness,
                              garvel::Region const& hull, float plateZ);
  static bool isSupportedFace(ConnectedMesh const& shell, OpenMesh::FaceHandle face,
                              float maxAngle);
  static bool isDownwardEdge(ConnectedMesh const& shell, OpenMesh::EdgeHandle edge, float maxSlope);
  static bool isDownwardVertex(ConnectedMesh const& shell, OpenMesh::VertexHandle vertex);
  static Eigen::Vector3f getVertexNormal(ConnectedMesh const& shell, OpenMesh::VertexHandle vertex);
  static float getPlateFaceFraction(ConnectedMesh const& shell, OpenMesh::FaceHandle face,
                                    float zMin, float layerHeight, int layers);

  // --- Rotations, in single precision. ---
  static Eigen::Quaternionf eulerToQuaternion(Eigen::Vector3f const& angles);
  static Eigen::Vector3f quaternionToEuler(Eigen::Quaternionf const& q);
  static Eigen::Matrix3f eulerToMatrix(Eigen::Vector3f const& angles);
  static float angleToZAxis(Eigen::Vector3f const& v);
  // Angles (x, y, 0) whose rotation turns the unit vector onto (0, 0, -1).
  static Eigen::Vector3f turnDown(Eigen::Vector3f const& normal);

  static std::shared_ptr<Mesh> buildSimpleMesh(Mesh const& mesh, int maxFaces,
                                               float minComponentArea, StopAsked const& stop = {});

 private:
  Eigen::Vector3f scale_;
  std::shared_ptr<Mesh> simpleMesh_;
  std::int32_t maxFaces_;
  float minComponentArea_;
  Config config_;
  bool meshWatertight_ = true;
  std::vector<Eigen::Vector3f> faceNormals_;
  float meshSurfaceArea_ = -1.0f;
  mutable Stats stats_;
};

// "Face of {[x,y,z], [x,y,z], [x,y,z]}", starting at the target of the face's halfedge.
WRENNA_EXPORT std::string to_string(ConnectedMesh const& shell, OpenMesh::FaceHandle face);

}  // namespace LibWrenna

#endif
