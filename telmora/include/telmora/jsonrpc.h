// A symmetric JSON-RPC 2.0 peer over one byte stream (libtelmora).
//
// `JsonRpc` sends requests and notifications, matches responses to requests by id, and serves
// methods and notifications registered by name. It owns no thread and no socket: outgoing messages
// go to a `JsonRpcOutputStream`, incoming bytes are fed to it by the caller (normally a
// connection's service thread), and every handler and callback runs on the thread that feeds or
// calls it.
//
// Threads: `invoke*`, `addMethod`, `removeMethod` and the `Response` operations may be called from
// any thread at once, also from inside handlers and callbacks. Feeding (`feedInput`, `feedEOF`,
// `setRawHandler`) happens on one thread at a time. `setOutputStream` and the destructor must not
// run concurrently with anything else on the same endpoint.
//
// Errors: every failure is an exception derived from std::runtime_error.
#ifndef TELMORA_JSONRPC_H
#define TELMORA_JSONRPC_H

#include <json/value.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "telmora/export.h"
#include "telmora/json_rpc_stream.h"

class JsonRpcPrivate;

// Where the endpoint writes. One `write` call per message (and one more for a raw payload).
class TELMORA_EXPORT JsonRpcOutputStream {
 public:
  virtual ~JsonRpcOutputStream() = default;
  // Writes all `length` bytes or throws.
  virtual void write(char const* bytes, unsigned long length) = 0;
};

// The receiver of one call's reply.
class TELMORA_EXPORT JsonRpcCallback {
 public:
  virtual ~JsonRpcCallback() = default;
  // Gets the whole response message ("jsonrpc", "result" or "error", "id"), or a null value when
  // the endpoint goes away before the reply came. Runs on the feeding (or tearing-down) thread.
  virtual void response(Json::Value const& message) = 0;
};

// A handler of incoming requests. Registered by weak reference: the endpoint never owns it.
class TELMORA_EXPORT JsonRpcMethod {
 public:
  class Response;

  virtual ~JsonRpcMethod() = default;
  // `response` is null for a notification. A request is answered through `response`, at once or
  // later and from any thread. A std::exception thrown here answers the request with the error
  // -32603 "exception in method" (unless the handler answered first).
  virtual void invoke(Json::Value const& params, std::shared_ptr<Response> response) = 0;
};

// The reply handle of one incoming request; made by the endpoint only.
class TELMORA_EXPORT JsonRpcMethod::Response {
 public:
  Response(JsonRpcPrivate* endpoint, Json::Value const& id);
  Response(Response const&) = delete;
  Response& operator=(Response const&) = delete;
  ~Response();  // sends nothing

  Json::Value id() const;

  // Send the one reply of the request. A second send throws "Response already sent"; a send after
  // the endpoint went away throws "Response connection died"; write errors pass through (the
  // Response then counts as sent).
  void sendResult(Json::Value const& result);
  // An error reply with code -32603, message "error in client method" and `data` as "data" (left
  // out when null).
  void sendError(Json::Value const& data);

  // Detaches the handle from its endpoint; later sends throw "Response connection died".
  void invalidate();

  class TELMORA_HIDDEN Private;

 private:
  friend class JsonRpcPrivate;
  std::unique_ptr<Private> d_;
};

// A handler of incoming notifications: never answers.
class TELMORA_EXPORT JsonRpcNotification : public JsonRpcMethod {
 public:
  void invoke(Json::Value const& params, std::shared_ptr<Response> response) override;
  virtual void invoke(Json::Value const& params) = 0;
};

// Any write while the output stream is unset or its object is gone.
class TELMORA_EXPORT JsonRpcInvalidOutputStream : public std::runtime_error {
 public:
  JsonRpcInvalidOutputStream();
};

// The input broke a limit of the endpoint (a message text or a raw payload larger than allowed).
// Thrown out of the feeding operation; the owner should end the connection.
class TELMORA_EXPORT JsonRpcInputLimitExceeded : public std::runtime_error {
 public:
  explicit JsonRpcInputLimitExceeded(std::string const& what);
};

// An error reply of a named call, for callers that want one exception type for them.
class TELMORA_EXPORT JsonRpcException : public std::runtime_error {
 public:
  JsonRpcException(std::string const& methodName, Json::Value const& params, int code,
                   std::string const& message, Json::Value const& data);

  std::string const& methodName() const { return methodName_; }
  Json::Value const& params() const { return params_; }
  int code() const { return code_; }
  std::string const& message() const { return message_; }
  Json::Value const& data() const { return data_; }

 private:
  std::string methodName_;
  Json::Value params_;
  int code_;
  std::string message_;
  Json::Value data_;
};

// Bounds on what the peer can make the endpoint hold in memory.
struct TELMORA_EXPORT JsonRpcLimits {
  // The longest message text, in bytes. Past it the feeding operation throws
  // JsonRpcInputLimitExceeded.
  unsigned long maxMessageBytes = 16ul << 20;
  // The largest raw payload a handler may arm. A larger announcement makes the feeding operation
  // throw JsonRpcInputLimitExceeded once the handler returns, before any buffer is allocated.
  unsigned long maxRawBytes = 64ul << 20;
};

class TELMORA_EXPORT JsonRpc {
 public:
  JsonRpc();
  JsonRpc(JsonRpc const&) = delete;
  JsonRpc& operator=(JsonRpc const&) = delete;
  // Answers every pending call with a null message and invalidates every outstanding Response.
  ~JsonRpc();

  // Starts afresh on a new stream: the registered methods and limits are kept; pending calls are
  // answered with null, outstanding Responses invalidated, partly received input dropped, and ids
  // start again at 0.
  void setOutputStream(std::weak_ptr<JsonRpcOutputStream> stream);

  // Registers `method` under `name` (replacing any earlier one); removing an unknown name is a
  // no-op. Safe while another thread dispatches.
  void addMethod(std::string const& name, std::weak_ptr<JsonRpcMethod> method);
  void removeMethod(std::string const& name);

  // Sends a request whose callback the caller keeps alive; an empty or expired callback makes it a
  // notification (no id). On a failed write the exception passes to the caller and the call is
  // forgotten (its callback is not called).
  void invoke(std::string const& name, Json::Value const& params,
              std::weak_ptr<JsonRpcCallback> callback);
  // As `invoke`, but the endpoint keeps the callback alive until the reply; null: a notification.
  void invokeShared(std::string const& name, Json::Value const& params,
                    std::shared_ptr<JsonRpcCallback> callback);
  // As `invokeShared`, followed on the stream by `length` raw bytes, with no other message between.
  void invokeRaw(std::string const& name, Json::Value const& params, char const* bytes,
                 unsigned long length, std::shared_ptr<JsonRpcCallback> callback);

  void feedInput(char const* bytes, unsigned long length);
  void feedInput(std::string const& bytes);
  void feedEOF();

  // Arms `handler` for the `length` raw bytes that follow the message being dispatched (or the raw
  // payload being handled). Called only from handlers, on the feeding thread.
  void setRawHandler(RawHandler handler, unsigned long length);

  void setLimits(JsonRpcLimits const& limits);
  JsonRpcLimits limits() const;

 private:
  std::unique_ptr<JsonRpcPrivate> d_;
};

#endif  // TELMORA_JSONRPC_H
