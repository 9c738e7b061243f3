// Two JSON-RPC endpoints on the two ends of a socket pair, each with a service thread that reads
// the socket in 4096-byte blocks: a request each way, a notification, and a raw block after a
// request. Prints what crosses the wire.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "telmora/function_handlers.h"
#include "telmora/jsonrpc.h"
#include "telmora/socket_peer.h"

namespace {

// Held for a whole line, since main and both service threads print.
std::mutex printMutex;

void say(std::string const& text) {
  std::lock_guard<std::mutex> lock(printMutex);
  std::cout << text << std::endl;
}

// Prints what one side writes: message texts (cut at 100 bytes) and raw payload sizes.
std::function<void(char const*, unsigned long)> printWrites(std::string name) {
  return [name](char const* bytes, unsigned long length) {
    // The bytes carry no terminator, so the copy is bounded by the length given.
    std::string shown(bytes, std::min<unsigned long>(length, 100));
    // The length is tested first, so an empty payload is never indexed. A payload that began with
    // a bracket would be shown as text.
    bool text = length > 0 && (bytes[0] == '{' || bytes[0] == '[');
    say(name + " -> " + (text ? shown : "<" + std::to_string(length) + " raw bytes>"));
  };
}

using Method = JsonRpcFunctionMethod;
using Notification = JsonRpcFunctionNotification;

// Waits for one reply.
class Call : public JsonRpcCallback {
 public:
  // Runs on the service thread that read the reply. The null message sent when an endpoint goes
  // away also ends the wait.
  void response(Json::Value const& message) override { promise_.set_value(message); }
  // Works once per Call: a promise hands out its future a single time, and a second get_future
  // throws.
  Json::Value wait() { return promise_.get_future().get(); }

 private:
  std::promise<Json::Value> promise_;
};

}  // namespace

int main() {
  auto peers = JsonRpcSocketPeer::pair();
  auto host = peers.first;
  auto printer = peers.second;
  // Observers go in before start, because the service thread's own replies read them without a
  // lock.
  host->setWriteObserver(printWrites("host   "));
  printer->setWriteObserver(printWrites("printer"));

  // The printer serves "add" and "put_raw" (whose bytes follow the request) and hears "hello".
  auto add = std::make_shared<Method>([](Json::Value const& p, JsonRpcReply const& r) {
    r.sendResult(p["a"].asInt() + p["b"].asInt());
  });
  // The endpoint holds methods weakly, so these pointers must live in main until the last call is
  // answered.
  auto putRaw = std::make_shared<Method>([&](Json::Value const& p, JsonRpcReply const& r) {
    // The request is not answered here: the reply handle is copied into the raw handler and used
    // only when the whole payload has arrived, which for 10000 bytes takes at least three
    // 4096-byte reads.
    printer->rpc.setRawHandler(std::make_shared<std::function<void(char*, unsigned long)>>(
                                   [r](char* bytes, unsigned long n) {
                                     unsigned sum = 0;
                                     for (unsigned long i = 0; i < n; ++i)
                                       sum += static_cast<unsigned char>(bytes[i]);
                                     Json::Value result(Json::objectValue);
                                     result["length"] = static_cast<Json::UInt64>(n);
                                     result["sum"] = sum;
                                     r.sendResult(result);
                                   }),
                               p["length"].asUInt());
  });
  // A notification brings no reply to wait for, so its handler releases main through this promise.
  std::promise<void> heard;
  auto hello = std::make_shared<Notification>([&](Json::Value const& p) {
    say("printer heard hello from " + p["from"].asString());
    heard.set_value();
  });
  printer->rpc.addMethod("add", add);
  printer->rpc.addMethod("put_raw", putRaw);
  printer->rpc.addMethod("hello", hello);

  // The host serves "get_state", which the printer calls.
  auto state = std::make_shared<Method>(
      [](Json::Value const&, JsonRpcReply const& r) { r.sendResult("idle"); });
  host->rpc.addMethod("get_state", state);

  // Both ends are started before the first call, since start attaches the output stream and a
  // write without one throws.
  host->start(host);
  printer->start(printer);

  Json::Value params(Json::objectValue);
  params["a"] = 2;
  params["b"] = 40;
  auto call = std::make_shared<Call>();
  host->rpc.invokeShared("add", params, call);
  say("host got add result " + std::to_string(call->wait()["result"].asInt()));

  auto back = std::make_shared<Call>();
  printer->rpc.invokeShared("get_state", Json::Value(Json::objectValue), back);
  say("printer got get_state result " + back->wait()["result"].asString());

  Json::Value from(Json::objectValue);
  from["from"] = "host";
  host->rpc.invokeShared("hello", from, nullptr);
  heard.get_future().wait();

  std::string block(10000, '\0');
  unsigned sum = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    // The values wrap at 256: index 36 gives 252 and index 37 gives 259, stored as 3. The first
    // byte is 0, so the observer reports the block as raw.
    block[i] = static_cast<char>(i * 7);
    sum += static_cast<unsigned char>(block[i]);
  }
  Json::Value rawParams(Json::objectValue);
  // Must equal the number of bytes sent: with a smaller number the rest of the block would be
  // parsed as messages, with a larger one the handler would keep waiting for more.
  rawParams["length"] = static_cast<Json::UInt64>(block.size());
  auto raw = std::make_shared<Call>();
  host->rpc.invokeRaw("put_raw", rawParams, block.data(), block.size(), raw);
  Json::Value result = raw->wait()["result"];
  say("host got put_raw result: " + std::to_string(result["length"].asUInt()) + " bytes, sum " +
      std::to_string(result["sum"].asUInt()) +
      (result["sum"].asUInt() == sum ? " (matches)" : " (MISMATCH)"));

  auto unknown = std::make_shared<Call>();
  host->rpc.invokeShared("no_such_method", Json::Value(Json::objectValue), unknown);
  // An error reply arrives through the same callback as a result; nothing is thrown, so the caller
  // has to look for the member.
  Json::Value error = unknown->wait()["error"];
  say("host got error " + std::to_string(error["code"].asInt()) + " \"" +
      error["message"].asString() + "\"");
  return result["sum"].asUInt() == sum ? 0 : 1;
}
