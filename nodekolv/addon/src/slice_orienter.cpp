/*
 * Searches for a print orientation of a group of meshes with a seeded, temperature-driven search,
 * and turns its results into JavaScript objects. v8New reads the options and builds a Core, which
 * scores an unrotated first candidate and hands it to the search as its start. A step replaces the
 * best candidate, flattens it into plain view structs and publishes them with the counters as a
 * new Snapshot. The JavaScript getters take the current Snapshot and convert it, so they work
 * while a step runs. Two locks keep this apart: stepMutex covers the search itself, snapshotMutex
 * just the exchange of the snapshot pointer.
 */
#include "slice_orienter.h"

#include <json/reader.h>
#include <json/writer.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "async_work.h"
#include "kvl/kvl.h"
#include "native_size.h"
#include "node_mesh.h"
#include "wrenna/mesh.h"
#include "wrenna/scene.h"
#include "wrenna/search.h"
#include "wrenna/stop.h"

namespace nodekolv_addon {

namespace {

// A candidate's values as plain numbers, taken on the thread that ran the step: the estimates'
// regions fill caches when read, so the JavaScript thread never touches them.
struct IslandView {
  // Both heights stay 0 for an island that has no chunk, so a zLimits of [0, 0] can mean "no
  // chunk" as well as a real height.
  double lowerZ = 0;
  double upperZ = 0;
  double islandArea = 0;
  double bridgeArea = 0;
  double toSupportArea = 0;
  bool isPlated = false;
};

// When hasEstimate is false, the fields after it keep their defaults and mean nothing; localObject
// then leaves them out.
struct LocalView {
  garvel::Limits limits;
  std::int32_t numUnsupported = 0;
  bool hasEstimate = false;
  double volume = 0;
  garvel::Vector3 centerOfMass;
  double platedRegionArea = 0;
  double platedHullArea = 0;
  std::vector<IslandView> floorIslands;
};

// describe fills this struct by position, so the order of the fields is part of the contract. Two
// neighbouring doubles swapped here would still compile and would report one area as the other.
struct MeshView {
  bool isManifold = false;
  bool isWatertight = false;
  double volume = 0;
  garvel::Vector3 centerOfMass;
  double surfaceArea = 0;
  garvel::Vector3 shellCenterOfMass;
  double platedRegionArea = 0;
  double platedHullArea = 0;
  std::vector<kvl::UnsupportedArea> unsupportedAreas;
};

// Holds its own copies of the candidate's values, so it can be read after the search has moved on
// to other candidates. An empty meshEstimate reaches JavaScript as null.
struct CandidateView {
  garvel::Vector3 eulerAngles;
  std::map<std::string, double> scores;
  std::optional<MeshView> meshEstimate;
  std::vector<LocalView> localSliceEstimates;
  std::map<std::string, std::int64_t> timesMs;
};

// Copies a candidate into a CandidateView. Core calls it from takeSnapshot, while the candidate is
// in the hands of the thread that builds the Core or runs the step. A value that JavaScript should
// see has to be read out here, not later in the object builders.
CandidateView describe(kvl::SlicedCandidate const& c) {
  CandidateView v;
  v.eulerAngles = c.getEulerAngles();
  v.scores = c.getScores();
  if (auto const& m = c.getMeshEstimate()) {
    // The initializers follow the declaration order of MeshView; a field added there needs its
    // value at the same place here.
    v.meshEstimate = MeshView{m->isManifold(),
                              m->isWatertight(),
                              m->getVolume(),
                              m->getCenterOfMass(),
                              m->getSurfaceArea(),
                              m->getShellCenterOfMass(),
                              m->getPlatedRegion().area(),
                              m->getPlatedHull().area(),
                              m->getUnsupportedAreas()};
  }
  // The lowest z of the whole group, or 0 without a group. It is the same for all the local
  // estimates, so an island is judged plated against the group and not against its own slice
  // range.
  double const groupZ = c.getGaggle() ? c.getGaggle()->getLimits().zmin : 0.0;
  // An entry is made even for a local estimate that holds no slice estimate, so the list keeps the
  // length and order of the candidate's own.
  for (kvl::LocalSliceEstimate const& local : c.getLocalSliceEstimates()) {
    LocalView l;
    l.limits = local.limits;
    l.numUnsupported = local.numUnsupported;
    if (auto const& e = local.estimate) {
      l.hasEstimate = true;
      l.volume = e->getVolume();
      l.centerOfMass = e->getCenterOfMass();
      l.platedRegionArea = e->getPlatedRegion().area();
      l.platedHullArea = e->getPlatedHull().area();
      for (kvl::FloorIsland const& island : e->getFloorIslands()) {
        IslandView i;
        if (island.chunk != nullptr) {
          i.lowerZ = island.chunk->getLowerZ();
          i.upperZ = island.chunk->getUpperZ();
        }
        i.islandArea = island.outline.getRegion().area();
        i.bridgeArea = island.bridge.area();
        i.toSupportArea = island.toSupport.area();
        i.isPlated = e->isPlatedIsland(island, groupZ);
        l.floorIslands.push_back(i);
      }
    }
    v.localSliceEstimates.push_back(std::move(l));
  }
  v.timesMs = c.getTimer().getTimesMillis();
  return v;
}

// Written once in takeSnapshot and read-only from then on: Core hands it out as a pointer to
// const, so several readers can share one without a lock.
struct Snapshot {
  CandidateView best;
  std::map<std::string, std::int64_t> problemTimesMs;
  std::int64_t numIterations = 0;
  std::int64_t numRestarts = 0;
  std::int64_t numBacktracks = 0;
  std::int64_t totalTimeMs = 0;
  float currTemp = -1.0f;
  std::int64_t bytes = 0;  // what the slice orienter holds natively after this step
};

// The slice stacks of a candidate's estimates.
std::int64_t estimateBytes(kvl::SlicedCandidate const& c) {
  std::int64_t bytes = 0;
  for (kvl::LocalSliceEstimate const& local : c.getLocalSliceEstimates()) {
    // An estimate may be missing, or present without a stack; both count as zero bytes.
    if (local.estimate && local.estimate->getStack())
      bytes += stackBytes(*local.estimate->getStack());
  }
  return bytes;
}

// The slicer's own exceptions are no standard exceptions: carry their text as one.
template <typename Body>
auto withSlicerErrors(Body&& body) -> decltype(body()) {
  // Exceptions of other types pass through unchanged, which v8New relies on to catch
  // LibWrenna::Stopped outside this wrapper. The return type follows the body, so a body that
  // returns nothing works too.
  try {
    return body();
  } catch (kvl::Exception const& e) {
    throw std::runtime_error(e.message());
  } catch (kvl::ConfigException const& e) {
    throw std::runtime_error(e.message());
  }
}

Napi::Array vector3(Napi::Env env, garvel::Vector3 const& v) {
  return toJsArray(env, std::vector<double>{v.x, v.y, v.z});
}

// Each axis becomes a [min, max] pair, for example x: [0, 20] for a part from 0 to 20 mm wide in
// x.
Napi::Object limitsToObject(Napi::Env env, garvel::Limits const& l) {
  Napi::Object out = Napi::Object::New(env);
  out.Set("x", toJsArray(env, std::vector<double>{l.xmin, l.xmax}));
  out.Set("y", toJsArray(env, std::vector<double>{l.ymin, l.ymax}));
  out.Set("z", toJsArray(env, std::vector<double>{l.zmin, l.zmax}));
  return out;
}

// Serves both the scores (doubles) and the timings (64-bit integers). The branch is chosen at
// compile time from the map's value type: integers go through low32, as the counters in v8GetStats
// do, and doubles are passed as they are.
template <typename Map>
Napi::Object numberMap(Napi::Env env, Map const& map) {
  Napi::Object out = Napi::Object::New(env);
  for (auto const& [name, value] : map) {
    if constexpr (std::is_integral_v<typename Map::mapped_type>) {
      out.Set(name, Napi::Number::New(env, low32(value)));
    } else {
      out.Set(name, Napi::Number::New(env, value));
    }
  }
  return out;
}

Napi::Object meshObject(Napi::Env env, MeshView const& m) {
  Napi::Object out = Napi::Object::New(env);
  setProperty(out, "isManifold", m.isManifold);
  setProperty(out, "isWatertight", m.isWatertight);
  setProperty(out, "volume", m.volume);
  out.Set("centerOfMass", vector3(env, m.centerOfMass));
  setProperty(out, "surfaceArea", m.surfaceArea);
  out.Set("shellCenterOfMass", vector3(env, m.shellCenterOfMass));
  setProperty(out, "platedRegionArea", m.platedRegionArea);
  setProperty(out, "platedHullArea", m.platedHullArea);
  out.Set("unsupportedAreas",
          toJsArray(env, m.unsupportedAreas, [&](kvl::UnsupportedArea const& a) {
            Napi::Object entry = Napi::Object::New(env);
            setProperty(entry, "total", a.total);
            setProperty(entry, "projected", a.projected);
            setProperty(entry, "unplated", a.unplated);
            setProperty(entry, "bridgeable", a.bridgeable);
            entry.Set("limits", limitsToObject(env, a.limits));
            return entry;
          }));
  return out;
}

Napi::Object localObject(Napi::Env env, LocalView const& l) {
  Napi::Object out = Napi::Object::New(env);
  out.Set("limits", limitsToObject(env, l.limits));
  setProperty(out, "numUnsupported", l.numUnsupported);
  // Without an estimate the object carries just limits and numUnsupported. The other keys are
  // absent rather than 0, so a script can tell "not estimated" from "estimated as zero".
  if (!l.hasEstimate) return out;
  setProperty(out, "volume", l.volume);
  out.Set("centerOfMass", vector3(env, l.centerOfMass));
  setProperty(out, "platedRegionArea", l.platedRegionArea);
  setProperty(out, "platedHullArea", l.platedHullArea);
  out.Set("floorIslands", toJsArray(env, l.floorIslands, [&](IslandView const& f) {
            Napi::Object island = Napi::Object::New(env);
            island.Set("zLimits", toJsArray(env, std::vector<double>{f.lowerZ, f.upperZ}));
            setProperty(island, "islandArea", f.islandArea);
            setProperty(island, "bridgeArea", f.bridgeArea);
            setProperty(island, "toSupportArea", f.toSupportArea);
            setProperty(island, "isPlated", f.isPlated);
            return island;
          }));
  return out;
}

Napi::Object candidateObject(Napi::Env env, CandidateView const& c) {
  Napi::Object out = Napi::Object::New(env);
  out.Set("eulerAngles", vector3(env, c.eulerAngles));
  out.Set("scores", numberMap(env, c.scores));
  // The key is set in either case; null marks a candidate without a mesh estimate.
  out.Set("meshEstimate",
          c.meshEstimate ? Napi::Value(meshObject(env, *c.meshEstimate)) : env.Null());
  out.Set("localSliceEstimates", toJsArray(env, c.localSliceEstimates, [&](LocalView const& l) {
            return localObject(env, l);
          }));
  out.Set("timesMs", numberMap(env, c.timesMs));
  return out;
}

// The "configuration" option: a path, or settings handed over as JSON (null when the value does
// not turn into JSON text, as undefined does not).
kvl::Configuration readConfiguration(Napi::Env env, Napi::Object options) {
  kvl::Configuration configuration;
  Napi::Value value = options.Get("configuration");
  if (value.IsString()) {
    // The path is copied into a native string first, because the watched read below works on
    // native data alone and must not touch JavaScript values.
    std::string const path = value.As<Napi::String>().Utf8Value();
    // A FIFO whose writer sends nothing holds the read up to its stall limit: it ends sooner when
    // the environment goes.
    EnvironmentStop const stop(env);
    stop.whileWatching(
        [&](std::atomic<bool>& cancel) { configuration.readFromFile(path, cancel); });
    return configuration;
  }
  std::string const text = jsonStringify(env, value);
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value settings;
  std::string errors;
  // A failed parse may leave settings partly filled, so it is reset to a JSON null before it goes
  // to readFromJson. The parser's message is dropped, and whether null is acceptable is left to
  // the configuration.
  if (!reader->parse(text.data(), text.data() + text.size(), &settings, &errors)) {
    settings = Json::Value();
  }
  configuration.readFromJson(settings);
  return configuration;
}

// Starts from the library's defaults and overrides just the keys that are present, so an absent
// "options" object, or one that is no object, yields the defaults unchanged.
kvl::SliceOrientProblem::Options readOptions(Napi::Object options) {
  kvl::SliceOrientProblem::Options o;
  Napi::Value value = options.Get("options");
  if (!value.IsObject()) return o;
  Napi::Object given = value.As<Napi::Object>();
  if (hasProperty(given, "desiredFacesPerMesh"))
    o.desiredFacesPerMesh = getIntProperty(given, "desiredFacesPerMesh");
  if (hasProperty(given, "minSurfaceAreaPerMesh"))
    o.minSurfaceAreaPerMesh = getDoubleProperty(given, "minSurfaceAreaPerMesh");
  if (hasProperty(given, "stabilityScoring"))
    o.stabilityScoring = getBoolProperty(given, "stabilityScoring");
  if (hasProperty(given, "surfaceScoring"))
    o.surfaceScoring = getBoolProperty(given, "surfaceScoring");
  return o;
}

// A number option, or `fallback` when it is absent or not a number at all.
double numberOption(Napi::Object options, char const* key, double fallback) {
  if (!hasProperty(options, key)) return fallback;
  double const value = getDoubleProperty(options, key);
  // NaN must not reach the caller's sign test: NaN < 0 is false, so a NaN coolingFactor would be
  // taken as a real factor. With the fallback of -1 it ends up as 1.0, like an absent one.
  return std::isnan(value) ? fallback : value;
}

}  // namespace

// The state that a SliceOrienter and its background jobs share. Members are initialized in the
// order of their declaration, and best is built from problem, so problem has to stay declared
// before best.
struct SliceOrienter::Core {
  Core(kvl::Configuration const& configuration, std::shared_ptr<LibWrenna::Gaggle> gaggle,
       kvl::SliceOrientProblem::Options const& options, LibWrenna::SASchedule schedule, int seed,
       std::int64_t meshBytes, LibWrenna::StopAsked const& stop)
      : meshBytes(meshBytes),
        problem(configuration, std::move(gaggle), options, stop),
        best(problem.buildCandidate(garvel::Vector3(0, 0, 0))),
        search(schedule, seed) {
    // The search needs its starting candidate before the first step. The snapshot taken right
    // after means that current() has a result from the moment the constructor ends, and readers
    // dereference it without a null check.
    search.setInitialCandidate(best);
    takeSnapshot();
  }

