// Reading "meta.json": loading and parsing it, the layouts by version into the two records, the
// printer check and the slicer settings. Every member is read through a typed reader that answers
// a default for a missing, null or mistyped member, so no input makes the JSON library throw.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>

#include "podlinket/config.h"
#include "reader_private.h"
#include "types.h"

namespace LibPodlinket {

// Loading happens once per call of unzipMetadataFile, which turns the inflated bytes into the
// state the other methods share: the parsed root_, its version_, the ready-made sliceProfile_ and
// the metadataLoaded_ flag. getSharedMetadata, getCppOnlyMetadata and verifyMetadata only read
// that state, so a load must succeed before they give anything but kNoMetadata. Each refuses a
// version above the supported maximum, then picks member names by version. The small helpers in
// between turn absent or unsuitable JSON members into defaults, which keeps those three free of
// error handling per member.
bool operator==(MetadataVersion const& a, MetadataVersion const& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
}
bool operator!=(MetadataVersion const& a, MetadataVersion const& b) { return !(a == b); }
// The first differing part decides, so 2.9.9 is below 3.0.0. The remaining order operators are
// derived from this one and must stay consistent with it.
bool operator<(MetadataVersion const& a, MetadataVersion const& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  return a.patch < b.patch;
}
bool operator<=(MetadataVersion const& a, MetadataVersion const& b) { return !(b < a); }
bool operator>(MetadataVersion const& a, MetadataVersion const& b) { return b < a; }
bool operator>=(MetadataVersion const& a, MetadataVersion const& b) { return !(a < b); }

// These values are what a caller sees in a fresh record for fields a layout does not supply:
// getSharedMetadata writes no bounding box for 1.0.0 and below, for instance.
Metadata::Metadata()
    : tool_count(0),
      extrusion_mass_g{0, 0},
      extrusion_distance_mm{0, 0},
      extruder_temperature{0, 0},
      chamber_temperature(0),
      shells(0),
      layer_height(0),
      infill_density(0),
      support(false),
      duration_s(0),
      max_flow_rate{0, 0},
      thing_id(0),
      raft(false),
      uuid{},
      material{},
      slicer("UNKNOWN"),
      tool_type{0, 0},
      bot_type(kUnknownBotType),
      bounding_box_x_min(0),
      bounding_box_x_max(0),
      bounding_box_y_min(0),
      bounding_box_y_max(0),
      bounding_box_z_min(0),
      bounding_box_z_max(0),
      file_size(0) {
  std::strcpy(material[0], "UNKNOWN");
  std::strcpy(material[1], "UNKNOWN");
}

namespace {

using Error = PodlinketReader::Error;

// A version text that does not hold three dot-separated numbers reads as this, which every check
// refuses as too new rather than guessing an old layout.
const MetadataVersion kUnreadableVersion{INT_MAX, INT_MAX, INT_MAX};

// One signed decimal number at the start of text (blanks and a sign allowed), as strtol reads it,
// clamped to 32 bits. False when no digit starts there.
bool leadingNumber(const char* text, int32_t* out) {
  char* end = nullptr;
  errno = 0;
  // Where long is 64 bits wide, strtol can return more than an int32_t holds, so the clamps below
  // must come before the cast.
  long value = std::strtol(text, &end, 10);
  // strtol leaves end at the start when it converted nothing; *out is then untouched.
  if (end == text) return false;
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  *out = static_cast<int32_t>(value);
  return true;
}

// Splits at the first two dots and lets leadingNumber stop at whatever follows the digits. "1.2.0"
// has dots at 1 and 3 and gives 1, 2, 0; "3.0.0-x" gives 3.0.0; "1.2" and "1..2" are unreadable,
// the latter because its middle part starts with a dot.
MetadataVersion parseVersion(std::string const& text) {
  auto first = text.find('.');
  if (first == std::string::npos) return kUnreadableVersion;
  auto second = text.find('.', first + 1);
  if (second == std::string::npos) return kUnreadableVersion;
  MetadataVersion v;
  if (!leadingNumber(text.c_str(), &v.major) ||
      !leadingNumber(text.c_str() + first + 1, &v.minor) ||
      !leadingNumber(text.c_str() + second + 1, &v.patch))
    return kUnreadableVersion;
  return v;
}

// Single precision of a JSON real; magnitudes beyond float become infinities, not undefined
// behaviour.
float toFloat(double d) {
  // The range test has to precede the cast, since converting an out-of-range double to float is
  // undefined. 1e39 becomes infinity; NaN skips the branch and is cast as it is.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// The type test comes first because find may be called only on an object or null. The result
// points into container, so it is valid only while container lives unchanged. A null member is
// reported like a missing one, which lets the typed readers below use one default for both.
const Json::Value* member(Json::Value const& container, const char* key) {
  if (!container.isObject()) return nullptr;
  const Json::Value* v = container.find(key, key + std::strlen(key));
  if (!v || v->isNull()) return nullptr;
  return v;
}

// Null elements count as absent but still take up their index, so the slots after them do not
// shift.
const Json::Value* element(Json::Value const& container, Json::ArrayIndex i) {
  if (!container.isArray() || i >= container.size()) return nullptr;
  const Json::Value& v = container[i];
  return v.isNull() ? nullptr : &v;
}

// The conversion test guards asDouble, which throws on a string, array or object. Text such as
// "1.5" therefore reads as 0, while true reads as 1.
float asFloat(const Json::Value* v) {
  return v && v->isConvertibleTo(Json::realValue) ? toFloat(v->asDouble()) : 0.0f;
}
// Fractions are cut off, so 2.9 reads as 2. A number outside 32 bits reads as 0, not as the
// nearest limit.
int32_t asInt(const Json::Value* v) {
  return v && v->isConvertibleTo(Json::intValue) ? v->asInt() : 0;
}
uint32_t asUInt(const Json::Value* v) {
  return v && v->isConvertibleTo(Json::uintValue) ? v->asUInt() : 0;
}
bool asBool(const Json::Value* v) {
  return v && v->isConvertibleTo(Json::booleanValue) ? v->asBool() : false;
}
// Numbers and booleans are accepted and turned into text; arrays and objects give def. A "version"
// written as the number 3 thus arrives as "3" and parseVersion finds it unreadable.
std::string asText(const Json::Value* v, const char* def) {
  return v && v->isConvertibleTo(Json::stringValue) ? v->asString() : std::string(def);
}
// Returns a copy, and an empty array for anything else, so callers can index the result through
// element without checking it first.
Json::Value asArray(const Json::Value* v) {
  return v && v->isArray() ? *v : Json::Value(Json::arrayValue);
}
Json::Value asObject(const Json::Value* v) {
  return v && v->isObject() ? *v : Json::Value(Json::objectValue);
}

float memberFloat(Json::Value const& c, const char* key) { return asFloat(member(c, key)); }
int32_t memberInt(Json::Value const& c, const char* key) { return asInt(member(c, key)); }
bool memberBool(Json::Value const& c, const char* key) { return asBool(member(c, key)); }
std::string memberText(Json::Value const& c, const char* key, const char* def) {
  return asText(member(c, key), def);
}

// Stores text in a zero-filled fixed field of `size` bytes; false when it does not fit with its
// terminating NUL.
bool storeText(char* field, size_t size, std::string const& text) {
  // The comparison leaves room for the NUL: a 50-byte material field takes 49 bytes of text and
  // the 101-byte uuid takes 100. On false the field keeps its old text.
  if (text.size() >= size) return false;
  std::memset(field, 0, size);
  // The field was cleared just before, so no tail of a longer earlier text remains and the NUL is
  // already in place.
  std::memcpy(field, text.data(), text.size());
  return true;
}

}  // namespace

// On false, errors are dropped and *root may hold part of a document, so the caller must not use
// it.
bool PodlinketReader::Private::parseFile(std::string const& text, Json::Value* root) const {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), root, &errors);
  } catch (std::exception const&) {  // nesting deeper than the reader's stack limit
    return false;
  }
}

