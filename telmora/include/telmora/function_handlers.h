// Handlers made of a function, for callers that register a lambda rather than a class of their own
// (tests, examples, tools). They run wherever the endpoint dispatches: on the thread that feeds it.
#ifndef TELMORA_FUNCTION_HANDLERS_H
#define TELMORA_FUNCTION_HANDLERS_H

#include <functional>
#include <memory>
#include <utility>

#include "telmora/jsonrpc.h"

// A method whose invoke calls the function with the params and the reply handle.
class JsonRpcFunctionMethod : public JsonRpcMethod {
 public:
  using Fn = std::function<void(Json::Value const&, std::shared_ptr<Response>)>;
  explicit JsonRpcFunctionMethod(Fn fn) : fn_(std::move(fn)) {}
  void invoke(Json::Value const& params, std::shared_ptr<Response> response) override {
    fn_(params, std::move(response));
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
