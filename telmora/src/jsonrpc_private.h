// The private part of a JsonRpc: its output stream, framer, method table, pending calls and
// outstanding replies, and the locks that let several threads use one endpoint.
//
// Lock order: a Response's lock, then outstandingMutex_, then writeMutex_. pendingMutex_ and
// methodsMutex_ are never held while anything else is taken or any handler or callback runs.
#ifndef TELMORA_SRC_JSONRPC_PRIVATE_H
#define TELMORA_SRC_JSONRPC_PRIVATE_H

#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "json_reader.h"
#include "telmora/jsonrpc.h"

class JsonRpcMethod::Response::Private {
 public:
  Private(JsonRpcPrivate* endpoint, Json::Value const& id) : endpoint(endpoint), id(id) {}

  // REQUIRES: mutex held. Throws when the Response cannot send any more.
  void ensureValid() const;

  std::mutex mutex;
  JsonRpcPrivate* endpoint;  // GUARDED_BY(mutex); null once invalidated
  Json::Value const id;
  bool sent = false;  // GUARDED_BY(mutex)
};

// Lines on the standard error stream about failures the peer cannot be told of. A peer that keeps
// provoking them must not flood the stream: at most kBurst lines a second; the first line after a
// quiet spell is followed by one that says how many were left out. Used on the feeding thread
// only.
class StderrLimiter {
 public:
  static constexpr unsigned kBurst = 10;
  // Prints `format` (one %s, for `text`) and a line feed, unless over the limit.
  void print(char const* format, char const* text);

 private:
  std::chrono::steady_clock::time_point windowStart_{};
  unsigned printedInWindow_ = 0;
  unsigned long leftOut_ = 0;
};

class JsonRpcPrivate : public JsonRpcStream, public JsonMessageSink {
 public:
  using Response = JsonRpcMethod::Response;

  explicit JsonRpcPrivate(std::weak_ptr<JsonRpcOutputStream> stream);
  // Teardown: pending calls get a null message (in id order), outstanding Responses are
  // invalidated. Raises nothing.
  ~JsonRpcPrivate() override;

  // JsonRpcStream: forwarded to the reader.
  void feed(char const* bytes, unsigned long length) override { reader_.feed(bytes, length); }
  void feed(std::string const& bytes) override { reader_.feed(bytes); }
  void feedeof() override { reader_.feedeof(); }

  void copyConfigurationFrom(JsonRpcPrivate& other);
  void setLimits(JsonRpcLimits const& limits);
  JsonRpcLimits limits() const { return limits_; }
  void setRawHandler(RawHandler handler, unsigned long length) {
    reader_.setRawHandler(std::move(handler), length);
  }

  void addMethod(std::string const& name, std::weak_ptr<JsonRpcMethod> method);
  void removeMethod(std::string const& name);

  // Sends a request (a notification when `callback` is empty or expired); `keep` holds the
  // callback alive until its reply. With `raw`, the payload follows the message under one write
  // lock.
  void sendRequest(std::string const& name, Json::Value const& params,
                   std::shared_ptr<JsonRpcCallback> keep, std::weak_ptr<JsonRpcCallback> callback,
                   char const* raw = nullptr, unsigned long rawLength = 0);

  // Serialises `message` compactly and writes it in one call under the write lock.
  void writeMessage(Json::Value const& message);

  // Unlinks `response` from the outstanding replies and writes `reply`. Returns the list's
  // reference so the caller can release it after its own lock.
  // REQUIRES: the Response's lock held.
  std::shared_ptr<Response> sendResponse(Response const* response, Json::Value const& reply);

  // JsonMessageSink: parse, handle, answer.
  void dispatch(std::string const& text) override;
  Json::Value handleMessage(Json::Value const& message);
  Json::Value handleBatch(Json::Value const& array);
  Json::Value handleRequest(Json::Value const& message, Json::Value const& id);
  void handleResponse(Json::Value const& message, Json::Value const& id);

  static std::string serialize(Json::Value const& message);
  static Json::Value makeResult(Json::Value const& id, Json::Value const& result);
  static Json::Value makeErrorResponse(Json::Value const& id, int code, std::string const& message,
                                       Json::Value const& data);
  static Json::Value makeParseError();
  static Json::Value makeInvalidRequest(Json::Value const& id);
  static Json::Value makeMethodNotFound(Json::Value const& id);

 private:
  struct PendingCall {
    std::shared_ptr<JsonRpcCallback> keep;  // empty for a call made with a weak reference
    std::weak_ptr<JsonRpcCallback> callback;
  };

  // Claims a Response for the dispatcher's own error reply: true when nobody has answered it, in
  // which case it is now marked sent and unregistered.
  bool claimForErrorReply(std::shared_ptr<Response> const& response);
  void forgetPending(Json::Value const& id);
  void writeUnit(std::string const& text, char const* raw, unsigned long rawLength);

  std::weak_ptr<JsonRpcOutputStream> const stream_;
  JsonReader reader_;
  JsonRpcLimits limits_;
  Json::Reader parser_;          // used by dispatch only, on the feeding thread
  StderrLimiter stderrLimiter_;  // likewise

  std::mutex methodsMutex_;
  // Transparent comparison: the dispatcher looks names up without copying them.
  std::map<std::string, std::weak_ptr<JsonRpcMethod>, std::less<>>
      methods_;  // GUARDED_BY(methodsMutex_)

  std::mutex pendingMutex_;
  int nextId_ = 0;                              // GUARDED_BY(pendingMutex_)
  std::map<Json::Value, PendingCall> pending_;  // GUARDED_BY(pendingMutex_)

  std::mutex outstandingMutex_;
  std::list<std::shared_ptr<Response>> outstanding_;  // GUARDED_BY(outstandingMutex_), oldest first

  std::mutex writeMutex_;  // held across one message, and a message with its raw payload
};

#endif  // TELMORA_SRC_JSONRPC_PRIVATE_H
