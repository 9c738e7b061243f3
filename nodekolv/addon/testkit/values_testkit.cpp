// Test build only: the value helpers exposed to JavaScript, so their conversions are checked in a
// real engine; the failure texts of slicing jobs for every kind of exception; and the native
// memory reported to the collector.
#include <napi.h>

#include <cstdint>
#include <stdexcept>

#include "kvl/errors.h"
#include "toolpather.h"
#include "values.h"

namespace {

using namespace nodekolv_addon;

// Runs one property through every reader by key, so a script can compare the conversions of a
// single value side by side. The readers convert independently, so a getter on the target runs
// once for each of them.
Napi::Object read(Napi::CallbackInfo const& info) {
  Napi::Env env = info.Env();
  Napi::Object target = info[0].As<Napi::Object>();
  std::string const key = info[1].As<Napi::String>().Utf8Value();
  Napi::Object out = Napi::Object::New(env);
  // Points into `key`, which therefore has to outlive the calls below.
  char const* k = key.c_str();
  out.Set("has", hasProperty(target, k));
  out.Set("bool", getBoolProperty(target, k));
  out.Set("int", getIntProperty(target, k));
  out.Set("uint", getUintProperty(target, k));
  // JavaScript numbers are doubles, so results beyond 2^53 may come back rounded; the clamped
  // maximum 2^63 - 1 shows as 2^63.
  out.Set("int64", static_cast<double>(getInt64Property(target, k)));
  out.Set("float", static_cast<double>(getFloatProperty(target, k)));
  out.Set("double", getDoubleProperty(target, k));
  out.Set("string", getStringProperty(target, k));
  return out;
}

// Every reader by index, on element `index` of `target`.
Napi::Object readAt(Napi::CallbackInfo const& info) {
  Napi::Env env = info.Env();
  Napi::Object target = info[0].As<Napi::Object>();
  // Taken as unsigned 32-bit, the index type of the readers, so -1 would ask for element
  // 4294967295.
  auto const i = info[1].As<Napi::Number>().Uint32Value();
  Napi::Object out = Napi::Object::New(env);
  out.Set("bool", getBoolAt(target, i));
  out.Set("int", getIntAt(target, i));
  out.Set("uint", getUintAt(target, i));
  out.Set("int64", static_cast<double>(getInt64At(target, i)));
  out.Set("float", static_cast<double>(getFloatAt(target, i)));
  out.Set("double", getDoubleAt(target, i));
  out.Set("string", getStringAt(target, i));
  return out;
}

// An array written by setAt with one value of each native kind.
Napi::Array writeAt(Napi::CallbackInfo const& info) {
  Napi::Array out = Napi::Array::New(info.Env());
  setAt(out, 0, true);
  setAt(out, 1, std::int32_t{-7});
  // The lowest value with the top bit set: it arrives in JavaScript as -2147483648, and the next
  // one, with all bits set, as -1.
  setAt(out, 2, std::uint32_t{0x80000000u});
  setAt(out, 3, std::uint32_t{0xffffffffu});
  // The float and the double of the same decimal differ once stored: 0.10000000149011612 here, 0.1
  // in the next slot.
  setAt(out, 4, 0.1f);
  setAt(out, 5, 0.1);
  // The explicit length keeps the NUL and the "b" in the native string, so that setAt has
  // something to cut; the element becomes "a".
  setAt(out, 6, std::string("a\0b", 3));
  return out;
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
  exports.Set("readAt", Napi::Function::New(env, [](Napi::CallbackInfo const& info) -> Napi::Value {
                return readAt(info);
              }));
  exports.Set("writeAt",
              Napi::Function::New(env, [](Napi::CallbackInfo const& info) -> Napi::Value {
                return writeAt(info);
              }));
  exports.Set("read", Napi::Function::New(env, [](Napi::CallbackInfo const& info) -> Napi::Value {
                return read(info);
              }));
  // Writes a number through the unsigned setter and reads it back, so 4294967295 returns -1. The
  // argument must fit 0 to 4294967295, as converting a double outside that range is undefined.
  exports.Set("setUint", Napi::Function::New(env, [](Napi::CallbackInfo const& info) {
                Napi::Object o = Napi::Object::New(info.Env());
                setProperty(o, "v",
                            static_cast<std::uint32_t>(info[0].As<Napi::Number>().DoubleValue()));
                return o.Get("v");
              }));
  // Called without an argument, info[0] is undefined, so the answer is true.
  exports.Set("isAbsentOrFalse", Napi::Function::New(env, [](Napi::CallbackInfo const& info) {
                return Napi::Boolean::New(info.Env(), isAbsentOrFalse(info[0]));
              }));
  exports.Set("stringify",
              Napi::Function::New(env, [](Napi::CallbackInfo const& info) -> Napi::Value {
                // Keeps two cases apart: no argument passes an empty value and gives "", while an
                // explicit undefined gives "undefined".
                return Napi::String::New(
                    info.Env(), jsonStringify(info.Env(), info.Length() ? info[0] : Napi::Value()));
              }));
  exports.Set("parse", Napi::Function::New(env, [](Napi::CallbackInfo const& info) -> Napi::Value {
                return jsonParse(info.Env(), info[0].As<Napi::String>().Utf8Value());
              }));
  // describe(kind, text): throws `text` as the given kind and returns the job's failure text.
  exports.Set("describe",
              Napi::Function::New(env, [](Napi::CallbackInfo const& info) -> Napi::Value {
                std::string const kind = info[0].As<Napi::String>().Utf8Value();
                // Declared outside the try block so that the pointer thrown for "char*" is still
                // valid in the handler.
                std::string const text = info[1].As<Napi::String>().Utf8Value();
                try {
                  if (kind == "std") throw std::runtime_error(text);
                  if (kind == "kvl") throw kvl::Exception(text);
                  if (kind == "config") throw kvl::ConfigException(text);
                  if (kind == "char*") throw text.c_str();
                  // Any other kind ends here with an int, which is neither an exception class nor
                  // a C string.
                  throw 42;
                } catch (...) {
                  // Has to be called inside the handler, because the function takes no argument
                  // and inspects the exception currently being handled.
                  return Napi::String::New(info.Env(), describeCurrentException());
                }
              }));
  // The native memory that the isolate's addons have reported to the collector, in bytes.
  exports.Set("externalMemory", Napi::Function::New(env, [](Napi::CallbackInfo const& info) {
                std::int64_t total = 0;
                // An adjustment of 0 changes nothing and only fetches the current total.
                napi_adjust_external_memory(info.Env(), 0, &total);
                return Napi::Number::New(info.Env(), static_cast<double>(total));
              }));
  return exports;
}

}  // namespace

// Registers init to run when the addon is loaded; the object it returns becomes the module's
// exports.
NODE_API_MODULE(nodekolv_values_testkit, init)
