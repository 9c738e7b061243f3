/*
 * Converts values both ways between JavaScript and C++. Incoming arguments go through JavaScript's
 * own coercions, with extra checks where a number must be finite or a text names a path;
 * structured arguments travel as text, from jsToJsonString to parseJson. Outgoing values pick a
 * cppToJsType overload by their C++ type, and the Json::Value one calls itself for nested arrays
 * and objects. No state is kept between calls.
 */
#include "conversions.h"

#include <cmath>
#include <cstring>
#include <memory>

namespace tressolin_node {

std::string toText(Napi::Value value) { return value.ToString().Utf8Value(); }

// Out-of-range numbers wrap modulo 2^32 instead of being clamped: 4294967297 gives 1. NaN and the
// infinities give 0.
int toInt(Napi::Value value) { return value.ToNumber().Int32Value(); }

unsigned toUnsigned(Napi::Value value) { return value.ToNumber().Uint32Value(); }

double toDouble(Napi::Value value) { return value.ToNumber().DoubleValue(); }

// A missing argument becomes NaN and is refused, while null becomes 0 and passes.
double toFiniteNumber(Napi::Value value, char const* name) {
  double const number = toDouble(value);
  if (!std::isfinite(number)) {
    throw Napi::RangeError::New(value.Env(), std::string(name) + " must be a finite number");
  }
  return number;
}

bool toBool(Napi::Value value) { return value.ToBoolean().Value(); }

std::string toPath(Napi::Value value, char const* name) {
  std::string text = toText(value);
  if (text.find('\0') != std::string::npos) {
    throw Napi::TypeError::New(value.Env(), std::string(name) + " must not contain NUL characters");
  }
  return text;
}

std::string jsToJsonString(Napi::Env env, Napi::Value value) {
  // Looked up at every call: a script that replaced JSON or JSON.stringify is honoured.
  Napi::Object json = env.Global().Get("JSON").ToObject();
  Napi::Function stringify = json.Get("stringify").As<Napi::Function>();
  // The built-in stringify gives undefined for undefined or a function; toText turns that into the
  // word "undefined", which parseJson then rejects with Json::ParseError.
  return toText(stringify.Call(json, {value}));
}

Json::Value parseJson(std::string const& text) {
  Json::Reader reader;
  Json::Value result;
  if (!reader.parse(text, result, true)) {
    throw Json::ParseError("ParseError: " + reader.getFormattedErrorMessages());
  }
  return result;
}

Napi::Value cppToJsType(Napi::Env env, int value) { return Napi::Number::New(env, value); }

Napi::Value cppToJsType(Napi::Env env, unsigned value) {
  return Napi::Number::New(env, static_cast<std::int32_t>(value));
}

Napi::Value cppToJsType(Napi::Env env, double value) { return Napi::Number::New(env, value); }

Napi::Value cppToJsType(Napi::Env env, bool value) { return Napi::Boolean::New(env, value); }

Napi::Value cppToJsType(Napi::Env env, std::string const& value) {
  return Napi::String::New(env, value.c_str());
}

// Built directly rather than printed and parsed again: the same values as JSON.parse of the styled
// text (NaN prints as null, infinities as 1e+9999, which parses as Infinity), without the detour.
Napi::Value cppToJsType(Napi::Env env, Json::Value const& value) {
  switch (value.type()) {
    case Json::nullValue:
      return env.Null();
    case Json::intValue:
      // A double holds every integer only up to 2^53, so 9007199254740993 arrives as
      // 9007199254740992.
      return Napi::Number::New(env, static_cast<double>(value.asInt64()));
    case Json::uintValue:
      return Napi::Number::New(env, static_cast<double>(value.asUInt64()));
    case Json::realValue: {
      double const number = value.asDouble();
      if (std::isnan(number)) return env.Null();
      return Napi::Number::New(env, number);
    }
    case Json::stringValue: {
      char const* begin = nullptr;
      char const* end = nullptr;
      value.getString(&begin, &end);
      // The explicit length keeps embedded NUL characters, unlike the std::string overload, which
      // stops at the first one.
      return Napi::String::New(env, begin, static_cast<std::size_t>(end - begin));
    }
    case Json::booleanValue:
      return Napi::Boolean::New(env, value.asBool());
    case Json::arrayValue: {
      Napi::Array array = Napi::Array::New(env, value.size());
      // Every index is set, null elements included, so the array has no holes.
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) array.Set(i, cppToJsType(env, value[i]));
      return array;
    }
    case Json::objectValue: {
      Napi::Object object = Napi::Object::New(env);
      // JsonCpp walks members in sorted key order, not source order: {"b":1,"a":2} is built with a
      // before b.
      for (auto it = value.begin(); it != value.end(); ++it) {
        std::string const name = it.name();
        Napi::Value member = cppToJsType(env, *it);
        if (name == "__proto__") {
          // Assigning would call the prototype setter; JSON.parse makes an own property instead,
          // and a printer's text must not choose an object's prototype.
          object.DefineProperty(Napi::PropertyDescriptor::Value(Napi::String::New(env, name),
                                                                member, napi_default_jsproperty));
        } else {
          object.Set(Napi::String::New(env, name), member);
        }
      }
      return object;
    }
  }
  return env.Null();
}

Napi::Value cppToJsType(Napi::Env env, std::vector<std::uint8_t> const& value) {
  Napi::ArrayBuffer buffer = Napi::ArrayBuffer::New(env, value.size());
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!value.empty()) std::memcpy(buffer.Data(), value.data(), value.size());
  return buffer;
}

}  // namespace tressolin_node
