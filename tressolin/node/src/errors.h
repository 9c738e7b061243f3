// The module's JavaScript error classes and the one mapping of native failures to JavaScript
// values. Everything here runs on the JavaScript thread.
//
// Mapping, first match decides: tressolin::DisconnectedError and tressolin::MethodNotSupportedError
// by type; then a standard exception whose text names one of the Python package's authentication
// exceptions ("pavlet.auth.AuthRejectedException", ...AuthTimedOutException,
// ...UnauthorizedException, ...AuthNoCloudException, in that order); then any standard exception
// as a plain Error with its text; then anything else as a plain Error with Boost's diagnostic
// information. The texts of the last two rows are logged at severity error.
#ifndef TRESSOLIN_NODE_ERRORS_H
#define TRESSOLIN_NODE_ERRORS_H

#include <napi.h>

#include <exception>
#include <string>

namespace tressolin_node {

// Makes the six classes (DisconnectedError, MethodNotSupportedError, AuthRejectedError,
// AuthTimedOutError, UnauthorizedError, AuthNoCloudError) and sets them on `exports` in that order.
void InitErrors(Napi::Env env, Napi::Object exports);

// Runs `script` in the current context and returns what it yields; throws std::runtime_error
// "Returned value not callable" when it yields nothing.
Napi::Value compileErrorClass(Napi::Env env, std::string const& script);

// The JavaScript value for `failure` (by the mapping above).
Napi::Value GetJSError(Napi::Env env, std::exception_ptr failure);
// Throws GetJSError(failure) into JavaScript as the pending exception. Never throws itself: should
// the mapping fail, a plain Error says so.
void ThrowJSError(Napi::Env env, std::exception_ptr failure) noexcept;
// Makes a JavaScript exception caught as Napi::Error pending again, unchanged.
void rethrowJSException(Napi::Error const& error) noexcept;

// A plain Error "<value as text> is not callable." (logged).
Napi::Value ObjectNotCallableException(Napi::Env env, Napi::Value value);
// A plain Error "Failed to get error info for error <code as text>: <diagnostic information of
// `failure`>" (logged).
Napi::Value FailedToGetErrorInfoException(Napi::Env env, Napi::Value code,
                                          std::exception_ptr failure);

// Writes `text` as one entry of severity error to the library's global log.
void logError(std::string const& text);

// Runs a binding's body: a JavaScript exception raised inside it (a conversion that threw) stays
// pending unchanged; any native failure is thrown into JavaScript through the mapping. No exception
// leaves it, so no native exception ever reaches Node-API.
template <typename Body>
napi_value guarded(napi_env env, Body&& body) noexcept {
  try {
    return body();
  } catch (Napi::Error const& e) {
    rethrowJSException(e);
  } catch (...) {
    ThrowJSError(Napi::Env(env), std::current_exception());
  }
  return nullptr;
}

// A JavaScript function whose body is the plain Node-API callback `body` (wrap it in guarded).
inline Napi::Function rawFunction(Napi::Env env, char const* name, napi_callback body) {
  napi_value function = nullptr;
  NAPI_THROW_IF_FAILED(env,
                       napi_create_function(env, name, NAPI_AUTO_LENGTH, body, nullptr, &function),
                       Napi::Function());
  return Napi::Function(env, function);
}

}  // namespace tressolin_node

#endif  // TRESSOLIN_NODE_ERRORS_H
