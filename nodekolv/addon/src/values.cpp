/*
 * Converts values between JavaScript and native code with JavaScript's own coercions, so a value
 * of another type is converted, not rejected. A reader by key and its counterpart by index apply
 * the same conversion, and the writers come in the same two forms. Text read by toText, written by
 * a setter, parsed as JSON or thrown first passes through cutAtNul. The list readers accept an
 * array-like object, take its length once and then convert element by element, except that a
 * Float64Array is copied as a block.
 */
#include "values.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace nodekolv_addon {

namespace {

// Keeps what a C string would hold: "a\0b" becomes "a", and text without a NUL comes back whole.
std::string cutAtNul(std::string text) {
  auto const nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

Napi::String keyString(Napi::Env env, char const* key) { return Napi::String::New(env, key); }

// Looks JSON up on the global object at each call, so a replacement made by the script takes
// effect. The object is handed back through `json` because callers pass it as `this`.
Napi::Function jsonFunction(Napi::Env env, char const* name, Napi::Object& json) {
  json = env.Global().Get("JSON").ToObject();
  return json.Get(name).As<Napi::Function>();
}

}  // namespace

// Uses the plain C calls because their failures arrive as status codes; a string that cannot be
// created simply skips the throw.
void throwString(Napi::Env env, std::string const& text) noexcept {
  try {
    std::string const cut = cutAtNul(text);
    napi_value value = nullptr;
    if (napi_create_string_utf8(env, cut.data(), cut.size(), &value) == napi_ok)
      napi_throw(env, value);
  } catch (...) {
    // Out of memory for the text: nothing to throw.
  }
}

bool isAbsentOrFalse(Napi::Value value) {
  if (value.IsEmpty() || value.IsUndefined() || value.IsNull()) return true;
  // The type check must come first, since As only relabels the handle. A Boolean wrapper object is
  // not a boolean here and so counts as present.
  return value.IsBoolean() && !value.As<Napi::Boolean>().Value();
}

std::string jsonStringify(Napi::Env env, Napi::Value value) {
  if (value.IsEmpty()) return std::string();
  Napi::HandleScope scope(env);
  Napi::Object json;
  Napi::Function stringify = jsonFunction(env, "stringify", json);
  Napi::Value text = stringify.Call(json, {value});
  // JSON.stringify returns undefined, not a string, for undefined, a function or a symbol.
  if (text.IsUndefined()) return "undefined";
  return text.As<Napi::String>().Utf8Value();
}

Napi::Value jsonParse(Napi::Env env, std::string const& text) {
  // Escape carries the parsed value out of this scope; the other handles made here end with it.
  Napi::EscapableHandleScope scope(env);
  Napi::Object json;
  Napi::Function parse = jsonFunction(env, "parse", json);
  return scope.Escape(parse.Call(json, {Napi::String::New(env, cutAtNul(text))}));
}

// Inherited properties count, and so does a property whose value is undefined.
bool hasProperty(Napi::Object target, char const* key) {
  return target.Has(keyString(target.Env(), key));
}

// Keeps the low 32 bits of a number out of range, so 4294967295 gives -1; NaN and the infinities
// give 0.
std::int32_t toInt32(Napi::Value value) { return value.ToNumber().Int32Value(); }

std::int64_t toInt64(Napi::Value value) {
  double const d = value.ToNumber().DoubleValue();
  if (std::isnan(d)) return 0;
  // The limit is 2^63. Clamping here and below keeps the final cast in range, since casting a
  // larger double is undefined; 3.9 and -3.9 become 3 and -3.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(d));
}

double toDouble(Napi::Value value) { return value.ToNumber().DoubleValue(); }

std::string toText(Napi::Value value) { return cutAtNul(value.ToString().Utf8Value()); }

// Tests truthiness: a missing property, 0, NaN and "" are false, while the string "0" is true.
bool getBoolProperty(Napi::Object target, char const* key) {
  return target.Get(key).ToBoolean().Value();
}
std::int32_t getIntProperty(Napi::Object target, char const* key) {
  return toInt32(target.Get(key));
}
std::uint32_t getUintProperty(Napi::Object target, char const* key) {
  return target.Get(key).ToNumber().Uint32Value();
}
std::int64_t getInt64Property(Napi::Object target, char const* key) {
  return toInt64(target.Get(key));
}
float getFloatProperty(Napi::Object target, char const* key) {
  return static_cast<float>(toDouble(target.Get(key)));
}
double getDoubleProperty(Napi::Object target, char const* key) { return toDouble(target.Get(key)); }
// A missing property reads as the text "undefined"; call hasProperty first where that matters.
std::string getStringProperty(Napi::Object target, char const* key) {
  return toText(target.Get(key));
}

// An object without a length gives 0, because undefined converts to NaN and then to 0.
std::int32_t getArrayLength(Napi::Object target) { return toInt32(target.Get("length")); }
bool getBoolAt(Napi::Object target, std::uint32_t index) {
  return target.Get(index).ToBoolean().Value();
}
std::int32_t getIntAt(Napi::Object target, std::uint32_t index) {
  return toInt32(target.Get(index));
}
std::uint32_t getUintAt(Napi::Object target, std::uint32_t index) {
  return target.Get(index).ToNumber().Uint32Value();
}
std::int64_t getInt64At(Napi::Object target, std::uint32_t index) {
  return toInt64(target.Get(index));
}
float getFloatAt(Napi::Object target, std::uint32_t index) {
  return static_cast<float>(toDouble(target.Get(index)));
}
double getDoubleAt(Napi::Object target, std::uint32_t index) { return toDouble(target.Get(index)); }
std::string getStringAt(Napi::Object target, std::uint32_t index) {
  return toText(target.Get(index));
}

namespace {
Napi::Object arrayLike(Napi::Value value) {
  if (!value.IsObject()) throw Napi::TypeError::New(value.Env(), "expected an array");
  return value.As<Napi::Object>();
}
}  // namespace

std::vector<double> toDoubleVector(Napi::Value value) {
  Napi::Object array = arrayLike(value);
  std::int32_t const n = getArrayLength(array);
  std::vector<double> out;
  // Must precede the cast below, which would turn a negative length into a huge size.
  if (n <= 0) return out;
  out.reserve(static_cast<std::size_t>(n));
  if (array.IsTypedArray() && array.As<Napi::TypedArray>().TypedArrayType() == napi_float64_array) {
    auto typed = array.As<Napi::Float64Array>();
    // Bounded by the real element count as well, because `length` was read as an ordinary property
    // and need not match the storage.
    out.assign(typed.Data(), typed.Data() + std::min<std::size_t>(typed.ElementLength(), n));
    return out;
  }
  for (std::int32_t i = 0; i < n; ++i)
    out.push_back(getDoubleAt(array, static_cast<std::uint32_t>(i)));
  return out;
}

std::vector<std::int32_t> toIntVector(Napi::Value value) {
  Napi::Object array = arrayLike(value);
  std::int32_t const n = getArrayLength(array);
  std::vector<std::int32_t> out;
  if (n <= 0) return out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i)
    out.push_back(getIntAt(array, static_cast<std::uint32_t>(i)));
  return out;
}

