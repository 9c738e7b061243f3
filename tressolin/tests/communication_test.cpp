// A connection against the simulated printer, over TCP on loopback and over a Unix socket: calls
// and their replies, raw blocks, and every way a connection ends with what calls see afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <thread>

#include "communication_private.h"
#include "connection_private.h"
#include "transport_support.h"
#include "tressolin/raw_requests.h"

namespace {

using namespace transport_test;
using tressolin::Communication;
using tressolin::DisconnectedError;
using tressolin::JsonRpcErrorResponse;

// Records the thread each notification arrives on, and may throw.
class Recorder : public JsonRpcNotification {
 public:
  using JsonRpcNotification::invoke;
  // Runs on whichever thread delivers the notification, while the test reads the fields from its
  // own, hence the lock around thread and last.
  void invoke(Json::Value const& params) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      thread = std::this_thread::get_id();
      last = params;
    }
    // Counted only after the fields are stored, so a test that sees the count rise finds the
    // thread id already set.
    count.fetch_add(1);
    // An int is not a std::exception, so this drives the path for failures that have no what()
    // text. It is thrown after the lock is released and the call is recorded.
    if (params.isMember("throw_int")) throw 42;
  }
  std::mutex mutex;
  std::thread::id thread;
  Json::Value last;
  std::atomic<int> count{0};
};

// Each test runs twice, with the parameter false for TCP and true for a Unix socket, and has its
// own simulator process and connection.
class CommunicationTest : public ::testing::TestWithParam<bool> {
 protected:
  CommunicationTest() : sim(GetParam() ? unixSocket() : printer_sim::SimOptions()) {}

  void SetUp() override {
    communication = connectTo(sim);
    communication->jsonRpc().addMethod("state_notification", recorder);
  }

  // The service thread's id, learnt from a notification.
  std::thread::id serviceThread() {
    sim.notify("state_notification", object({{"probe", true}}));
    // The count never goes back to 0, so this really waits only for the first notification a test
    // receives.
    EXPECT_TRUE(eventually([&] { return recorder->count.load() > 0; }));
    std::lock_guard<std::mutex> lock(recorder->mutex);
    return recorder->thread;
  }

  // Declared before the connection, so the simulator process outlives it when the fixture is
  // destroyed.
  printer_sim::SimProcess sim;
  std::unique_ptr<Communication> communication;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  Request ping{"ping"};
};

TEST_P(CommunicationTest, ReplyFulfilsTheFutureOnTheServiceThread) {
  auto service = serviceThread();
  EXPECT_TRUE(communication->isConnected());

  Json::Value delayed;
  delayed["result"] = object({{"answer", 42}});
  delayed["delay"] = 0.2;  // the continuation below is attached before the reply comes
  sim.script("get_machine_config", delayed, 1);
  Request config("get_machine_config");
  std::thread::id settledOn;
  // A launch::sync continuation runs on the thread that makes the future ready, so it records
  // where the reply was delivered. Had the reply come before then() was called, it could run on
  // the test's thread instead; the delay of 0.2 s prevents that.
  auto future = config.invoke(communication->jsonRpc(), noParams())
                    .then(boost::launch::sync, [&](boost::future<Json::Value> reply) {
                      settledOn = std::this_thread::get_id();
                      return reply.get();
                    });
  // Waiting here also makes settledOn readable: the continuation has written it by the time the
  // outer future is ready.
  ASSERT_TRUE(settles(future));
  EXPECT_EQ(42, future.get()["answer"].asInt());
  EXPECT_EQ(service, settledOn);

  auto pong = ping.invoke(communication->jsonRpc(), noParams());
  ASSERT_TRUE(settles(pong));
  EXPECT_EQ(Json::Value(true), pong.get());

  Request handshake("handshake");
  auto hello = handshake.invoke(communication->jsonRpc(), object({{"username", "ada"}}));
  ASSERT_TRUE(settles(hello));
  EXPECT_EQ("1.11.0", hello.get()["api_version"].asString());
  EXPECT_EQ("ada", received(sim, "handshake")[0]["params"]["username"].asString());
}

