// The call layer: requests out, replies into futures, and what of each call reaches the log.
#include "tressolin/asynchronous_method.h"

#include <boost/thread/thread.hpp>
#include <boost/throw_exception.hpp>

#include "call_tracker.h"
#include "current_failure.h"
#include "tressolin/log.h"

namespace tressolin {
namespace {

std::string trimmed(std::string text) {
  auto const blank = " \t\r\n";
  auto end = text.find_last_not_of(blank);
  if (end == std::string::npos) return std::string();
  text.erase(end + 1);
  text.erase(0, text.find_first_not_of(blank));
  return text;
}

// toStyledString() ends its text with a newline; trimming it leaves the std::endl of the log
// statement to end the entry. Nested values still spread over several lines.
std::string styled(Json::Value const& value) { return trimmed(value.toStyledString()); }

// A null result still counts as success, since isMember() asks whether the key is there, not what
// it holds. Whatever fails one of these tests, a non-object included, takes the error path in
// response().
bool isSuccess(Json::Value const& message) {
  if (!message.isObject()) return false;
  Json::Value const* version = message.find("jsonrpc", "jsonrpc" + 7);
  return version && version->isString() && version->asString() == "2.0" &&
         message.isMember("result") && !message.isMember("error");
}

// The reply of a credential-carrying call as it may be logged: no result, no error data.
Json::Value withoutValues(Json::Value const& message) {
  // Null holds nothing to hide and stays as it is; another non-object, such as a bare string, is
  // replaced whole.
  if (!message.isObject()) return message.isNull() ? message : Json::Value("<not logged>");
  Json::Value shown(Json::objectValue);
  for (char const* key : {"jsonrpc", "id"}) {
    if (message.isMember(key)) shown[key] = message[key];
  }
  if (message.isMember("result")) shown["result"] = "<not logged>";
  if (message.isMember("error")) {
    Json::Value const& error = message["error"];
    if (error.isObject()) {
      shown["error"] = Json::Value(Json::objectValue);
      // Only code and message are copied, so a "data" member of the error, or one under an
      // unexpected key, does not reach the log.
      if (error.isMember("code")) shown["error"]["code"] = error["code"];
      if (error.isMember("message")) shown["error"]["message"] = error["message"];
    } else {
      shown["error"] = "<not logged>";
    }
  }
  return shown;
}

void checkParams(Json::Value const& params) {
  if (!params.isObject()) {
    boost::throw_exception(std::runtime_error("params not an object: " + styled(params)));
  }
}

void storeFailure(std::shared_ptr<boost::promise<Json::Value>> const& promise,
                  boost::exception_ptr const& failure) {
  try {
    promise->set_exception(failure);
  } catch (boost::promise_already_satisfied const&) {
    // A second answer for one call (e.g. teardown after a failed send) changes nothing.
  }
}

}  // namespace

JsonRpcErrorResponse::JsonRpcErrorResponse(std::string const& text) : std::runtime_error(text) {}

// ---- AsynchronousInvocation

AsynchronousInvocation::AsynchronousInvocation(std::shared_ptr<std::string> name, bool logResponse,
                                               bool logErrors, bool carriesCredentials)
    : name_(std::move(name)),
      logResponse_(logResponse),
      logErrors_(logErrors),
      promise_(std::make_shared<boost::promise<Json::Value>>()),
      carriesCredentials_(carriesCredentials) {}

AsynchronousInvocation::~AsynchronousInvocation() = default;

// Without a tracker for this endpoint, tracker_ stays null and the call is settled only by
// response() or failNow(). A tracker that has already ended gives token 0, which means the call is
// not in its table and end() will not fail it.
void AsynchronousInvocation::track(JsonRpc const& rpc) {
  tracker_ = CallTracker::find(&rpc);
  if (tracker_) token_ = tracker_->add(promise_);
}

// True means the call is still the caller's to answer, which includes calls that were never
// tracked (no tracker, or token 0). False means the token was no longer in the table.
bool AsynchronousInvocation::untrack() {
  if (!tracker_) return true;
  return token_ != 0 ? tracker_->remove(token_) : true;
}

// Untracking comes first, so that a later end() does not pick up a call that has its failure
// already. The failure is stored on the calling thread, unlike the one in response().
void AsynchronousInvocation::failNow(boost::exception_ptr const& failure) {
  untrack();
  storeFailure(promise_, failure);
}

void AsynchronousInvocation::response(Json::Value const& message) {
  // False when the connection's end has already failed this call.
  bool pending = untrack();
  // A success does not look at pending: end() may have taken the call while its thread has not yet
  // stored the failure, and then the result still wins. If the failure came first, set_value()
  // throws and the result is dropped.
  if (isSuccess(message)) {
    if (logResponse_) {
      if (carriesCredentials_) {
        TRESSOLIN_LOG(Info) << *name_ << " response: <not logged>" << std::endl;
      } else {
        TRESSOLIN_LOG(Info) << *name_ << " response: " << styled(message["result"]) << std::endl;
      }
    }
    try {
      promise_->set_value(message["result"]);
    } catch (boost::promise_already_satisfied const&) {
    }
    return;
  }

  // Logged before the pending test, so an error reply that comes after the connection's end still
  // leaves its entry.
  if (logErrors_) {
    TRESSOLIN_LOG(Error) << "Error response from invocation of " << *name_ << ": "
                         << styled(carriesCredentials_ ? withoutValues(message) : message)
                         << std::endl;
  }
  // end() has taken this call and delivers a DisconnectedError itself, so no thread is started for
  // a second failure.
  if (!pending) return;
  boost::exception_ptr failure =
      boost::copy_exception(JsonRpcErrorResponse(message.toStyledString()));
  // The thread captures this local copy of the pointer and not the invocation, which may be
  // destroyed before the detached thread runs. Storing the failure there keeps continuations of
  // the future off the thread that delivers replies.
  auto promise = promise_;
  try {
    boost::thread([promise, failure] { storeFailure(promise, failure); }).detach();
  } catch (boost::thread_resource_error const&) {
    storeFailure(promise, failure);  // better here than never
  }
}

// ---- AsynchronousMethod

AsynchronousMethod::AsynchronousMethod(std::string const& name)
    : logParameters(true),
      logResponse(true),
      logErrors(true),
      name(std::make_shared<std::string>(name)) {}

AsynchronousMethod::~AsynchronousMethod() = default;

// Each public call logs its parameters itself, so that the entry names the call the caller made.
boost::future<Json::Value> AsynchronousMethod::invoke(JsonRpc& rpc, Json::Value const& params) {
  if (logParameters) {
    TRESSOLIN_LOG(Info) << *name << " parameters: " << styled(params) << std::endl;
  }
  // Capturing by reference holds only because start() calls send before it returns and keeps no
  // copy of it.
  return start(rpc, params, [&](std::shared_ptr<JsonRpcCallback> const& invocation) {
    rpc.invokeShared(*name, params, invocation);
  });
}

boost::future<Json::Value> AsynchronousMethod::invokeRaw(JsonRpc& rpc, Json::Value const& params,
                                                         char const* bytes, std::size_t length) {
  if (logParameters) {
    TRESSOLIN_LOG(Info) << *name << " parameters: " << styled(params) << std::endl;
  }
  return start(rpc, params, [&](std::shared_ptr<JsonRpcCallback> const& invocation) {
    rpc.invokeRaw(*name, params, bytes, length, invocation);
  });
}

boost::future<Json::Value> AsynchronousMethod::start(
    JsonRpc& rpc, Json::Value const& params,
    std::function<void(std::shared_ptr<JsonRpcCallback> const&)> const& send) {
  // Switching off logParameters also marks the call as carrying credentials: its result is logged
  // as "<not logged>" and its error replies go through withoutValues(). With logParameters true,
  // replies are logged in full.
  auto invocation =
      std::make_shared<AsynchronousInvocation>(name, logResponse, logErrors, !logParameters);
  boost::future<Json::Value> future = invocation->promise()->get_future();
  // Bad params throw straight to the caller and not into the future. The check stands before
  // track(), so a refused call leaves no entry in the tracker.
  checkParams(params);
  // Tracking must precede the send: a reply may arrive on another thread before send returns, and
  // untrack() then needs the token. Tracked afterwards, an answered call would stay in the table
  // until the connection ends.
  invocation->track(rpc);
  try {
    send(invocation);
  } catch (...) {
    // A failed send is reported through the future, so callers handle it in the same place as an
    // error reply or a disconnect.
    invocation->failNow(currentFailure());
  }
  return future;
}

// A notification has no reply, so the callback passed is an empty weak_ptr and there is no promise
// or tracking. Exceptions from the check or from the send reach the caller directly.
void AsynchronousMethod::notify(JsonRpc& rpc, Json::Value const& params) {
  if (logParameters) {
    TRESSOLIN_LOG(Info) << *name << " parameters: " << styled(params) << std::endl;
  }
  checkParams(params);
  rpc.invoke(*name, params, std::weak_ptr<JsonRpcCallback>());
}

}  // namespace tressolin
