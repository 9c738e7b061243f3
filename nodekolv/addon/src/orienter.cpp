/*
 * Searches step by step for the best orientation of a group of meshes, which are combined into one
 * mesh and simplified for the search. All state sits in a shared Core, built once by the
 * constructor. Each step runs under stepMutex, updates the best candidate and ends by publishing
 * an immutable snapshot. The JavaScript getters read the latest snapshot, so they do not wait for
 * a step in progress, while the native bestCandidate takes stepMutex to return the full candidate.
 */
#include "orienter.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "async_work.h"
#include "native_size.h"
#include "node_mesh.h"
#include "wrenna/stop.h"

namespace nodekolv_addon {

using LibWrenna::Mesh;
using LibWrenna::OrientedMesh;
using LibWrenna::OrientProblem;

namespace {

// Totals over the shells of a mesh, taken at construction so that the statistics need not walk the
// meshes again.
struct ShellCounts {
  std::uint32_t components = 0;
  std::uint32_t vertices = 0;
  std::uint32_t faces = 0;
};

ShellCounts countShells(Mesh const& mesh) {
  ShellCounts c;
  for (auto const& shell : mesh.getConnectedMeshes()) {
    ++c.components;
    c.vertices += static_cast<std::uint32_t>(shell.n_vertices());
    c.faces += static_cast<std::uint32_t>(shell.n_faces());
  }
  return c;
}

// Adds one connected mesh per list entry, so a mesh listed twice goes in twice and an empty list
// gives a mesh without shells.
std::shared_ptr<Mesh> combine(std::vector<NodeMesh*> const& meshes) {
  auto mesh = Mesh::emptyMesh("", false);
  for (NodeMesh* m : meshes) mesh->addConnectedMesh(m->getConnectedMesh(), true);
  return mesh;
}

garvel::Vector3 toVector(Eigen::Vector3f const& v) { return garvel::Vector3(v[0], v[1], v[2]); }

}  // namespace

// State shared by the Orienter and the searches started from it. stepMutex covers a whole step and
// guards best and search; snapshotMutex guards only the snapshot pointer and is held briefly.
// Where both are needed, stepMutex is taken first, and that order must stay to avoid a deadlock.
struct Orienter::Core {
  // The parameter m is empty once it has been moved into the member, so the later initialisers use
  // mesh instead.
  Core(std::shared_ptr<Mesh> m, std::int32_t maxSimpleFaces, bool stabilityScoring,
       std::int32_t seed, float convergenceFactor, float initialTemp, float minArea,
       LibWrenna::StopAsked const& stop)
      : mesh(std::move(m)),
        problem(mesh, Eigen::Vector3f(1, 1, 1), maxSimpleFaces, minArea, stop),
        search(LibWrenna::SASchedule{startTemp(initialTemp), convergenceFactor}, seed),
        meshCounts(countShells(*mesh)),
        searchCounts(countShells(problem.getSimpleMesh())),
        bytes(meshBytes(*mesh) + kSimpleMeshCopies * meshBytes(problem.getSimpleMesh())) {
    // Set before the first candidate is requested below, so that request already sees the chosen
    // setting.
    problem.getConfig().stabilityScoring = stabilityScoring;
    // Gives best and the snapshot a value before any step has run, so the getters work on a new
    // orienter and current() has no null to return.
    best = problem.getCandidate(Eigen::Vector3f::Zero());
    search.setInitialCandidate(best);
    takeSnapshot();
  }

  // A negative temperature means "derive it": ten times the surface area, so an area of 600 starts
  // at 6000. Zero is taken as given. It reads problem while search is being initialised.
  float startTemp(float initialTemp) const {
    if (initialTemp >= 0) return initialTemp;
    return static_cast<float>(10.0 * static_cast<double>(problem.getMeshSurfaceArea()));
  }

  // Under stepMutex.
  void step(std::int64_t timeMs, std::int64_t iterations) {
    best = search.search(problem, timeMs, iterations, nullptr);
    takeSnapshot();
  }