// The counterpart of the test above: a success settles its future on the service thread, an error
// on some other thread. Code attached with launch::sync must not count on either one for both
// outcomes.
TEST_P(CommunicationTest, ErrorReplyFailsOffTheServiceThreadWithTheStyledReply) {
  auto service = serviceThread();
  Json::Value reply;
  reply["error"] = object({{"code", 1001}, {"message", "Printer busy"}});
  reply["delay"] = 0.2;
  sim.script("ping", reply, 1);
  std::thread::id failedOn;
  auto future = ping.invoke(communication->jsonRpc(), noParams())
                    .then(boost::launch::sync, [&](boost::future<Json::Value> r) {
                      failedOn = std::this_thread::get_id();
                      return r.get();
                    });
  ASSERT_TRUE(settles(future));
  try {
    future.get();
    FAIL() << "succeeded";
  } catch (JsonRpcErrorResponse const& e) {
    Json::Value expected;
    expected["jsonrpc"] = "2.0";
    // The ping is the first request on this connection, so its id is 0. The exception text must
    // equal the whole reply, styled, with the id included.
    expected["id"] = 0;
    expected["error"] = object({{"code", 1001}, {"message", "Printer busy"}});
    EXPECT_EQ(expected.toStyledString(), e.what());
  }
  EXPECT_NE(service, failedOn);
  // A default id stands for no thread. Without this check, a continuation that never ran would
  // also pass the one above.
  EXPECT_NE(std::thread::id(), failedOn);
}

TEST_P(CommunicationTest, MalformedRepliesFailTheCall) {
  // Three shapes that match a call by id but are not valid answers: both result and error, an
  // error that is not an object, and a null error with no result. $id has to come back as the
  // request's own id, or the reply would match no call and the wait would run out.
  char const* const texts[] = {
      R"({"jsonrpc":"2.0","id":$id,"result":1,"error":{"code":1,"message":"both"}})",
      R"({"jsonrpc":"2.0","id":$id,"error":"not an object"})",
      R"({"jsonrpc":"2.0","id":$id,"error":null})",
  };
  for (char const* text : texts) {
    SCOPED_TRACE(text);
    Json::Value reply;
    reply["text"] = text;
    sim.script("ping", reply, 1);
    auto future = ping.invoke(communication->jsonRpc(), noParams());
    ASSERT_TRUE(settles(future));
    EXPECT_THROW(future.get(), JsonRpcErrorResponse);
  }
  // A reply with a null result is a success.
  sim.script("ping", object({{"result", Json::Value()}}), 1);
  auto future = ping.invoke(communication->jsonRpc(), noParams());
  ASSERT_TRUE(settles(future));
  EXPECT_TRUE(future.get().isNull());
  // A malformed reply fails only the call it belongs to; the connection goes on.
  EXPECT_TRUE(communication->isConnected());
}

TEST_P(CommunicationTest, RepliesOutOfOrderReachTheirOwnCalls) {
  Json::Value replies(Json::arrayValue);
  // The i-th ping is answered with the number i, but the replies are held until three have
  // gathered and are then sent in reverse.
  for (int i = 0; i < 3; ++i) {
    Json::Value spec;
    spec["result"] = i;
    spec["hold"] = object({{"count", 3}, {"order", "reverse"}});
    replies.append(spec);
  }
  sim.command("script", object({{"method", "ping"}, {"replies", replies}}));
  std::vector<boost::future<Json::Value>> futures;
  // The calls get ids 0, 1 and 2, and the replies arrive as 2, 1, 0. Matching by arrival would
  // give futures[0] the value 2; matching by id gives it 0.
  for (int i = 0; i < 3; ++i) futures.push_back(ping.invoke(communication->jsonRpc(), noParams()));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(settles(futures[i]));
    EXPECT_EQ(i, futures[i].get().asInt());
  }
  Json::Value out = sim.transcript(object({{"dir", "out"}, {"kind", "response"}}));
  ASSERT_EQ(3u, out.size());
  EXPECT_EQ(2, out[0]["id"].asInt());  // sent last-first
}

