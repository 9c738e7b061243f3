/*
 * Wraps a JSON document in values that remember their path and share one message record, and
 * builds on them the readers that copy settings into typed targets. A reader calls Get or At for a
 * child value, leaves its target alone if that child is absent, and otherwise checks the type
 * before storing. Targets should therefore hold their defaults beforehand, and the caller looks at
 * the shared record afterwards to learn what went wrong. The safe_get functions at the end work
 * apart from this, on plain JSON with a log line and a returned code.
 */
#include "safe_json.h"

#include <limits>

#include "logging.h"
#include "machine/axis_name.h"

namespace Palvorin {
namespace SafeJson {

Value::Value(const Json::Value& document)
    : json_(document),
      record_(std::make_shared<ErrorInfo>()),
      policy_(kReportError),
      path_("root") {}

// Only lowers an error policy to a warning, so a value that is already silent stays silent. The
// copy shares the record, and children taken from it inherit the policy.
Value Value::Optional() const {
  Value v(*this);
  if (v.policy_ == kReportError) v.policy_ = kReportWarning;
  return v;
}

Value Value::Silent() const {
  Value v(*this);
  v.policy_ = kReportNothing;
  return v;
}

// An absent value holds JSON null and has no record. It therefore takes the non-object branch,
// where TypeError does nothing, and this is what keeps long chains of Get quiet after the first
// message.
Value Value::Get(const std::string& key) const {
  if (!json_.isObject()) {
    TypeError("object");
    return Value();
  }
  // A key whose value is JSON null is found here and is not absent, so a typed reader reports it
  // as a wrong type, not as missing.
  const Json::Value* member = json_.find(key.data(), key.data() + key.size());
  if (!member) {
    MissingKey(key);
    return Value();
  }
  Value v;
  v.json_ = *member;
  v.record_ = record_;
  v.policy_ = policy_;
  v.path_ = path_ + "[\"" + key + "\"]";
  return v;
}

// An index past the end, or a value that is not an array, gives the absent value without any
// message. The array readers check the type and loop within the size themselves.
Value Value::At(unsigned index) const {
  Value v;
  if (!json_.isArray() || index >= json_.size()) return v;
  v.json_ = json_[index];
  v.record_ = record_;
  v.policy_ = policy_;
  v.path_ = path_ + "[" + std::to_string(index) + "]";
  return v;
}

// The policy is not consulted: a wrong type is an error even below Optional or Silent, which only
// soften missing keys.
void Value::TypeError(const std::string& type_word) const {
  if (record_) record_->errors.push_back(path_ + " must be " + type_word + " type");
}

void Value::MissingKey(const std::string& key) const {
  if (!record_ || policy_ == kReportNothing) return;
  std::string text = path_ + " missing key \"" + key + "\"";
  if (policy_ == kReportWarning)
    record_->warnings.push_back(std::move(text));
  else
    record_->errors.push_back(std::move(text));
}

void Value::Error(const std::string& text) const {
  if (record_) record_->errors.push_back(text);
}

}  // namespace SafeJson
}  // namespace Palvorin

using Palvorin::SafeJson::Value;

namespace {

// Numbers outside a float's range would become infinities: keep the JSON library's conversion but
// refuse what cannot be stored.
bool ToFloat(const Json::Value& j, float* out) {
  // asDouble can throw for types that are not numbers, so callers test isNumeric first. The
  // comparison is written so that NaN fails it too.
  const double d = j.asDouble();
  if (!(d >= -std::numeric_limits<float>::max() && d <= std::numeric_limits<float>::max()))
    return false;
  *out = static_cast<float>(d);
  return true;
}

// A number too large for a float, such as 1e39, gets the same "numeric" message as a wrong type,
// and out keeps its value.
void ReadNumberInto(const Value& v, float& out) {
  if (v.absent()) return;
  float f;
  if (!v.json().isNumeric() || !ToFloat(v.json(), &f)) {
    v.TypeError("numeric");
    return;
  }
  out = f;
}

// Toolhead k uses the axis name with enum value 3 + k, so toolhead 0 shares its key with axis 3.
std::string ToolheadName(std::size_t k) {
  return AxisNameToString(static_cast<machine::AxisName>(3 + k));
}
std::string AxisName(std::size_t i) { return AxisNameToString(static_cast<machine::AxisName>(i)); }

}  // namespace

void ReadString(const Value& v, std::string& out) {
  if (v.absent()) return;
  if (!v.json().isString()) return v.TypeError("string");
  out = v.json().asString();
}

void ReadBool(const Value& v, bool& out) {
  if (v.absent()) return;
  if (!v.json().isBool()) return v.TypeError("boolean");
  out = v.json().asBool();
}

void ReadFloat(const Value& v, float& out) { ReadNumberInto(v, out); }

// The size of out decides which axis keys are looked up. Each missing key is handled by the policy
// of v, and the entry keeps its earlier value.
void ReadAxisFloats(const Value& v, std::vector<float>& out) {
  for (std::size_t i = 0; i < out.size(); ++i) ReadNumberInto(v.Get(AxisName(i)), out[i]);
}

void ReadAxisDoubles(const Value& v, std::vector<double>& out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Value e = v.Get(AxisName(i));
    if (e.absent()) continue;
    if (!e.json().isNumeric()) {
      e.TypeError("numeric");
      continue;
    }
    // The target is a double, so no range check is needed as it is for floats.
    out[i] = e.json().asDouble();
  }
}