  // Under stepMutex.
  void step(std::int64_t timeMs, std::int64_t iterations) {
    // If the search throws, takeSnapshot is skipped and readers keep the result of the last step
    // that succeeded.
    withSlicerErrors([&] { best = search.search(problem, timeMs, iterations, nullptr); });
    takeSnapshot();
  }

  // Builds the new snapshot in full before it takes the lock, so a reader waits at most for a
  // pointer exchange, not for describe. It reads best, problem and search, so no step may run
  // beside it.
  void takeSnapshot() {
    auto next = std::make_shared<Snapshot>();
    next->best = describe(best);
    next->problemTimesMs = problem.getStats().getTimesMillis();
    next->numIterations = search.numIterations();
    next->numRestarts = search.numRestarts();
    next->numBacktracks = search.numBacktracks();
    next->totalTimeMs = search.totalTimeMs();
    next->currTemp = search.currTemp();
    // With 10 MB of meshes and 4 MB of slice stacks in the best candidate, this gives 10 + 3 * 4 =
    // 22 MB. It is an estimate, as the other two candidates are taken to be as large as the best.
    next->bytes = meshBytes + kCandidateCopies * estimateBytes(best);
    std::lock_guard<std::mutex> lock(snapshotMutex);
    snapshot = std::move(next);
  }

