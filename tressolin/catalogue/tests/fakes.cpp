// Small working implementations of the stand-in interfaces (tests/stubs), enough to run the
// generated code in-process: the request base records each call and answers it from a queue of
// replies, the endpoint records registrations, the log keeps its text. The real call layer,
// endpoint and printer state replace all of it in the library; the parameter conversions are the
// library's own (src/to_json.cpp).
#include "fakes.h"

#include <sstream>

namespace fake {

std::vector<Call> calls;
std::deque<Reply> replies;
std::map<std::string, std::weak_ptr<JsonRpcMethod>> registered;
std::vector<std::string> answers;
tressolin::Log::Severity threshold = tressolin::Log::Info;
std::ostringstream logText;
JsonRpc endpoint;

void reset() {
  calls.clear();
  replies.clear();
  registered.clear();
  answers.clear();
  threshold = tressolin::Log::Info;
  logText.str("");
}

}  // namespace fake

void JsonRpcMethod::Response::sendResult(Json::Value const& result) {
  fake::answers.push_back("result " + result.toStyledString());
}

void JsonRpcMethod::Response::sendError(Json::Value const& data) {
  fake::answers.push_back("error " + data.toStyledString());
}

JsonRpcMethod::~JsonRpcMethod() = default;

void JsonRpcNotification::invoke(Json::Value const& params,
                                 std::shared_ptr<JsonRpcMethod::Response>) {
  invoke(params);
}

void JsonRpc::addMethod(std::string const& name, std::weak_ptr<JsonRpcMethod> method) {
  fake::registered[name] = method;
}

void JsonRpc::removeMethod(std::string const& name) { fake::registered.erase(name); }

namespace tressolin {

AsynchronousMethod::AsynchronousMethod(std::string const& name)
    : logParameters(true),
      logResponse(true),
      logErrors(true),
      name(std::make_shared<std::string>(name)) {}

AsynchronousMethod::~AsynchronousMethod() = default;

boost::future<Json::Value> AsynchronousMethod::invoke(JsonRpc&, Json::Value const& params) {
  fake::calls.push_back({*name, params, logParameters});
  boost::promise<Json::Value> promise;
  fake::Reply reply;
  if (!fake::replies.empty()) {
    reply = fake::replies.front();
    fake::replies.pop_front();
  }
  if (reply.error.empty()) {
    promise.set_value(reply.result);
  } else {
    promise.set_exception(std::runtime_error(reply.error));
  }
  return promise.get_future();
}

Log::Metadata::Metadata(Log::Severity severity, char const* file, char const* function,
                        unsigned long line, long time)
    : severity(severity), file(file), function(function), line(line), time(time) {}

Log::~Log() = default;

std::ostream& Log::appendToGlobalLog(Log::Metadata const&) { return fake::logText; }

Log::Severity Log::globalLogThreshold() { return fake::threshold; }

DisconnectedError::DisconnectedError() : std::runtime_error("Action on disconnected connection") {}

MethodNotSupportedError::MethodNotSupportedError(std::string const& text)
    : std::runtime_error("Method unsupported: " + text) {}

std::vector<unsigned> VectorVersion(std::string const& text) {
  std::vector<unsigned> version;
  std::istringstream stream(text);
  std::string piece;
  while (std::getline(stream, piece, '.')) {
    version.push_back(static_cast<unsigned>(std::stoi(piece)));
  }
  return version;
}

std::string versionToString(std::vector<unsigned> const& version) {
  std::string text;
  for (unsigned number : version) {
    if (!text.empty()) {
      text += ".";
    }
    text += std::to_string(number);
  }
  return text;
}

JsonRpc& PrinterPrivate::jsonRpc() { return fake::endpoint; }

}  // namespace tressolin