void ReadAxisBytes(const Value& v, std::vector<std::uint8_t>& out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Value e = v.Get(AxisName(i));
    if (e.absent()) continue;
    if (!e.json().isIntegral()) {
      e.TypeError("integral");
      continue;
    }
    // A negative value makes the JSON library's unsigned conversion throw; the load turns that into
    // its parse-failure code.
    const Json::LargestUInt value = e.json().asLargestUInt();
    // 255 is stored, while 256 or more leaves the entry as it was and adds no message.
    if (value < 256) out[i] = static_cast<std::uint8_t>(value);
  }
}

void ReadToolheadFloats(const Value& v, std::vector<float>& out) {
  for (std::size_t k = 0; k < out.size(); ++k) ReadNumberInto(v.Get(ToolheadName(k)), out[k]);
}

// The outer list keeps its size, but each inner list takes its length from the JSON.
void ReadToolheadFloatLists(const Value& v, std::vector<std::vector<float>>& out) {
  for (std::size_t k = 0; k < out.size(); ++k) ReadFloatArray(v.Get(ToolheadName(k)), out[k]);
}

void ReadToolheadPointLists(const Value& v, std::vector<std::vector<FloatPoint>>& out) {
  for (std::size_t k = 0; k < out.size(); ++k) ReadPointArray(v.Get(ToolheadName(k)), out[k]);
}

void ReadFloatArray(const Value& v, std::vector<float>& out) {
  if (v.absent()) return;
  if (!v.json().isArray()) return v.TypeError("array");
  // Entries that already exist survive the resize and serve as defaults for bad elements, while
  // new ones start at 0. With out = {1, 2, 3} and the JSON [5, "x", 7, "y"] the result is {5, 2,
  // 7, 0} and two errors.
  out.resize(v.json().size(), 0.0f);
  for (unsigned i = 0; i < v.json().size(); ++i) ReadNumberInto(v.At(i), out[i]);
}

void ReadPointArray(const Value& v, std::vector<FloatPoint>& out) {
  if (v.absent()) return;
  if (!v.json().isArray()) return v.TypeError("array");
  out.resize(v.json().size(), FloatPoint{});
  for (unsigned i = 0; i < v.json().size(); ++i) ReadPoint(v.At(i), out[i]);
}

// The coordinates are read one by one, so [1, "a"] sets x, keeps y and records an error for index
// 1.
void ReadPoint(const Value& v, FloatPoint& out) {
  if (v.absent()) return;
  if (!v.json().isArray()) return v.TypeError("array");
  if (v.json().size() != 2) return v.Error(v.path() + " must contain 2 elements");
  ReadNumberInto(v.At(0), out.x);
  ReadNumberInto(v.At(1), out.y);
}

namespace safe_get {

// The pointer refers into obj, so it is valid only while obj lives and is not changed. It is set
// to null when the key is missing or obj is not an object.
machine::Error Get(const Json::Value& obj, const std::string& key, const Json::Value** out) {
  const Json::Value* member =
      obj.isObject() ? obj.find(key.data(), key.data() + key.size()) : nullptr;
  *out = member;
  if (!member) {
    VLOG(warning) << "safe_get: missing key: " << key;
    return machine::kJsonConfigKeyError;
  }
  return machine::kOk;
}

namespace {
// Shared body of the typed getters. The test must run before convert, because the JSON library's
// as... conversions throw on values they cannot convert.
template <typename T, typename Test, typename Convert>
machine::Error Typed(const Json::Value& obj, const std::string& key, T* out, const char* expected,
                     Test test, Convert convert) {
  const Json::Value* member = nullptr;
  const machine::Error e = Get(obj, key, &member);
  if (e != machine::kOk) return e;
  if (!test(*member)) {
    VLOG(warning) << "safe_get: incorrect key type: " << key << ", expected " << expected;
    return machine::kJsonConfigValueError;
  }
  *out = convert(*member);
  return machine::kOk;
}
}  // namespace

// isConvertibleTo is looser than the type tests of the Read functions: null passes as 0 and true
// as 1.
machine::Error Get(const Json::Value& obj, const std::string& key, float* out) {
  return Typed(
      obj, key, out, "float",
      [](const Json::Value& j) { return j.isConvertibleTo(Json::realValue); },
      [](const Json::Value& j) { return j.asFloat(); });
}
// A fraction within the int range passes and is truncated, so 3.7 gives 3.
machine::Error Get(const Json::Value& obj, const std::string& key, std::int32_t* out) {
  return Typed(
      obj, key, out, "int", [](const Json::Value& j) { return j.isConvertibleTo(Json::intValue); },
      [](const Json::Value& j) { return j.asInt(); });
}
// A negative number is not convertible to unsigned, so it returns the value error.
machine::Error Get(const Json::Value& obj, const std::string& key, std::uint32_t* out) {
  return Typed(
      obj, key, out, "unsigned int",
      [](const Json::Value& j) { return j.isConvertibleTo(Json::uintValue); },
      [](const Json::Value& j) { return j.asUInt(); });
}
// Numbers pass as well: zero reads as false and other values as true.
machine::Error Get(const Json::Value& obj, const std::string& key, bool* out) {
  return Typed(
      obj, key, out, "bool",
      [](const Json::Value& j) { return j.isConvertibleTo(Json::booleanValue); },
      [](const Json::Value& j) { return j.asBool(); });
}

}  // namespace safe_get
