// Native objects bound to JavaScript objects of the module's classes. Accessors get no receiver
// check from the host, so every bound object carries its class's type tag and is unwrapped only
// after the tag was checked: a getter taken off one object and called on another throws a
// TypeError instead of reading foreign memory.
#ifndef TRESSOLIN_NODE_CLASS_SUPPORT_H
#define TRESSOLIN_NODE_CLASS_SUPPORT_H

#include <napi.h>

#include <memory>

#include "errors.h"

namespace tressolin_node {

// Ties `native` to `object` (which then owns it: it is deleted when the object is collected) and
// tags the object.
template <typename Native>
void bindNative(Napi::Env env, Napi::Object object, std::unique_ptr<Native> native,
                napi_type_tag const& tag) {
  NAPI_THROW_IF_FAILED_VOID(env, napi_type_tag_object(env, object, &tag));
  auto finalize = [](napi_env, void* data, void*) { delete static_cast<Native*>(data); };
  NAPI_THROW_IF_FAILED_VOID(env, napi_wrap(env, object, native.get(), finalize, nullptr, nullptr));
  native.release();
}

// The native object of `value`, or a TypeError when `value` is not an object of the tagged class.
template <typename Native>
Native& unwrapNative(Napi::Env env, Napi::Value value, napi_type_tag const& tag,
                     char const* className) {
  bool tagged = false;
  if (value.IsObject() && napi_check_object_type_tag(env, value, &tag, &tagged) != napi_ok) {
    throw Napi::Error::New(env);
  }
  void* native = nullptr;
  if (!tagged || napi_unwrap(env, value, &native) != napi_ok || native == nullptr) {
    throw Napi::TypeError::New(env, std::string("Illegal invocation: not a ") + className);
  }
  return *static_cast<Native*>(native);
}

// `value` as a function, or the not-callable error ("<value> is not callable.", logged) thrown.
inline Napi::Function callableArgument(Napi::Value value) {
  if (!value.IsFunction())
    throw Napi::Error(value.Env(), ObjectNotCallableException(value.Env(), value));
  return value.As<Napi::Function>();
}

// True inside a constructor call made with `new`.
inline bool isConstructCall(Napi::CallbackInfo const& info) { return !info.NewTarget().IsEmpty(); }

}  // namespace tressolin_node

#endif  // TRESSOLIN_NODE_CLASS_SUPPORT_H