  // Builds the new snapshot completely before taking the lock, so readers are held up only for the
  // pointer change. A published snapshot is not modified again; readers that still hold the
  // previous one keep it alive.
  void takeSnapshot() {
    auto next = std::make_shared<Snapshot>();
    // This is a copy, so the resets below strip only the snapshot's candidate. The member best
    // stays whole for bestCandidate.
    next->best = best;
    next->score = problem.getScoreVector(best);
    next->text = best.toDebugString();
    // Readers release old snapshots on the JavaScript thread: keep the measures, not the
    // transformed meshes and regions whose freeing would stall it.
    next->best.instance.reset();
    next->best.platedRegion.reset();
    next->best.platedHullRegion.reset();
    next->best.unsupportedElements.reset();
    // Filled by position, so the order here has to follow the fields of SearchStats.
    next->search = {search.numIterations(), search.numRestarts(), search.numBacktracks(),
                    search.totalTimeMs(), search.currTemp()};
    next->orient = problem.getStats();
    std::lock_guard<std::mutex> lock(snapshotMutex);
    snapshot = std::move(next);
  }

  // Returns a share of the snapshot, which stays valid after the lock is released. A caller that
  // reads several values through one returned pointer gets them all from the same step.
  std::shared_ptr<Snapshot const> current() const {
    std::lock_guard<std::mutex> lock(snapshotMutex);
    return snapshot;
  }

