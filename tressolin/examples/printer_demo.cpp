// A printer from discovery to teardown: starts the simulated printer at a loopback address on the
// printer control port 9999, with token authentication of pavlet's scheme; finds it twice through
// the printer finder (our Python package's detector reporting it, then a lookup by its IP address);
// connects it with an access token that the package computes from the account's credentials;
// prints its API version, calls a few methods through their version-gated method objects (one of
// them refused by the gate, nothing sent), receives a notification through a callback, and finally
// reconnects with the auth info the first connection returned.
#include <json/json.h>
#include <nestora/nestora.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "printer_sim/sim_process.h"
#include "tressolin/api_version.h"
#include "tressolin/printer.h"
#include "tressolin/printer_finder.h"

namespace {

std::string compact(Json::Value const& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

// A loopback address of its own at port 9999 (another run may hold one of them).
std::unique_ptr<printer_sim::SimProcess> startSim() {
  for (int attempt = 0;; ++attempt) {
    printer_sim::SimOptions options;
    options.tcp = "127.77." + std::to_string(::getpid() % 250 + 1) + "." +
                  std::to_string(2 + attempt) + ":9999";
    options.args = {
        "--auth",          "token",
        "--api-version",   "1.7.0",
        "--machine-name",  "Demo Printer",
        "--token-checker", TRESSOLIN_SOURCE_ROOT "/testing/printer-sim/pavlet_tokens.py:check"};
    try {
      return std::make_unique<printer_sim::SimProcess>(options);
    } catch (printer_sim::SimError const&) {
      if (attempt == 4) throw;
    }
  }
}

}  // namespace

int main() {
  try {
    tressolin::PrinterFinder finder;  // starts the embedded interpreter, imports pavlet
    auto sim = startSim();
    Json::Value set(Json::objectValue);
    set["handshake"]["iserial"] = "DEMO1";  // the printer id its tokens are bound to
    sim->command("set", set);
    std::cout << "Simulated printer at " << sim->address()
              << " (token authentication, API 1.7.0)\n";

    // What the package's detector sees on this network: the simulated printer.
    nestora::Namespace ns;
    ns.exec(("import pavlet.control as control\n"
             "control.set_printers([{'uid': '23c1:0005:DEMO1', 'address': '" +
             sim->address() +
             "',\n"
             "  'connection_type': 'network', 'machine_name': 'Demo Printer'}])\n")
                .c_str());
    boost::promise<tressolin::PrinterInfo> first;
    boost::future<void> search = finder.findPrinters([&first](tressolin::PrinterInfo&& info) {
      try {
        first.set_value(std::move(info));
      } catch (boost::promise_already_satisfied const&) {
      }
    });
    tressolin::PrinterInfo discovered = first.get_future().get();
    finder.stopFindingPrinters().get();
    std::cout << "Discovery found " << discovered.uid << " at " << discovered.address << " ("
              << tressolin::PrinterInfo::connTypeToString(discovered.connectionType) << ", \""
              << discovered.machineName << "\"); search stopped: " << std::boolalpha
              << search.is_ready() << "\n";

    tressolin::PrinterInfo found = finder.findByIp(sim->host()).get();
    std::cout << "findByIp(" << sim->host() << ") -> " << found.uid << " at " << found.address
              << ", API " << found.info["api_version"].asString() << "\n";

    finder.setUsernameOnly("alice");
    finder.setClientSecret("demo-client-secret");
    auto futures = finder.connectPrinter(found);
    std::shared_ptr<tressolin::Printer> printer = futures.first.get();
    Json::Value const authInfo = *futures.second.get();
    std::cout << "Connected with the package's access token: " << printer->isConnected()
              << ", API version " << tressolin::versionToString(printer->apiVersion())
              << "; auth info kept (" << authInfo.asString().size() << " bytes)\n";

    std::cout << "  Ping() -> " << printer->Ping().get() << "\n";
    std::cout << "  GetMachineConfig() -> " << compact(printer->GetMachineConfig().get()) << "\n";
    std::cout << "  ChangeMachineName(\"Bench 2\") -> done";
    printer->ChangeMachineName("Bench 2").get();
    std::cout << ", handshake now says "
              << compact(printer->Handshake(boost::none, boost::none).get()["machine_name"])
              << "\n";
    std::cout << "  Authorize.isSupported() -> " << printer->Authorize.isSupported()
              << " (needs 1.8.0)\n";
    try {
      printer->Authorize("alice", boost::none, boost::none, true);
    } catch (tressolin::MethodNotSupportedError const& e) {
      std::cout << "  Authorize(...) refused: " << e.what() << "\n";
    }

    boost::promise<Json::Value> note;
    printer->stateNotification.setCallback(
        [&note](Json::Value&& info) { note.set_value(std::move(info)); });
    Json::Value params(Json::objectValue);
    params["info"]["state"] = "printing";
    params["info"]["progress"] = 42;
    sim->notify("state_notification", params);
    std::cout << "  state_notification callback: " << compact(note.get_future().get()) << "\n";
    printer->disconnect();

    std::shared_ptr<tressolin::Printer> again = finder.reconnectPrinter(found, authInfo).get();
    std::cout << "Reconnected with the stored auth info: Ping() -> " << again->Ping().get() << "\n";

    Json::Value filter(Json::objectValue);
    filter["dir"] = "in";
    filter["kind"] = "request";
    std::cout << "Requests the printer received:";
    for (Json::Value const& event : sim->transcript(filter))
      std::cout << " " << event["method"].asString();
    std::cout << "\n";

    again->disconnect();
    std::cout << "Disconnected: connected " << again->isConnected() << ", end future ready "
              << again->disconnectEvent.is_ready() << "\n";
    return 0;
  } catch (std::exception const& e) {
    std::cerr << "printer demo failed: " << e.what() << "\n";
    return 1;
  }
}
