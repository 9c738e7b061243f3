// Path-tracking access to the machine configuration. Every access goes through a Value that knows
// its JSON path ("root", then ["key"] and [index] per step), a policy for missing keys (error,
// warning or nothing) and a shared record of messages. A missing or mistyped key yields the absent
// value, on which every further access quietly yields absent values again, so a whole missing
// subtree costs one message. Nothing here throws for missing or mistyped data.
#ifndef ACCELERATION_SAFE_JSON_H_
#define ACCELERATION_SAFE_JSON_H_

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bot_settings.h"
#include "machine/error.h"

namespace Palvorin {
namespace SafeJson {

class Value {
 public:
  enum Policy : std::int32_t { kReportError = 0, kReportWarning = 1, kReportNothing = 2 };

  struct ErrorInfo {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  };

  // The absent value.
  Value() = default;
  // The root: a copy of the document, a new record, missing keys are errors, path "root".
  explicit Value(const Json::Value& document);

  Value Optional() const;
  Value Silent() const;
  Value Get(const std::string& key) const;
  Value At(unsigned index) const;
  void TypeError(const std::string& type_word) const;
  void MissingKey(const std::string& key) const;
  // Adds a message of the caller's own to the error list.
  void Error(const std::string& text) const;

  const Json::Value& json() const { return json_; }
  const std::string& path() const { return path_; }
  Policy policy() const { return policy_; }
  const std::shared_ptr<ErrorInfo>& record() const { return record_; }
  bool absent() const { return !record_; }

 private:
  Json::Value json_;
  std::shared_ptr<ErrorInfo> record_;
  Policy policy_ = kReportError;
  std::string path_;
};

}  // namespace SafeJson
}  // namespace Palvorin

// Typed readers: each changes only entries for which the JSON holds a value of the right type; the
// number of entries comes from the target list, never from the JSON.
void ReadString(const Palvorin::SafeJson::Value& v, std::string& out);
void ReadBool(const Palvorin::SafeJson::Value& v, bool& out);
void ReadFloat(const Palvorin::SafeJson::Value& v, float& out);
void ReadAxisFloats(const Palvorin::SafeJson::Value& v, std::vector<float>& out);
void ReadAxisDoubles(const Palvorin::SafeJson::Value& v, std::vector<double>& out);
void ReadAxisBytes(const Palvorin::SafeJson::Value& v, std::vector<std::uint8_t>& out);
void ReadToolheadFloats(const Palvorin::SafeJson::Value& v, std::vector<float>& out);
void ReadToolheadFloatLists(const Palvorin::SafeJson::Value& v,
                            std::vector<std::vector<float>>& out);
void ReadToolheadPointLists(const Palvorin::SafeJson::Value& v,
                            std::vector<std::vector<FloatPoint>>& out);
void ReadFloatArray(const Palvorin::SafeJson::Value& v, std::vector<float>& out);
void ReadPointArray(const Palvorin::SafeJson::Value& v, std::vector<FloatPoint>& out);
void ReadPoint(const Palvorin::SafeJson::Value& v, FloatPoint& out);

// Getters on plain JSON values that report to the log and answer codes: kOk,
// kJsonConfigKeyError (missing) or kJsonConfigValueError (wrong type). The out value is written
// only on success.
namespace safe_get {
machine::Error Get(const Json::Value& obj, const std::string& key, const Json::Value** out);
machine::Error Get(const Json::Value& obj, const std::string& key, float* out);
machine::Error Get(const Json::Value& obj, const std::string& key, std::int32_t* out);
machine::Error Get(const Json::Value& obj, const std::string& key, std::uint32_t* out);
machine::Error Get(const Json::Value& obj, const std::string& key, bool* out);
}  // namespace safe_get

#endif  // ACCELERATION_SAFE_JSON_H_
