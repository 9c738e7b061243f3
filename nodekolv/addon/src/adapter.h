// The class adapter through which every JavaScript class of the addon is defined: a class supplies
// its name, its native factory and its prototype methods; the adapter registers the class once per
// Node.js environment, constructs it with or without `new`, ties the native object to its
// JavaScript object (deleted when that is collected), and unwraps receivers and arguments only
// after checking the class's type tag. Every entry point catches what native code throws: a
// JavaScript error passes unchanged, any other failure is thrown as its text, as a string.
#ifndef NODEKOLV_ADDON_ADAPTER_H
#define NODEKOLV_ADDON_ADAPTER_H

#include <napi.h>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "async_work.h"
#include "values.h"

namespace nodekolv_addon {

class NativeHolders;
class WrappedObject;

// What a wrapped object's finalizer and its environment's NativeHolders share: `object` is null
// once NativeHolders has freed it.
struct WrapRecord {
  WrappedObject* object = nullptr;
  napi_ref self = nullptr;           // weak, from napi_wrap: empty once the collector took it
  NativeHolders* holders = nullptr;  // while listed there
};

// Per environment: the wrapped objects that hold native memory. Node.js runs the finalizer of a
// collected object only once its loop turns, so a script that drops such objects in a
// synchronous loop (a new NodeMesh for each load) held every one, however often the collector
// ran, until its loop turned or its environment ended; a worker ending there freed them all
// before it could end, and every load of the loop took fresh memory. The collector empties an
// object's weak reference as it takes the object, so a sweep frees those at once, and their
// finalizers later find nothing left to free. On the environment's thread only.
class NativeHolders {
 public:
  NativeHolders() = default;
  NativeHolders(NativeHolders const&) = delete;
  NativeHolders& operator=(NativeHolders const&) = delete;
  // The records outlive the list: their finalizers free them.
  ~NativeHolders();

  void list(WrapRecord* record);
  void unlist(WrapRecord* record);
  // Native memory told to the collector by listed objects.
  void grew(std::int64_t bytes) { grown_ += bytes; }
  // Frees the listed objects that the collector has taken and gives their memory back to it.
  // It looks once the collector has run since its last look (a look before would find nothing
  // new), and the listed objects have told of kSweepAfterBytes since then, and of
  // kSweepBytesPerObject more for each of them, so that a look costs little beside the work
  // that made the memory.
  void sweep(napi_env env);

  static constexpr std::int64_t kSweepAfterBytes = std::int64_t(32) << 20;
  static constexpr std::int64_t kSweepBytesPerObject = std::int64_t(4) << 10;

 private:
  // Whether the collector has run since the last look: it takes `collected_`'s object, made
  // then and held by nothing else.
  bool collectedSinceLastLook(napi_env env) const;

  std::unordered_set<WrapRecord*> records_;
  std::int64_t grown_ = 0;
  napi_env env_ = nullptr;
  napi_ref collected_ = nullptr;  // weak
};

// The native side of every wrapped object: what it has told the collector it holds.
class WrappedObject {
 public:
  WrappedObject() = default;
  WrappedObject(WrappedObject const&) = delete;
  WrappedObject& operator=(WrappedObject const&) = delete;
  virtual ~WrappedObject() = default;

  // Tells the collector how many bytes of native memory this object holds now, so that many
  // dropped objects make it collect; what was told is given back when the object is freed.
  void reportExternalBytes(Napi::Env env, std::int64_t bytes);
  std::int64_t reportedBytes() const { return externalBytes_; }

 private:
  template <typename T>
  friend class V8Adapter;
  std::int64_t externalBytes_ = 0;
  WrapRecord* record_ = nullptr;  // set once wrapped
};

// Per environment: the constructor functions of the registered classes, by class name, and the
// objects that hold native memory.
struct ModuleData {
  std::map<std::string, Napi::FunctionReference> classes;
  NativeHolders holders;
};

inline ModuleData& moduleData(Napi::Env env) {
  auto* data = env.GetInstanceData<ModuleData>();
  if (data == nullptr) {
    data = new ModuleData;
    env.SetInstanceData(data);
  }
  return *data;
}

// Runs `body`, turning whatever it throws into the pending JavaScript exception. No native
// exception leaves it, whatever state the environment is in: when the host refuses the throw (the
// environment is going: a terminated worker, the process's exit) the failure has nobody to reach
// and is dropped. A synchronous call stopped because its environment is going (EnvironmentGoing)
// throws a text that only a script still running there, such as an "exit" listener, can see.
template <typename Body>
napi_value guarded(napi_env env, Body&& body) noexcept {
  try {
    return body();
  } catch (Napi::Error const& e) {
    napi_value value = nullptr;
    try {
      value = e.Value();
    } catch (...) {
    }
    if (value != nullptr) napi_throw(env, value);
  } catch (StringFailure const& f) {
    throwString(Napi::Env(env), f.text);
  } catch (EnvironmentGoing const&) {
    throwString(Napi::Env(env), "stopped: the environment is going");
  } catch (std::exception const& e) {
    throwString(Napi::Env(env), e.what());
  } catch (...) {
    throwString(Napi::Env(env), "unknown native failure");
  }
  return nullptr;
}

template <typename T>
class V8Adapter : public WrappedObject {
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

  // Native memory the object holds beyond its own size; a class with native state hides this.
  std::int64_t nativeBytes() const { return 0; }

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
        // Writable, enumerable and configurable, as plain assignment makes them: applications
        // wrap and stub them.
        p.attributes = napi_default_jsproperty;
        p.data = const_cast<Method*>(&method);
        props.push_back(p);
      }
      for (auto const& [name, function] : d.staticFunctions) {
        napi_property_descriptor p{};
        p.utf8name = name.c_str();
        p.method = &V8Adapter::callStatic;
        p.attributes = static_cast<napi_property_attributes>(napi_default_jsproperty | napi_static);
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
      // Before the new object takes its memory, what dropped ones held is given back.
      moduleData(env).holders.sweep(env);
      std::unique_ptr<T> native(description().factory(info));
      if (!native) throw StringFailure{"No object returned from native constructor."};
      Napi::Object self = info.This().As<Napi::Object>();
      NAPI_THROW_IF_FAILED(env, napi_type_tag_object(env, self, &T::kTypeTag), nullptr);
      auto record = std::make_unique<WrapRecord>();
      record->object = native.get();
      // `p` is the object, which NativeHolders may have freed already: the record tells.
      auto finalize = [](napi_env env, void*, void* hint) {
        std::unique_ptr<WrapRecord> const record(static_cast<WrapRecord*>(hint));
        if (record->holders != nullptr) record->holders->unlist(record.get());
        if (record->object != nullptr) {
          std::int64_t const reported = record->object->reportedBytes();
          delete record->object;
          std::int64_t ignored = 0;
          if (reported != 0) napi_adjust_external_memory(env, -reported, &ignored);
        }
        napi_delete_reference(env, record->self);
      };
      NAPI_THROW_IF_FAILED(
          env, napi_wrap(env, self, native.get(), finalize, record.get(), &record->self), nullptr);
      T* const wrapped = native.release();
      wrapped->record_ = record.release();
      wrapped->reportExternalBytes(env, wrapped->nativeBytes());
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