bool PodlinketReader::Private::unzipMetadataFile() {
  std::string text;
  if (!unzipFile(Config::kMetadataFilename, &text, kMaxMetadataSize, kMaxEntryDeflateRatio))
    return false;
  // Stored before parsing so that getMetadataFileContents can show the bytes even when they turn
  // out not to be JSON.
  metadata_.swap(text);
  Json::Value root;
  // A file that is not JSON leaves no metadata loaded: readings must not succeed on the partial
  // value the parser left behind.
  if (!parseFile(metadata_, &root)) {
    // All four members are reset together, so nothing from an earlier load can be mixed with the
    // new bytes in metadata_.
    metadataLoaded_ = false;
    root_ = Json::Value(Json::objectValue);
    version_ = MetadataVersion();
    sliceProfile_.clear();
    return false;
  }
  root_.swap(root);
  // A document without "version", or whose root is not an object, counts as 0.0.0 and gets the
  // oldest layout.
  version_ = parseVersion(memberText(root_, "version", "0.0.0"));

  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  // The parser collects comments, and this setting keeps them out of the profile text.
  writer["commentStyle"] = "None";
  // A missing config becomes "{}" and a newline, never the empty text, which getSliceProfile takes
  // to mean that nothing is loaded. The text is kept in a member because callers receive a pointer
  // into it.
  sliceProfile_ = Json::writeString(writer, asObject(member(root_, "vantoli_config"))) + "\n";
  metadataLoaded_ = true;
  return true;
}

