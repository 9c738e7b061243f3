// A printer from creation to teardown: starts the simulated printer with token authentication of
// pavlet's scheme, creates and connects a printer with an access token, prints its API version,
// calls a few methods through their version-gated method objects (one of them refused by the
// gate, nothing sent), and receives a notification through a callback.
#include <iostream>
#include <memory>
#include <string>

#include <json/json.h>

#include "printer_sim/sim_process.h"
#include "tressolin/api_version.h"
#include "tressolin/printer.h"

namespace {

// pavlet.tokens.access_token("alice", "SIM0000") with pavlet's default key.
char const kToken[] = "pvt1:YWxpY2U:4f3e66a26606e78dd56783fdfdcb6bd89254e9287adf5c8d805290de969c7ea5";

std::string compact(Json::Value const& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

}  // namespace

int main() {
  try {
    printer_sim::SimOptions options;
    options.args = {"--auth", "token", "--api-version", "1.7.0", "--machine-name", "Demo Printer",
                    "--token-checker", TRESSOLIN_SOURCE_ROOT "/testing/printer-sim/pavlet_tokens.py:check"};
    printer_sim::SimProcess sim(options);
    std::cout << "Simulated printer at " << sim.address() << " (token authentication, API 1.7.0)\n";

    std::shared_ptr<tressolin::Printer> printer =
        tressolin::Printer::createTokenAuth(sim.address(), std::string(kToken)).get();
    std::cout << "Connected: " << std::boolalpha << printer->isConnected()
              << ", API version " << tressolin::versionToString(printer->apiVersion()) << "\n";

    std::cout << "  Ping() -> " << printer->Ping().get() << "\n";
    std::cout << "  GetMachineConfig() -> " << compact(printer->GetMachineConfig().get()) << "\n";
    std::cout << "  ChangeMachineName(\"Bench 2\") -> done";
    printer->ChangeMachineName("Bench 2").get();
    std::cout << ", handshake now says " << compact(printer->Handshake(boost::none, boost::none).get()["machine_name"]) << "\n";
    std::cout << "  Authorize.isSupported() -> " << printer->Authorize.isSupported() << " (needs 1.8.0)\n";
    try {
      printer->Authorize("alice", boost::none, boost::none, true);
    } catch (tressolin::MethodNotSupportedError const& e) {
      std::cout << "  Authorize(...) refused: " << e.what() << "\n";
    }

    boost::promise<Json::Value> note;
    printer->stateNotification.setCallback([&note](Json::Value&& info) { note.set_value(std::move(info)); });
    Json::Value params(Json::objectValue);
    params["info"]["state"] = "printing";
    params["info"]["progress"] = 42;
    sim.notify("state_notification", params);
    std::cout << "  state_notification callback: " << compact(note.get_future().get()) << "\n";

    Json::Value filter(Json::objectValue);
    filter["dir"] = "in";
    filter["kind"] = "request";
    std::cout << "Requests the printer received:";
    for (Json::Value const& event : sim.transcript(filter)) std::cout << " " << event["method"].asString();
    std::cout << "\n";

    printer->disconnect();
    std::cout << "Disconnected: connected " << printer->isConnected() << ", end future ready "
              << printer->disconnectEvent.is_ready() << "\n";
    return 0;
  } catch (std::exception const& e) {
    std::cerr << "printer demo failed: " << e.what() << "\n";
    return 1;
  }
}
