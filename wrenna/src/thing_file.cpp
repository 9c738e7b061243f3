// The project file: its manifest in both generations, its mesh entries and its version rules.
#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <boost/throw_exception.hpp>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>

#include "thing_manifest.h"
#include "wrenna/io_error.h"
#include "wrenna/thing.h"

namespace Palvorin {

std::string Version::toString() const {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
         std::to_string(d);
}

bool operator<(Version const& x, Version const& y) {
  if (x.a != y.a) return x.a < y.a;
  if (x.b != y.b) return x.b < y.b;
  if (x.c != y.c) return x.c < y.c;
  return x.d < y.d;
}

bool operator==(Version const& x, Version const& y) {
  return x.a == y.a && x.b == y.b && x.c == y.c && x.d == y.d;
}

}  // namespace Palvorin

namespace LibWrenna {

namespace {

char const kNamespace[] = "http://spec.palvorin.example/ns/thing.0.2.0.0";
// The newest version read as the old manifest generation.
Palvorin::Version const kLastOldGeneration(0, 1, 1, 1);
// Translations and scales beyond a kilometre are no print.
constexpr double kMaxMatrixValue = 1e6;

// atoi without its undefined behaviour on overflow.
std::int32_t toInt(std::string const& text) {
  // strtol stops at the ends of long, and the clamp brings the result into 32 bits: "4294967299"
  // gives 2147483647. Text that starts with no number gives 0.
  long const v = std::strtol(text.c_str(), nullptr, 10);
  return static_cast<std::int32_t>(std::max<long>(INT32_MIN, std::min<long>(INT32_MAX, v)));
}

// Maps the old manifest's "construction" to today's material names, in any case of letters.
// Anything else, or a value that is not a string, becomes "unset".
std::string oldGenerationMaterial(Json::Value const& construction) {
  if (!construction.isString()) return "unset";
  std::string text = construction.asString();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text == "plastic a" || text == "plastica") return "rightExtruder";
  if (text == "plastic b" || text == "plasticb") return "leftExtruder";
  return "unset";
}

// Goes into the STL header of a mesh entry, so it must equal the number of records
// Mesh::writeStlBinary produces for the same shells.
std::uint32_t faceCount(Mesh const& mesh) {
  std::uint32_t n = 0;
  for (auto const& shell : mesh.getConnectedMeshes())
    n += static_cast<std::uint32_t>(std::distance(shell.faces_begin(), shell.faces_end()));
  return n;
}

}  // namespace

VersionError::VersionError(Palvorin::Version const& fileVersion)
    : std::runtime_error("Thing Version Error"),
      current_(getCurrentThingVersion()),
      file_(fileVersion) {}

char const* getLibWrennaVersion() { return "5.9.0"; }

// read refuses projects newer than this, and kNamespace spells the same version. Change both
// together, or projects written here could not be read back.
Palvorin::Version getCurrentThingVersion() { return Palvorin::Version(0, 2, 0, 0); }

// Reads the version from the end of the text backwards, cutting off one field at a time:
// "thing.0.2.0.0" gives d = 0, c = 0, b = 2 and a = 0. Fields that are absent or not numbers read
// as 0, so an empty text is version 0.0.0.0.
Palvorin::Version fromNamespace(std::string const& ns) {
  std::string s = ns;
  Palvorin::Version v;
  // The last field may follow a slash as well as a dot; the fields before it are split at dots
  // only.
  std::size_t cut = s.find_last_of("/.");
  if (cut == std::string::npos) {
    v.d = toInt(s);
    s.clear();
  } else {
    v.d = toInt(s.substr(cut + 1));
    s.resize(cut);
  }
  // The order matters: c stands nearer the end of the text, so it is cut off before b.
  std::int32_t* fields[] = {&v.c, &v.b};
  for (std::int32_t* field : fields) {
    cut = s.rfind('.');
    if (cut == std::string::npos) {
      *field = toInt(s);
      s.clear();
    } else {
      *field = toInt(s.substr(cut + 1));
      s.resize(cut);
    }
  }
  cut = s.rfind('.');
  v.a = toInt(cut == std::string::npos ? s : s.substr(cut + 1));
  return v;
}

