// The printer object against the simulated printer: creation in every authentication mode, every
// catalogue method through its gated method object, the version gate, the incoming messages and
// teardown. Plus the API version value on its own.
#include "tressolin/printer.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <boost/thread/future.hpp>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call_table.h"
#include "printer_sim/sim_process.h"
#include "transport_support.h"
#include "tressolin/api_version.h"
#include "tressolin/asynchronous_method.h"
#include "tressolin/connection.h"

using transport_test::failureText;
using transport_test::isFailure;
using transport_test::object;
using transport_test::settles;
using tressolin::Printer;

namespace {

// pavlet.tokens.access_token("alice", "SIM0000") with pavlet's default key: the first connection
// of a fresh simulator reports the printer id SIM0000.
char const kAliceToken[] =
    "pvt1:YWxpY2U:4f3e66a26606e78dd56783fdfdcb6bd89254e9287adf5c8d805290de969c7ea5";

// Empty indentation gives one line without padding, and JsonCpp keeps object members sorted by
// key, so equal values give equal text whatever order they were built in. Comparing text also
// avoids Json::Value's own equality, which tells a signed 0 from an unsigned 0 although both look
// the same on the wire.
std::string compact(Json::Value const& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

Json::Value catalogueTable() {
  std::ifstream in(TRESSOLIN_CATALOGUE_TABLE);
  Json::Value table;
  in >> table;
  return table;
}

printer_sim::SimOptions simWith(std::vector<std::string> args) {
  printer_sim::SimOptions options;
  options.args = std::move(args);
  return options;
}

// Uses EXPECT because ASSERT needs a function returning void. If creation failed, get() rethrows
// the stored exception and ends the calling test there.
std::shared_ptr<Printer> connected(Printer::Future future) {
  EXPECT_TRUE(settles(future));
  return future.get();
}

// The methods the simulator received, in order.
std::vector<std::string> requestsReceived(printer_sim::SimProcess& sim) {
  std::vector<std::string> names;
  // Tests compare the complete list, so a request that should not have been sent shows up just as
  // a missing one does.
  for (Json::Value const& event : sim.transcript(object({{"dir", "in"}, {"kind", "request"}})))
    names.push_back(event["method"].asString());
  return names;
}

// A value of each parameter kind that a careless encoder would drop: false, 0, "", null.
Json::Value falsy(std::string const& kind) {
  if (kind == "string") return "";
  if (kind == "bool") return false;
  if (kind == "json") return Json::Value();
  if (kind == "double") return 0.0;
  if (kind == "unsigned") return 0u;
  return 0;
}

// Where the kind allows it the value depends on n, so two swapped parameters do not compare equal:
// strings 0 and 1 are text-0 and text-1, ints are -7 and -8. The unsigned value lies above
// 2147483647, the largest 32-bit int, and would not survive a detour through a signed one.
Json::Value sample(std::string const& kind, int n) {
  if (kind == "string") return "text-" + std::to_string(n);
  if (kind == "bool") return true;
  if (kind == "json") return object({{"k", Json::Value(n)}});
  if (kind == "double") return 2.5;
  if (kind == "unsigned") return 4000000000u;
  return -7 - n;
}

// Gives a reply that the method's result type can hold. The last return, a JSON null, serves
// methods that return nothing, whose callers also report null.
Json::Value replyOfKind(std::string const& kind) {
  if (kind == "json") return object({{"answer", Json::Value(Json::arrayValue)}});
  if (kind == "bool") return false;
  if (kind == "int") return -42;
  if (kind == "double") return 0.25;
  if (kind == "string") return "a reply";
  return Json::Value();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The API version value

TEST(ApiVersion, ParsesWithStoiAndRefusesMalformedText) {
  using V = std::vector<unsigned>;
  // Each piece between dots goes through stoi, which skips leading blanks, accepts a sign and
  // stops at the first character that is no digit: 1.8.0-beta splits into 1, 8 and 0-beta, and the
  // last reads as 0. An empty piece after the final dot is dropped, and empty text gives a version
  // without components.
  struct Case {
    char const* text;
    V expected;
  } const cases[] = {
      {"1.8.0", {1, 8, 0}},
      {"1.10.0", {1, 10, 0}},
      {"", {}},
      {"1.8.", {1, 8}},
      {"1.8.0-beta", {1, 8, 0}},
      {" 2.0", {2, 0}},
      {"2147483647", {2147483647u}},
      {"+3.-0", {3, 0}},
      // A negative piece wraps into the unsigned component.
      {"-1", {4294967295u}},
      {"1.-2.0", {1, 4294967294u, 0}},
      {"-2147483648", {2147483648u}},
  };
  for (auto const& c : cases) EXPECT_EQ(c.expected, tressolin::VectorVersion(c.text)) << c.text;

  for (char const* bad :
       {"1..0", ".1", ".", "v1.0", "2147483648", "-2147483649", "1.99999999999", "1.x"}) {
    // stoi itself reports bad input with exceptions derived from std::logic_error, which this
    // handler would not catch. The parser therefore has to turn them into a runtime_error that
    // quotes the whole text, for a piece without digits and for one outside the int range alike.
    try {
      tressolin::VectorVersion(bad);
      ADD_FAILURE() << bad << " was accepted";
    } catch (std::runtime_error const& e) {
      EXPECT_EQ(std::string("VectorVersion: Bad version string: ") + bad, e.what());
    }
  }
}

TEST(ApiVersion, ComparesNumbersAndTreatsAPrefixAsLower) {
  auto atLeast = [](char const* version, char const* minimum) {
    return tressolin::versionAtLeast(tressolin::VectorVersion(version),
                                     tressolin::VectorVersion(minimum));
  };
  // 1.10.0 passes because 10 is greater than 8 as a number, although as text it would sort before
  // 1.8.0.
  for (char const* passes : {"1.8.0", "1.10.0", "2", "1.8.0.1"})
    EXPECT_TRUE(atLeast(passes, "1.8.0")) << passes;
  for (char const* fails : {"1.7.9", "1.8", ""}) EXPECT_FALSE(atLeast(fails, "1.8.0")) << fails;
  // Absent components do not count as zero: 1 runs out before 1.0.0 does and is therefore lower.
  EXPECT_FALSE(atLeast("1", "1.0.0"));

  // An empty version prints as empty text, which is why the refusal message for a printer without
  // a version ends right after the word version and its space.
  EXPECT_EQ("", tressolin::versionToString({}));
  EXPECT_EQ("2", tressolin::versionToString({2}));
  EXPECT_EQ("1.0.4294967295", tressolin::versionToString({1, 0, 4294967295u}));
  EXPECT_STREQ("Method unsupported: x", tressolin::MethodNotSupportedError("x").what());
}

// ---------------------------------------------------------------------------------------------
// Every catalogue method through its gated method object

TEST(PrinterMethods, EveryMethodSendsItsParametersAndConvertsItsReply) {
  printer_sim::SimProcess sim;
  std::shared_ptr<Printer> printer = connected(Printer::createNoAuth(sim.address()));
  Json::Value const table = catalogueTable();
  ASSERT_EQ(112u, table["methods"].size());
  // The loop below walks the JSON table only, so a call function without a table entry would go
  // unnoticed without this count. In the other direction, at() throws for a method that has no
  // call function.
  ASSERT_EQ(112u, callTable().size());

  int index = 0, compared = 0, refusedConversions = 0;
  for (Json::Value const& method : table["methods"]) {
    std::string const wire = method["wire"].asString();
    SCOPED_TRACE(wire);
    CallFunction const& call = callTable().at(wire);

    // Required parameters only (optionals left out), then every parameter with a value that is
    // false, 0, "" or null (optionals sent all the same); one by the flat operator, one by record.
    Json::Value requiredOnly(Json::objectValue), everything(Json::objectValue);
    // For a required parameter n advances twice, once for each argument set. The first one gets 0
    // in requiredOnly and 1 in everything, the next gets 2 and 3, so where a kind uses n the two
    // calls also send different values.
    int n = 0;
    for (Json::Value const& p : method["parameters"]) {
      std::string const key = p["key"].asString(), kind = p["kind"].asString();
      if (!p["optional"].asBool()) requiredOnly[key] = sample(kind, n++);
      everything[key] = p["optional"].asBool() ? falsy(kind) : sample(kind, n++);
    }
    Json::Value const reply = replyOfKind(method["result"].asString());
    for (Json::Value const* arguments : {&requiredOnly, &everything}) {
      // The counter runs on across methods. A method with parameters uses two steps and so gets
      // both call styles; one without uses a single step, which swaps the style that the next
      // method starts with.
      bool const flat = ((index++) % 2) == 0;
      // The reply has to be scripted before the call goes out, because the simulator may answer at
      // once.
      sim.script(wire, object({{"result", reply}}), 1);
      boost::future<Json::Value> result = call(*printer, *arguments, flat);
      ASSERT_TRUE(settles(result));
      EXPECT_EQ(compact(reply), compact(result.get()));
      Json::Value received = sim.transcript(object({{"dir", "in"}, {"method", wire}}));
      ASSERT_FALSE(received.empty());
      // The transcript keeps earlier requests of the same name too, such as the handshake made
      // during creation, so only the last entry belongs to this call.
      EXPECT_EQ(compact(*arguments), compact(received[received.size() - 1]["params"]))
          << (flat ? "flat" : "record");
      ++compared;
      // Without parameters both argument sets are the same empty object, and a second round would
      // only repeat the first.
      if (method["parameters"].empty()) break;
    }

    // A reply of the wrong shape for a typed result fails the future, never the caller.
    std::string const kind = method["result"].asString();
    // A json result takes whatever shape arrives and nothing promises no value, so only the typed
    // results can be refused. For a bool the scripted reply is an object with the member not set
    // to a bool.
    if (kind != "json" && kind != "nothing") {
      sim.script(wire, object({{"result", object({{"not", "a " + kind}})}}), 1);
      boost::future<Json::Value> refused = call(*printer, everything, false);
      std::string text = failureText(refused);
      EXPECT_TRUE(isFailure(text)) << wire << ": " << text;
      ++refusedConversions;
    }
  }
  // Both argument sets for the 63 methods with parameters, one call for the other 49; and the
  // nine methods with a typed result.
  EXPECT_EQ(63 * 2 + 49, compared);
  EXPECT_EQ(9, refusedConversions);
}

TEST(PrinterMethods, ErrorRepliesFailTheFutureWithTheReply) {
  printer_sim::SimProcess sim;
  std::shared_ptr<Printer> printer = connected(Printer::createNoAuth(sim.address()));
  sim.script("ping", object({{"error", object({{"code", -32000}, {"message", "Printer busy"}})}}),
             1);
  // The call itself returns normally; the error reply surfaces only when the future is read, as
  // the exception type that stands for an error reply.
  boost::future<bool> ping = printer->Ping();
  ASSERT_TRUE(settles(ping));
  EXPECT_THROW(ping.get(), tressolin::JsonRpcErrorResponse);
  // Parameter checks of the printer itself still apply to what the method objects send.
  EXPECT_NO_THROW(printer->Deauthorize("bob").get());
}

// ---------------------------------------------------------------------------------------------
// The version gate

TEST(PrinterGate, AnOlderPrinterRefusesBeforeAnythingIsSent) {
  printer_sim::SimProcess sim(simWith({"--api-version", "1.7.0"}));
  std::shared_ptr<Printer> printer = connected(Printer::createNoAuth(sim.address()));
  EXPECT_EQ((std::vector<unsigned>{1, 7, 0}), printer->apiVersion());
  EXPECT_FALSE(printer->Authorize.isSupported());
  EXPECT_TRUE(printer->DownloadAndInstallFirmware.isSupported());  // exactly 1.7.0
  EXPECT_FALSE(printer->UpdateSpoolInfo.isSupported());            // 1.10.0: numbers, not text
  // The refusal is thrown by the call, not stored in a future, so a caller needs the try around
  // the call itself. The message names the C++ member, Authorize, and the version the printer
  // reported.
  try {
    printer->Authorize("alice", boost::none, boost::none, true);
    ADD_FAILURE() << "not refused";
  } catch (tressolin::MethodNotSupportedError const& e) {
    EXPECT_STREQ("Method unsupported: Unsupported method Authorize for morvel version 1.7.0",
                 e.what());
  }
  EXPECT_THROW(printer->GetSpoolsInfo(), tressolin::MethodNotSupportedError);
  EXPECT_NO_THROW(printer->Ping().get());
  // Ping has been answered by now, and it was sent after both refused calls. Had either of those
  // reached the printer, it would stand between handshake and ping here.
  EXPECT_EQ((std::vector<std::string>{"handshake", "ping"}), requestsReceived(sim));
}

TEST(PrinterGate, PrefixVersionsAndMissingVersions) {
  {
    printer_sim::SimProcess sim(simWith({"--api-version", "1.8"}));
    std::shared_ptr<Printer> printer = connected(Printer::createNoAuth(sim.address()));
    EXPECT_FALSE(printer->GetUniqueIdentifiers.isSupported());  // 1.8 is below 1.8.0
    EXPECT_TRUE(printer->GetMachineConfig.isSupported());
  }
  for (auto const& args : {std::vector<std::string>{"--no-api-version"},
                           std::vector<std::string>{"--api-version", "1.8.0"}}) {
    printer_sim::SimProcess sim(simWith(args));
    // Only the second argument set has two entries. Its version is replaced by the number 18,
    // which is not text and must count as no version at all. This has to happen before the printer
    // is created, because creation sends the handshake that reads it.
    if (args.size() == 2)
      sim.command("set", object({{"handshake", object({{"api_version", 18}})}}));
    std::shared_ptr<Printer> printer = connected(Printer::createNoAuth(sim.address()));
    // A missing version does not fail creation; it leaves an empty version, which is lower than
    // every minimum. Even the Handshake member is then refused, although creation has just made a
    // handshake of its own without passing this gate.
    EXPECT_TRUE(printer->apiVersion().empty());
    EXPECT_FALSE(printer->Ping.isSupported());
    EXPECT_FALSE(printer->Handshake.isSupported());
    try {
      printer->Ping();
      ADD_FAILURE() << "not refused";
    } catch (tressolin::MethodNotSupportedError const& e) {
      EXPECT_STREQ("Method unsupported: Unsupported method Ping for morvel version ", e.what());
    }
  }
}

TEST(PrinterGate, MembersWithoutAPrinterStateThrowDisconnected) {
  // A default-built PrinterCodegen has its members but no printer state behind them. Asking for
  // support, calling, setting and unsetting a callback must each throw from the call itself, with
  // no future involved.
  tressolin::PrinterCodegen lonely;
  EXPECT_THROW(lonely.Ping.isSupported(), tressolin::DisconnectedError);
  EXPECT_THROW(lonely.Ping(), tressolin::DisconnectedError);
  EXPECT_THROW(lonely.stateNotification.setCallback([](Json::Value&&) {}),
               tressolin::DisconnectedError);
  EXPECT_THROW(lonely.getRaw.unsetCallback(), tressolin::DisconnectedError);
}

// ---------------------------------------------------------------------------------------------
// Creation and connection

TEST(PrinterCreation, TokenModeAuthenticatesAfterTheHandshakeWithPavletsToken) {
  printer_sim::SimProcess sim(
      simWith({"--auth", "token", "--token-checker",
               TRESSOLIN_SOURCE_ROOT "/testing/printer-sim/pavlet_tokens.py:check"}));
  std::shared_ptr<Printer> printer =
      connected(Printer::createTokenAuth(sim.address(), std::string(kAliceToken)));
  EXPECT_TRUE(printer->isConnected());
  EXPECT_EQ(sim.address(), printer->address());
  EXPECT_NO_THROW(printer->Ping().get());
  EXPECT_EQ((std::vector<std::string>{"handshake", "authenticate", "ping"}), requestsReceived(sim));

  // A token for another printer is refused: the future fails with the error reply.
  std::string other = kAliceToken;
  // Choosing between 0 and 1 guarantees that the last character really changes, while the length
  // of the token stays the same.
  other.back() = other.back() == '0' ? '1' : '0';
  Printer::Future refused = Printer::createTokenAuth(sim.address(), other);
  EXPECT_TRUE(settles(refused));
  EXPECT_THROW(refused.get(), tressolin::JsonRpcErrorResponse);
}

TEST(PrinterCreation, HandshakeResultArrivesBeforeTheTokenIsAwaited) {
  printer_sim::SimProcess sim(
      simWith({"--auth", "token", "--token-checker",
               TRESSOLIN_SOURCE_ROOT "/testing/printer-sim/pavlet_tokens.py:check"}));
  // The promise stays unset for now, so the creation future has to wait while the handshake
  // future, the second of the pair, can already be read.
  boost::promise<std::string> token;
  auto futures = Printer::handshakeTokenAuth(sim.address(), token.get_future());
  ASSERT_TRUE(settles(futures.second));
  Json::Value handshake = futures.second.get();
  EXPECT_EQ("SIM0000", handshake["iserial"].asString());  // what a token would be computed from
  // Creation cannot be finished while the token is missing; it goes on only after the set_value
  // below.
  EXPECT_FALSE(futures.first.is_ready());
  token.set_value(kAliceToken);
  std::shared_ptr<Printer> printer = connected(std::move(futures.first));
  // Without an api-version argument the simulator reports 1.11.0.
  EXPECT_EQ((std::vector<unsigned>{1, 11, 0}), printer->apiVersion());

  // A failed token: no "authenticate", the token's failure in the future, the connection closed.
  boost::promise<std::string> failing;
  Printer::Future failed = Printer::createTokenAuth(sim.address(), failing.get_future());
  failing.set_exception(std::logic_error("no token for you"));
  EXPECT_EQ("no token for you", failureText(failed));
  // Connections are numbered from 0, so conn 1 is the second one, whose token failed. The first
  // still belongs to printer and stays open.
  EXPECT_EQ(1u, sim.waitFor(object({{"kind", "close"}, {"conn", 1}})).size());
  // The single authenticate request is the one from the first connection. Reading the transcript
  // after the close event means that the failed connection can add nothing more to it.
  EXPECT_EQ(1u, sim.transcript(object({{"method", "authenticate"}, {"kind", "request"}})).size());
}

TEST(PrinterCreation, PacketModeSendsTheRelayPacketFirst) {
  printer_sim::SimProcess sim(
      simWith({"--auth", "packet", "--relay-packet",
               R"({"call_id": "c1", "client_code": "k1", "printer_id": "p1"})"}));
  // The packet carries one member, relay, beyond the three the simulator was started with, and is
  // accepted all the same.
  Json::Value packet =
      object({{"call_id", "c1"}, {"client_code", "k1"}, {"printer_id", "p1"}, {"relay", "x"}});
  std::shared_ptr<Printer> printer = connected(Printer::createPacketAuth(sim.address(), packet));
  // The packet has to come before the handshake, and this mode sends no authenticate request at
  // all.
  EXPECT_EQ((std::vector<std::string>{"auth_packet", "handshake"}), requestsReceived(sim));
  EXPECT_NO_THROW(printer->Ping().get());
}

TEST(PrinterCreation, FailuresEndInTheFutureAndCloseTheConnection) {
  {
    // Even an address that cannot be parsed is reported through the future, so callers need only
    // one place to handle a failed creation.
    Printer::Future bad = Printer::createNoAuth("nonsense:1");
    EXPECT_EQ("Invalid address: nonsense:1", failureText(bad));
  }
  printer_sim::SimProcess sim(simWith({"--api-version", "1..0"}));
  Printer::Future bad = Printer::createNoAuth(sim.address());
  // The version text arrives with the handshake reply, so this failure happens on a connection
  // that is already open. Creation must close it, since the caller gets no printer to disconnect.
  EXPECT_EQ("VectorVersion: Bad version string: 1..0", failureText(bad));
  EXPECT_EQ(1u, sim.waitFor(object({{"kind", "close"}})).size());

  // A printer that hangs up during the handshake fails creation instead of leaving it waiting.
  sim.script("handshake", object({{"close", "before"}}), 1);
  Printer::Future hungUp = Printer::createNoAuth(sim.address());
  std::string hungUpText = failureText(hungUp);
  EXPECT_TRUE(isFailure(hungUpText)) << hungUpText;
}

TEST(PrinterCreation, DisconnectEndsTheConnectionOnce) {
  printer_sim::SimProcess sim;
  std::shared_ptr<Printer> printer = connected(Printer::createNoAuth(sim.address()));
  EXPECT_FALSE(printer->disconnectEvent.is_ready());
  printer->disconnect();
  printer->disconnect();
  EXPECT_FALSE(printer->isConnected());
  ASSERT_TRUE(printer->disconnectEvent.is_ready());
  // An end requested from this side completes the event without an error, and the second
  // disconnect changes nothing. When the printer hangs up, as further down, the same event carries
  // an exception instead.
  EXPECT_NO_THROW(printer->disconnectEvent.get());
  boost::future<bool> late = printer->Ping();  // passes the gate; fails in its future
  EXPECT_EQ("Invalid JsonRpcOutputStream", failureText(late));
  // The version outlives the connection. That is why the late Ping gets past the version gate and
  // fails in its future rather than throwing from the call.
  EXPECT_EQ((std::vector<unsigned>{1, 11, 0}), printer->apiVersion());

  // The printer ends the connection itself: the end future fails, calls fail as disconnected.
  std::shared_ptr<Printer> second = connected(Printer::createNoAuth(sim.address()));
  sim.command("close", object({{"mode", "now"}}));
  // The close comes from the other side at its own pace, so the state may only be checked once the
  // event has settled.
  ASSERT_TRUE(settles(second->disconnectEvent));
  EXPECT_THROW(second->disconnectEvent.get(), std::exception);
  EXPECT_FALSE(second->isConnected());
  boost::future<bool> after = second->Ping();
  // The text differs from the one after a local disconnect: here the connection reports itself as
  // disconnected, while there the output stream was already gone.
  EXPECT_EQ("Action on disconnected connection", failureText(after));
}

// ---------------------------------------------------------------------------------------------
// Incoming messages

TEST(PrinterNotifications, EveryMessageReachesItsCallbackWithItsFields) {
  printer_sim::SimProcess sim;
  std::shared_ptr<Printer> printer = connected(Printer::createNoAuth(sim.address()));
  // Callbacks run on the service thread while the test thread reads the list, so both sides take
  // this lock.
  std::mutex mutex;
  std::vector<std::string> seen;
  // Fulfilled by the firmware callback, whose message is sent last. Messages are handled in the
  // order they arrive, so once it is set the earlier ones have been recorded too.
  boost::promise<void> last;
  auto record = [&](std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(std::move(text));
  };
  printer->systemNotification.setCallback(
      [&](Json::Value&& info) { record("system " + compact(info)); });
  printer->stateNotification.setCallback(
      [&](Json::Value&& info) { record("state " + compact(info)); });
  printer->errorNotification.setCallback([&](int&& code, int&& id, Json::Value&& source) {
    record("error " + std::to_string(code) + " " + std::to_string(id) + " " + compact(source));
  });
  printer->errorAcknowledged.setCallback(
      [&](int&& id) { record("acknowledged " + std::to_string(id)); });
  printer->getRaw.setCallback([&](std::string&& id, int&& length) {
    record("get_raw " + id + " " + std::to_string(length));
  });
  printer->getTerm.setCallback([&](std::string&& id, unsigned&& crc) {
    record("get_term " + id + " " + std::to_string(crc));
  });
  printer->cameraFrame.setCallback([&]() { record("camera"); });
  printer->extruderChange.setCallback([&](int&& index, Json::Value&& config) {
    record("extruder " + std::to_string(index) + " " + compact(config));
  });
  printer->networkStateChange.setCallback(
      [&](Json::Value&& state) { record("network " + compact(state)); });
  printer->firwareUpdatesInfoChange.setCallback([&](std::string&& version, bool&& available,
                                                    bool&& online, int&& error, std::string&& date,
                                                    std::string&& notes) {
    // The two flags are written side by side without a space: available true and online false give
    // 10, so the whole entry reads firmware 2.1 10 3 d n.
    record("firmware " + version + " " + std::to_string(available) + std::to_string(online) + " " +
           std::to_string(error) + " " + date + " " + notes);
    // A promise accepts one value only, so the test must send exactly one firmware message.
    last.set_value();
  });

  sim.notify("system_notification", object({{"info", object({{"a", 1}})}}));
  sim.notify("state_notification", object({{"info", "printing"}}));
  sim.notify("error_notification",
             object({{"code", 1001}, {"error_id", 7}, {"source", object({{"a", 1}})}}));
  sim.notify("error_notification", object({{"error_id", 8}}));  // absent: 0 and null
  sim.notify("error_acknowledged", object({{"error_id", 9}}));
  // "get_raw" is a request with a raw block after it; the printer's reader takes the block off the
  // stream (no download has that id, so the printer is told so), the caller's callback sees it.
  Json::Value answer =
      sim.command("request", object({{"method", "get_raw"},
                                     {"params", object({{"id", "f1"}, {"length", 5}})},
                                     {"raw_text", "{bad}"}}))["response"];
  // The block {bad} is five bytes long, as the length parameter says, and is not valid JSON. Left
  // in the stream, it would be read as the start of the next message. The code is JSON-RPC's
  // internal error.
  EXPECT_EQ(-32603, answer["error"]["code"].asInt()) << compact(answer);
  // The same as a notification: nobody is answered, the block is still taken off the stream.
  sim.command("notify", object({{"method", "get_raw"},
                                {"params", object({{"id", "f2"}, {"length", 5}})},
                                {"raw_text", "{bad}"}}));
  // This can be parsed only if both raw blocks were removed to the exact byte. The checksum
  // exceeds the int range and so needs the unsigned parameter.
  sim.notify("get_term", object({{"id", "f1"}, {"crc", 4000000000u}}));
  // A frame always follows "camera_frame", and the printer's own reader takes it off the stream.
  sim.command("camera", object({{"format", "jpeg"}, {"params", object({{"anything", true}})}}));
  sim.notify("extruder_change", object({{"index", 1}, {"config", object({{"t", 2}})}}));
  sim.notify("network_state_change", object({{"state", "online"}}));
  sim.notify("firware_updates_info_change", object({{"version", "2.1"},
                                                    {"update_available", true},
                                                    {"is_online", false},
                                                    {"error", 3},
                                                    {"release_date", "d"},
                                                    {"release_notes", "n"}}));
  // Taking the future this late is fine even if the last message has already been handled, because
  // the promise keeps its value.
  boost::future<void> done = last.get_future();
  ASSERT_TRUE(settles(done));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(
      (std::vector<std::string>{"system {\"a\":1}", "state \"printing\"", "error 1001 7 {\"a\":1}",
                                "error 0 8 null", "acknowledged 9", "get_raw f1 5", "get_raw f2 5",
                                "get_term f1 4000000000", "camera", "extruder 1 {\"t\":2}",
                                "network \"online\"", "firmware 2.1 10 3 d n"}),
      seen);
}

TEST(PrinterNotifications, SetReplaceAndUnset) {
  printer_sim::SimProcess sim;
  std::shared_ptr<Printer> printer = connected(Printer::createNoAuth(sim.address()));
  std::atomic<int> first{0}, second{0};
  // Messages are dispatched in order on the service thread: an "error_acknowledged" after the
  // others tells that they have been handled.
  std::mutex mutex;
  std::vector<std::shared_ptr<boost::promise<void>>> barriers;
  // The error_id serves as the index into barriers, so each acknowledgement releases the one wait
  // that asked for it.
  printer->errorAcknowledged.setCallback([&](int&& n) {
    std::lock_guard<std::mutex> lock(mutex);
    barriers.at(n)->set_value();
  });
  // Appends one promise per call, so n must run 0, 1, 2 in step with the calls. The promise is in
  // place before the message is sent, and the lock is released before waiting, because the
  // callback needs the same mutex to fulfil it.
  auto handled = [&](int n) {
    boost::future<void> reached;
    {
      std::lock_guard<std::mutex> lock(mutex);
      barriers.push_back(std::make_shared<boost::promise<void>>());
      reached = barriers.back()->get_future();
    }
    sim.notify("error_acknowledged", object({{"error_id", n}}));
    return settles(reached);
  };
  printer->stateNotification.setCallback([&](Json::Value&&) { ++first; });
  printer->stateNotification.setCallback([&](Json::Value&&) { ++second; });
  sim.notify("state_notification", object({{"info", 1}}));
  ASSERT_TRUE(handled(0));
  printer->stateNotification.unsetCallback();
  printer->stateNotification.unsetCallback();  // twice: no effect
  sim.notify("state_notification", object({{"info", 2}}));
  ASSERT_TRUE(handled(1));
  // The first callback was replaced before any message came. The second saw the message with info
  // 1 and was gone before the one with info 2, which makes the counts 0 and 1.
  EXPECT_EQ(0, first.load());
  EXPECT_EQ(1, second.load());

  // Unsetting the caller's "get_raw" leaves the printer's own reader: the block still leaves the
  // stream and the connection stays usable.
  printer->getRaw.setCallback([](std::string&&, int&&) {});
  printer->getRaw.unsetCallback();
  Json::Value answer =
      sim.command("request", object({{"method", "get_raw"},
                                     {"params", object({{"id", "x"}, {"length", 3}})},
                                     {"raw_text", "]]]"}}))["response"];
  EXPECT_EQ(-32603, answer["error"]["code"].asInt());
  // The block of three closing brackets is no valid message. An answered Ping shows that it was
  // taken off the stream and that the next reply was read from its proper start.
  EXPECT_NO_THROW(printer->Ping().get());
}

// ---------------------------------------------------------------------------------------------
// Teardown

TEST(PrinterTeardown, DestroyingThePrinterFailsEveryWaitingCall) {
  printer_sim::SimProcess sim;
  std::shared_ptr<Printer> printer = connected(Printer::createNoAuth(sim.address()));
  sim.script("ping", object({{"hold", true}}), 3);
  std::vector<boost::future<bool>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(printer->Ping());
  // Waits until the simulator holds all three requests, so the calls are really in flight, with no
  // reply to come, when the printer is destroyed.
  sim.waitFor(object({{"kind", "held"}}), 3);
  // Moves the only reference into another thread and drops it there. After the join the destructor
  // has finished, so the futures must fail without any help from a living printer.
  std::thread([p = std::move(printer)]() mutable { p.reset(); }).join();
  for (auto& call : waiting) {
    std::string text = failureText(call);
    EXPECT_TRUE(isFailure(text)) << text;
  }
  for (auto& call : waiting) EXPECT_THROW(call.get(), std::exception);
}

TEST(PrinterTeardown, LastReferenceReleasedInsideACallbackOnTheServiceThread) {
  printer_sim::SimProcess sim;
  // The outer pointer lets the test and the callback share one slot for the printer, so that the
  // callback can empty the slot and thereby release the last reference.
  auto holder =
      std::make_shared<std::shared_ptr<Printer>>(connected(Printer::createNoAuth(sim.address())));
  boost::promise<void> released;
  // Copied out beforehand because the member disappears with the printer, while the shared future
  // stays usable.
  boost::shared_future<void> end = (*holder)->disconnectEvent;
  (*holder)->stateNotification.setCallback([holder, &released](Json::Value&&) {
    holder->reset();  // the printer, its state and its connection go here, on the service thread
    // Still runs after the printer is gone, so the callback object and its captures must stay
    // alive until the running call returns.
    released.set_value();
  });
  holder.reset();  // only the callback holds the printer now
  sim.notify("state_notification", object({{"info", 1}}));
  boost::future<void> done = released.get_future();
  ASSERT_TRUE(settles(done));
  ASSERT_TRUE(settles(end));
  EXPECT_EQ(1u, sim.waitFor(object({{"kind", "close"}})).size());
}

TEST(PrinterTeardown, ADroppedCreationFutureStillClosesTheConnection) {
  printer_sim::SimProcess sim;
  Printer::createNoAuth(sim.address());  // the future is dropped at once
  // Dropping the future does not cancel the creation: the handshake still goes out. As nobody
  // takes the finished printer, its connection has to be closed without a call to disconnect.
  // Waiting for that event also makes the request list below final.
  EXPECT_EQ(1u, sim.waitFor(object({{"kind", "close"}})).size());
  EXPECT_EQ((std::vector<std::string>{"handshake"}), requestsReceived(sim));
}

TEST(PrinterMethods, MethodObjectsServeSeveralThreadsAtOnce) {
  printer_sim::SimProcess sim;
  std::shared_ptr<Printer> printer = connected(Printer::createNoAuth(sim.address()));
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<boost::future<Json::Value>> calls;
      // Each thread sends its 100 calls before reading any reply, so the one method object is used
      // concurrently and many replies are outstanding at the same time.
      for (int i = 0; i < 100; ++i) calls.push_back(printer->GetMachineConfig());
      for (auto& call : calls) {
        // Counts a reply only if it came in time and has the expected content, so a lost or
        // mixed-up one leaves the total below 4 times 100.
        if (settles(call) && call.get()["machine_type"].asString() == "sim") ++answered;
      }
      (void)t;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(400, answered.load());
}
