#include "errors.h"

#include <ostream>
#include <stdexcept>

#include "conversions.h"
#include "diagnostic.h"
#include "module_data.h"
#include "tressolin/api_version.h"
#include "tressolin/connection.h"
#include "tressolin/log.h"

namespace tressolin_node {
namespace {

struct ClassSpec {
  char const* name;
  char const* script;
  char const* message;  // what a mapped instance says
};

// Each class is declared inside a block of its own: a class declared at the top of a script would
// become a global binding of the context, and loading the module a second time into the same
// context (a second require after the cache was cleared) would then fail with a redeclaration.
constexpr ClassSpec kClasses[kErrorClassCount] = {
    {"DisconnectedError",
     "'use strict'; { class DisconnectedError extends Error { }; DisconnectedError }",
     "tressolin.DisconnectedError"},
    {"MethodNotSupportedError",
     "'use strict'; { class MethodNotSupportedError extends Error { }; MethodNotSupportedError }",
     "tressolin.MethodNotSupportedError"},
    {"AuthRejectedError",
     "'use strict'; { class AuthRejectedError extends Error { }; AuthRejectedError }",
     "tressolin.AuthRejectedError"},
    {"AuthTimedOutError",
     "'use strict'; { class AuthTimedOutError extends Error { }; AuthTimedOutError }",
     "tressolin.AuthTimedOutError"},
    {"UnauthorizedError",
     "'use strict'; { class UnauthorizedError extends Error { }; UnauthorizedError }",
     "tressolin.UnauthorizedError"},
    {"AuthNoCloudError",
     "'use strict'; { class AuthNoCloudError extends Error { }; AuthNoCloudError }",
     "tressolin.AuthNoCloudError"},
};

// The Python package's authentication exceptions, matched in this order in a failure's text.
struct AuthName {
  char const* pythonName;
  ErrorClass errorClass;
};
constexpr AuthName kAuthNames[] = {
    {"pavlet.auth.AuthRejectedException", ErrorClass::AuthRejected},
    {"pavlet.auth.AuthTimedOutException", ErrorClass::AuthTimedOut},
    {"pavlet.auth.UnauthorizedException", ErrorClass::Unauthorized},
    {"pavlet.auth.AuthNoCloudException", ErrorClass::AuthNoCloud},
};

Napi::Value instanceOf(Napi::Env env, ErrorClass which) {
  auto index = static_cast<int>(which);
  Napi::FunctionReference& ctor = moduleData(env).errorClasses[index];
  return ctor.New({Napi::String::New(env, kClasses[index].message)});
}

Napi::Value plainError(Napi::Env env, std::string const& message) {
  return Napi::Error::New(env, message).Value();
}

}  // namespace

void logError(std::string const& text) { TRESSOLIN_LOG(Error) << text << std::endl; }

Napi::Value compileErrorClass(Napi::Env env, std::string const& script) {
  napi_value result = nullptr;
  napi_status status = napi_run_script(env, Napi::String::New(env, script), &result);
  NAPI_THROW_IF_FAILED(env, status, Napi::Value());
  if (result == nullptr) throw std::runtime_error("Returned value not callable");
  return Napi::Value(env, result);
}

void InitErrors(Napi::Env env, Napi::Object exports) {
  ModuleData& data = moduleData(env);
  for (int i = 0; i < kErrorClassCount; ++i) {
    Napi::Value cls = compileErrorClass(env, kClasses[i].script);
    data.errorClasses[i] = Napi::Persistent(cls.As<Napi::Function>());
    exports.Set(kClasses[i].name, cls);
  }
}

Napi::Value GetJSError(Napi::Env env, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (tressolin::DisconnectedError const&) {
    return instanceOf(env, ErrorClass::Disconnected);
  } catch (tressolin::MethodNotSupportedError const&) {
    return instanceOf(env, ErrorClass::MethodNotSupported);
  } catch (std::exception const& e) {
    std::string const text = e.what();
    for (AuthName const& name : kAuthNames) {
      if (text.find(name.pythonName) != std::string::npos) return instanceOf(env, name.errorClass);
    }
    logError(text);
    return plainError(env, text);
  } catch (...) {
    std::string const text = qhcoreutils::diagnosticInformation(std::current_exception());
    logError(text);
    return plainError(env, text);
  }
}

void ThrowJSError(Napi::Env env, std::exception_ptr failure) noexcept {
  try {
    napi_throw(env, GetJSError(env, failure));
  } catch (...) {
    // Making the error itself failed (the environment is going away, or memory ran out).
    napi_throw_error(env, nullptr, "Failed to report a native failure");
  }
}

void rethrowJSException(Napi::Error const& error) noexcept {
  if (error.IsEmpty()) return;  // nothing to rethrow (the environment is terminating)
  try {
    napi_throw(error.Env(), error.Value());
  } catch (...) {
    // The error's value could not be read back (the environment is going): nobody to tell.
  }
}

Napi::Value ObjectNotCallableException(Napi::Env env, Napi::Value value) {
  std::string const message = toText(value) + " is not callable.";
  logError(message);
  return plainError(env, message);
}

Napi::Value FailedToGetErrorInfoException(Napi::Env env, Napi::Value code,
                                          std::exception_ptr failure) {
  std::string const message = "Failed to get error info for error " + toText(code) + ": " +
                              qhcoreutils::diagnosticInformation(failure);
  logError(message);
  return plainError(env, message);
}

}  // namespace tressolin_node