Json::Value vector4fToJson(Eigen::Vector4f const& v) {
  Json::Value out(Json::arrayValue);
  for (int i = 0; i < 4; ++i) out.append(static_cast<double>(v[i]));
  return out;
}

// One array for each row, so the translation is the fourth number of the first three rows.
// jsonToTransform reads the same layout.
Json::Value matrix4fToJson(Eigen::Matrix4f const& m) {
  Json::Value out(Json::arrayValue);
  for (int r = 0; r < 4; ++r) out.append(vector4fToJson(m.row(r).transpose()));
  return out;
}

namespace {
// Checked before any element is used, because JsonCpp throws when a value of the wrong type is
// indexed or converted.
bool isMatrixShape(Json::Value const& value) {
  if (!value.isArray() || value.size() != 4) return false;
  for (Json::ArrayIndex r = 0; r < 4; ++r) {
    Json::Value const& row = value[r];
    if (!row.isArray() || row.size() != 4) return false;
    for (Json::ArrayIndex c = 0; c < 4; ++c)
      if (!row[c].isNumeric()) return false;
  }
  return true;
}
}  // namespace

// Anything but four rows of four numbers gives the identity. The numbers are narrowed to float
// without a range check, so callers ask isSaneMatrix first.
Transform jsonToTransform(Json::Value const& value) {
  if (!isMatrixShape(value)) return Transform();
  Eigen::Matrix4f m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      m(r, c) = static_cast<float>(value[Json::ArrayIndex(r)][Json::ArrayIndex(c)].asDouble());
  return convertMatrix4x4ToAffine3f(m);
}

// Looks at the upper three rows, which hold the linear part and the translation. The limit itself
// passes: 1000000 is accepted, 1000001 is not. It also keeps those values well inside the range of
// float.
bool isSaneMatrix(Json::Value const& value) {
  if (!isMatrixShape(value)) return true;  // not a matrix at all: the identity stands in
  for (Json::ArrayIndex r = 0; r < 3; ++r)
    for (Json::ArrayIndex c = 0; c < 4; ++c) {
      double const x = value[r][c].asDouble();
      if (!std::isfinite(x) || std::fabs(x) > kMaxMatrixValue) return false;
    }
  return true;
}

void Thing::read(std::string const& path) { read(path, StopAsked()); }

