// Incoming dispatch: parse one message text, tell requests, notifications and responses apart, run
// handlers, and answer malformed messages and unknown methods with JSON-RPC 2.0 error replies.
#include <cstdio>

#include "jsonrpc_private.h"

namespace {

Json::Value const* member(Json::Value const& object, char const* key, std::size_t length) {
  return object.find(key, key + length);
}

bool isVersion2(Json::Value const& message) {
  Json::Value const* version = member(message, "jsonrpc", 7);
  if (!version || !version->isString()) return false;
  char const* begin = nullptr;
  char const* end = nullptr;
  version->getString(&begin, &end);
  return end - begin == 3 && begin[0] == '2' && begin[1] == '.' && begin[2] == '0';
}

}  // namespace

void StderrLimiter::print(char const* format, char const* text) {
  auto now = std::chrono::steady_clock::now();
  if (now - windowStart_ >= std::chrono::seconds(1)) {
    windowStart_ = now;
    printedInWindow_ = 0;
  }
  if (printedInWindow_ >= kBurst) {
    ++leftOut_;
    return;
  }
  ++printedInWindow_;
  std::fprintf(stderr, format, text);
  std::fputc('\n', stderr);
  // On a line of its own: the line above stays exactly what it reports.
  if (leftOut_ > 0) {
    std::fprintf(stderr, "(%lu similar lines left out)\n", leftOut_);
    leftOut_ = 0;
  }
}

void JsonRpcPrivate::dispatch(std::string const& text) {
  Json::Value root;
  bool parsed = false;
  try {
    parsed = parser_.parse(text.data(), text.data() + text.size(), root, false);
  } catch (std::exception const&) {
    parsed = false;  // e.g. nesting deeper than the parser's stack limit
  }

  Json::Value reply;
  if (!parsed) {
    reply = makeParseError();
  } else if (root.isObject()) {
    reply = handleMessage(root);
  } else if (root.isArray()) {
    reply = handleBatch(root);
  } else {
    reply = makeInvalidRequest(Json::Value());
  }
  if (reply.isNull()) return;

  try {
    writeMessage(reply);
  } catch (std::exception const& e) {
    // The peer cannot be told; the input goes on being read.
    stderrLimiter_.print("exception sending response: %s", e.what());
  }
}

Json::Value JsonRpcPrivate::handleMessage(Json::Value const& message) {
  Json::Value const* idMember = member(message, "id", 2);
  Json::Value id = idMember ? *idMember : Json::Value();
  // An id must be a string, a number or null. An object, array or boolean is never echoed back (the
  // reply would not be a valid response): such a message is an invalid request with a null id.
  bool validId = id.isNull() || id.isString() || id.isNumeric();

  bool v2 = isVersion2(message);
  if (v2) {
    Json::Value const* method = member(message, "method", 6);
    if (method && method->isString()) {
      return validId ? handleRequest(message, id) : makeInvalidRequest(Json::Value());
    }
    if (member(message, "result", 6) || member(message, "error", 5)) {
      handleResponse(message, id);
      return Json::Value();
    }
  }
  return makeInvalidRequest(validId ? id : Json::Value());
}

Json::Value JsonRpcPrivate::handleBatch(Json::Value const& array) {
  if (array.empty()) return makeInvalidRequest(Json::Value());
  Json::Value replies(Json::arrayValue);
  for (Json::Value const& element : array) {
    Json::Value reply =
        element.isObject() ? handleMessage(element) : makeInvalidRequest(Json::Value());
    if (!reply.isNull()) replies.append(std::move(reply));
  }
  if (replies.empty()) return Json::Value();
  return replies;
}

Json::Value JsonRpcPrivate::handleRequest(Json::Value const& message, Json::Value const& id) {
  char const* nameBegin = nullptr;
  char const* nameEnd = nullptr;
  member(message, "method", 6)->getString(&nameBegin, &nameEnd);
  std::string_view name(nameBegin, static_cast<std::size_t>(nameEnd - nameBegin));

  std::shared_ptr<JsonRpcMethod> handler;
  {
    std::lock_guard<std::mutex> lock(methodsMutex_);
    auto it = methods_.find(name);
    if (it == methods_.end()) return makeMethodNotFound(id);
    handler = it->second.lock();
  }
  bool isRequest = !id.isNull();
  if (!handler) {
    // The handler is gone: the method no longer exists. A caller waiting on an id must hear so
    // rather than wait forever; a notification needs no answer.
    return isRequest ? makeMethodNotFound(id) : Json::Value();
  }

  Json::Value const* paramsMember = member(message, "params", 6);
  static Json::Value const kNoParams(Json::objectValue);
  Json::Value const& params = paramsMember ? *paramsMember : kNoParams;

  if (isRequest) {
    auto response = std::make_shared<Response>(this, id);
    {
      std::lock_guard<std::mutex> lock(outstandingMutex_);
      outstanding_.push_back(response);
    }
    try {
      handler->invoke(params, response);
    } catch (std::exception const& e) {
      // One reply per request: the error goes out only if the handler has not answered, and the
      // handler's later answers then fail with "Response already sent".
      if (claimForErrorReply(response)) {
        return makeErrorResponse(id, -32603, "exception in method", Json::Value(e.what()));
      }
    }
    return Json::Value();
  }

  try {
    handler->invoke(params, nullptr);
  } catch (std::exception const& e) {
    stderrLimiter_.print("exception from notification handler: %s", e.what());
  }
  return Json::Value();
}
