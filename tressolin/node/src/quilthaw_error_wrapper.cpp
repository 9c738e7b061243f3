/*
 * Builds the JavaScript error class and answers reads of its properties from a native record kept
 * with each object. Init puts the constant tables on the constructor and keeps that constructor in
 * the module data, where New finds it again when called without `new`. New turns the code and the
 * optional arguments into a wrapper, defines the accessors on the new object and then binds the
 * wrapper to it. The accessors share one callback, Get, which unwraps the receiver and picks the
 * record member from the data pointer stored with the property.
 */
#include "quilthaw_error_wrapper.h"

#include <memory>
#include <utility>
#include <vector>

#include "class_support.h"
#include "conversions.h"
#include "errors.h"
#include "machine/error.h"
#include "module_data.h"

namespace tressolin_node {
namespace {

// bindNative in New and unwrapNative in Get are given this same tag; the two must stay in step.
constexpr napi_type_tag kTag = {0x7a1c4e02b9d35f61ULL, 0x9e04c7d1a8b2f360ULL};

// The underlying type is pointer-sized because a value travels as the accessor's data pointer:
// Title is 3, stored as the pointer value 3, cast back in Get and never dereferenced.
enum class Field : std::uintptr_t { Action, Type, Error, Title, Message };

struct Property {
  char const* name;
  Field field;
};
constexpr Property kProperties[] = {
    {"action", Field::Action}, {"type", Field::Type},       {"error", Field::Error},
    {"title", Field::Title},   {"message", Field::Message},
};

// A constant table: a function that does nothing when called, carrying the constants as own
// writable, enumerable, configurable properties.
template <typename Entry, std::size_t N>
Napi::Function makeTable(Napi::Env env, char const* name, Entry const (&entries)[N]) {
  Napi::Function table = Napi::Function::New(
      env, [](Napi::CallbackInfo const&) {}, name);
  for (Entry const& entry : entries) {
    std::int32_t value = 0;
    // The branch not taken is discarded at compile time, so an entry type needs only the member
    // that its own branch reads.
    if constexpr (std::is_same_v<Entry, machine::ErrorEntry>) {
      value = entry.number;
    } else {
      value = entry.value;
    }
    table.Set(entry.name, Napi::Number::New(env, value));
  }
  return table;
}

}  // namespace

QuilthawErrorWrapper::QuilthawErrorWrapper(qhcoreutils::BotError error, Json::Value arguments)
    : error_(std::move(error)) {
  // The argument step's log entries say they come from here.
  qhcoreutils::applyArguments(error_, arguments,
                              qhcoreutils::LogSite{__FILE__, __PRETTY_FUNCTION__, __LINE__});
}

void QuilthawErrorWrapper::Init(Napi::Env env, Napi::Object exports) {
  // napi_static places the tables on the constructor rather than on its instances. The cast is
  // needed because combining two enumerators with | gives an integer.
  auto const statics = napi_property_attributes(napi_static | napi_default_jsproperty);
  Napi::Function action = makeTable(env, "Action", qhcoreutils::kActionConstants);
  Napi::Function type = makeTable(env, "Type", qhcoreutils::kTypeConstants);
  Napi::Function error = makeTable(env, "Error", machine::kErrorTable);
  napi_property_descriptor tables[] = {
      {"Action", nullptr, nullptr, nullptr, nullptr, action, statics, nullptr},
      {"Type", nullptr, nullptr, nullptr, nullptr, type, statics, nullptr},
      {"Error", nullptr, nullptr, nullptr, nullptr, error, statics, nullptr},
  };
  napi_value cls = nullptr;
  NAPI_THROW_IF_FAILED_VOID(env, napi_define_class(env, "QuilthawError", NAPI_AUTO_LENGTH, &New,
                                                   nullptr, std::size(tables), tables, &cls));
  // The persistent reference keeps the constructor alive beyond this call's handle scope, for
  // plain calls that reach New later.
  moduleData(env).quilthawError = Napi::Persistent(Napi::Function(env, cls));
  exports.Set("QuilthawError", Napi::Value(env, cls));
}

napi_value QuilthawErrorWrapper::New(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    if (!isConstructCall(info)) {
      // A plain call constructs with the same arguments (it used to drop them and give code 0).
      std::vector<napi_value> arguments(info.Length());
      for (std::size_t i = 0; i < info.Length(); ++i) arguments[i] = info[i];
      // This enters New again, now as a construct call, so the redirection happens once.
      return moduleData(info.Env()).quilthawError.New(arguments);
    }
    // Converted outside the try block, so a failure here goes straight to guarded and is not
    // wrapped as a failed lookup.
    std::int32_t const code = toInt(info[0]);
    Napi::Object self = info.This().As<Napi::Object>();
    try {
      qhcoreutils::BotError error(code);
      error.Populate();
      Json::Value arguments;
      // With a missing, null or primitive second argument, such as a string, `arguments` stays a
      // JSON null.
      if (info.Length() >= 2 && info[1].IsObject()) arguments = toJson(info[1]);
      auto native = std::make_unique<QuilthawErrorWrapper>(std::move(error), std::move(arguments));
      std::vector<napi_property_descriptor> getters;
      // Read-only through having no setter; enumerable and configurable, the attributes of a
      // property made by plain assignment.
      for (Property const& property : kProperties) {
        // The fourth slot is the getter and the fifth the setter.
        getters.push_back({property.name, nullptr, nullptr, &Get, nullptr, nullptr,
                           napi_property_attributes(napi_enumerable | napi_configurable),
                           reinterpret_cast<void*>(property.field)});
      }
      NAPI_THROW_IF_FAILED(env, napi_define_properties(env, self, getters.size(), getters.data()),
                           nullptr);
      // Binding comes last: until here the unique_ptr owns the wrapper and frees it if defining
      // the properties fails.
      bindNative(info.Env(), self, std::move(native), kTag);
      return self;
    } catch (Napi::Error const&) {
      throw;  // JSON.stringify of the arguments threw: the caller gets that exception as it is
    } catch (...) {
      // Other failures, such as a message left with an unfilled placeholder, are reported with the
      // code argument as the caller passed it.
      throw Napi::Error(
          env, FailedToGetErrorInfoException(info.Env(), info[0], std::current_exception()));
    }
  });
}

napi_value QuilthawErrorWrapper::Get(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    auto const& record =
        unwrapNative<QuilthawErrorWrapper>(info.Env(), info.This(), kTag, "QuilthawError").error_;
    switch (static_cast<Field>(reinterpret_cast<std::uintptr_t>(info.Data()))) {
      case Field::Action:
        return Napi::Number::New(env, record.action);
      case Field::Type:
        return Napi::Number::New(env, record.type);
      case Field::Error:
        return Napi::Number::New(env, record.code);
      case Field::Title:
        return Napi::String::New(env, record.title);
      case Field::Message:
        return Napi::String::New(env, record.message);
    }
    // Reached only if the data matches no enumerator; the entries of kProperties all return above.
    return Napi::Env(env).Undefined();
  });
}

}  // namespace tressolin_node