TEST_P(CommunicationTest, PutRawWritesItsBlockRightAfterTheMessage) {
  Request putInit("put_init");
  // Announces file id "7", which the put_raw calls below refer to.
  auto init = putInit.invoke(
      communication->jsonRpc(),
      object({{"file_path", "/f"}, {"file_id", "7"}, {"block_size", 16}, {"length", 3}}));
  ASSERT_TRUE(settles(init));
  init.get();

  tressolin::methods::PutRaw putRaw;
  // The zero byte in the middle shows that the size comes from the length argument: treated as a C
  // string, the block would end after "a".
  char const block[] = {'a', '\0', 'b'};
  auto sent = putRaw.invoke(communication->jsonRpc(), "7", block, 3);
  EXPECT_EQ("<value>", failureText(sent));
  Json::Value request = received(sim, "put_raw")[0];
  EXPECT_EQ(object({{"file_id", "7"}, {"length", 3}}), request["params"]);
  Json::Value raw = sim.transcript(object({{"kind", "raw"}, {"method", "put_raw"}}));
  ASSERT_EQ(1u, raw.size());
  EXPECT_EQ("YQBi", raw[0]["data_b64"].asString());  // exactly "a\0b"
  // Consecutive sequence numbers: nothing came between the message and its block.
  EXPECT_EQ(request["seq"].asInt() + 1, raw[0]["seq"].asInt());

  // An empty block announces 0 and sends nothing after the message; an error reply fails it.
  auto empty = putRaw.invoke(communication->jsonRpc(), "7", nullptr, 0);
  EXPECT_EQ("<value>", failureText(empty));
  // The id "nope" was never announced, so the reply is an error, yet the three bytes of the block
  // are still sent after the message.
  auto unknown = putRaw.invoke(communication->jsonRpc(), "nope", block, 3);
  ASSERT_TRUE(settles(unknown));
  EXPECT_THROW(unknown.get(), JsonRpcErrorResponse);
  auto ping2 = ping.invoke(communication->jsonRpc(), noParams());  // the stream is still in step
  EXPECT_EQ("<value>", failureText(ping2));
  // If either side had miscounted a block, the leftover bytes would be read as JSON and recorded
  // as invalid.
  EXPECT_EQ(0u, sim.transcript(object({{"kind", "invalid"}})).size());
}

TEST_P(CommunicationTest, AuthPacketSendsTheThreeMembersOnly) {
  tressolin::methods::ReflectorAuth auth;
  // client_code is left out and "extra" is added: the missing member is sent as null and the
  // unknown one is dropped.
  Json::Value packet = object({{"call_id", "c-1"}, {"printer_id", 77}, {"extra", "not sent"}});
  auto future = auth.invoke(communication->jsonRpc(), packet);
  EXPECT_EQ("<value>", failureText(future));
  Json::Value params = received(sim, "auth_packet")[0]["params"];
  EXPECT_EQ(object({{"call_id", "c-1"}, {"client_code", Json::Value()}, {"printer_id", 77}}),
            params);
  // Looking up a member by name in a number throws in JsonCpp, and the exception comes straight
  // from invoke, not through the future.
  EXPECT_THROW(auth.invoke(communication->jsonRpc(), Json::Value(3)), std::exception);
}

// ---- how a connection ends

struct Ending {
  char const* name;
  // Runs on the test's thread, once a call is known to be waiting, and makes the connection end.
  std::function<void(printer_sim::SimProcess&, Communication&)> cause;
  // Empty when the exact wording is not fixed; the test then only looks for the limit, 1000, in
  // the text.
  std::string reason;  // the end future's failure text
};

TEST_P(CommunicationTest, EachEndFailsTheEndFutureAndTheWaitingCalls) {
  // A call that is waiting for its reply when the connection ends fails too.
  sim.script("get_machine_config", object({{"hold", true}}));
  Request waiting("get_machine_config");
  auto pending = waiting.invoke(communication->jsonRpc(), noParams());
  // Waits until the simulator has the request, so the close is sure to find the call unanswered.
  received(sim, "get_machine_config");
  EXPECT_FALSE(pending.is_ready());

  sim.command("close", object({{"mode", "now"}}));
  ASSERT_TRUE(settles(communication->disconnected));
  try {
    communication->disconnected.get();
    FAIL() << "ended without failure";
  } catch (boost::system::system_error const& e) {
    EXPECT_STREQ("End of file", e.what());
  }
  EXPECT_FALSE(communication->isConnected());
  ASSERT_TRUE(settles(pending));
  EXPECT_THROW(pending.get(), DisconnectedError);

  // The connection was ended by its peer and its stream still exists, so the write itself fails
  // with DisconnectedError. After a local disconnect() the stream is gone and the text is a
  // different one, as DisconnectEndsWithoutFailure shows.
  auto after = ping.invoke(communication->jsonRpc(), noParams());
  ASSERT_TRUE(settles(after));
  try {
    after.get();
    FAIL();
  } catch (DisconnectedError const& e) {
    EXPECT_STREQ("Action on disconnected connection", e.what());
  }
  communication->disconnect();  // after a failure: the end keeps its reason
  // The end future can be read again and gives the same failure as the first time.
  EXPECT_THROW(communication->disconnected.get(), boost::system::system_error);
}

