// The test fixture that runs the simulator: start-up on TCP and on a Unix socket, a host exchange
// over a plain socket, control commands and the transcript, failures, and that nothing outlives it.

#include "printer_sim/sim_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>

namespace {

// A minimal host: one blocking socket, whole messages written, replies read until a byte count.
class RawHost {
 public:
  explicit RawHost(printer_sim::SimProcess const& sim) {
    if (!sim.unixPath().empty()) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sim.unixPath().c_str());
      EXPECT_EQ(0, ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(sim.port()));
      ::inet_pton(AF_INET, sim.host().c_str(), &sa.sin_addr);
      EXPECT_EQ(0, ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    }
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawHost() { ::close(fd_); }
  void send(std::string const& text) {
    ASSERT_EQ(static_cast<ssize_t>(text.size()),
              ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL));
  }
  // Reads until the text holds `want` (or the peer stops sending).
  std::string readUntil(std::string const& want) {
    std::string got;
    char buf[4096];
    while (got.find(want) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

TEST(SimProcess, TcpExchangeControlAndTranscript) {
  printer_sim::SimProcess sim;
  ASSERT_EQ(0u, sim.address().rfind("tcp:127.0.0.1:", 0));
  EXPECT_GT(sim.port(), 0);

  sim.script(
      "ping",
      [] {
        Json::Value r;
        r["error"]["code"] = 1001;
        r["error"]["message"] = "busy";
        return r;
      }(),
      1);
  RawHost host(sim);
  host.send(R"({"id":0,"jsonrpc":"2.0","method":"handshake","params":{}})"
            R"({"id":1,"jsonrpc":"2.0","method":"ping","params":{}})");
  std::string got = host.readUntil(R"("id":1)");
  EXPECT_NE(std::string::npos, got.find(R"("api_version":"1.11.0")"));
  EXPECT_NE(std::string::npos, got.find(R"("code":1001)"));

  Json::Value filter;
  filter["dir"] = "in";
  filter["kind"] = "request";
  Json::Value events = sim.waitFor(filter, 2);
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("handshake", events[0]["method"].asString());
  EXPECT_EQ("ping", events[1]["method"].asString());

  sim.notify(
      "state_notification",
      [] {
        Json::Value p;
        p["info"]["state"] = "idle";
        return p;
      }(),
      "RAW");
  got = host.readUntil("RAW");
  EXPECT_NE(
      std::string::npos,
      got.find(
          R"({"jsonrpc":"2.0","method":"state_notification","params":{"info":{"state":"idle"}}}RAW)"));
}

TEST(SimProcess, UnixSocketWithOptions) {
  printer_sim::SimOptions options;
  options.unixSocket = true;
  options.args = {"--api-version", "1.8.0", "--auth", "token", "--token", "t-1"};
  printer_sim::SimProcess sim(options);
  ASSERT_EQ(0u, sim.address().rfind("unix:", 0));
  RawHost host(sim);
  host.send(R"({"id":0,"jsonrpc":"2.0","method":"handshake","params":{}})"
            R"({"id":1,"jsonrpc":"2.0","method":"authenticate","params":{"access_token":"t-1"}})");
  std::string got = host.readUntil(R"("id":1)");
  EXPECT_NE(std::string::npos, got.find(R"("api_version":"1.8.0")"));
  EXPECT_NE(std::string::npos, got.find(R"({"jsonrpc":"2.0","id":1,"result":null})"));
}

TEST(SimProcess, FailuresAreReportedAndNothingIsLeftRunning) {
  pid_t pid;
  {
    printer_sim::SimProcess sim;
    pid = sim.pid();
    EXPECT_THROW(sim.command("no_such_command"), printer_sim::SimError);
    try {
      Json::Value cmd;
      cmd["kind"] = "never";
      sim.waitFor(cmd, 1, 0.05);
      FAIL() << "wait did not time out";
    } catch (printer_sim::SimError const& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("timeout waiting"));
    }
  }
  EXPECT_EQ(-1, ::kill(pid, 0));  // reaped: no such process any more

  printer_sim::SimOptions bad;
  bad.args = {"--auth", "bogus"};
  try {
    printer_sim::SimProcess sim(bad);
    FAIL() << "a bad option must fail start-up";
  } catch (printer_sim::SimError const& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("invalid choice"));
  }
}

}  // namespace