// Pass text as a std::string: a bare string literal would convert to bool and choose this
// overload.
void setProperty(Napi::Object target, char const* key, bool value) {
  target.Set(key, Napi::Boolean::New(target.Env(), value));
}
void setProperty(Napi::Object target, char const* key, std::int32_t value) {
  target.Set(key, Napi::Number::New(target.Env(), value));
}
// Goes through the signed overload, so values from 2^31 up appear negative: 4294967295 is stored
// as -1.
void setProperty(Napi::Object target, char const* key, std::uint32_t value) {
  setProperty(target, key, static_cast<std::int32_t>(value));
}
void setProperty(Napi::Object target, char const* key, float value) {
  target.Set(key, Napi::Number::New(target.Env(), static_cast<double>(value)));
}
void setProperty(Napi::Object target, char const* key, double value) {
  target.Set(key, Napi::Number::New(target.Env(), value));
}
void setProperty(Napi::Object target, char const* key, std::string const& value) {
  target.Set(key, Napi::String::New(target.Env(), cutAtNul(value)));
}

void setAt(Napi::Object target, std::uint32_t index, bool value) {
  target.Set(index, Napi::Boolean::New(target.Env(), value));
}
void setAt(Napi::Object target, std::uint32_t index, std::int32_t value) {
  target.Set(index, Napi::Number::New(target.Env(), value));
}
void setAt(Napi::Object target, std::uint32_t index, std::uint32_t value) {
  setAt(target, index, static_cast<std::int32_t>(value));
}
// Widening shows the float's exact value, so 0.1f reads back as 0.10000000149011612.
void setAt(Napi::Object target, std::uint32_t index, float value) {
  target.Set(index, Napi::Number::New(target.Env(), static_cast<double>(value)));
}
void setAt(Napi::Object target, std::uint32_t index, double value) {
  target.Set(index, Napi::Number::New(target.Env(), value));
}
void setAt(Napi::Object target, std::uint32_t index, std::string const& value) {
  target.Set(index, Napi::String::New(target.Env(), cutAtNul(value)));
}

}  // namespace nodekolv_addon
