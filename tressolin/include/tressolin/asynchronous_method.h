// The call layer: every request the printer library sends goes through an AsynchronousMethod,
// which logs the call, writes it on the calling thread and hands back a future of the reply's
// "result". Every failure of the call (an error or malformed reply, a connection that is closed or
// has ended, a failed write) is stored in that future, never thrown; only parameters that are not a
// JSON object are refused at once.
//
// A successful reply fulfils the future on the connection's service thread; a failed one is stored
// from a short-lived thread of its own, so no continuation of a failed call runs on the service
// thread. Continuations attached with a default `.then()` run on a new thread each.
#ifndef TRESSOLIN_ASYNCHRONOUS_METHOD_H
#define TRESSOLIN_ASYNCHRONOUS_METHOD_H

#include <json/value.h>

#include <boost/thread/future.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "telmora/jsonrpc.h"
#include "tressolin/export.h"

namespace tressolin {

class CallTracker;

// A reply that is not a plain success; the text is the whole reply in the JSON library's styled
// form ("null\n" for a call abandoned without a reply).
class TRESSOLIN_EXPORT JsonRpcErrorResponse : public std::runtime_error {
 public:
  explicit JsonRpcErrorResponse(std::string const& text);
};

// The base of every request class: one method's wire name and what of its calls is logged.
class TRESSOLIN_EXPORT AsynchronousMethod {
 public:
  explicit AsynchronousMethod(std::string const& name);
  virtual ~AsynchronousMethod();

  // Sends the request; the future holds the reply's "result" or the failure. Throws only
  // std::runtime_error "params not an object: ..." (nothing is sent then).
  boost::future<Json::Value> invoke(JsonRpc& rpc, Json::Value const& params);
  // As invoke, with `length` raw bytes right after the message on the stream. The bytes need to
  // stay valid only until this returns.
  boost::future<Json::Value> invokeRaw(JsonRpc& rpc, Json::Value const& params, char const* bytes,
                                       std::size_t length);
  // Sends the method as a notification; write errors pass to the caller.
  void notify(JsonRpc& rpc, Json::Value const& params);

  std::string const& methodName() const { return *name; }

  // Read when a call starts. With logParameters off (requests that carry credentials) neither the
  // parameters nor the reply's values are logged: the response entry says only that a reply came,
  // and the error entry keeps the error's code and message.
  bool logParameters;
  bool logResponse;
  bool logErrors;

 private:
  // What invoke and invokeRaw share once they have logged: register the call, send it with `send`,
  // and store a failure of the send in the future.
  boost::future<Json::Value> start(
      JsonRpc& rpc, Json::Value const& params,
      std::function<void(std::shared_ptr<JsonRpcCallback> const&)> const& send);

  std::shared_ptr<std::string> name;
};

// The endpoint's callback for one call: settles the call's promise with the reply.
class TRESSOLIN_EXPORT AsynchronousInvocation : public JsonRpcCallback {
 public:
  // `carriesCredentials`: log no values of this call's reply.
  AsynchronousInvocation(std::shared_ptr<std::string> name, bool logResponse, bool logErrors,
                         bool carriesCredentials = false);
  ~AsynchronousInvocation() override;

  // The whole reply message, or null when the endpoint went away before it came.
  void response(Json::Value const& message) override;

  std::shared_ptr<boost::promise<Json::Value>> const& promise() const { return promise_; }

 private:
  friend class AsynchronousMethod;
  // Registers the call with the connection that owns `rpc` (if any), so the call fails when that
  // connection ends instead of waiting for ever.
  void track(JsonRpc const& rpc);
  // The call could not be sent: stores the failure at once (caller's thread).
  void failNow(boost::exception_ptr const& failure);
  bool untrack();

  std::shared_ptr<std::string> name_;
  bool logResponse_;
  bool logErrors_;
  std::shared_ptr<boost::promise<Json::Value>> promise_;
  bool carriesCredentials_;
  std::shared_ptr<CallTracker> tracker_;
  std::uint64_t token_ = 0;
};

TRESSOLIN_EXPORT Json::Value toJson(bool value);
TRESSOLIN_EXPORT Json::Value toJson(int value);
TRESSOLIN_EXPORT Json::Value toJson(unsigned int value);
TRESSOLIN_EXPORT Json::Value toJson(float value);  // the float's own value, widened
TRESSOLIN_EXPORT Json::Value toJson(double value);
TRESSOLIN_EXPORT Json::Value toJson(std::string const& value);
TRESSOLIN_EXPORT Json::Value toJson(std::vector<std::string> const& value);

}  // namespace tressolin

#endif  // TRESSOLIN_ASYNCHRONOUS_METHOD_H
