// The orientation problem: the simplified mesh, candidates, rotations and scores.
#include <OpenMesh/Tools/Decimater/DecimaterT.hh>
#include <OpenMesh/Tools/Decimater/ModQuadricT.hh>
#include <algorithm>
#include <boost/throw_exception.hpp>
#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// The shell's surface area reaches the minimum.
bool keepShell(ConnectedMesh const& s, float minComponentArea) {
  double area = 0;
  s.getShellCenterOfMass(&area);
  return !(static_cast<double>(minComponentArea) > area);
}

// The decimater's stops. Its setup weighs the collapses round every vertex (some 6 s for a shell
// of a million facets) and asks no observer: this module, asked about every collapse the setup
// finds legal, allows them all and changes nothing until the caller's stop answers true; then it
// locks every vertex of the copy (which is thrown away), and the decimater, which looks at the
// lock first, finds no further collapse legal, so its setup and its collapses end at once.
class ModStop : public OpenMesh::Decimater::ModBaseT<MeshKernel> {
 public:
  using Handle = OpenMesh::Decimater::ModHandleT<ModStop>;
  explicit ModStop(MeshKernel& mesh) : ModBaseT<MeshKernel>(mesh, true) {}
  std::string const& name() const override {
    static std::string const kName("Stop");
    return kName;
  }
  float collapse_priority(CollapseInfo const&) override {
    if (stopped_) return ILLEGAL_COLLAPSE;
    if (stop == nullptr || !*stop || !(*stop)()) return LEGAL_COLLAPSE;
    stopped_ = true;
    for (auto v : mesh().vertices()) mesh().status(v).set_locked(true);
    return ILLEGAL_COLLAPSE;
  }
  StopAsked const* stop = nullptr;

 private:
  bool stopped_ = false;
};

// Then, while it collapses, the observer asks the stop every few hundred collapses (some 20 ms
// of a big shell's decimation).
class StopObserver : public OpenMesh::Decimater::Observer {
 public:
  explicit StopObserver(StopAsked const& stop) : Observer(kCollapsesPerAsk), stop_(stop) {}
  void notify(std::size_t) override {}
  bool abort() const override { return stop_ && stop_(); }

 private:
  static constexpr std::size_t kCollapsesPerAsk = 512;
  StopAsked const& stop_;
};

// `copy` becomes a copy of the shell decimated to at most `budget` faces by OpenMesh's decimater
// with one quadric module at its defaults. The collapsed elements stay in it, marked deleted:
// splitting it into shells skips them. Throws Stopped once `stop` answers true.
void decimateCopy(ConnectedMesh const& s, std::size_t budget, ConnectedMesh& copy,
                  StopAsked const& stop) {
  static_cast<MeshKernel&>(copy) = s;  // the kernel alone: a z-index is no use here
  // The decimater would refresh the face normals round every collapse; splitting the result
  // computes them afresh anyway, and the quadrics never read them.
  if (copy.has_face_normals()) copy.release_face_normals();
  OpenMesh::Decimater::DecimaterT<MeshKernel> decimater(copy);
  OpenMesh::Decimater::ModQuadricT<MeshKernel>::Handle quadric;
  decimater.add(quadric);
  ModStop::Handle stopping;
  decimater.add(stopping);
  decimater.module(stopping).stop = &stop;
  throwIfStopped(&stop);
  decimater.initialize();
  StopObserver observer(stop);
  decimater.set_observer(&observer);
  decimater.decimate_to_faces(0, budget);
  decimater.set_observer(nullptr);
  throwIfStopped(&stop);
}