// Fills the fields both record types have under the same names. It writes straight into *out as it
// goes, so the order of the steps decides which fields are set when a text does not fit.
template <typename Record>
PodlinketReader::Error PodlinketReader::Private::getSharedMetadata(Record* out) const {
  if (!metadataLoaded_ || metadata_.empty()) return kNoMetadata;
  if (version_ > maxSupportedVersion()) return kVersionTooNew;
  Json::Value const& root = root_;

  // Only exactly 0.0.0 takes this layout; 0.1.0 already goes to the other branch.
  if (version_ == MetadataVersion{0, 0, 0}) {
    // This layout is reported as one tool, so both amounts are added into slot 0: 3.5 and 1.5 give
    // 5 there and 0 in slot 1.
    out->extrusion_mass_g[0] =
        memberFloat(root, "extrusion_mass_a_grams") + memberFloat(root, "extrusion_mass_b_grams");
    out->extrusion_mass_g[1] = 0;
    out->extrusion_distance_mm[0] =
        memberFloat(root, "extrusion_distance_a_mm") + memberFloat(root, "extrusion_distance_b_mm");
    out->extrusion_distance_mm[1] = 0;
    out->duration_s = memberFloat(root, "duration_s");
    out->extruder_temperature[0] = memberInt(root, "toolhead_0_temperature");
    out->extruder_temperature[1] = 0;
    out->chamber_temperature = memberInt(root, "chamber_temperature");
    Json::Value settings = asObject(member(root, "printer_settings"));
    out->raft = memberBool(settings, "raft");
    out->tool_type[0] = 0;
    out->tool_type[1] = 0;
    out->bot_type = kUnknownBotType;
    Json::Value materials = asArray(member(settings, "materials"));
    if (!storeText(out->material[0], sizeof out->material[0],
                   asText(element(materials, 0), "UNKNOWN")))
      return kTextTooLong;
    // Slot 1 is emptied explicitly, since the record may still hold the constructor's "UNKNOWN" or
    // text from an earlier call.
    std::memset(out->material[1], 0, sizeof out->material[1]);
    out->tool_count = 1;
  } else {
    if (version_.major < 3) {
      out->extrusion_mass_g[0] = memberFloat(root, "extrusion_mass_g");
      out->extrusion_distance_mm[0] = memberFloat(root, "extrusion_distance_mm");
      out->extruder_temperature[0] = memberInt(root, "extruder_temperature");
      out->extrusion_mass_g[1] = 0;
      out->extrusion_distance_mm[1] = 0;
      out->extruder_temperature[1] = 0;
      out->tool_count = 1;
      if (!storeText(out->material[0], sizeof out->material[0],
                     memberText(root, "material", "UNKNOWN")))
        return kTextTooLong;
      std::memset(out->material[1], 0, sizeof out->material[1]);
      out->tool_type[0] = ToolTypeFromName(memberText(root, "tool_type", "unknown"));
      out->tool_type[1] = 0;
    } else {
      // The records hold two tools: a file describing more is read for its first two.
      Json::Value temperatures = asArray(member(root, "extruder_temperatures"));
      Json::Value masses = asArray(member(root, "extrusion_masses_g"));
      Json::Value distances = asArray(member(root, "extrusion_distances_mm"));
      Json::Value materials = asArray(member(root, "materials"));
      Json::Value toolTypes = asArray(member(root, "tool_types"));
      // Fixed at 2 whatever the array lengths are. With one element in each array, slot 1 gets
      // zeros, an empty material and the type for "unknown".
      out->tool_count = 2;
      for (Json::ArrayIndex i = 0; i < 2; ++i) {
        out->extrusion_mass_g[i] = asFloat(element(masses, i));
        out->extrusion_distance_mm[i] = asFloat(element(distances, i));
        out->extruder_temperature[i] = asInt(element(temperatures, i));
        if (!storeText(out->material[i], sizeof out->material[i],
                       asText(element(materials, i), "")))
          return kTextTooLong;
        out->tool_type[i] = ToolTypeFromName(asText(element(toolTypes, i), "unknown"));
      }
    }
    out->duration_s = memberFloat(root, "duration_s");
    out->chamber_temperature = memberInt(root, "chamber_temperature");
    out->raft = memberBool(asObject(member(root, "vantoli_config")), "doRaft");
    out->bot_type = BotTypeFromName(memberText(root, "bot_type", ""));
    // Versions after 1.0.0 and before 3 keep the box in flat members, and 3 nests it in
    // "bounding_box". For 1.0.0 and below neither branch runs and the record's box values stay as
    // they were.
    if (version_ > MetadataVersion{1, 0, 0} && version_.major < 3) {
      out->bounding_box_x_min = memberFloat(root, "bounding_box_x_min");
      out->bounding_box_x_max = memberFloat(root, "bounding_box_x_max");
      out->bounding_box_y_min = memberFloat(root, "bounding_box_y_min");
      out->bounding_box_y_max = memberFloat(root, "bounding_box_y_max");
      out->bounding_box_z_min = memberFloat(root, "bounding_box_z_min");
      out->bounding_box_z_max = memberFloat(root, "bounding_box_z_max");
    } else if (version_.major == 3) {
      Json::Value box = asObject(member(root, "bounding_box"));
      out->bounding_box_x_min = memberFloat(box, "x_min");
      out->bounding_box_x_max = memberFloat(box, "x_max");
      out->bounding_box_y_min = memberFloat(box, "y_min");
      out->bounding_box_y_max = memberFloat(box, "y_max");
      out->bounding_box_z_min = memberFloat(box, "z_min");
      out->bounding_box_z_max = memberFloat(box, "z_max");
    }
  }

  out->thing_id = asUInt(member(root, "thing_id"));
  out->file_size = 0;
  // The size is looked up by path at the time of this call. In descriptor mode path_ is merely a
  // remembered name, so the size stays 0, as it does when stat fails.
  if (!readFromDescriptor_) {
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0) out->file_size = static_cast<uint32_t>(st.st_size);
  }
  // Checked last, so an overlong uuid still leaves the other shared fields written; getMetadata
  // then returns without calling getCppOnlyMetadata.
  if (!storeText(out->uuid, sizeof out->uuid, memberText(root, "uuid", ""))) return kTextTooLong;
  return kNoError;
}

