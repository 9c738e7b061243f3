// The class adapter through which every JavaScript class of the addon is defined: a class supplies
// its name, its native factory and its prototype methods; the adapter registers the class once per
// Node.js environment, constructs it with or without `new`, ties the native object to its
// JavaScript object (deleted when that is collected), and unwraps receivers and arguments only
// after checking the class's type tag. Every entry point catches what native code throws: a
// JavaScript error passes unchanged, any other failure is thrown as its text, as a string.
#ifndef NODEKOLV_ADDON_ADAPTER_H
#define NODEKOLV_ADDON_ADAPTER_H

#include <napi.h>

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "values.h"

namespace nodekolv_addon {

// Per environment: the constructor functions of the registered classes, by class name.
struct ModuleData {
  std::map<std::string, Napi::FunctionReference> classes;
};

inline ModuleData& moduleData(Napi::Env env) {
  auto* data = env.GetInstanceData<ModuleData>();
  if (data == nullptr) {
    data = new ModuleData;
    env.SetInstanceData(data);
  }
  return *data;
}

// Runs `body`, turning whatever it throws into the pending JavaScript exception.
template <typename Body>
napi_value guarded(napi_env env, Body&& body) {
  try {
    return body();
  } catch (Napi::Error const& e) {
    e.ThrowAsJavaScriptException();
  } catch (StringFailure const& f) {
    throwString(Napi::Env(env), f.text);
  } catch (std::exception const& e) {
    throwString(Napi::Env(env), e.what());
  } catch (...) {
    throwString(Napi::Env(env), "unknown native failure");
  }
  return nullptr;
}

template <typename T>
class V8Adapter {
 public:
  using Method = Napi::Value (T::*)(Napi::CallbackInfo const&);
  using StaticFunction = Napi::Value (*)(Napi::CallbackInfo const&);
  struct ClassDescription {
    std::string className;
    // Returns a new native object, or null; may throw.
    T* (*factory)(Napi::CallbackInfo const&) = nullptr;
    std::map<std::string, Method> methods;
    // Functions of the constructor itself.
    std::map<std::string, StaticFunction> staticFunctions;
  };

  virtual ~V8Adapter() = default;

  // Registers the class in `env` on first use; sets the constructor on `exports` when given.
  static Napi::Function Init(Napi::Env env, Napi::Object* exports = nullptr) {
    ModuleData& data = moduleData(env);
    ClassDescription const& d = description();
    auto found = data.classes.find(d.className);
    if (found == data.classes.end()) {
      std::vector<napi_property_descriptor> props;
      for (auto const& [name, method] : d.methods) {
        napi_property_descriptor p{};
        p.utf8name = name.c_str();
        p.method = &V8Adapter::callMethod;
        p.attributes = napi_default;
        p.data = const_cast<Method*>(&method);
        props.push_back(p);
      }
      for (auto const& [name, function] : d.staticFunctions) {
        napi_property_descriptor p{};
        p.utf8name = name.c_str();
        p.method = &V8Adapter::callStatic;
        p.attributes = static_cast<napi_property_attributes>(napi_default | napi_static);
        p.data = const_cast<StaticFunction*>(&function);
        props.push_back(p);
      }
      napi_value ctor = nullptr;
      NAPI_THROW_IF_FAILED(
          env,
          napi_define_class(env, d.className.c_str(), d.className.size(), &V8Adapter::New, nullptr,
                            props.size(), props.data(), &ctor),
          Napi::Function());
      found = data.classes.emplace(d.className, Napi::Persistent(Napi::Function(env, ctor))).first;
    }
    Napi::Function ctor = found->second.Value();
    if (exports != nullptr) exports->Set(d.className, ctor);
    return ctor;
  }

  // Constructs an instance exactly as `new` with these arguments would.
  static Napi::Object NewInstance(Napi::Env env, std::vector<napi_value> const& args) {
    Napi::EscapableHandleScope scope(env);
    return scope.Escape(Init(env).New(args)).template As<Napi::Object>();
  }

  // The native object of `value`, or a TypeError when it is not an instance of the class.
  static T& unwrap(Napi::Env env, Napi::Value value) {
    bool tagged = false;
    if (value.IsObject() &&
        napi_check_object_type_tag(env, value, &T::kTypeTag, &tagged) != napi_ok) {
      throw Napi::Error::New(env);
    }
    void* native = nullptr;
    if (!tagged || napi_unwrap(env, value, &native) != napi_ok || native == nullptr) {
      throw Napi::TypeError::New(env, "not a " + description().className + " object");
    }
    return *static_cast<T*>(native);
  }

 private:
  static ClassDescription const& description() {
    static ClassDescription const d = T::describeClass();
    return d;
  }

  static napi_value New(napi_env rawEnv, napi_callback_info rawInfo) {
    return guarded(rawEnv, [&]() -> napi_value {
      Napi::CallbackInfo info(rawEnv, rawInfo);
      Napi::Env env = info.Env();
      if (info.NewTarget().IsEmpty()) {
        std::vector<napi_value> args;
        for (std::size_t i = 0; i < info.Length(); ++i) args.push_back(info[i]);
        return Init(env).New(args);
      }
      std::unique_ptr<T> native(description().factory(info));
      if (!native) throw StringFailure{"No object returned from native constructor."};
      Napi::Object self = info.This().As<Napi::Object>();
      NAPI_THROW_IF_FAILED(env, napi_type_tag_object(env, self, &T::kTypeTag), nullptr);
      auto finalize = [](napi_env, void* p, void*) { delete static_cast<T*>(p); };
      NAPI_THROW_IF_FAILED(env, napi_wrap(env, self, native.get(), finalize, nullptr, nullptr),
                           nullptr);
      native.release();
      return self;
    });
  }

  static napi_value callStatic(napi_env rawEnv, napi_callback_info rawInfo) {
    return guarded(rawEnv, [&]() -> napi_value {
      Napi::CallbackInfo info(rawEnv, rawInfo);
      return (*static_cast<StaticFunction*>(info.Data()))(info);
    });
  }

  static napi_value callMethod(napi_env rawEnv, napi_callback_info rawInfo) {
    return guarded(rawEnv, [&]() -> napi_value {
      Napi::CallbackInfo info(rawEnv, rawInfo);
      T& self = unwrap(info.Env(), info.This());
      Method method = *static_cast<Method*>(info.Data());
      return (self.*method)(info);
    });
  }
};

}  // namespace nodekolv_addon

#endif  // NODEKOLV_ADDON_ADAPTER_H