// Works in stages: unpack the archive, parse the manifest, check its version, plan every instance,
// then load the meshes and place them. It adds to what the project already holds; loadLayout
// empties it first.
void Thing::read(std::string const& path, StopAsked const& stop) {
  std::map<std::string, std::vector<char>> entries;
  readZipFile(entries, path.c_str());
  throwIfStopped(&stop);  // the archive's read runs whole
  auto const found = entries.find("manifest.json");
  if (found == entries.end()) boost::throw_exception(IOError(IOError::kThingManifestMissing, path));
  // The size is checked before parsing, so an oversized manifest costs no parsing time or memory.
  if (found->second.size() > ThingReadLimits::kMaxManifestBytes)
    boost::throw_exception(IOError(IOError::kThingManifestParseFailed, path));

  Json::Value root;
  {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // The parser calls itself for each nested level, so a depth limit keeps deep nesting from
    // using up the stack.
    builder["stackLimit"] = ThingReadLimits::kMaxJsonDepth;
    // Without this, the later of two equal keys would silently replace the earlier one.
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    char const* begin = found->second.data();
    bool parsed = false;
    try {  // the depth limit is reported by an exception
      parsed = reader->parse(begin, begin + found->second.size(), &root, &errors);
    } catch (std::exception const&) {
    }
    // A manifest that is valid JSON but no object is refused too, since the lookups by name below
    // work only on objects.
    if (!parsed || !root.isObject())
      boost::throw_exception(IOError(IOError::kThingManifestParseFailed, path));
  }

  Palvorin::Version const version =
      fromNamespace(root["namespace"].isString() ? root["namespace"].asString() : std::string());
  if (version > getCurrentThingVersion()) boost::throw_exception(VersionError(version));
  bool const old = version <= kLastOldGeneration;

  // Every instance is checked before anything is added, so a bad one adds nothing.
  struct Planned {
    std::string object;
    Transform transform;
    std::string material;
    std::string gaggle;
  };
  // Eigen's fixed-size types can need a stricter alignment than the standard allocator gives,
  // hence Eigen's own.
  std::vector<Planned, Eigen::aligned_allocator<Planned>> planned;
  // A missing key reads as null, which the type checks below treat as nothing there.
  Json::Value const& transformations = root["transformations"];
  Json::Value const& instances = root["instances"];
  if (instances.isObject() || instances.isArray()) {
    // JsonCpp keeps the members of an object sorted by key, so "instance10" comes before
    // "instance2" and instances are placed in that order, not the order of the text.
    for (Json::Value const& instance : instances) {
      // An entry that is no object or names no mesh is passed over without an error.
      if (!instance.isObject() || !instance["object"].isString()) continue;
      Planned p;
      p.object = instance["object"].asString();
      Json::Value const& reference = instance[old ? "xform" : "transform"];
      // A reference that is missing or leads to no matrix leaves the identity that the plan starts
      // with.
      if (reference.isString() && transformations.isObject()) {
        Json::Value const& named = transformations[reference.asString()];
        if (named.isObject() && named.isMember("matrix")) {
          if (!isSaneMatrix(named["matrix"]))
            boost::throw_exception(IOError(IOError::kThingManifestParseFailed, path));
          p.transform = jsonToTransform(named["matrix"]);
        }
      }
      // The old generation has neither gaggles nor material names: everything goes into "default",
      // and the material comes from "construction".
      if (old) {
        p.material = oldGenerationMaterial(instance["construction"]);
        p.gaggle = "default";
      } else {
        p.material = instance["material"].isString() ? instance["material"].asString() : "unset";
        p.gaggle = instance["gaggle"].isString() ? instance["gaggle"].asString() : "default";
      }
      planned.push_back(std::move(p));
    }
  }

  if (old) {
    // Added even when the manifest has no instances. Nothing else adds a gaggle on the old path,
    // so gaggles_.back() below is still this one.
    gaggles_.push_back(std::make_shared<Gaggle>("default", true));
  }
  // Every mesh of the archive has the archive as its file.
  std::string const file = canonicalFile(path);
  for (Planned const& p : planned) {
    // A mesh is loaded at its first use and shared by later instances that name the same object.
    // Objects that no instance names are not loaded.
    auto mesh = meshes_.find(p.object);
    if (mesh == meshes_.end()) {
      // "cube.stl" gives the base name "cube" and the hint ".stl", while the table keeps the full
      // "cube.stl" as key.
      std::size_t const dot = p.object.rfind('.');
      std::string const base = dot == std::string::npos ? p.object : p.object.substr(0, dot);
      // Mesh entries are binary STLs, whatever their names say.
      std::string const hint =
          dot == std::string::npos ? std::string(".stl") : p.object.substr(dot);
      // A mesh entry the archive lacks is read as no bytes (and fails as too small to be one).
      auto const entry = entries.find(p.object);
      std::vector<char> const none;
      // Both choices are bound by reference, so the entry's bytes are not copied; `none` must
      // outlive this use.
      std::vector<char> const& bytes = entry == entries.end() ? none : entry->second;
      recordMesh(p.object, Mesh::fromMemory(bytes, path, base, hint, stop), file);
      mesh = meshes_.find(p.object);
    }
    std::shared_ptr<Gaggle> const gaggle = old ? gaggles_.back() : findOrAddGaggle(p.gaggle);
    gaggle->addInstance(mesh->second, p.transform, p.material);
  }
}

