// Stand-in: the parts of the JSON-RPC endpoint that the generated catalogue uses.
#ifndef STUB_TELMORA_JSON_RPC_H
#define STUB_TELMORA_JSON_RPC_H

#include <json/value.h>

#include <memory>
#include <string>

class JsonRpcMethod {
 public:
  class Response {
   public:
    void sendResult(Json::Value const& result);
    void sendError(Json::Value const& data);
  };

  virtual ~JsonRpcMethod();
  // response is null when the message had no id, so an implementation has to check it before
  // answering.
  virtual void invoke(Json::Value const& params,
                      std::shared_ptr<JsonRpcMethod::Response> response) = 0;
};

class JsonRpcNotification : public JsonRpcMethod {
 public:
  // Drops the response and forwards to the overload below, so a notification has no way to answer.
  void invoke(Json::Value const& params,
              std::shared_ptr<JsonRpcMethod::Response> response) override;
  virtual void invoke(Json::Value const& params) = 0;
};

class JsonRpc {
 public:
  // Takes no ownership: whoever registers a method must keep it alive.
  void addMethod(std::string const& name, std::weak_ptr<JsonRpcMethod> method);
  void removeMethod(std::string const& name);
};

#endif
