// Moving values between JavaScript and native code: typed readers of properties and elements
// (JavaScript's own conversions), throwing a text as a JavaScript string, and array builders.
#ifndef NODEKOLV_ADDON_VALUES_H
#define NODEKOLV_ADDON_VALUES_H

#include <napi.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nodekolv_addon {

// Thrown by native code to reach JavaScript as a plain string value (not an Error object).
struct StringFailure {
  std::string text;
};

// The low 32 bits of a count, as JavaScript's signed 32-bit integers show them.
inline std::int32_t low32(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

// Schedules `text` as the pending exception, as a string value; when the host refuses the throw
// (the environment is going) nothing is thrown, and nothing native either.
void throwString(Napi::Env env, std::string const& text) noexcept;

// Undefined, null or false; 0 and the empty string are not.
bool isAbsentOrFalse(Napi::Value value);

// JSON through the script's own global JSON object. stringify gives "" without a value; a
// failing call leaves its exception pending (stringify: empty text, parse: empty value).
std::string jsonStringify(Napi::Env env, Napi::Value value);
Napi::Value jsonParse(Napi::Env env, std::string const& text);

bool hasProperty(Napi::Object target, char const* key);
bool getBoolProperty(Napi::Object target, char const* key);
std::int32_t getIntProperty(Napi::Object target, char const* key);
std::uint32_t getUintProperty(Napi::Object target, char const* key);
std::int64_t getInt64Property(Napi::Object target, char const* key);
float getFloatProperty(Napi::Object target, char const* key);
double getDoubleProperty(Napi::Object target, char const* key);
std::string getStringProperty(Napi::Object target, char const* key);

std::int32_t getArrayLength(Napi::Object target);
bool getBoolAt(Napi::Object target, std::uint32_t index);
std::int32_t getIntAt(Napi::Object target, std::uint32_t index);
std::uint32_t getUintAt(Napi::Object target, std::uint32_t index);
std::int64_t getInt64At(Napi::Object target, std::uint32_t index);
float getFloatAt(Napi::Object target, std::uint32_t index);
double getDoubleAt(Napi::Object target, std::uint32_t index);
std::string getStringAt(Napi::Object target, std::uint32_t index);

// Conversions of single values, as the readers apply them.
std::int32_t toInt32(Napi::Value value);
std::int64_t toInt64(Napi::Value value);
double toDouble(Napi::Value value);
std::string toText(Napi::Value value);

// An array-like value read into a list; a value that is not an object fails with a TypeError.
std::vector<double> toDoubleVector(Napi::Value value);
std::vector<std::int32_t> toIntVector(Napi::Value value);

void setProperty(Napi::Object target, char const* key, bool value);
void setProperty(Napi::Object target, char const* key, std::int32_t value);
void setProperty(Napi::Object target, char const* key, std::uint32_t value);
void setProperty(Napi::Object target, char const* key, float value);
void setProperty(Napi::Object target, char const* key, double value);
void setProperty(Napi::Object target, char const* key, std::string const& value);

void setAt(Napi::Object target, std::uint32_t index, bool value);
void setAt(Napi::Object target, std::uint32_t index, std::int32_t value);
void setAt(Napi::Object target, std::uint32_t index, std::uint32_t value);
void setAt(Napi::Object target, std::uint32_t index, float value);
void setAt(Napi::Object target, std::uint32_t index, double value);
void setAt(Napi::Object target, std::uint32_t index, std::string const& value);

template <typename T>
Napi::Array toJsArray(Napi::Env env, std::vector<T> const& list) {
  Napi::EscapableHandleScope scope(env);
  Napi::Array array = Napi::Array::New(env, list.size());
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    array.Set(i, Napi::Number::New(env, static_cast<double>(list[i])));
  }
  return scope.Escape(array).As<Napi::Array>();
}

// An array with one element per list entry, each made by `make(entry)`.
template <typename T, typename Make>
Napi::Array toJsArray(Napi::Env env, std::vector<T> const& list, Make&& make) {
  Napi::EscapableHandleScope scope(env);
  Napi::Array array = Napi::Array::New(env, list.size());
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    Napi::HandleScope element(env);
    array.Set(i, make(list[i]));
  }
  return scope.Escape(array).As<Napi::Array>();
}

}  // namespace nodekolv_addon

#endif  // NODEKOLV_ADDON_VALUES_H