  // Returns a counted reference copied under the lock. A reader's snapshot therefore stays alive
  // and unchanged even if a step publishes a newer one meanwhile.
  std::shared_ptr<Snapshot const> current() const {
    std::lock_guard<std::mutex> lock(snapshotMutex);
    return snapshot;
  }

  // The group's meshes and the problem's simplified copies of them.
  std::int64_t const meshBytes;
  // Candidates held at once while searching (this one, the search's current and best), each with
  // slice stacks like the best one's.
  static constexpr std::int64_t kCandidateCopies = 3;
  // Guards problem, best and search while a step runs. step does not lock it itself; the caller
  // must hold it.
  std::mutex stepMutex;
  kvl::SliceOrientProblem problem;
  kvl::SlicedCandidate best;
  LibWrenna::SASearch<kvl::SlicedCandidate> search;
  mutable std::mutex snapshotMutex;
  std::shared_ptr<Snapshot const> snapshot;
};

SliceOrienter::ClassDescription SliceOrienter::describeClass() {
  ClassDescription d;
  d.className = "SliceOrienter";
  d.factory = &SliceOrienter::v8New;
  d.methods = {{"_searchOrientations", &SliceOrienter::v8SearchOrientations},
               {"getBestCandidate", &SliceOrienter::v8GetBestCandidate},
               {"getStats", &SliceOrienter::v8GetStats}};
  d.staticFunctions = {{"getBasicConfiguration", &SliceOrienter::v8GetBasicConfiguration}};
  return d;
}

// Reads everything it needs from JavaScript on the calling thread first and hands native values
// alone to the helper thread that builds the Core, since JavaScript values may not be used off
// their own thread.
SliceOrienter* SliceOrienter::v8New(Napi::CallbackInfo const& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsObject()) {
    throw StringFailure{"SliceOrienter needs an options object"};
  }
  Napi::Object options = info[0].As<Napi::Object>();
  auto meshes = NodeMesh::unwrapArray(env, options.Get("gaggle"));
  auto gaggle = std::make_shared<LibWrenna::Gaggle>("gaggle", false);
  std::int64_t bytes = 0;
  for (NodeMesh* m : meshes) {
    gaggle->addInstance(LibWrenna::Mesh::fromConnectedMesh(m->getConnectedMesh()),
                        LibWrenna::Transform(), "");
    // Counted twice: once for the group's mesh and once for the problem's simplified copy, which
    // is taken to be as large as the original. A 5 MB mesh adds 10 MB.
    bytes += 2 * meshBytes(m->getConnectedMesh());
  }
  kvl::SliceOrientProblem::Options const problemOptions = readOptions(options);
  // The temperature is an integer, as the Orienter's object form reads it; the cooling factor is
  // read as a number, since cut toward zero every factor below 1 would be 0 and end the search's
  // cooling at its first step.
  double const initialTemp =
      hasProperty(options, "initialTemp") ? getIntProperty(options, "initialTemp") : -1;
  double const coolingFactor = numberOption(options, "coolingFactor", -1);
  // A negative value means "not given", whether it came from the fallback or from the script.
  // Without either option the schedule is the largest float and 1.0; initialTemp 100 with
  // coolingFactor 0.95 gives 100 and 0.95. An initialTemp of 0 is kept as 0.
  LibWrenna::SASchedule const schedule{
      initialTemp < 0 ? std::numeric_limits<float>::max() : static_cast<float>(initialTemp),
      coolingFactor < 0 ? 1.0f : static_cast<float>(coolingFactor)};
  // The default is fixed, so searches without a seed option all start from the same one.
  std::int32_t const seed = hasProperty(options, "seed") ? getIntProperty(options, "seed") : 0;
  kvl::Configuration const configuration =
      withSlicerErrors([&] { return readConfiguration(env, options); });
  // Simplifying a big mesh takes long (some 45 s for a million facets): it runs on a helper
  // thread of the call, stopped once the environment goes.
  EnvironmentStop const stop(env);
  // The flag becomes true when the build should stop, and the Core's stop predicate reads it. The
  // resulting LibWrenna::Stopped is turned into EnvironmentGoing, so it is not reported as a
  // failure of the slicer.
  return stop.whileWatching([&](std::atomic<bool>& going) {
    try {
      return withSlicerErrors([&] {
        return new SliceOrienter(std::make_shared<Core>(configuration, gaggle, problemOptions,
                                                        schedule, seed, bytes,
                                                        [&going] { return going.load(); }));
      });
    } catch (LibWrenna::Stopped const&) {
      throw EnvironmentGoing{};
    }
  });
}

