/*
 * Keeps the slicer's settings as one JSON object that is complete and range-checked at all times.
 * Input arrives as a file path, a JSON value or a text that may be either; files and JSON text go
 * through parse, and all of it ends in validated, which lays the given values over the defaults
 * from kSettings. The result replaces settings_ only once the whole input has passed, so a failed
 * read leaves the earlier settings in place. The accessors at the end rely on this and look up
 * their keys without checks.
 */
#include "kvl/configuration.h"

#include <json/reader.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <sstream>
#include <system_error>

#include "kvl/errors.h"
#include "safefile/source_file.h"

namespace kvl {

namespace {

enum class Kind { Number, Integer, Boolean };

struct Setting {
  char const* key;
  Kind kind;
  double defaultValue;
  double min;
  double max;
  // True makes `min` itself illegal: a filamentDiameter of 0 is refused, while 0 shells are
  // accepted.
  bool minExclusive;
};

// As a `max` it means no upper limit, and describeRange then leaves the upper bound out.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The one table of settings: defaults, types and ranges (kvl/configuration.h documents it).
constexpr Setting kSettings[] = {
    {"layerHeight", Kind::Number, 0.2, 0.01, 10, false},
    {"nozzleDiameter", Kind::Number, 0.4, 0.01, 10, false},
    {"filamentDiameter", Kind::Number, 1.75, 0, 10, true},
    {"shells", Kind::Integer, 2, 0, 20, false},
    {"infillDensity", Kind::Number, 0.2, 0, 1, false},
    {"solidLayers", Kind::Integer, 3, 0, 100, false},
    {"printSpeed", Kind::Number, 40, 0, kInf, true},
    {"infillSpeed", Kind::Number, 60, 0, kInf, true},
    {"travelSpeed", Kind::Number, 150, 0, kInf, true},
    {"retractDistance", Kind::Number, 0.8, 0, kInf, false},
    {"retractSpeed", Kind::Number, 35, 0, kInf, true},
    {"temperature", Kind::Number, 215, 0, 400, false},
    {"doRaft", Kind::Boolean, 0, 0, 1, false},
    {"raftLayers", Kind::Integer, 2, 1, 20, false},
    {"raftMargin", Kind::Number, 3, 0, kInf, false},
    {"doBridging", Kind::Boolean, 1, 0, 1, false},
    {"doSupport", Kind::Boolean, 1, 0, 1, false},
    {"supportAngle", Kind::Number, 45, 0, 90, false},
};

// Puts in every key of the table, so a lookup by an accessor finds a value even when the input
// never named that setting.
Json::Value defaults() {
  Json::Value v(Json::objectValue);
  for (Setting const& s : kSettings) {
    switch (s.kind) {
      case Kind::Number:
        v[s.key] = s.defaultValue;
        break;
      case Kind::Integer:
        v[s.key] = static_cast<int>(s.defaultValue);
        break;
      case Kind::Boolean:
        v[s.key] = s.defaultValue != 0;
        break;
    }
  }
  return v;
}

// For layerHeight this gives "at least 0.01 and at most 10", for printSpeed just "above 0".
std::string describeRange(Setting const& s) {
  std::ostringstream os;
  os << (s.minExclusive ? "above " : "at least ") << s.min;
  if (s.max != kInf) os << " and at most " << s.max;
  return os.str();
}

std::string formatted(double d) {
  std::ostringstream os;
  os << d;
  return os.str();
}

// The checked settings: defaults overwritten by `given`; throws ConfigException naming the key.
Json::Value validated(Json::Value const& given) {
  // Starting from the defaults, not from the current settings, means that a key missing from
  // `given` goes back to its default.
  Json::Value result = defaults();
  // Null counts as no settings given, so a file holding just `null` yields the defaults.
  if (given.isNull()) return result;
  if (!given.isObject())
    throw ConfigException("the configuration must be a JSON object of settings");
  for (auto const& key : given.getMemberNames()) {
    Setting const* setting = nullptr;
    for (Setting const& s : kSettings)
      if (key == s.key) setting = &s;
    // Refusing unknown keys keeps a misspelt setting from being silently replaced by its default.
    if (!setting) throw ConfigException("unknown setting \"" + key + "\"");
    Json::Value const& value = given[key];
    std::string const quoted = "\"" + key + "\"";
    switch (setting->kind) {
      case Kind::Boolean:
        if (!value.isBool()) throw ConfigException("setting " + quoted + " must be true or false");
        result[key] = value.asBool();
        // Goes on to the next key, since the range check below is for numbers only.
        continue;
      case Kind::Integer:
        // isNumeric comes first because booleans and null also convert to int. The conversion test
        // keeps asInt below within int's range, and the floor test refuses 2.5 but lets 2.0
        // through.
        if (!value.isNumeric() || !value.isConvertibleTo(Json::intValue) ||
            std::floor(value.asDouble()) != value.asDouble())
          throw ConfigException("setting " + quoted + " must be a whole number");
        break;
      case Kind::Number:
        if (!value.isNumeric()) throw ConfigException("setting " + quoted + " must be a number");
        break;
    }
    double const d = value.asDouble();
    // The comparisons are negated so that NaN, for which each comparison is false, is refused too.
    // With an exclusive minimum of 0, a value of 0 gives !(0 > 0), which is too low; with an
    // inclusive one, !(0 >= 0) is false and it passes.
    bool const tooLow = setting->minExclusive ? !(d > setting->min) : !(d >= setting->min);
    if (tooLow || !(d <= setting->max))
      throw ConfigException("setting " + quoted + " must be " + describeRange(*setting) + " (got " +
                            formatted(d) + ")");
    // A whole number written as 3.0 is stored as the integer 3.
    if (setting->kind == Kind::Integer)
      result[key] = value.asInt();
    else
      result[key] = d;
  }
  return result;
}

// `source` opens the error message, so it must read as the subject of "is not valid JSON".
Json::Value parse(std::string const& text, std::string const& source) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["collectComments"] = false;
  builder["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  // Stays false when the reader throws, so both kinds of failure end in the one throw below.
  bool parsed = false;
  try {  // the depth limit is reported by an exception, not by the result
    parsed = reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  } catch (Json::Exception const& e) {
    errors = e.what();
  }
  if (!parsed) {
    // Trims the line break that the reader leaves at the end of its messages. The cast is needed
    // because isspace is undefined for negative char values.
    while (!errors.empty() && std::isspace(static_cast<unsigned char>(errors.back())))
      errors.pop_back();
    throw ConfigException(source + " is not valid JSON: " + errors);
  }
  return value;
}

}  // namespace

Configuration::Configuration() : settings_(defaults()) {}

void Configuration::readFromFile(std::string const& path) { read(path, {}); }

void Configuration::readFromFile(std::string const& path, std::atomic<bool> const& cancel) {
  read(path, [&cancel] { return cancel.load(); });
}

// Read inside the caller's process (the addon's JavaScript thread, a slicing job), so never
// waiting for good: a FIFO that no process writes is refused at once, one whose writer sends
// nothing for a minute fails, `stop` ends the wait, and no input is read past kMaxFileBytes.
void Configuration::read(std::string const& path, std::function<bool()> stop) {
  std::string const what = "cannot read the configuration file \"" + path + "\"";
  std::string text;
  try {
    text = safefile::readWholeFile(path, kMaxFileBytes, {safefile::kStallLimit, std::move(stop)});
  } catch (std::system_error const& e) {
    throw ConfigException(what + ": " + e.code().message());
  } catch (std::bad_alloc const&) {
    throw ConfigException(what + ": out of memory");
  }
  // Outside the try below because parse's messages already name the file; those of validated
  // don't, so they get the path in front.
  Json::Value const value = parse(text, "the configuration file \"" + path + "\"");
  try {
    settings_ = validated(value);
  } catch (ConfigException const& e) {
    throw ConfigException("in \"" + path + "\": " + e.message());
  }
}

void Configuration::readFromJson(Json::Value const& settings) { settings_ = validated(settings); }

Configuration Configuration::fromText(std::string const& text) {
  std::atomic<bool> const never{false};
  return fromText(text, never);
}

Configuration Configuration::fromText(std::string const& text, std::atomic<bool> const& cancel) {
  return fromText(text, [&cancel] { return cancel.load(); });
}

// The first character that isn't white space decides: '{' means JSON, anything else makes the
// whole text a path, even "[1]" or a leading comment. Blank text gives the defaults.
Configuration Configuration::fromText(std::string const& text, std::function<bool()> const& stop) {
  Configuration c;
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size()) return c;
  if (text[i] == '{')
    c.readFromJson(parse(text, "the configuration text"));
  else
    c.read(text, stop);
  return c;
}