// The template's body is visible only in this source file while podlinket_reader.cpp calls it, so
// each record type needs its instantiation here or linking fails.
template PodlinketReader::Error PodlinketReader::Private::getSharedMetadata(Metadata*) const;
template PodlinketReader::Error PodlinketReader::Private::getSharedMetadata(
    CInterfaceMetadata*) const;

// Second half of getMetadata for the C++ record, run after getSharedMetadata succeeded. It writes
// only fields that the first half leaves alone.
PodlinketReader::Error PodlinketReader::Private::getCppOnlyMetadata(Metadata* out) const {
  if (!metadataLoaded_ || version_.major == -1) return kNoMetadata;
  if (version_ > maxSupportedVersion()) return kVersionTooNew;
  if (version_.major == 0) {
    Json::Value settings = asObject(member(root_, "printer_settings"));
    out->shells = memberInt(settings, "shells");
    out->layer_height = memberFloat(settings, "layer_height");
    out->infill_density = memberFloat(settings, "infill");
    out->support = memberBool(settings, "support");
    out->max_flow_rate[0] = 0;
    out->max_flow_rate[1] = 0;
    out->slicer = memberText(settings, "slicer", "UNKNOWN");
  } else {
    Json::Value config = asObject(member(root_, "vantoli_config"));
    out->shells = memberInt(config, "numberOfShells");
    out->layer_height = memberFloat(config, "layerHeight");
    out->infill_density = memberFloat(config, "infillDensity");
    out->support = memberBool(config, "doSupport");
    out->slicer = memberText(config, "slicer", "UNKNOWN");
    // Unlike its neighbours this value sits at the root, not in "vantoli_config", and it is read
    // only below version 3.
    out->max_flow_rate[0] = version_.major < 3 ? memberFloat(root_, "max_flow_rate") : 0.0f;
    out->max_flow_rate[1] = 0;
  }
  return kNoError;
}

