// A printer link from start to end: starts the simulated printer, connects over TCP, makes a few
// calls (one answered with an error), sends a raw block with "put_raw", receives a notification,
// and shows the end future once the printer closes the connection.
#include <boost/system/system_error.hpp>
#include <iostream>
#include <memory>
#include <thread>

#include "printer_sim/sim_process.h"
#include "tressolin/address.h"
#include "tressolin/asynchronous_method.h"
#include "tressolin/connection.h"
#include "tressolin/raw_requests.h"

namespace {

class Call : public tressolin::AsynchronousMethod {
 public:
  explicit Call(std::string const& name) : AsynchronousMethod(name) {}
};

// The inherited invoke overloads would be hidden by the override below, so the using-declaration
// keeps them visible. The promise takes one value: a second notification would make set_value
// throw boost::promise_already_satisfied.
class StateListener : public JsonRpcNotification {
 public:
  using JsonRpcNotification::invoke;
  void invoke(Json::Value const& params) override {
    std::cout << "  notification state_notification: " << params.toStyledString();
    received.set_value();
  }
  boost::promise<void> received;
};

// An empty indentation makes the writer drop line breaks and padding, so a nested value still
// prints on one line.
std::string compact(Json::Value const& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

}  // namespace

int main() {
  try {
    // Declared before the link, so it is destroyed after it: the connection is torn down while the
    // simulator object still exists.
    printer_sim::SimProcess sim;
    std::cout << "simulated printer listening at " << sim.address() << "\n";

    tressolin::Communication link;
    link.connect(tressolin::Address(sim.address()));
    std::cout << "connected: " << std::boolalpha << link.isConnected() << "\n";
    JsonRpc& rpc = link.jsonRpc();

    Json::Value none(Json::objectValue);
    // get() blocks until the service thread stores the reply's result, and rethrows a failed call
    // here; outside the inner try blocks that ends the demo with exit code 1.
    Json::Value hello = Call("handshake").invoke(rpc, none).get();
    std::cout << "handshake -> api_version " << hello["api_version"].asString() << ", machine_name "
              << hello["machine_name"].asString() << "\n";
    std::cout << "ping -> " << compact(Call("ping").invoke(rpc, none).get()) << "\n";

    Json::Value busy;
    busy["error"]["code"] = 1001;
    busy["error"]["message"] = "Printer busy";
    // The scripted reply carries an "error" member, so the call's future fails and get() throws.
    // Its text is the styled reply, which already ends in a line feed, so none is printed after
    // it.
    sim.script("home", busy, 1);
    try {
      Call("home").invoke(rpc, none).get();
    } catch (tressolin::JsonRpcErrorResponse const& e) {
      std::cout << "home -> failed future (JsonRpcErrorResponse):\n" << e.what();
    }

    Json::Value init;
    init["file_path"] = "/demo/block.txt";
    init["file_id"] = "demo";
    init["block_size"] = 64;
    // Must match the block sent below: "hello block" is 5 + 1 + 5 = 11 bytes, which fits one block
    // of 64.
    init["length"] = 11;
    Call("put_init").invoke(rpc, init).get();
    std::string block = "hello block";
    tressolin::methods::PutRaw().invoke(rpc, "demo", block.data(), block.size()).get();
    Json::Value filter;
    filter["kind"] = "raw";
    Json::Value raw = sim.waitFor(filter)[0];
    std::cout << "put_raw -> done; the printer received " << raw["length"].asInt()
              << " raw bytes (crc32 " << raw["crc32"].asUInt() << ")\n";

    auto listener = std::make_shared<StateListener>();
    // Registered before the simulator is told to notify, so the handler is in place when the
    // message arrives on the service thread.
    rpc.addMethod("state_notification", listener);
    Json::Value state;
    state["info"]["state"] = "idle";
    sim.notify("state_notification", state);
    listener->received.get_future().wait();

    std::cout << "the printer closes the connection\n";
    sim.command("close");
    try {
      // Waits for the connection to end. The peer closes it here, so get() rethrows the stored
      // failure; only an end requested by this side leaves the future without an exception.
      link.disconnected.get();
      std::cout << "end future: ready without an exception\n";
    } catch (boost::system::system_error const& e) {
      std::cout << "end future: failed with \"" << e.what() << "\"\n";
    }
    std::cout << "connected: " << link.isConnected() << "\n";
    try {
      // Invoking on an ended connection does not throw by itself; the failure is stored in the
      // future and surfaces at get().
      Call("ping").invoke(rpc, none).get();
    } catch (tressolin::DisconnectedError const& e) {
      std::cout << "ping afterwards -> DisconnectedError \"" << e.what() << "\"\n";
    }
    return 0;
  } catch (std::exception const& e) {
    std::cerr << "link demo failed: " << e.what() << "\n";
    return 1;
  }
}
