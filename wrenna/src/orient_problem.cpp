// The orientation problem: the simplified mesh, candidates, rotations and scores.
#include <boost/throw_exception.hpp>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "orient_internal.h"
#include "wrenna/orient.h"

namespace LibWrenna {

namespace {

// Every coordinate must be finite: one that is not poisons every measure of every candidate.
void checkFinite(Mesh const& mesh) {
  for (ConnectedMesh const& s : mesh.getConnectedMeshes())
    for (auto v : s.vertices()) {
      auto const& p = s.point(v);
      if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
        BOOST_THROW_EXCEPTION(
            std::invalid_argument("mesh has a coordinate that is not a finite number"));
    }
}

}  // namespace

OrientProblem::OrientProblem(Mesh const& mesh, Eigen::Vector3f const& scale, int maxFaces,
                             float minComponentArea)
    : scale_(scale),
      maxFaces_(maxFaces <= 0 ? 2147483647 : maxFaces),
      minComponentArea_(minComponentArea) {
  checkFinite(mesh);
  {
    detail::Timer t(stats_.simplifyTimeMs);
    simpleMesh_ = buildSimpleMesh(mesh, maxFaces_, minComponentArea_);
  }
  meshSurfaceArea_ = 0;
  for (ConnectedMesh const& s : simpleMesh_->getConnectedMeshes()) {
    for (auto f : s.faces()) {
      meshSurfaceArea_ += static_cast<float>(detail::faceArea(s, f));
      faceNormals_.push_back(detail::faceNormal(s, f));
    }
  }
  for (ConnectedMesh const& s : simpleMesh_->getConnectedMeshes())
    if (!s.isWatertight(false, garvel::Vector3(0, 0, 1))) {
      meshWatertight_ = false;
      break;
    }
}

OrientProblem::OrientProblem(std::shared_ptr<Mesh> mesh, Eigen::Vector3f const& scale, int maxFaces,
                             float minComponentArea)
    : OrientProblem(*mesh, scale, maxFaces, minComponentArea) {}

OrientProblem::OrientProblem(Mesh const& mesh, int maxFaces, float minComponentArea)
    : OrientProblem(mesh, Eigen::Vector3f(1, 1, 1), maxFaces, minComponentArea) {}

OrientProblem::OrientProblem(ConnectedMesh& shell, int maxFaces, float minComponentArea)
    : OrientProblem(*Mesh::fromConnectedMesh(shell), Eigen::Vector3f(1, 1, 1), maxFaces,
                    minComponentArea) {}

std::shared_ptr<Mesh> OrientProblem::buildSimpleMesh(Mesh const& mesh, int maxFaces,
                                                     float minComponentArea) {
  std::shared_ptr<Mesh> simple = Mesh::emptyMesh("", false);
  std::size_t const budget = maxFaces <= 0 ? 2147483647u : static_cast<std::size_t>(maxFaces);
  for (ConnectedMesh const& s : mesh.getConnectedMeshes()) {
    double area = 0;
    s.getShellCenterOfMass(&area);
    if (static_cast<double>(minComponentArea) > area) continue;
    // A shell within the budget is kept as it is.
    ConnectedMesh copy = s.n_faces() > budget ? detail::clusterShell(s, budget) : s;
    if (copy.n_faces() == 0) continue;
    simple->addConnectedMesh(copy, true);
  }
  return simple;
}

OrientedMesh OrientProblem::buildCandidate(Eigen::Vector3f const& angles) const {
  detail::Timer t(stats_.buildCandidateTimeMs);
  OrientedMesh c;
  c.orientation = angles;
  Transform const transform(Eigen::Vector3f::Zero(), eulerToQuaternion(angles), scale_);
  c.instance = std::make_shared<Instance>(simpleMesh_, transform, "toolheadString");
  c.instance->prepareForSlicing();
  c.limits = c.instance->calculateLimits();
  c.surfaceArea = meshSurfaceArea_;
  c.isWatertight = meshWatertight_;
  return c;
}

OrientedMesh OrientProblem::getCandidate(Eigen::Vector3f const& angles) const {
  OrientedMesh c = buildCandidate(angles);
  evaluateCandidate(c);
  return c;
}

// --- Rotations. ---

Eigen::Quaternionf OrientProblem::eulerToQuaternion(Eigen::Vector3f const& a) {
  Eigen::Quaternionf const q =
      Eigen::Quaternionf(Eigen::AngleAxisf(a.x(), Eigen::Vector3f::UnitX())) *
      Eigen::Quaternionf(Eigen::AngleAxisf(a.y(), Eigen::Vector3f::UnitY())) *
      Eigen::Quaternionf(Eigen::AngleAxisf(a.z(), Eigen::Vector3f::UnitZ()));
  return Eigen::Quaternionf(q.toRotationMatrix());
}

Eigen::Matrix3f OrientProblem::eulerToMatrix(Eigen::Vector3f const& a) {
  return (Eigen::Quaternionf(Eigen::AngleAxisf(a.x(), Eigen::Vector3f::UnitX())) *
          Eigen::Quaternionf(Eigen::AngleAxisf(a.y(), Eigen::Vector3f::UnitY())) *
          Eigen::Quaternionf(Eigen::AngleAxisf(a.z(), Eigen::Vector3f::UnitZ())))
      .toRotationMatrix();
}

Eigen::Vector3f OrientProblem::quaternionToEuler(Eigen::Quaternionf const& q) {
  float const x = q.x(), y = q.y(), z = q.z(), w = q.w();
  float const r00 = 1 - 2 * (y * y + z * z), r01 = 2 * (x * y - z * w), r02 = 2 * (x * z + y * w);
  float const r11 = 1 - 2 * (x * x + z * z), r12 = 2 * (y * z - x * w);
  float const r21 = 2 * (y * z + x * w), r22 = 1 - 2 * (x * x + y * y);
  float const h = std::sqrt(r00 * r00 + r01 * r01);
  Eigen::Vector3f e;
  e.y() = std::atan2(r02, h);
  if (h > 1e-5f) {
    e.x() = std::atan2(-r12, r22);
    e.z() = std::atan2(-r01, r00);
  } else {
    // Gimbal lock: only x + z (or x - z) is defined; put it all in z.
    float const s = r02 > 0 ? 1.0f : -1.0f;
    e.x() = -0.0f;
    e.z() = -(s * std::atan2(-r21, r11));
  }
  return e;
}

float OrientProblem::angleToZAxis(Eigen::Vector3f const& v) { return std::acos(v.z()); }

// --- Scores. ---

float OrientProblem::supportScore(OrientedMesh const& c) {
  float score = 0;
  std::size_t const n = c.unsupportedGroupAreas.size();
  for (std::size_t i = 0; i < n; ++i) {
    float const a = c.unsupportedGroupAreas[i];
    float const u = i < c.unsupportedUnplatedAreas.size() ? c.unsupportedUnplatedAreas[i] : a;
    float const p = i < c.unsupportedProjectedAreas.size() ? c.unsupportedProjectedAreas[i] : 0;
    // Specks lying wholly above the plated layers cost nothing.
    if (a < 1 && u == a) continue;
    float const v = (u != a && p > 16) ? u : a;
    score -= 160;
    if (v > 16) score -= v - 16;
  }
  return score;
}

float OrientProblem::stabilityScore(OrientedMesh const& c) {
  if (!(c.platedHullArea > 0)) return -FLT_MAX;
  float const r = c.plateTorque / c.platedHullArea;
  return r <= kStableTorquePerArea ? 0.0f : 0.0f - r;
}

Eigen::Vector3f OrientProblem::getScoreVector(OrientedMesh const& c) const {
  return Eigen::Vector3f(config_.stabilityScoring ? stabilityScore(c) : 0.0f,
                         config_.surfaceQualityScoring ? supportScore(c) : 0.0f, 0.0f);
}

bool OrientProblem::isBetter(OrientedMesh const& a, OrientedMesh const& b) const {
  Eigen::Vector3f const sa = getScoreVector(a), sb = getScoreVector(b);
  if (sa.x() != sb.x()) return sa.x() > sb.x();
  return sa.y() > sb.y();
}

float OrientProblem::getDistance(OrientedMesh const& a, OrientedMesh const& b) const {
  Eigen::Vector3f const sa = getScoreVector(a), sb = getScoreVector(b);
  float const ds = sb.y() - sa.y(), dt = sb.x() - sa.x();
  return std::sqrt((ds * ds + 0.0f) + dt * dt);
}

}  // namespace LibWrenna