PodlinketReader::Error PodlinketReader::Private::verifyMetadata(
    VerificationData const& data) const {
  if (!metadataLoaded_ || metadata_.empty()) return kNoMetadata;
  if (version_ > maxSupportedVersion()) return kVersionTooNew;
  // Files of major version 0 are accepted for any printer, with neither model nor tool compared.
  if (version_.major == 0) return kNoError;
  // The model is compared before the tools, so a file that differs in both reports
  // kBotTypeMismatch.
  if (BotTypeFromName(memberText(root_, "bot_type", "")) != data.bot_type) return kBotTypeMismatch;

  if (version_.major == 3) {
    Json::Value toolTypes = asArray(member(root_, "tool_types"));
    Json::Value distances = asArray(member(root_, "extrusion_distances_mm"));
    // The count is the length of "tool_types", null elements included, so one listed tool does not
    // match a printer with two.
    if (toolTypes.size() != data.tool_count) return kToolTypeMismatch;
    if (data.tool_count == 0) return kNoError;
    // A printer has at most two tools; a larger count cannot be compared slot by slot.
    if (data.tool_count > 2) return kToolTypeMismatch;
    for (Json::ArrayIndex i = 0; i < data.tool_count; ++i) {
      const Json::Value* distance = element(distances, i);
      // A tool the print does not use cannot make it unfit: with distances 1200 and 0 only slot 0
      // is compared. asInt cuts fractions, so 0.8 counts as unused too.
      if (!element(toolTypes, i) || !distance || asInt(distance) <= 0) continue;
      uint32_t f = ToolTypeFromName(asText(element(toolTypes, i), "unknown"));
      uint32_t p = ToolTypeFromToolId(data.tool_ids[i]);
      if (!ToolTypeFits(f, p)) return kToolTypeMismatch;
    }
    return kNoError;
  }

  // An explicit null accepts whatever tool is fitted, whereas a missing member is compared as
  // "unknown" below. memberText treats the two alike, hence this direct test.
  if (root_.isObject() && root_.isMember("tool_type") && root_["tool_type"].isNull())
    return kNoError;
  uint32_t f = ToolTypeFromName(memberText(root_, "tool_type", "unknown"));
  // Layouts before 3 describe a single tool, so only the printer's slot 0 is compared.
  uint32_t p = ToolTypeFromToolId(data.tool_ids[0]);
  return ToolTypeFits(f, p) ? kNoError : kToolTypeMismatch;
}

}  // namespace LibPodlinket
