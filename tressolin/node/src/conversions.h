// Values across the JavaScript boundary. Arguments: positional, their number and types unchecked;
// a missing argument reads as undefined and converts like it. Optional arguments are absent only
// when missing or undefined (null counts as given). A JavaScript exception raised while converting
// (a symbol as text, a cyclic object as JSON) propagates as Napi::Error and stays pending
// unchanged. All of it runs on the JavaScript thread.
#ifndef TRESSOLIN_NODE_CONVERSIONS_H
#define TRESSOLIN_NODE_CONVERSIONS_H

#include <json/json.h>
#include <napi.h>

#include <boost/optional.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Json {
// A JSON argument that does not parse: "ParseError: " followed by the reader's messages.
class ParseError : public std::runtime_error {
 public:
  explicit ParseError(std::string const& message) : std::runtime_error(message) {}
};
}  // namespace Json

namespace tressolin_node {

// Argument conversions (ECMAScript ToString as UTF-8, ToInt32, ToUint32, ToNumber, ToBoolean).
std::string toText(Napi::Value value);
int toInt(Napi::Value value);
unsigned toUnsigned(Napi::Value value);
double toDouble(Napi::Value value);
// ToNumber, refusing NaN and the infinities with a RangeError naming `name`: the wire's JSON has
// no spelling for them (they would go out as null or as an overflowing literal).
double toFiniteNumber(Napi::Value value, char const* name);
bool toBool(Napi::Value value);
// A text that names a local file: refused with a TypeError naming `name` when it holds a NUL
// character, which the file system would take as its end (so another file).
std::string toPath(Napi::Value value, char const* name);
// The global JSON.stringify (looked up at every call) of `value`, as text; "undefined" where it
// gives undefined.
std::string jsToJsonString(Napi::Env env, Napi::Value value);
// Parses `text` (comments allowed); throws Json::ParseError.
Json::Value parseJson(std::string const& text);
inline Json::Value toJson(Napi::Value value) {
  return parseJson(jsToJsonString(value.Env(), value));
}

// Argument i of a call, undefined beyond the last one passed (what CallbackInfo gives).
inline bool isGiven(Napi::Value value) { return !value.IsUndefined(); }
template <typename T, typename Convert>
boost::optional<T> optionalArgument(Napi::Value value, Convert convert) {
  if (!isGiven(value)) return boost::none;
  return convert(value);
}

// Result conversions.
Napi::Value cppToJsType(Napi::Env env, int value);
// The same 32 bits read as a signed integer: 4294967295 gives -1.
Napi::Value cppToJsType(Napi::Env env, unsigned value);
Napi::Value cppToJsType(Napi::Env env, double value);
Napi::Value cppToJsType(Napi::Env env, bool value);
// Up to the first NUL byte.
Napi::Value cppToJsType(Napi::Env env, std::string const& value);
// The value the host's JSON.parse gives for the value's JSON text.
Napi::Value cppToJsType(Napi::Env env, Json::Value const& value);
// An ArrayBuffer that owns a copy of the bytes.
Napi::Value cppToJsType(Napi::Env env, std::vector<std::uint8_t> const& value);

}  // namespace tressolin_node

#endif  // TRESSOLIN_NODE_CONVERSIONS_H
