// The public face of the endpoint: JsonRpc forwards to its private part; Response and the
// exception types.
#include <json/writer.h>

#include "jsonrpc_private.h"

// ---- exceptions

JsonRpcInvalidOutputStream::JsonRpcInvalidOutputStream()
    : std::runtime_error("Invalid JsonRpcOutputStream") {}

JsonRpcInputLimitExceeded::JsonRpcInputLimitExceeded(std::string const& what)
    : std::runtime_error(what) {}

namespace {
std::string exceptionText(std::string const& methodName, Json::Value const& params,
                          std::string const& message, Json::Value const& data) {
  Json::FastWriter writer;  // its text ends with a line feed, which the format keeps
  return "JsonRpcException(methodName=" + methodName + "\n  params=" + writer.write(params) +
         "\n  message=" + message + "\n  data=" + writer.write(data);
}
}  // namespace

// The what() text is built once from the arguments and leaves the code out, so code_ is the one
// place that keeps it.
JsonRpcException::JsonRpcException(std::string const& methodName, Json::Value const& params,
                                   int code, std::string const& message, Json::Value const& data)
    : std::runtime_error(exceptionText(methodName, params, message, data)),
      methodName_(methodName),
      params_(params),
      code_(code),
      message_(message),
      data_(data) {}

// ---- handlers

void JsonRpcNotification::invoke(Json::Value const& params, std::shared_ptr<Response>) {
  invoke(params);
}

// ---- Response

void JsonRpcMethod::Response::Private::ensureValid() const {
  // Tested first, so a Response that was answered before its endpoint went away reports that it
  // was sent.
  if (sent) throw std::runtime_error("Response already sent");
  if (!endpoint) throw std::runtime_error("Response connection died");
}

JsonRpcMethod::Response::Response(JsonRpcPrivate* endpoint, Json::Value const& id)
    : d_(new Private(endpoint, id)) {}

JsonRpcMethod::Response::~Response() = default;

Json::Value JsonRpcMethod::Response::id() const { return d_->id; }

void JsonRpcMethod::Response::sendResult(Json::Value const& result) {
  // sendResponse hands back the list's reference, which may be the last one. Released before the
  // lock guard, it would destroy the mutex while it is still locked.
  std::shared_ptr<Response> released;  // outlives the lock below
  std::lock_guard<std::mutex> lock(d_->mutex);
  d_->ensureValid();
  // Set before the write, so a write that throws still uses up the Response: a second attempt gets
  // "Response already sent".
  d_->sent = true;
  released = d_->endpoint->sendResponse(this, JsonRpcPrivate::makeResult(d_->id, result));
}

// The code is fixed at -32603 and so is the message; the caller supplies `data` alone, and a null
// `data` leaves that field out of the error.
void JsonRpcMethod::Response::sendError(Json::Value const& data) {
  std::shared_ptr<Response> released;
  std::lock_guard<std::mutex> lock(d_->mutex);
  d_->ensureValid();
  d_->sent = true;
  released = d_->endpoint->sendResponse(
      this, JsonRpcPrivate::makeErrorResponse(d_->id, -32603, "error in client method", data));
}

// Takes the same mutex as a send, so the endpoint's destructor, which calls this, waits for a
// reply being written. Later sends throw from ensureValid, while id() keeps working.
void JsonRpcMethod::Response::invalidate() {
  std::lock_guard<std::mutex> lock(d_->mutex);
  d_->endpoint = nullptr;
}

// ---- JsonRpc

JsonRpc::JsonRpc() : d_(new JsonRpcPrivate(std::weak_ptr<JsonRpcOutputStream>())) {}

JsonRpc::~JsonRpc() = default;

// A private part's stream is const, so a new stream means a new part. Methods and limits carry
// over; calls still pending get a null message, unanswered Responses are invalidated, half-read
// input is dropped and ids restart at 0.
void JsonRpc::setOutputStream(std::weak_ptr<JsonRpcOutputStream> stream) {
  std::unique_ptr<JsonRpcPrivate> fresh(new JsonRpcPrivate(std::move(stream)));
  fresh->copyConfigurationFrom(*d_);
  // Swapped in before the old part is destroyed, so a callback run by the teardown that calls
  // invoke() here already reaches the new part.
  d_.swap(fresh);
  fresh.reset();  // tears the old part down
}

void JsonRpc::addMethod(std::string const& name, std::weak_ptr<JsonRpcMethod> method) {
  d_->addMethod(name, std::move(method));
}

void JsonRpc::removeMethod(std::string const& name) { d_->removeMethod(name); }

void JsonRpc::invoke(std::string const& name, Json::Value const& params,
                     std::weak_ptr<JsonRpcCallback> callback) {
  d_->sendRequest(name, params, nullptr, std::move(callback));
}

void JsonRpc::invokeShared(std::string const& name, Json::Value const& params,
                           std::shared_ptr<JsonRpcCallback> callback) {
  // Taken before the move: afterwards `callback` is empty, and an empty weak reference would turn
  // the request into a notification without an id.
  std::weak_ptr<JsonRpcCallback> weak = callback;
  d_->sendRequest(name, params, std::move(callback), std::move(weak));
}

void JsonRpc::invokeRaw(std::string const& name, Json::Value const& params, char const* bytes,
                        unsigned long length, std::shared_ptr<JsonRpcCallback> callback) {
  std::weak_ptr<JsonRpcCallback> weak = callback;
  d_->sendRequest(name, params, std::move(callback), std::move(weak), bytes, length);
}

void JsonRpc::feedInput(char const* bytes, unsigned long length) { d_->feed(bytes, length); }

void JsonRpc::feedInput(std::string const& bytes) { d_->feed(bytes); }

void JsonRpc::feedEOF() { d_->feedeof(); }

void JsonRpc::setRawHandler(RawHandler handler, unsigned long length) {
  d_->setRawHandler(std::move(handler), length);
}

void JsonRpc::setLimits(JsonRpcLimits const& limits) { d_->setLimits(limits); }

JsonRpcLimits JsonRpc::limits() const { return d_->limits(); }
