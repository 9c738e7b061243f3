// No wait on a printer without an end: creation (connect, relay packet, handshake, authentication)
// fails in bounded time with a clear error, and a connection whose printer stops answering ends,
// failing every waiting call with DisconnectedError and its reason. A printer that takes long over
// one call but answers the liveness probe keeps its connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "printer_sim/sim_process.h"
#include "transport_support.h"
#include "tressolin/address.h"
#include "tressolin/connection.h"
#include "tressolin/printer.h"

namespace {

using namespace transport_test;
using tressolin::ConnectionLimits;
using tressolin::DisconnectedError;
using tressolin::Printer;
using tressolin::PrinterInit;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A loopback listener that takes connections into its backlog and never reads or writes.
class MuteListener {
 public:
  explicit MuteListener(int backlog = 8) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  ~MuteListener() {
    for (int fd : clients_) ::close(fd);
    ::close(fd_);
  }
  std::string address() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
  // Connects plain sockets until a connect does not complete at once: the backlog is then full.
  void fill() {
    for (int i = 0; i < 64; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(port_));
      int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      clients_.push_back(fd);
      if (result != 0) return;
      std::this_thread::sleep_for(milliseconds(1));
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
};

// A bound only a wait without end exceeds: creation's limit here is 300 ms, its default 30 s, and
// a connect into a full backlog waits for the system's own timeout (minutes) without one.
constexpr milliseconds kHang(20000);

printer_sim::SimOptions simWith(std::vector<std::string> args) {
  printer_sim::SimOptions options;
  options.args = std::move(args);
  return options;
}

PrinterInit initFor(std::string const& address) {
  PrinterInit init;
  init.address = address;
  init.creationTimeout = milliseconds(300);
  return init;
}

// The reply specs of a printer that reads requests but whose replies never make a whole answer.
struct Fault {
  char const* name;
  Json::Value reply;
};

std::vector<Fault> unansweringPrinters() {
  return {
      {"silent", object({{"none", true}})},
      {"a wrong id", object({{"text", R"({"jsonrpc":"2.0","id":987654,"result":{}})"}})},
      {"a truncated reply", object({{"text", R"({"jsonrpc":"2.0","id":$id,"result":{"api_ver)"}})},
      {"garbage ending in {", object({{"text", "not json at all {"}})},
  };
}

bool closedBySim(printer_sim::SimProcess& sim) {
  return !sim.waitFor(object({{"kind", "close"}}), 1, 5).empty();
}

TEST(BoundedCreation, APrinterThatNeverAnswersFailsCreationInTime) {
  for (auto const& fault : unansweringPrinters()) {
    SCOPED_TRACE(fault.name);
    printer_sim::SimProcess sim;
    sim.script("handshake", fault.reply);
    auto begin = Clock::now();
    auto future = tressolin::createPrinter(initFor(sim.address()));
    ASSERT_TRUE(settles(future, kHang));
    EXPECT_GE(Clock::now() - begin, milliseconds(300));  // not before its limit either
    EXPECT_EQ("Printer creation timed out: no answer to \"handshake\" within 300 ms (" +
                  sim.address() + ")",
              failureText(future));
    EXPECT_TRUE(closedBySim(sim));  // the connection is not left open
  }
}

TEST(BoundedCreation, EveryStepIsBoundedAndTheTokenWaitIsNot) {
  {
    // A socket that accepts and never writes.
    MuteListener mute;
    auto future = tressolin::createPrinter(initFor(mute.address()));
    EXPECT_EQ("Printer creation timed out: no answer to \"handshake\" within 300 ms (" +
                  mute.address() + ")",
              failureText(future));
  }
  {
    // A connect that never completes (the listener's backlog is full).
    MuteListener full(0);
    full.fill();
    PrinterInit init = initFor(full.address());
    auto future = tressolin::createPrinter(init);
    ASSERT_TRUE(settles(future, kHang));
    EXPECT_EQ("Invalid address: " + full.address().substr(4), failureText(future));
  }
  {
    printer_sim::SimProcess sim(simWith({"--auth", "packet", "--relay-packet",
                                         R"({"call_id":"c","client_code":"k","printer_id":"p"})"}));
    sim.script("auth_packet", object({{"none", true}}));
    PrinterInit init = initFor(sim.address());
    init.packetAuth = true;
    init.authPacket = object({{"call_id", "c"}, {"client_code", "k"}, {"printer_id", "p"}});
    auto future = tressolin::createPrinter(init);
    EXPECT_NE(std::string::npos,
              failureText(future).find("no answer to \"auth_packet\" within 300 ms"));
  }
  {
    printer_sim::SimProcess sim(simWith({"--auth", "token", "--token", "t-1"}));
    // A token that takes longer than the whole creation bound still gets its answer waited for.
    boost::promise<std::string> token;
    PrinterInit slow = initFor(sim.address());
    slow.tokenAuth = true;
    slow.token = token.get_future().share();
    auto future = tressolin::createPrinter(slow);
    std::this_thread::sleep_for(milliseconds(600));
    token.set_value("t-1");
    ASSERT_TRUE(settles(future));
    EXPECT_EQ("<value>", failureText(future));

    sim.script("authenticate", object({{"none", true}}));
    PrinterInit mute = initFor(sim.address());
    mute.tokenAuth = true;
    mute.token = boost::make_ready_future(std::string("t-1")).share();
    auto refused = tressolin::createPrinter(mute);
    EXPECT_NE(std::string::npos,
              failureText(refused).find("no answer to \"authenticate\" within 300 ms"));
  }
}

ConnectionLimits quickLiveness() {
  ConnectionLimits limits;
  limits.idle = milliseconds(100);
  limits.probe = milliseconds(200);
  return limits;
}

std::string disconnectReason(boost::future<Json::Value>& call) {
  if (!settles(call)) return "<pending>";
  try {
    call.get();
    return "<value>";
  } catch (DisconnectedError const& e) {
    return e.reason();
  } catch (std::exception const& e) {
    return std::string("<not DisconnectedError: ") + e.what() + ">";
  }
}

TEST(Liveness, AConnectionWhosePrinterStopsAnsweringEndsAndFailsItsCalls) {
  for (auto const& fault : unansweringPrinters()) {
    SCOPED_TRACE(fault.name);
    printer_sim::SimProcess sim;
    sim.script("*", fault.reply);  // the liveness probe gets the same treatment
    tressolin::Communication communication;
    communication.connect(tressolin::Address(sim.address()), quickLiveness());
    Request call("get_machine_config");
    auto first = call.invoke(communication.jsonRpc(), noParams());
    auto second = call.invoke(communication.jsonRpc(), noParams());
    ASSERT_TRUE(settles(communication.disconnected, milliseconds(5000)));
    EXPECT_NE(std::string::npos,
              failureText(communication.disconnected).find("printer stopped answering"));
    for (auto* waiting : {&first, &second}) {
      EXPECT_NE(std::string::npos,
                disconnectReason(*waiting).find("printer stopped answering: no reply for "));
    }
    EXPECT_FALSE(communication.isConnected());
    EXPECT_TRUE(closedBySim(sim));
    received(sim, "ping");  // it was probed before being given up
  }
}

TEST(Liveness, ALongCallOfAPrinterThatAnswersTheProbeKeepsItsConnection) {
  printer_sim::SimProcess sim;
  sim.script("get_machine_config", object({{"delay", 2.0}, {"result", object({{"done", true}})}}),
             1);
  tressolin::Communication communication;
  // Probed after 100 ms without input, as above, but given 10 s to answer each probe: a simulator
  // slowed by a loaded machine still answers within that, and a probe that went unanswered for so
  // long would end the connection.
  ConnectionLimits limits = quickLiveness();
  limits.probe = milliseconds(10000);
  communication.connect(tressolin::Address(sim.address()), limits);
  Request call("get_machine_config");
  auto slow = call.invoke(communication.jsonRpc(), noParams());
  ASSERT_TRUE(settles(slow));
  EXPECT_TRUE(slow.get()["done"].asBool());
  EXPECT_TRUE(communication.isConnected());
  EXPECT_GE(received(sim, "ping", 2).size(), 2u);
  // Idle, with nothing waiting, it is never probed.
  Json::Value pings = object({{"dir", "in"}, {"method", "ping"}});
  auto before = sim.transcript(pings).size();
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_EQ(before, sim.transcript(pings).size());
}

TEST(Liveness, TheInputLimitIsTheReasonCallsAreGiven) {
  printer_sim::SimProcess sim;
  tressolin::Communication communication;
  communication.connect(tressolin::Address(sim.address()));
  sim.script("get_machine_config", object({{"none", true}}));
  Request call("get_machine_config");
  auto waiting = call.invoke(communication.jsonRpc(), noParams());
  received(sim, "get_machine_config");
  try {
    sim.command("send", object({{"huge", 20 << 20}}));
  } catch (printer_sim::SimError const&) {
    // The host may shut the connection down while the printer is still sending.
  }
  std::string reason = disconnectReason(waiting);
  EXPECT_NE(std::string::npos, reason.find("16777216")) << reason;
  auto later = call.invoke(communication.jsonRpc(), noParams());
  EXPECT_EQ(reason, disconnectReason(later));
}

}  // namespace
