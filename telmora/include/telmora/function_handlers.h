// Handlers made of a function, for callers that register a lambda rather than a class of their own
// (tests, examples, tools). They run wherever the endpoint dispatches: on the thread that feeds it.
#ifndef TELMORA_FUNCTION_HANDLERS_H
#define TELMORA_FUNCTION_HANDLERS_H

#include <functional>
#include <memory>
#include <utility>

#include "telmora/jsonrpc.h"

// The answering side of one incoming message. A peer may send any method as a notification (no
// id, or a null one), and then nobody waits for an answer: sends do nothing, so a handler never
// has to test for that case to stay safe.
class JsonRpcReply {
 public:
  explicit JsonRpcReply(std::shared_ptr<JsonRpcMethod::Response> response)
      : response_(std::move(response)) {}

  // False for a notification.
  bool expected() const { return response_ != nullptr; }
  // The reply handle, for a handler that answers later; null for a notification.
  std::shared_ptr<JsonRpcMethod::Response> const& response() const { return response_; }

  // As the Response's operations; nothing happens for a notification.
  void sendResult(Json::Value const& result) const {
    if (response_) response_->sendResult(result);
  }
  void sendError(Json::Value const& data) const {
    if (response_) response_->sendError(data);
  }

 private:
  std::shared_ptr<JsonRpcMethod::Response> response_;
};

// A method whose invoke calls the function with the params and the reply.
class JsonRpcFunctionMethod : public JsonRpcMethod {
 public:
  using Fn = std::function<void(Json::Value const&, JsonRpcReply const&)>;
  explicit JsonRpcFunctionMethod(Fn fn) : fn_(std::move(fn)) {}
  void invoke(Json::Value const& params, std::shared_ptr<Response> response) override {
    fn_(params, JsonRpcReply(std::move(response)));
  }

 private:
  Fn fn_;
};

// A notification handler whose invoke calls the function with the params.
class JsonRpcFunctionNotification : public JsonRpcNotification {
 public:
  using JsonRpcNotification::invoke;
  using Fn = std::function<void(Json::Value const&)>;
  explicit JsonRpcFunctionNotification(Fn fn) : fn_(std::move(fn)) {}
  void invoke(Json::Value const& params) override { fn_(params); }

 private:
  Fn fn_;
};

#endif  // TELMORA_FUNCTION_HANDLERS_H
