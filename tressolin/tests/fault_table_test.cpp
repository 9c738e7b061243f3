// The printer faults of the library's README table, each against the simulated printer with short
// limits: every one ends in a clear error within the limit that bounds it (or, for frames nobody
// takes, in no error at all), and nothing is left waiting. The test prints the table it measured.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <boost/thread/future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "printer_sim/sim_process.h"
#include "transport_support.h"
#include "tressolin/connection.h"
#include "tressolin/printer.h"

namespace {

using transport_test::object;
using tressolin::DisconnectedError;
using tressolin::Printer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

// The limits of the test, each far below its default.
constexpr milliseconds kCreation(300);  // default 30 s
constexpr milliseconds kIdle(100);      // default 15 s
constexpr milliseconds kProbe(200);     // default 15 s
constexpr milliseconds kTransfer(400);  // default 60 s
// What a loaded machine may add to a bound: the rows check the bound, not the speed (under
// ThreadSanitizer beside other builds, sending and refusing the 16 MiB message alone took 5.5 s).
// Still well below every default limit, so a fault that waits for one fails the row.
constexpr milliseconds kSlack(12000);

tressolin::PrinterInit initFor(printer_sim::SimProcess& sim) {
  tressolin::PrinterInit init;
  init.address = sim.address();
  init.creationTimeout = kCreation;
  init.limits.idle = kIdle;
  init.limits.probe = kProbe;
  init.limits.transfer = kTransfer;
  return init;
}

std::shared_ptr<Printer> connected(printer_sim::SimProcess& sim) {
  Printer::Future future = tressolin::createPrinter(initFor(sim));
  if (!transport_test::settles(future)) throw std::runtime_error("no printer");
  return future.get();
}

// The failure's text, with the reason of a DisconnectedError; "<pending>" when it did not settle.
template <class Future>
std::string outcomeOf(Future& future) {
  if (!transport_test::settles(future)) return "<pending>";
  try {
    future.get();
    return "<value>";
  } catch (DisconnectedError const& e) {
    return e.reason().empty() ? e.what() : std::string(e.what()) + " (" + e.reason() + ")";
  } catch (std::exception const& e) {
    return e.what();
  }
}

struct Scene {
  printer_sim::SimProcess& sim;
  fs::path dir;
  std::string source;  // a local file of 3000 bytes to upload
};

struct Row {
  char const* scenario;  // what the simulated printer does
  char const* expected;  // part of the outcome's text
  char const* bound;     // the limit that ends it, with its default
  milliseconds limit;    // that limit in this test
  // Runs the scenario and returns the outcome's text; the time is taken around it.
  std::function<std::string(Scene&)> run;
};

std::string call(Scene& scene) {
  auto printer = connected(scene.sim);
  boost::future<Json::Value> config = printer->GetMachineConfig();
  return outcomeOf(config);
}

std::string connectionEnd(Scene& scene, std::function<void()> const& fault) {
  auto printer = connected(scene.sim);
  printer->setCameraFrameNotification([](std::vector<std::uint8_t>&&) {});
  fault();
  boost::shared_future<void> end = printer->disconnectEvent;
  return outcomeOf(end);
}

std::string upload(Scene& scene, char const* step, Json::Value const& reply) {
  auto printer = connected(scene.sim);
  scene.sim.script(step, reply, 1);
  boost::future<void> done = printer->Put(1, scene.source, "/usb/up", 1000ul);
  return outcomeOf(done);
}

// A download of the printer's 19-byte file in blocks of 4; `download` holds the printer's faults.
std::string download(Scene& scene, Json::Value const& reply) {
  auto printer = connected(scene.sim);
  scene.sim.script("get_init", reply, 1);
  std::string target = (scene.dir / "down").string();
  boost::future<void> done = printer->Get("/usb/f", target, 4);
  std::string outcome = outcomeOf(done);
  // Whatever the outcome, nothing partial is left beside the target.
  for (auto const& entry : fs::directory_iterator(scene.dir)) {
    std::string name = entry.path().filename().string();
    if (name.find(".part") != std::string::npos) outcome += " [left " + name + "]";
  }
  return outcome;
}

Json::Value faults(Json::Value download) { return object({{"download", download}}); }

std::vector<Row> rows() {
  Json::Value const none = object({{"none", true}});
  return {
      // Creation.
      {"no answer to \"handshake\"", "Printer creation timed out: no answer to \"handshake\"",
       "creation, 30 s", kCreation,
       [none](Scene& s) {
         s.sim.script("handshake", none, 1);
         auto future = tressolin::createPrinter(initFor(s.sim));
         return outcomeOf(future);
       }},
      // Calls.
      {"silent on every request, the probe too", "printer stopped answering",
       "liveness, 15 s + 15 s", kIdle + kProbe,
       [none](Scene& s) {
         auto printer = connected(s.sim);
         s.sim.script("*", none);
         boost::future<Json::Value> config = printer->GetMachineConfig();
         return outcomeOf(config);
       }},
      {"reply with a wrong id", "printer stopped answering", "liveness, 15 s + 15 s",
       kIdle + kProbe,
       [](Scene& s) {
         auto printer = connected(s.sim);
         s.sim.script("*", object({{"text", R"({"jsonrpc":"2.0","id":987654,"result":{}})"}}));
         boost::future<Json::Value> config = printer->GetMachineConfig();
         return outcomeOf(config);
       }},
      {"reply cut short, then silence", "printer stopped answering", "liveness, 15 s + 15 s",
       kIdle + kProbe,
       [](Scene& s) {
         s.sim.script("get_machine_config", object({{"text", R"({"jsonrpc":"2.0","id":$id,"re)"}}),
                      1);
         return call(s);
       }},
      {"closes the connection instead of replying", "End of file", "at once", milliseconds(0),
       [](Scene& s) {
         s.sim.script("get_machine_config", object({{"close", "before"}}), 1);
         return call(s);
       }},
      {"resets the connection (TCP RST)", "Connection reset by peer", "at once", milliseconds(0),
       [](Scene& s) {
         return connectionEnd(s, [&] { s.sim.command("close", object({{"mode", "reset"}})); });
       }},
      {"error reply", "Printer busy", "at once", milliseconds(0),
       [](Scene& s) {
         s.sim.script("get_machine_config",
                      object({{"error", object({{"code", 1001}, {"message", "Printer busy"}})}}),
                      1);
         return call(s);
       }},
      {"message over 16 MiB", "16777216", "at once", milliseconds(0),
       [](Scene& s) {
         return connectionEnd(s, [&] {
           try {
             s.sim.command("send", object({{"huge", 17 << 20}}));
           } catch (printer_sim::SimError const&) {
             // The host may shut the connection down while the printer still sends.
           }
         });
       }},
      // Uploads.
      {"no answer to \"put_init\"", "stalled: no answer to \"put_init\"", "transfer, 60 s",
       kTransfer, [none](Scene& s) { return upload(s, "put_init", none); }},
      {"no answer to a \"put_raw\" block", "stalled: no answer to \"put_raw\"", "transfer, 60 s",
       kTransfer, [none](Scene& s) { return upload(s, "put_raw", none); }},
      {"no answer to \"put_term\"", "stalled: no answer to \"put_term\"", "transfer, 60 s",
       kTransfer, [none](Scene& s) { return upload(s, "put_term", none); }},
      {"error reply to a block", "Transfer error", "at once", milliseconds(0),
       [](Scene& s) {
         return upload(
             s, "put_raw",
             object({{"error", object({{"code", -32000}, {"message", "Transfer error"}})}}));
       }},
      {"closes the connection during an upload", "Action on disconnected connection", "at once",
       milliseconds(0),
       [](Scene& s) {
         return upload(s, "put_raw", object({{"close", "before"}}));
       }},
      // Downloads.
      {"no answer to \"get_init\"", "stalled: no answer to \"get_init\"", "transfer, 60 s",
       kTransfer, [none](Scene& s) { return download(s, none); }},
      {"\"get_init\" answered, no block sent",
       "stalled: no \"get_raw\" block or \"get_term\" within 400 ms (0 bytes received)",
       "transfer, 60 s", kTransfer,
       [](Scene& s) {
         return download(s, faults(object({{"stall_after_blocks", 0}})));
       }},
      {"stops sending after 2 blocks", "(8 bytes received)", "transfer, 60 s", kTransfer,
       [](Scene& s) {
         return download(s, faults(object({{"stall_after_blocks", 2}})));
       }},
      {"every block sent, no \"get_term\"", "(19 bytes received)", "transfer, 60 s", kTransfer,
       [](Scene& s) {
         return download(s, faults(object({{"skip_term", true}})));
       }},
      {"blocks for another file id", "(0 bytes received)", "transfer, 60 s", kTransfer,
       [](Scene& s) {
         return download(s, faults(object({{"file_id", "9999"}})));
       }},
      {"block announced 3 bytes longer than sent", "stalled: no \"get_raw\" block",
       "transfer, 60 s", kTransfer,
       [](Scene& s) {
         return download(s, faults(object({{"length_delta", 3}})));
       }},
      {"wrong CRC-32 in \"get_term\"", "crc checksum mismatch", "at once", milliseconds(0),
       [](Scene& s) {
         return download(s, faults(object({{"crc_xor", 1}})));
       }},
      {"closes the connection during a download", "Action on disconnected connection", "at once",
       milliseconds(0),
       [](Scene& s) {
         return download(s, faults(object({{"close_after_blocks", 1}})));
       }},
      {"block of negative length", "invalid block length received: -1", "at once", milliseconds(0),
       [](Scene& s) {
         return connectionEnd(s, [&] {
           s.sim.command("request", object({{"method", "get_raw"},
                                            {"params", object({{"id", "0"}, {"length", -1}})},
                                            {"wait", false}}));
         });
       }},
      // Camera frames.
      {"camera frames before any callback", "<value>", "no error: read and dropped",
       milliseconds(0),
       [](Scene& s) {
         auto printer = connected(s.sim);
         s.sim.command("camera", object({{"format", "yuyv"}, {"width", 64}, {"height", 48}}));
         s.sim.command("camera", object({{"format", "jpeg"}, {"width", 64}, {"height", 48}}));
         boost::future<bool> pong = printer->Ping();
         std::string outcome = outcomeOf(pong);
         // The frames and their bytes drew no answer from the host.
         if (!s.sim.transcript(object({{"dir", "in"}, {"kind", "response"}})).empty())
           outcome += " [answered]";
         return outcome;
       }},
      {"camera frame of format 0", "Invalid image received", "at once", milliseconds(0),
       [](Scene& s) {
         return connectionEnd(s, [&] {
           s.sim.command("camera", object({{"header", object({{"format", 0}})}}));
         });
       }},
      {"camera frame of length 0", "Failed to initialize camera", "at once", milliseconds(0),
       [](Scene& s) {
         return connectionEnd(s, [&] {
           s.sim.command("camera", object({{"header", object({{"length", 0}})}}));
         });
       }},
      // Its reader takes what follows for image bytes: the replies too, until the probe fails.
      {"camera frame shorter than its header says, then a call", "printer stopped answering",
       "liveness, 15 s + 15 s", kIdle + kProbe,
       [](Scene& s) {
         auto printer = connected(s.sim);
         s.sim.command("camera",
                       object({{"format", "jpeg"}, {"header", object({{"length", 100000}})}}));
         boost::future<Json::Value> config = printer->GetMachineConfig();
         return outcomeOf(config);
       }},
  };
}

TEST(FaultTable, EveryFaultEndsInAClearErrorWithinItsLimit) {
  std::string pattern = (fs::temp_directory_path() / "tressolin-faults-XXXXXX").string();
  fs::path dir = ::mkdtemp(pattern.data());
  std::string source = (dir / "source").string();
  std::ofstream(source, std::ios::binary) << std::string(3000, 'x');
  std::printf("| Scenario | Outcome | Limit (default) | Failed after (test limit) |\n");
  std::printf("|---|---|---|---|\n");
  for (Row const& row : rows()) {
    SCOPED_TRACE(row.scenario);
    printer_sim::SimProcess sim;
    sim.command("put_file", object({{"path", "/usb/f"}, {"text", "the printer's bytes"}}));
    fs::path work = dir / "work";
    fs::create_directories(work);
    Scene scene{sim, work, source};
    auto begin = Clock::now();
    std::string outcome = row.run(scene);
    auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
    EXPECT_NE(std::string::npos, outcome.find(row.expected)) << outcome;
    EXPECT_EQ(std::string::npos, outcome.find("[left ")) << outcome;
    EXPECT_LE(took, row.limit + kSlack);
    // A bounded wait must not end before its limit either: that would be another fault.
    if (row.limit.count() > 0) {
      EXPECT_GE(took, row.limit);
    }
    // One line: a styled error reply becomes its compact form.
    std::string shown;
    for (char c : outcome) {
      if (c == '\n' || c == '\t') continue;
      shown += c;
    }
    std::printf("| %s | %s | %s | %lld ms (%lld ms) |\n", row.scenario, shown.c_str(), row.bound,
                static_cast<long long>(took.count()), static_cast<long long>(row.limit.count()));
    fs::remove_all(work);
  }
  fs::remove_all(dir);
}

}  // namespace