TEST_P(CommunicationTest, ResetAndHandlerFailuresEndTheConnection) {
  std::vector<Ending> const endings = {
      {"reset",
       [](printer_sim::SimProcess& s, Communication&) {
         // TCP reports a reset as an error of its own, while over the Unix socket the host sees an
         // ordinary end of file. The expected reason therefore depends on the transport.
         s.command("close", object({{"mode", "reset"}}));
       },
       GetParam() ? "End of file" : "Connection reset by peer"},
      {"notification handler throws a non-standard exception",
       [](printer_sim::SimProcess& s, Communication&) {
         s.notify("state_notification", object({{"throw_int", 1}}));
       },
       "<non-standard exception>"},
      {"raw handler throws",
       [](printer_sim::SimProcess& s, Communication& c) {
         // The raw handler is installed from inside a notification handler, on the thread that is
         // reading input. That way it is in place before the bytes behind the notification are
         // looked at, and they go to it and not to the JSON parser.
         struct Armer : JsonRpcNotification {
           explicit Armer(JsonRpc& rpc) : rpc(rpc) {}
           using JsonRpcNotification::invoke;
           void invoke(Json::Value const&) override {
             rpc.setRawHandler(
                 std::make_shared<std::function<void(char*, unsigned long)>>(
                     [](char*, unsigned long) { throw std::runtime_error("bad frame header"); }),
                 4);
           }
           JsonRpc& rpc;
         };
         // Static, so the handler is still owned after this lambda returns, while the notification
         // is on its way. Each run replaces it, because an Armer refers to one particular
         // endpoint.
         static std::shared_ptr<Armer> armer;
         armer = std::make_shared<Armer>(c.jsonRpc());
         c.jsonRpc().addMethod("camera_frame", armer);
         // "FRAM" follows the message as raw bytes; its 4 bytes are exactly what the raw handler
         // asked for.
         s.notify("camera_frame", noParams(), "FRAM");
       },
       "bad frame header"},
      {"a message over the endpoint's limit",
       [](printer_sim::SimProcess& s, Communication& c) {
         JsonRpcLimits limits;
         // The limit is 1000 bytes and the message sent below is 5000, so it goes over well before
         // it is complete. Setting the limit first is what makes a message this small enough.
         limits.maxMessageBytes = 1000;
         c.jsonRpc().setLimits(limits);
         s.command("send", object({{"huge", 5000}}));
       },
       ""},
  };
  for (auto const& ending : endings) {
    SCOPED_TRACE(ending.name);
    // Each ending destroys its connection, so every case gets a simulator and a connection of its
    // own, apart from the fixture's pair.
    printer_sim::SimProcess own(GetParam() ? unixSocket() : printer_sim::SimOptions());
    auto c = connectTo(own);
    c->jsonRpc().addMethod("state_notification", recorder);
    sim.script("ping", object({{"hold", true}}));
    own.script("ping", object({{"hold", true}}));
    auto pending = ping.invoke(c->jsonRpc(), noParams());
    received(own, "ping");
    ending.cause(own, *c);
    ASSERT_TRUE(settles(c->disconnected));
    std::string reason = failureText(c->disconnected);
    if (ending.reason.empty()) {
      EXPECT_NE(std::string::npos, reason.find("1000")) << reason;  // names the limit
    } else {
      EXPECT_EQ(ending.reason, reason);
    }
    EXPECT_FALSE(c->isConnected());
    ASSERT_TRUE(settles(pending));
    EXPECT_THROW(pending.get(), DisconnectedError);
    // Whatever the cause was, a later call fails with the same type as the waiting one, so callers
    // need to handle only DisconnectedError.
    auto after = ping.invoke(c->jsonRpc(), noParams());
    ASSERT_TRUE(settles(after));
    EXPECT_THROW(after.get(), DisconnectedError);
  }
}