SliceOrienter::SliceOrienter(std::shared_ptr<Core> core) : core_(std::move(core)) {}
SliceOrienter::~SliceOrienter() = default;

// Comes from the snapshot, so it can be asked during a step and then gives the figure of the last
// finished one.
std::int64_t SliceOrienter::nativeBytes() const { return core_->current()->bytes; }

Napi::Value SliceOrienter::v8SearchOrientations(Napi::CallbackInfo const& info) {
  // A background job holds this object's JavaScript side, so `this` outlives its steps.
  return nodekolv_addon::searchOrientations(
      info, core_, [&] { return v8GetBestCandidate(info); },
      [this](Napi::Env env) { reportExternalBytes(env, nativeBytes()); });
}

Napi::Value SliceOrienter::v8GetBestCandidate(Napi::CallbackInfo const& info) {
  // The temporary pointer from current() lives until the whole expression is done, which keeps the
  // snapshot alive through the conversion.
  return candidateObject(info.Env(), core_->current()->best);
}

Napi::Value SliceOrienter::v8GetStats(Napi::CallbackInfo const& info) {
  Napi::Env env = info.Env();
  // Taken once for all the counters below, so they belong to the same step; calling current() for
  // each could mix two steps.
  auto snap = core_->current();
  Napi::Object out = Napi::Object::New(env);
  out.Set("timesMs", numberMap(env, snap->problemTimesMs));
  setProperty(out, "numIterations", low32(snap->numIterations));
  setProperty(out, "numBacktracks", low32(snap->numBacktracks));
  setProperty(out, "numRestarts", low32(snap->numRestarts));
  setProperty(out, "totalTimeMs", low32(snap->totalTimeMs));
  setProperty(out, "currTemp", static_cast<double>(snap->currTemp));
  // The configuration and options come straight from the problem, without stepMutex and outside
  // the snapshot. These reads depend on steps leaving both unchanged.
  kvl::Configuration const& configuration = core_->problem.getConfiguration();
  setProperty(out, "bridgingEnabled", configuration.doBridging());
  setProperty(out, "supportEnabled", configuration.doSupport());
  auto const& options = core_->problem.getOptions();
  setProperty(out, "desiredFacesPerMesh", static_cast<std::int32_t>(options.desiredFacesPerMesh));
  setProperty(out, "stabilityScoring", options.stabilityScoring);
  setProperty(out, "surfaceScoring", options.surfaceScoring);
  return out;
}

