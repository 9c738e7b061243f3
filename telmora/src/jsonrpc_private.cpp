// Sending, matching replies to calls, answering through Responses, and teardown.
#include "jsonrpc_private.h"

#include <json/writer.h>

#include <climits>
#include <optional>

JsonRpcPrivate::JsonRpcPrivate(std::weak_ptr<JsonRpcOutputStream> stream)
    : stream_(std::move(stream)), reader_(*this), parser_(Json::Features::all()) {}

JsonRpcPrivate::~JsonRpcPrivate() {
  std::map<Json::Value, PendingCall> pending;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pending.swap(pending_);
  }
  // Every caller still waiting learns that no reply will come, in id order.
  static Json::Value const kAbandoned;
  for (auto& entry : pending) {
    if (auto callback = entry.second.callback.lock()) {
      try {
        callback->response(kAbandoned);
      } catch (...) {
        // Teardown raises nothing; a callback that fails here has nobody to tell.
      }
    }
  }
  pending.clear();

  std::list<std::shared_ptr<Response>> outstanding;
  {
    std::lock_guard<std::mutex> lock(outstandingMutex_);
    outstanding.swap(outstanding_);
  }
  for (auto& response : outstanding) response->invalidate();
}

void JsonRpcPrivate::copyConfigurationFrom(JsonRpcPrivate& other) {
  {
    std::lock_guard<std::mutex> lock(other.methodsMutex_);
    methods_ = other.methods_;
  }
  setLimits(other.limits_);
}

void JsonRpcPrivate::setLimits(JsonRpcLimits const& limits) {
  limits_ = limits;
  reader_.setLimits(limits.maxMessageBytes, limits.maxRawBytes);
}

void JsonRpcPrivate::addMethod(std::string const& name, std::weak_ptr<JsonRpcMethod> method) {
  std::lock_guard<std::mutex> lock(methodsMutex_);
  methods_[name] = std::move(method);
}

void JsonRpcPrivate::removeMethod(std::string const& name) {
  std::lock_guard<std::mutex> lock(methodsMutex_);
  methods_.erase(name);
}

std::string JsonRpcPrivate::serialize(Json::Value const& message) {
  thread_local std::optional<Json::FastWriter> writer;
  if (!writer) {
    writer.emplace();
    writer->omitEndingLineFeed();
  }
  std::string text = writer->write(message);
  // The writer keeps its document buffer at the largest size it reached (assigning it a fresh
  // writer would keep the capacity too); after a large message it is destroyed and made anew, at
  // the reader's threshold.
  if (text.size() > (1ul << 20)) writer.reset();
  return text;
}

void JsonRpcPrivate::writeUnit(std::string const& text, char const* raw, unsigned long rawLength) {
  std::shared_ptr<JsonRpcOutputStream> stream = stream_.lock();
  if (!stream) throw JsonRpcInvalidOutputStream();
  std::lock_guard<std::mutex> lock(writeMutex_);
  stream->write(text.data(), text.size());
  if (raw && rawLength > 0) stream->write(raw, rawLength);
}

void JsonRpcPrivate::writeMessage(Json::Value const& message) {
  writeUnit(serialize(message), nullptr, 0);
}

void JsonRpcPrivate::sendRequest(std::string const& name, Json::Value const& params,
                                 std::shared_ptr<JsonRpcCallback> keep,
                                 std::weak_ptr<JsonRpcCallback> callback, char const* raw,
                                 unsigned long rawLength) {
  Json::Value message(Json::objectValue);
  message["jsonrpc"] = "2.0";
  message["method"] = name;
  message["params"] = params;

  Json::Value id;
  bool registered = false;
  if (!callback.expired()) {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    id = Json::Value(nextId_);
    // Ids are signed on both sides (an unsigned 3 would not match a signed 3); after the last one
    // the counter starts over rather than overflow.
    nextId_ = nextId_ == INT_MAX ? 0 : nextId_ + 1;
    // Registered before anything is written, so a reply that overtakes the write finds its call.
    pending_[id] = PendingCall{std::move(keep), std::move(callback)};
    registered = true;
  }
  if (registered) message["id"] = id;

  try {
    writeUnit(serialize(message), raw, rawLength);
  } catch (...) {
    // The caller gets the exception; a call that never reached the peer must not stay pending.
    if (registered) forgetPending(id);
    throw;
  }
}

void JsonRpcPrivate::forgetPending(Json::Value const& id) {
  PendingCall dropped;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    dropped = std::move(it->second);
    pending_.erase(it);
  }
  // `dropped` releases its keep reference here, outside the lock.
}

void JsonRpcPrivate::handleResponse(Json::Value const& message, Json::Value const& id) {
  std::shared_ptr<JsonRpcCallback> callback;
  PendingCall matched;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // late, duplicate or foreign
    matched = std::move(it->second);
    pending_.erase(it);
  }
  callback = matched.callback.lock();
  if (callback) callback->response(message);
}

std::shared_ptr<JsonRpcMethod::Response> JsonRpcPrivate::sendResponse(Response const* response,
                                                                      Json::Value const& reply) {
  std::shared_ptr<Response> unlinked;
  {
    std::lock_guard<std::mutex> lock(outstandingMutex_);
    for (auto it = outstanding_.begin(); it != outstanding_.end(); ++it) {
      if (it->get() == response) {
        unlinked = std::move(*it);
        outstanding_.erase(it);
        break;
      }
    }
  }
  if (!unlinked) throw std::runtime_error("Unregistered Response object");
  writeMessage(reply);
  return unlinked;
}

bool JsonRpcPrivate::claimForErrorReply(std::shared_ptr<Response> const& response) {
  Response::Private& r = *response->d_;
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.sent || !r.endpoint) return false;
  r.sent = true;
  std::lock_guard<std::mutex> listLock(outstandingMutex_);
  outstanding_.remove(response);
  return true;
}

Json::Value JsonRpcPrivate::makeResult(Json::Value const& id, Json::Value const& result) {
  Json::Value reply(Json::objectValue);
  reply["jsonrpc"] = "2.0";
  reply["result"] = result;
  reply["id"] = id;
  return reply;
}

Json::Value JsonRpcPrivate::makeErrorResponse(Json::Value const& id, int code,
                                              std::string const& message, Json::Value const& data) {
  Json::Value error(Json::objectValue);
  error["code"] = code;
  error["message"] = message;
  if (!data.isNull()) error["data"] = data;
  Json::Value reply(Json::objectValue);
  reply["jsonrpc"] = "2.0";
  reply["error"] = std::move(error);
  reply["id"] = id;
  return reply;
}

Json::Value JsonRpcPrivate::makeParseError() {
  return makeErrorResponse(Json::Value(), -32700, "parse error", Json::Value());
}

Json::Value JsonRpcPrivate::makeInvalidRequest(Json::Value const& id) {
  return makeErrorResponse(id, -32600, "invalid request", Json::Value());
}

Json::Value JsonRpcPrivate::makeMethodNotFound(Json::Value const& id) {
  return makeErrorResponse(id, -32601, "method not found", Json::Value());
}