TEST_P(CommunicationTest, DisconnectEndsWithoutFailure) {
  sim.script("get_machine_config", object({{"hold", true}}));
  Request waiting("get_machine_config");
  auto pending = waiting.invoke(communication->jsonRpc(), noParams());
  received(sim, "get_machine_config");

  communication->disconnect();
  // Checked without waiting: the end future must already be ready when disconnect() returns. It
  // holds a plain value, because an end asked for locally is not a failure.
  ASSERT_TRUE(communication->disconnected.is_ready());
  EXPECT_NO_THROW(communication->disconnected.get());
  EXPECT_FALSE(communication->isConnected());
  ASSERT_TRUE(settles(pending));
  EXPECT_THROW(pending.get(), DisconnectedError);

  auto after = ping.invoke(communication->jsonRpc(), noParams());  // never throws
  EXPECT_EQ("Invalid JsonRpcOutputStream", failureText(after));
  // A second disconnect() is allowed and leaves the result of the first in place.
  communication->disconnect();
  EXPECT_NO_THROW(communication->disconnected.get());

  // The simulator sees the socket close.
  Json::Value filter = object({{"kind", "close"}});
  EXPECT_EQ(1u, sim.waitFor(filter).size());
}

TEST_P(CommunicationTest, DestructionAnswersWaitingCallsAndLeavesNoThread) {
  sim.script("ping", object({{"hold", true}}));
  auto pending = ping.invoke(communication->jsonRpc(), noParams());
  received(sim, "ping");
  // Destroying the connection without disconnect() answers the waiting call with a null error, so
  // its text is "null" and a line feed, where disconnect() would give DisconnectedError.
  communication.reset();
  ASSERT_TRUE(settles(pending));
  EXPECT_EQ("null\n", failureText(pending));
}

TEST_P(CommunicationTest, ConnectErrorsLeaveNothingStarted) {
  Communication other;
  // The test counts on nothing listening on port 1 of the loopback address. The refused connect is
  // thrown as InvalidAddressError.
  EXPECT_THROW(other.connect(tressolin::Address("tcp:127.0.0.1:1")),
               tressolin::InvalidAddressError);
  EXPECT_FALSE(other.isConnected());
  // No connection ever began, so there is no end to report and the end future stays pending.
  EXPECT_FALSE(other.disconnected.is_ready());
  auto call = ping.invoke(other.jsonRpc(), noParams());
  EXPECT_EQ("Invalid JsonRpcOutputStream", failureText(call));
  // An object that is already connected refuses a second connect, even to the same address.
  EXPECT_THROW(communication->connect(tressolin::Address(sim.address())), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Transports, CommunicationTest, ::testing::Values(false, true),
                         [](auto const& info) { return info.param ? "Unix" : "Tcp"; });

// ---- the socket itself

TEST(Connection, WriteAfterCancelReportsFailure) {
  printer_sim::SimProcess sim;
  std::unique_ptr<tressolin::Connection> connection(
      tressolin::Address(sim.address()).createConnection());
  std::string const message = R"({"id":0,"jsonrpc":"2.0","method":"ping","params":{}})";
  EXPECT_NO_THROW(connection->write(message.data(), message.size()));
  // A write of 0 bytes is accepted without an exception and adds no message: the count at the end
  // is still one ping.
  connection->write(message.data(), 0);
  connection->cancel();
  // After cancel() a write must throw and not drop the bytes silently, or the caller would wait
  // for a reply to a request that never left.
  EXPECT_THROW(connection->write(message.data(), message.size()), DisconnectedError);
  EXPECT_EQ(1u, received(sim, "ping").size());

  tressolin::Connection unopened;
  // Cancelling a socket that was never opened is reported as a system error, not ignored.
  EXPECT_THROW(unopened.cancel(), boost::system::system_error);
}

TEST(Connection, ZeroByteReadEndsTheConnection) {
  // A stream socket reports a closed peer as end of file; a read of 0 bytes without an error can
  // only be driven directly.
  printer_sim::SimProcess sim;
  // Private is used directly, so the test itself plays the part of the read loop and chooses the
  // arguments of the handler.
  tressolin::Communication::Private inside;
  std::shared_ptr<tressolin::Connection> connection(
      tressolin::Address(sim.address()).createConnection());
  // Success with 0 bytes must end the connection; carrying on could read nothing again and again.
  inside.readHandler(connection, boost::system::error_code(), 0);
  ASSERT_TRUE(inside.disconnected.is_ready());
  EXPECT_EQ("0 bytes read", failureText(inside.disconnected));
  // A cancelled read leaves the end alone.
  tressolin::Communication::Private other;
  // operation_aborted is what Asio passes to a read that was cancelled locally. The handler must
  // not set the end future then, or a local disconnect() would be reported as a failure.
  other.readHandler(connection, boost::asio::error::operation_aborted, 0);
  EXPECT_FALSE(other.disconnected.is_ready());
}

}  // namespace
