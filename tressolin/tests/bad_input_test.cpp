// A printer that misbehaves: garbage, huge messages, one byte at a time, a close in the middle of a
// message. The connection ends cleanly with the reason in its end future, waiting calls fail, and
// nothing crashes (these run under AddressSanitizer and UndefinedBehaviorSanitizer too).
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include "transport_support.h"

namespace {

using namespace transport_test;
using tressolin::DisconnectedError;

struct Misbehaviour {
  char const* name;
  Json::Value commands;        // control commands run while a call waits
  bool endsByItself;           // the endpoint gives up without the peer closing
  char const* reasonContains;  // in the end future's failure
};

Json::Value cmd(char const* name, Json::Value fields = Json::Value(Json::objectValue)) {
  fields["cmd"] = name;
  return fields;
}

Json::Value list(std::initializer_list<Json::Value> items) {
  Json::Value array(Json::arrayValue);
  for (auto const& item : items) array.append(item);
  return array;
}

TEST(BadInput, TheConnectionEndsCleanlyWithItsReason) {
  std::string nested(100000, '[');
  std::vector<Misbehaviour> const cases = {
      {"garbage, then the peer closes",
       list({cmd("send", object({{"text", "\x01\x02 }}}] garbage \xff\xfe {\"a\":"}})),
             cmd("close")}),
       false, "End of file"},
      {"nesting deeper than the parser goes, then closes",
       list({cmd("send", object({{"text", nested}})), cmd("close")}), false, "End of file"},
      {"random bytes, then a reset",
       list({cmd("send", object({{"b64", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
                                 {"repeat", 200}})),
             cmd("close", object({{"mode", "reset"}}))}),
       false, ""},
      {"a message over 16 MiB", list({cmd("send", object({{"huge", 17 << 20}}))}), true,
       "16777216"},
      {"a notification one byte at a time, then a close mid-message",
       list({cmd("send", object({{"json", object({{"jsonrpc", "2.0"},
                                                  {"method", "state_notification"},
                                                  {"params", noParams()}})},
                                 {"chunk", 1}})),
             cmd("send", object({{"text", "{\"jsonrpc\":\"2.0\",\"method\":\"state_notif"}})),
             cmd("close")}),
       false, "End of file"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool unix : {false, true}) {
      SCOPED_TRACE(unix ? "unix" : "tcp");
      printer_sim::SimProcess sim(unix ? unixSocket() : printer_sim::SimOptions());
      auto communication = connectTo(sim);
      sim.script("ping", object({{"hold", true}}));
      Request ping("ping");
      auto waiting = ping.invoke(communication->jsonRpc(), noParams());
      received(sim, "ping");

      try {
        sim.command("run", object({{"commands", c.commands}}));
      } catch (printer_sim::SimError const&) {
        // The host may shut the connection down while the printer is still sending.
      }
      ASSERT_TRUE(settles(communication->disconnected, std::chrono::milliseconds(30000)));
      std::string reason = failureText(communication->disconnected);
      EXPECT_NE(std::string::npos, reason.find(c.reasonContains)) << reason;
      EXPECT_NE("<value>", reason);
      EXPECT_FALSE(communication->isConnected());
      ASSERT_TRUE(settles(waiting));
      // The waiting call learns why, as the end future does.
      try {
        waiting.get();
        ADD_FAILURE() << "the waiting call succeeded";
      } catch (DisconnectedError const& e) {
        EXPECT_EQ(reason, e.reason());
      }
      if (c.endsByItself) {
        auto after = ping.invoke(communication->jsonRpc(), noParams());
        EXPECT_EQ("Action on disconnected connection", failureText(after));
      }
    }
  }
}

TEST(BadInput, OneByteAtATimeStillWorks) {
  printer_sim::SimProcess sim;
  auto communication = connectTo(sim);
  sim.command("output", object({{"chunk", 1}}));
  Request handshake("handshake");
  for (int i = 0; i < 3; ++i) {
    auto reply = handshake.invoke(communication->jsonRpc(), noParams());
    ASSERT_TRUE(settles(reply));
    EXPECT_EQ("1.11.0", reply.get()["api_version"].asString());
  }
  // Replies to unknown ids and stray responses change nothing.
  sim.command(
      "send",
      object({{"text",
               R"({"jsonrpc":"2.0","id":999,"result":1}{"jsonrpc":"2.0","id":"x","error":{}})"}}));
  auto reply = handshake.invoke(communication->jsonRpc(), noParams());
  EXPECT_EQ("<value>", failureText(reply));
  EXPECT_TRUE(communication->isConnected());
}

}  // namespace