// Needs no instance. Missing keys, or a missing settings object, fall back to the defaults below:
// {layerHeight: 0.2} gives a layer height of 0.2, a nozzle diameter of 1.0, no raft, and bridging
// and support on.
Napi::Value SliceOrienter::v8GetBasicConfiguration(Napi::CallbackInfo const& info) {
  Napi::Env env = info.Env();
  Napi::Object settings = info.Length() >= 1 && info[0].IsObject() ? info[0].As<Napi::Object>()
                                                                   : Napi::Object::New(env);
  auto number = [&](char const* key, double fallback) {
    return hasProperty(settings, key) ? getDoubleProperty(settings, key) : fallback;
  };
  auto flag = [&](char const* key, bool fallback) {
    return hasProperty(settings, key) ? getBoolProperty(settings, key) : fallback;
  };
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  // The configuration travels as JSON text, from the slicer's JSON type to a JavaScript object.
  // Only the native part runs inside withSlicerErrors; the final parse needs the JavaScript
  // environment and reports its own errors.
  std::string const text = withSlicerErrors([&] {
    kvl::Configuration const configuration = kvl::SliceEstimate::getBasicConfiguration(
        number("layerHeight", 1.0), number("nozzleDiameter", 1.0), flag("doRaft", false),
        flag("doBridging", true), flag("doSupport", true));
    return Json::writeString(writer, configuration.getJson());
  });
  return jsonParse(env, text);
}

}  // namespace nodekolv_addon