double Configuration::layerHeight() const { return settings_["layerHeight"].asDouble(); }
double Configuration::nozzleDiameter() const { return settings_["nozzleDiameter"].asDouble(); }
double Configuration::filamentDiameter() const { return settings_["filamentDiameter"].asDouble(); }
int Configuration::shells() const { return settings_["shells"].asInt(); }
double Configuration::infillDensity() const { return settings_["infillDensity"].asDouble(); }
int Configuration::solidLayers() const { return settings_["solidLayers"].asInt(); }
double Configuration::printSpeed() const { return settings_["printSpeed"].asDouble(); }
double Configuration::infillSpeed() const { return settings_["infillSpeed"].asDouble(); }
double Configuration::travelSpeed() const { return settings_["travelSpeed"].asDouble(); }
double Configuration::retractDistance() const { return settings_["retractDistance"].asDouble(); }
double Configuration::retractSpeed() const { return settings_["retractSpeed"].asDouble(); }
double Configuration::temperature() const { return settings_["temperature"].asDouble(); }
bool Configuration::doRaft() const { return settings_["doRaft"].asBool(); }
int Configuration::raftLayers() const { return settings_["raftLayers"].asInt(); }
double Configuration::raftMargin() const { return settings_["raftMargin"].asDouble(); }
bool Configuration::doBridging() const { return settings_["doBridging"].asBool(); }
bool Configuration::doSupport() const { return settings_["doSupport"].asBool(); }
double Configuration::supportAngleDegrees() const { return settings_["supportAngle"].asDouble(); }
// With doRaft on and the other defaults, 2 layers of 0.2 give 0.4.
double Configuration::raftThickness() const {
  return doRaft() ? raftLayers() * layerHeight() : 0.0;
}

}  // namespace kvl