// The shells over the budget, decimated on helper threads, one shell per thread at a time, and
// handed out in shell order: the result is the one a single thread gets. Helpers work at most
// one shell per helper ahead of the caller, so finished copies do not pile up.
class ShellDecimations {
 public:
  ShellDecimations(std::vector<ConnectedMesh> const& shells, std::vector<std::size_t> const& jobs,
                   std::size_t budget, float minComponentArea, StopAsked const& stop)
      : shells_(shells),
        jobs_(jobs),
        budget_(budget),
        minArea_(minComponentArea),
        stopAsked_(stop),
        results_(jobs.size()) {
    // One shell needs no helper: the caller decimates it itself.
    if (jobs.size() < 2) return;
    unsigned const cores = std::max(1u, std::thread::hardware_concurrency());
    std::size_t const n = std::min<std::size_t>(cores, jobs.size());
    window_ = n;
    for (std::size_t t = 0; t < n; ++t) {
      try {
        helpers_.emplace_back(&ShellDecimations::work, this);
      } catch (std::system_error const&) {
        break;  // no more threads to be had: fewer helpers, or the caller alone
      }
    }
  }
  ~ShellDecimations() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& h : helpers_) h.join();
  }
  ShellDecimations(ShellDecimations const&) = delete;
  ShellDecimations& operator=(ShellDecimations const&) = delete;

  // The decimated copy of job k, or null when its shell is left out; a failure of the job is
  // raised here. Jobs are taken in order.
  ConnectedMesh* take(std::size_t k) {
    Result& r = results_[k];
    if (helpers_.empty()) {
      run(k);
    } else {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return r.done; });
    }
    if (r.error) std::rethrow_exception(r.error);
    return r.shell.get();
  }
  // Job k has been used: its copy is freed and a helper may start a further one.
  void release(std::size_t k) {
    results_[k].shell.reset();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken_ = k + 1;
    }
    changed_.notify_all();
  }

 private:
  struct Result {
    bool done = false;
    std::unique_ptr<ConnectedMesh> shell;  // null when the shell is left out
    std::exception_ptr error;
  };

  void run(std::size_t k) {
    Result& r = results_[k];
    try {
      ConnectedMesh const& s = shells_[jobs_[k]];
      if (keepShell(s, minArea_)) {
        r.shell = std::make_unique<ConnectedMesh>();
        decimateCopy(s, budget_, *r.shell, stopAsked_);
      }
    } catch (...) {
      r.error = std::current_exception();
    }
  }

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock,
                    [&] { return stop_ || next_ >= jobs_.size() || next_ < taken_ + window_; });
      if (stop_ || next_ >= jobs_.size()) return;
      std::size_t const k = next_++;
      lock.unlock();
      run(k);
      lock.lock();
      results_[k].done = true;
      changed_.notify_all();
    }
  }

  std::vector<ConnectedMesh> const& shells_;
  std::vector<std::size_t> const& jobs_;
  std::size_t const budget_;
  float const minArea_;
  StopAsked const& stopAsked_;  // asked from the helpers too: the caller's must allow that
  std::vector<Result> results_;
  std::vector<std::thread> helpers_;
  std::size_t window_ = 1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0;   // the next job a helper takes
  std::size_t taken_ = 0;  // jobs the caller is done with
  bool stop_ = false;
};

}  // namespace

OrientProblem::OrientProblem(Mesh const& mesh, Eigen::Vector3f const& scale, int maxFaces,
                             float minComponentArea, StopAsked const& stop)
    : scale_(scale),
      maxFaces_(maxFaces <= 0 ? 2147483647 : maxFaces),
      minComponentArea_(minComponentArea) {
  checkFinite(mesh);
  {
    detail::Timer t(stats_.simplifyTimeMs);
    simpleMesh_ = buildSimpleMesh(mesh, maxFaces_, minComponentArea_, stop);
    t.stop();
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
                             float minComponentArea, StopAsked const& stop)
    : OrientProblem(*mesh, scale, maxFaces, minComponentArea, stop) {}

OrientProblem::OrientProblem(Mesh const& mesh, int maxFaces, float minComponentArea)
    : OrientProblem(mesh, Eigen::Vector3f(1, 1, 1), maxFaces, minComponentArea) {}

OrientProblem::OrientProblem(ConnectedMesh& shell, int maxFaces, float minComponentArea)
    : OrientProblem(*Mesh::fromConnectedMesh(shell), Eigen::Vector3f(1, 1, 1), maxFaces,
                    minComponentArea) {}

std::shared_ptr<Mesh> OrientProblem::buildSimpleMesh(Mesh const& mesh, int maxFaces,
                                                     float minComponentArea,
                                                     StopAsked const& stop) {
  std::shared_ptr<Mesh> simple = Mesh::emptyMesh("", false);
  std::size_t const budget = maxFaces <= 0 ? 2147483647u : static_cast<std::size_t>(maxFaces);
  std::vector<ConnectedMesh> const& shells = mesh.getConnectedMeshes();
  std::vector<std::size_t> over;
  for (std::size_t i = 0; i < shells.size(); ++i)
    if (shells[i].n_faces() > budget) over.push_back(i);
  ShellDecimations decimations(shells, over, budget, minComponentArea, stop);
  std::size_t next = 0;  // the next entry of `over`
  for (std::size_t i = 0; i < shells.size(); ++i) {
    if (i % 256 == 0) throwIfStopped(&stop);
    if (next < over.size() && over[next] == i) {
      ConnectedMesh* decimated = decimations.take(next);
      if (decimated) simple->addConnectedMesh(*decimated, true);
      decimations.release(next++);
      continue;
    }
    if (!keepShell(shells[i], minComponentArea)) continue;
    // Within the budget the decimater collapses nothing, so the shell goes in as it is. Splitting
    // only reads it: no copy of it is needed.
    simple->addConnectedMesh(const_cast<ConnectedMesh&>(shells[i]), true);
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
  t.stop();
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