// Builds the manifest and all mesh entries in memory and writes the archive last. Each mesh is
// stored once; instances refer to it by entry name and to their transform by number.
void Thing::writeThing(std::string const& path, bool waitForReader) const {
  Json::Value root(Json::objectValue);
  root["namespace"] = kNamespace;
  root["attribution"]["author"] = "Unknown";
  root["attribution"]["license"] = "Unknown";
  // These nulls turn into objects when the first member is set. A project without meshes or
  // instances keeps them, and read takes null instances as none.
  root["objects"] = Json::nullValue;
  root["transformations"] = Json::nullValue;
  root["instances"] = Json::nullValue;

  std::map<std::string, std::vector<char>> entries;
  // Two meshes can share a unique name (one read from a project as "cube(1)", one numbered
  // cube(1) by the cache): each still gets an entry of its own.
  std::map<Mesh const*, std::string> entryNames;
  std::set<std::string> taken;
  auto addMesh = [&](Mesh const& mesh) {
    // A mesh used by several instances comes by again for each of them and is written only the
    // first time.
    if (entryNames.count(&mesh)) return;
    std::string const base = mesh.uniqueName();
    std::string name = base + ".stl";
    // The number goes up until the name is free: two meshes both named "cube(1)" become
    // "cube(1).stl" and "cube(1)(1).stl".
    for (int k = 1; taken.count(name) || name == "manifest.json"; ++k)
      name = base + "(" + std::to_string(k) + ").stl";
    taken.insert(name);
    entryNames[&mesh] = name;
    root["objects"][name] = Json::Value(Json::objectValue);

    std::ostringstream stl;
    char header[80] = "libwrenna_export";
    stl.write(header, sizeof header);
    std::uint32_t const count = faceCount(mesh);
    char const countBytes[4] = {char(count & 0xff), char((count >> 8) & 0xff),
                                char((count >> 16) & 0xff), char((count >> 24) & 0xff)};
    stl.write(countBytes, 4);
    // No transform here: the mesh is stored as it is and the placement goes into the manifest.
    // Applying it here as well would move the mesh twice on reading.
    mesh.writeStlBinary(&stl, nullptr);
    std::string const bytes = stl.str();
    entries[name] = std::vector<char>(bytes.begin(), bytes.end());
  };
  for (auto const& row : meshes_) addMesh(*row.second);
  // Every instance's mesh is in the table; one that is not still gets its entry.
  for (auto const& gaggle : gaggles_)
    for (Instance const& instance : gaggle->instances()) addMesh(*instance.mesh());

  // Runs on across the gaggles, since all transforms and instances share one table each; starting
  // again for each gaggle would overwrite earlier entries.
  unsigned n = 0;
  for (auto const& gaggle : gaggles_) {
    for (Instance const& instance : gaggle->instances()) {
      ++n;
      std::string const transformName = "transform" + std::to_string(n);
      root["transformations"][transformName]["matrix"] =
          matrix4fToJson(instance.transform().asAffine3f().matrix());
      Json::Value& out = root["instances"]["instance" + std::to_string(n)];
      // at() finds every mesh, because addMesh has already run for the mesh of each instance.
      out["object"] = entryNames.at(instance.mesh().get());
      out["transform"] = transformName;
      out["scale"] = "mm";
      out["material"] = instance.materialString();
      out["gaggle"] = gaggle->name();
    }
  }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
  std::string const manifest = writer.write(root);
#pragma GCC diagnostic pop
  entries["manifest.json"] = std::vector<char>(manifest.begin(), manifest.end());
  // The path is handed over only now, so an exception thrown while the entries are built leaves an
  // existing file as it was.
  writeZipFile(path.c_str(), entries, waitForReader);
}

}  // namespace LibWrenna