  std::shared_ptr<Mesh> mesh;
  std::mutex stepMutex;
  // Must stay declared before search, searchCounts and bytes: members are initialised in
  // declaration order, and the initialisers of those three read problem.
  OrientProblem problem;
  // Guarded by stepMutex, unlike the reduced copy in the snapshot.
  OrientedMesh best;
  LibWrenna::SASearch<OrientedMesh> search;
  ShellCounts meshCounts;
  ShellCounts searchCounts;
  // The simplified mesh with the placed copies of it that the candidates of a searching orienter
  // hold: about seven simplified meshes in all, measured after a few steps.
  static constexpr std::int64_t kSimpleMeshCopies = 7;
  // Fixed at construction, so it can be read without a lock. With 10 MB for the combined mesh and
  // 1 MB for the simplified one, it is 10 + 7 * 1 = 17 MB.
  std::int64_t const bytes;  // what the collector is told this orienter holds
  mutable std::mutex snapshotMutex;
  std::shared_ptr<Snapshot const> snapshot;
};

namespace {

// Components are widened from float to double, so 0.1f shows in JavaScript as 0.10000000149011612.
Napi::Array vectorArray(Napi::Env env, Eigen::Vector3f const& v) {
  return toJsArray(env, std::vector<double>{v[0], v[1], v[2]});
}

}  // namespace

Orienter::ClassDescription Orienter::describeClass() {
  ClassDescription d;
  d.className = "Orienter";
  d.factory = &Orienter::v8New;
  d.methods = {{"_searchOrientations", &Orienter::v8SearchOrientations},
               {"bestCandidate", &Orienter::v8BestCandidate},
               {"bestOrientation", &Orienter::v8BestOrientation},
               {"bestString", &Orienter::v8BestString},
               {"getSearchStats", &Orienter::v8GetSearchStats}};
  return d;
}

// Accepts either positional arguments, starting with the array of meshes, or one options object.
// An array is an object too, so the array test has to come first.
Orienter* Orienter::v8New(Napi::CallbackInfo const& info) {
  Napi::Env env = info.Env();
  std::vector<NodeMesh*> meshes;
  std::int32_t maxSimpleFaces = 100000, seed = 0;
  bool stabilityScoring = false;
  float convergenceFactor = 0.5f, initialTemp = -1.0f, minArea = 0.0f;
  if (info.Length() >= 1 && info[0].IsArray()) {
    meshes = NodeMesh::unwrapArray(env, info[0]);
    // The fallback depends on the argument count alone: an explicit undefined is still converted.
    auto floatOr = [&](std::size_t i, float fallback) {
      return info.Length() > i ? static_cast<float>(toDouble(info[i])) : fallback;
    };
    // The next three have no fallback of this kind; the defaults set above for them matter only to
    // the options form.
    maxSimpleFaces = toInt32(info[1]);
    stabilityScoring = info[2].ToBoolean().Value();
    seed = toInt32(info[3]);
    convergenceFactor = floatOr(4, 0.5f);
    initialTemp = floatOr(5, -1.0f);
    minArea = floatOr(6, 0.0f);
  } else {
    if (info.Length() < 1 || !info[0].IsObject()) {
      throw Napi::TypeError::New(env, "Orienter needs an options object or an array of meshes");
    }
    Napi::Object options = info[0].As<Napi::Object>();
    // The one required option: if it is missing, undefined is not an array and unwrapArray throws
    // a TypeError.
    meshes = NodeMesh::unwrapArray(env, options.Get("meshes"));
    // An option that is absent leaves the default from the top of the method in place.
    auto has = [&](char const* key) { return hasProperty(options, key); };
    if (has("maxSimpleFaces")) maxSimpleFaces = getIntProperty(options, "maxSimpleFaces");
    if (has("stabilityScoring")) stabilityScoring = getBoolProperty(options, "stabilityScoring");
    if (has("seed")) seed = getIntProperty(options, "seed");
    if (has("convergenceFactor"))
      convergenceFactor = getFloatProperty(options, "convergenceFactor");
    // An integer here (2.7 gives 2), a number in the positional form.
    if (has("initialTemp"))
      initialTemp = static_cast<float>(getIntProperty(options, "initialTemp"));
    if (has("minComponentSurfaceArea"))
      minArea = getFloatProperty(options, "minComponentSurfaceArea");
  }
  // Simplifying a big mesh takes long (some 40 s for a million facets): it runs on a helper
  // thread of the call, stopped once the environment goes.
  EnvironmentStop const stop(env);
  // All JavaScript values have been converted by now, and that must stay so: the lambda runs on
  // the helper thread, where Node-API calls on this environment are not allowed.
  return stop.whileWatching([&](std::atomic<bool>& going) {
    try {
      // The predicate returning true asks for a stop. It holds going by reference, so it is usable
      // only as long as going exists.
      return new Orienter(meshes, maxSimpleFaces, stabilityScoring, seed, convergenceFactor,
                          initialTemp, minArea, [&going] { return going.load(); });
    } catch (LibWrenna::Stopped const&) {
      throw EnvironmentGoing{};
    }
  });
}

Orienter::Orienter(std::vector<NodeMesh*> const& meshes, std::int32_t maxSimpleFaces,
                   bool stabilityScoring, std::int32_t seed, float convergenceFactor,
                   float initialTemp, float minComponentSurfaceArea,
                   LibWrenna::StopAsked const& stop)
    : core_(std::make_shared<Core>(combine(meshes), maxSimpleFaces, stabilityScoring, seed,
                                   convergenceFactor, initialTemp, minComponentSurfaceArea, stop)) {
}

// Releases only this object's share of the core; a search that holds its own share keeps the core
// alive until it ends.
Orienter::~Orienter() = default;

std::int64_t Orienter::nativeBytes() const { return core_->bytes; }

// Runs one step on the calling thread and blocks until it is done. The lock is held until best has
// been read, so the result cannot come from another caller's later step.
garvel::Vector3 Orienter::searchOrientations(std::int64_t timeMs, std::int64_t iterations) {
  std::lock_guard<std::mutex> lock(core_->stepMutex);
  core_->step(timeMs, iterations);
  return toVector(core_->best.orientation);
}

// Waits for a running step, then copies the full candidate. The snapshot would not do here, as its
// meshes and regions have been dropped.
OrientedMesh Orienter::bestCandidate() const {
  std::lock_guard<std::mutex> lock(core_->stepMutex);
  return core_->best;
}
garvel::Vector3 Orienter::bestOrientation() const {
  return toVector(core_->current()->best.orientation);
}
std::string Orienter::bestString() const { return core_->current()->text; }
Orienter::SearchStats Orienter::getSearchStats() const { return core_->current()->search; }
OrientProblem::Stats Orienter::getOrientStats() const { return core_->current()->orient; }
// This and the next return references into the core, valid only while the core lives.
Mesh const& Orienter::getMesh() const { return *core_->mesh; }
Mesh const& Orienter::getSimpleMesh() const { return core_->problem.getSimpleMesh(); }

Napi::Value Orienter::v8SearchOrientations(Napi::CallbackInfo const& info) {
  // The namespace is spelled out because the member searchOrientations would otherwise hide the
  // free function. The first callback turns the best orientation into the JavaScript result; the
  // second does nothing.
  return nodekolv_addon::searchOrientations(
      info, core_, [&] { return vectorArray(info.Env(), core_->best.orientation); },
      [](Napi::Env) {});
}

Napi::Value Orienter::v8BestCandidate(Napi::CallbackInfo const& info) {
  Napi::Env env = info.Env();
  // Taken once, so the measures, orientation and score below all belong to the same candidate even
  // if a step publishes a new one meanwhile.
  auto snap = core_->current();
  OrientedMesh const& c = snap->best;
  auto const& config = core_->problem.getConfig();
  Napi::Object out = Napi::Object::New(env);
  // Fractions are cut towards zero, so 12.9 gives 12 and -12.9 gives -12; an infinity or NaN gives
  // 0.
  auto integer = [](float v) {
    return static_cast<std::int32_t>(std::isfinite(v) ? std::trunc(v) : 0);
  };
  setProperty(out, "surfaceArea", integer(c.surfaceArea));
  // Given as the number 1 or 0, whereas stabilityScoring below is passed on in its own type.
  setProperty(out, "isWatertight", std::int32_t(c.isWatertight ? 1 : 0));
  setProperty(out, "platedArea", integer(c.platedArea));
  setProperty(out, "platedHullArea", integer(c.platedHullArea));
  setProperty(out, "plateTorque", integer(c.plateTorque));
  setProperty(out, "totalUnsupportedGroupArea", integer(c.totalUnsupportedGroupArea));
  setProperty(out, "totalUnsupportedProjectedArea", integer(c.totalUnsupportedProjectedArea));
  setProperty(out, "totalUnsupportedUnplatedArea", integer(c.totalUnsupportedUnplatedArea));
  out.Set("orientation", vectorArray(env, c.orientation));
  out.Set("score", vectorArray(env, snap->score));
  setProperty(out, "stabilityScoring", config.stabilityScoring);
  setProperty(out, "surfaceQualityScoring", config.surfaceQualityScoring);
  setProperty(out, "maxSupportedAngleRads", static_cast<double>(config.maxSupportedAngleRads));
  return out;
}

Napi::Value Orienter::v8BestOrientation(Napi::CallbackInfo const& info) {
  return vectorArray(info.Env(), core_->current()->best.orientation);
}

Napi::Value Orienter::v8BestString(Napi::CallbackInfo const& info) {
  return Napi::String::New(info.Env(), bestString());
}

Napi::Value Orienter::v8GetSearchStats(Napi::CallbackInfo const& info) {
  Napi::Env env = info.Env();
  // One snapshot serves the search figures and the timings, so both describe the state after the
  // same step.
  auto snap = core_->current();
  Napi::Object out = Napi::Object::New(env);
  setProperty(out, "numIterations", low32(snap->search.numIterations));
  setProperty(out, "numBacktracks", low32(snap->search.numBacktracks));
  setProperty(out, "numRestarts", low32(snap->search.numRestarts));
  setProperty(out, "totalTimeMs", low32(snap->search.totalTimeMs));
  setProperty(out, "currTemp", static_cast<double>(snap->search.currTemp));
  // The counts come from the core instead of the snapshot, as they are fixed at construction: m
  // for the combined input, s for the simplified mesh.
  auto const& m = core_->meshCounts;
  auto const& s = core_->searchCounts;
  setProperty(out, "numMeshComponents", m.components);
  setProperty(out, "numMeshVertices", m.vertices);
  setProperty(out, "numMeshFaces", m.faces);
  setProperty(out, "numSearchComponents", s.components);
  setProperty(out, "numSearchVertices", s.vertices);
  setProperty(out, "numSearchFaces", s.faces);
  auto const& o = snap->orient;
  setProperty(out, "simplifyTimeMs", static_cast<double>(o.simplifyTimeMs));
  setProperty(out, "buildCandidateTimeMs", static_cast<double>(o.buildCandidateTimeMs));
  setProperty(out, "evalCandidateTimeMs", static_cast<double>(o.evalCandidateTimeMs));
  setProperty(out, "evalStabilityTimeMs", static_cast<double>(o.evalStabilityTimeMs));
  setProperty(out, "evalFacesTimeMs", static_cast<double>(o.evalFacesTimeMs));
  setProperty(out, "evalEdgesTimeMs", static_cast<double>(o.evalEdgesTimeMs));
  setProperty(out, "evalVerticesTimeMs", static_cast<double>(o.evalVerticesTimeMs));
  setProperty(out, "evalFaceGroupsTimeMs", static_cast<double>(o.evalFaceGroupsTimeMs));
  out.Set("debugTimers", toJsArray(env, o.debugTimers));
  return out;
}

}  // namespace nodekolv_addon
