/*
 * Turns a model file and option texts into what slicing works on, and cuts single layers from it.
 * loadModel gathers a file's instances into one turned, prepared group; a LayerPlan built from
 * that group's bounds gives the height of each cut, cutRegion makes the region there, and
 * outlinesOf or inset reshape it. Long steps poll a stop callback. In loading and configuration
 * reading a stop comes back as an empty result, while cutRegion lets Stopped escape to its caller;
 * unreadable models and malformed orientations throw Exception.
 */
#include <json/reader.h>

#include <cmath>
#include <memory>

#include "garvel/containment.h"
#include "kvl/errors.h"
#include "slicer.h"
#include "wrenna/io_error.h"
#include "wrenna/mesh.h"
#include "wrenna/orient.h"
#include "wrenna/stop.h"
#include "wrenna/thing.h"

namespace kvl {
namespace detail {

namespace {

// Looks at the name alone, in any case: "Part.THING" matches. The cast to unsigned char is needed
// because std::tolower is undefined for negative char values.
bool endsWithThing(std::string const& path) {
  if (path.size() < 6) return false;
  std::string ext = path.substr(path.size() - 6);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".thing";
}

// Only the last extension goes: "/a/part.v2.stl" gives "part.v2". A leading dot is kept as part of
// the name, and a path ending in a slash gives "model".
std::string stemOf(std::string const& path) {
  std::size_t const slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::size_t const dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name.empty() ? std::string("model") : name;
}

// Turns about the origin of the group, not of the instance: the translation is rotated too, so
// instances keep their places relative to one another. The new rotation multiplies from the left
// and so acts after the instance's own.
LibWrenna::Transform rotated(LibWrenna::Transform t, Eigen::Quaternionf const& rotation) {
  t.rotation = rotation * t.rotation;
  t.translation = rotation * t.translation;
  return t;
}

// The reason an IOError carries (its what() is only "IOError"), without the path the caller
// names already; an error that holds only the path gives its kind.
std::string ioReason(LibWrenna::IOError const& e, std::string const& path) {
  std::string text = e.text();
  std::string const prefix = path + ": ";
  // With the path "a.stl", "a.stl: bad header" becomes "bad header", so the caller's message names
  // the file once.
  if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
  if (text.empty() || text == path) return e.formattedString();
  return text;
}

}  // namespace

std::shared_ptr<LibWrenna::Gaggle> rotatedCopy(LibWrenna::Gaggle const& gaggle,
                                               Eigen::Quaternionf const& rotation,
                                               bool preserveHeight) {
  auto out = std::make_shared<LibWrenna::Gaggle>(gaggle.name(), preserveHeight);
  for (auto const& instance : gaggle.instances())
    out->addInstance(instance.mesh(), rotated(instance.transform(), rotation),
                     instance.materialString());
  return out;
}

std::shared_ptr<LibWrenna::Gaggle> loadModel(std::string const& path,
                                             Eigen::Quaternionf const& rotation,
                                             std::atomic<bool> const& cancel) {
  return loadModel(path, rotation, [&cancel] { return cancelled(cancel); });
}

// Gives null when stopped and throws Exception when the file cannot be read or holds no instance,
// so callers must test the pointer before use. The group comes back already prepared for slicing.
std::shared_ptr<LibWrenna::Gaggle> loadModel(std::string const& path,
                                             Eigen::Quaternionf const& rotation,
                                             LibWrenna::StopAsked const& stop) {
  auto group = std::make_shared<LibWrenna::Gaggle>(stemOf(path), true);
  try {
    if (endsWithThing(path)) {
      LibWrenna::Thing thing;
      thing.read(path, stop);
      // The groups inside the file are flattened into one; their own names are dropped, while each
      // instance keeps its material.
      for (auto const& gaggle : thing.gaggles())
        for (auto const& instance : gaggle->instances())
          group->addInstance(instance.mesh(), rotated(instance.transform(), rotation),
                             instance.materialString());
    } else {
      auto mesh = LibWrenna::Mesh::fromFileName(path, stemOf(path), stop);
      group->addInstance(mesh, rotated(LibWrenna::Transform(), rotation), "");
    }
  } catch (LibWrenna::Stopped const&) {
    return nullptr;
  } catch (LibWrenna::IOError const& e) {
    throw Exception("cannot load model \"" + path + "\": " + ioReason(e, path));
  } catch (std::exception const& e) {
    throw Exception("cannot load model \"" + path + "\": " + e.what());
  }
  if (group->instances().empty())
    throw Exception("cannot load model \"" + path + "\": it holds no instance");
  // Preparation has its own try block: a stop still gives null, but other errors pass on without
  // the "cannot load model" wording.
  try {
    group->prepareForSlicing(stop);
  } catch (LibWrenna::Stopped const&) {
    return nullptr;
  }
  return group;
}

std::optional<Configuration> configurationOf(std::string const& text,
                                             std::atomic<bool> const& cancel) {
  return configurationOf(text, [&cancel] { return cancelled(cancel); });
}

std::optional<Configuration> configurationOf(std::string const& text,
                                             LibWrenna::StopAsked const& stop) {
  try {
    return Configuration::fromText(text, stop);
  } catch (ConfigException const&) {
    // A stop during reading can surface as a ConfigException, so the callback is asked again to
    // tell it from a real mistake in the text. If both happen, the stop wins and the error is
    // dropped.
    if (stop && stop()) return std::nullopt;
    throw;
  }
}

Eigen::Quaternionf parseOrientation(std::string const& text) {
  // Blank text means no turn, so it is answered before the parser would reject it.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Eigen::Quaternionf::Identity();
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value v;
  std::string errors;
  bool const ok = reader->parse(text.data(), text.data() + text.size(), &v, &errors);
  if (!ok || !v.isArray() || v.size() != 3)
    throw Exception(
        "the orientation must be a JSON array of three Euler angles, [x, y, z]; got \"" +
        text.substr(0, 80) + "\"");
  Eigen::Vector3f angles;
  for (Json::ArrayIndex i = 0; i < 3; ++i) {
    if (!v[i].isNumeric() || !std::isfinite(v[i].asDouble()))
      throw Exception("the orientation's angles must be finite numbers; got \"" +
                      text.substr(0, 80) + "\"");
    angles[static_cast<int>(i)] = static_cast<float>(v[i].asDouble());
  }
  return LibWrenna::OrientProblem::eulerToQuaternion(angles);
}

// Counts per instance: a mesh of 12 faces placed twice gives 24.
std::size_t countTriangles(LibWrenna::Gaggle const& gaggle) {
  std::size_t n = 0;
  for (auto const& instance : gaggle.instances()) n += instance.numberFaces();
  return n;
}

// The reference is mutable even though the instance comes in const, so callers must take care not
// to change the shells by accident.
std::vector<LibWrenna::ConnectedMesh>& shellsOf(LibWrenna::Instance const& instance) {
  return const_cast<LibWrenna::Instance&>(instance).getTransformedMeshes();
}

LayerPlan::LayerPlan(garvel::Limits const& bounds, double layerHeight)
    : zmin_(bounds.zmin), zmax_(bounds.zmax), h_(layerHeight), count_(0) {
  double const height = zmax_ - zmin_;
  // Written as !(height > 0) so that a NaN height is refused along with zero and negative ones.
  if (bounds.uninitialized() || !(height > 0)) throw Exception("the model has no height to slice");
  // A model a hair above a whole number of layers must not gain a layer of nothing.
  double const layers = std::ceil(height / h_ - 1e-6);
  // Checked while still a double, before the cast to an integer; an infinite quotient from a zero
  // layer height is caught here too.
  if (layers > 1e7) throw Exception("the model would take more than 10 million layers");
  // A model thinner than a millionth of a layer would round to 0, and still gets one.
  count_ = static_cast<std::size_t>(std::max(1.0, layers));
}

// Cuts midway through the part of the layer that the model fills. For a height of 10.1, a layer
// from 10.0 to 10.2 is cut at 10.05 above zmin, where the unclipped middle would sit right at the
// top, 10.1.
double LayerPlan::cutZ(std::size_t k) const {
  return zmin_ + (lowerZ(k) + std::min(upperZ(k), zmax_ - zmin_)) / 2;
}

// Adds to *segments rather than setting it, so the caller zeroes it once and can sum over layers.
// Both timer and segments may be null.
garvel::Region cutRegion(LibWrenna::Gaggle& gaggle, double z, NamedTimer* timer,
                         std::size_t* segments, LibWrenna::StopAsked const& stop) {
  auto const t0 = NamedTimer::Clock::now();
  garvel::ZSlice slice = gaggle.getSlice(z, stop);
  std::list<garvel::Loop> loops;
  for (auto& material : slice) loops.splice(loops.end(), material.second);
  // The combining below takes no stop callback, so this is the last chance to leave before it.
  LibWrenna::throwIfStopped(&stop);
  auto const t1 = NamedTimer::Clock::now();
  // Must come before the loops are moved into the region. A closed loop has as many segments as
  // points.
  if (segments)
    for (auto const& loop : loops) *segments += loop.size();
  garvel::Region region =
      garvel::Region::combine(garvel::Region(std::move(loops)), garvel::Region());
  auto const t2 = NamedTimer::Clock::now();
  if (timer) {
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    timer->add("zslice", duration_cast<microseconds>(t1 - t0).count());
    timer->add("regions", duration_cast<microseconds>(t2 - t1).count());
  }
  return region;
}

// Keeps one loop per island, its outline, so holes are not carried over.
garvel::Region outlinesOf(garvel::Region const& region) {
  std::list<garvel::Loop> outlines;
  for (auto const& island : garvel::Region::discreteIslands(region))
    outlines.push_back(island.getOutline());
  return garvel::Region(std::move(outlines));
}

// A positive distance shrinks the region: 0.8 is passed on as an offset of -0.8.
garvel::Region inset(garvel::Region const& region, double distance) {
  return garvel::Region::offset(region, -distance, false, 2.0);
}

}  // namespace detail
}  // namespace kvl
