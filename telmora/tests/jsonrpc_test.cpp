// The peer: request ids and wire format, reply matching, teardown, Responses and write failures.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_support.h"

using namespace telmora_test;

namespace {

class JsonRpcTest : public ::testing::Test {
 protected:
  // The endpoint does not keep the stream alive, so the fixture has to own it through out for the
  // whole test.
  void SetUp() override { rpc.setOutputStream(out); }

  std::shared_ptr<StringOutput> out = std::make_shared<StringOutput>();
  JsonRpc rpc;
};

TEST_F(JsonRpcTest, RequestWireFormatAndIdsFromZero) {
  auto cb = std::make_shared<RecordingCallback>();
  Json::Value params(Json::objectValue);
  // Added in the order b, a on purpose: jsoncpp keeps object members sorted by key, so the wire
  // text has a before b whatever the insertion order.
  params["b"] = 2;
  params["a"] = "x";
  rpc.invokeShared("first", params, cb);
  rpc.invokeShared("second", Json::Value(Json::objectValue), cb);
  ASSERT_EQ(2u, out->writes().size());
  EXPECT_EQ(R"({"id":0,"jsonrpc":"2.0","method":"first","params":{"a":"x","b":2}})",
            out->writes()[0]);
  EXPECT_EQ(R"({"id":1,"jsonrpc":"2.0","method":"second","params":{}})", out->writes()[1]);

  // A fresh stream starts the ids over.
  auto out2 = std::make_shared<StringOutput>();
  rpc.setOutputStream(out2);
  rpc.invokeShared("third", Json::Value(Json::objectValue), cb);
  EXPECT_EQ(0, parse(out2->writes().at(0))["id"].asInt());
}

TEST_F(JsonRpcTest, NotificationsCarryNoIdAndRegisterNothing) {
  // Holds a pointer whose object is already destroyed when invoke sees it, as opposed to one that
  // was never set.
  std::weak_ptr<JsonRpcCallback> expired;
  {
    auto gone = std::make_shared<RecordingCallback>();
    expired = gone;
  }
  // An expired weak pointer, a null shared pointer and an empty weak pointer all mean that nobody
  // waits for a reply, so each call goes out as a notification.
  rpc.invoke("a", Json::Value(Json::objectValue), expired);
  rpc.invokeShared("b", Json::Value(Json::objectValue), nullptr);
  rpc.invoke("c", Json::Value(Json::objectValue), std::weak_ptr<JsonRpcCallback>());
  for (auto const& m : out->messages()) EXPECT_FALSE(m.isMember("id")) << compact(m);
  // No id was used up by them.
  rpc.invokeShared("d", Json::Value(Json::objectValue), std::make_shared<RecordingCallback>());
  EXPECT_EQ(0, out->messages().back()["id"].asInt());
}

TEST_F(JsonRpcTest, RepliesMatchedByIdInAnyOrder) {
  std::vector<std::pair<int, Json::Value>> log;
  std::vector<std::shared_ptr<RecordingCallback>> cbs;
  for (int i = 0; i < 3; ++i) {
    // Ids count from 0 on a fresh stream, so tag i is also the id of request i.
    cbs.push_back(std::make_shared<RecordingCallback>(i, &log));
    rpc.invokeShared("m", Json::Value(Json::objectValue), cbs.back());
  }
  // The literals join into one block of three messages, answered in the order 2, 0, 1. The member
  // order differs too, so matching cannot depend on where "id" stands.
  rpc.feedInput(R"({"jsonrpc":"2.0","result":"two","id":2})"
                R"({"id":0,"result":"zero","jsonrpc":"2.0"})"
                R"({"jsonrpc":"2.0","error":{"code":1,"message":"no"},"id":1})");
  ASSERT_EQ(3u, log.size());
  EXPECT_EQ(2, log[0].first);
  EXPECT_EQ("two", log[0].second["result"].asString());
  EXPECT_EQ(0, log[1].first);
  EXPECT_EQ(1, log[2].first);
  EXPECT_EQ(1, log[2].second["error"]["code"].asInt());
  // A second reply for an id already answered, and foreign ids, are dropped without a word.
  rpc.feedInput(R"({"jsonrpc":"2.0","result":1,"id":2}{"jsonrpc":"2.0","result":1,"id":99})");
  EXPECT_EQ(3u, log.size());
  // The three writes are the requests themselves; the unknown ids caused no error message to the
  // peer.
  EXPECT_EQ(3u, out->writes().size());
}

TEST_F(JsonRpcTest, IdMatchIsExactJsonEquality) {
  auto cb = std::make_shared<RecordingCallback>();
  rpc.invokeShared("m", Json::Value(Json::objectValue), cb);
  // jsoncpp compares the type before the value, so the real 0.0 and the string "0" both differ
  // from the integer 0. Neither may use up the pending call, which the exact id then still
  // completes.
  rpc.feedInput(R"({"jsonrpc":"2.0","result":1,"id":0.0}{"jsonrpc":"2.0","result":1,"id":"0"})");
  EXPECT_TRUE(cb->messages().empty());
  rpc.feedInput(R"({"jsonrpc":"2.0","result":1,"id":0})");
  EXPECT_EQ(1u, cb->messages().size());
}

TEST_F(JsonRpcTest, WeakCallbackExpiredBeforeReplyIsNotCalled) {
  auto cb = std::make_shared<RecordingCallback>();
  rpc.invoke("m", Json::Value(Json::objectValue), cb);
  std::weak_ptr<RecordingCallback> watch = cb;
  cb.reset();
  EXPECT_TRUE(watch.expired());  // the endpoint did not keep it
  // The call is still known under id 0 but its callback is gone, so the reply has to be swallowed
  // without touching the dead object.
  rpc.feedInput(R"({"jsonrpc":"2.0","result":1,"id":0})");
}

TEST_F(JsonRpcTest, ReplyArrivingDuringTheWriteIsMatched) {
  // The peer answers before our write call has even returned.
  struct EchoingOutput : JsonRpcOutputStream {
    JsonRpc* rpc = nullptr;
    // The reply is fed on the same call stack as the write. This works only if the call is
    // registered before its bytes go out, and if no lock that feedInput needs is held during the
    // write.
    void write(char const* bytes, unsigned long length) override {
      Json::Value id = parse(std::string(bytes, length))["id"];
      rpc->feedInput(R"({"jsonrpc":"2.0","result":"early","id":)" + compact(id) + "}");
    }
  };
  auto echo = std::make_shared<EchoingOutput>();
  JsonRpc local;
  local.setOutputStream(echo);
  echo->rpc = &local;
  auto cb = std::make_shared<RecordingCallback>();
  local.invokeShared("m", Json::Value(Json::objectValue), cb);
  ASSERT_EQ(1u, cb->messages().size());
  EXPECT_EQ("early", cb->messages()[0]["result"].asString());
}

TEST(JsonRpcTeardownTest, PendingCallsGetNullInIdOrder) {
  std::vector<std::pair<int, Json::Value>> log;
  auto out = std::make_shared<StringOutput>();
  // Held outside the block because invoke keeps only a weak pointer. The first two callbacks are
  // owned by the endpoint alone and must still be called before they are released.
  auto weakCb = std::make_shared<RecordingCallback>(2, &log);
  {
    // Leaving the inner block destroys the endpoint, and that is what answers the three pending
    // calls.
    JsonRpc rpc;
    rpc.setOutputStream(out);
    rpc.invokeShared("a", Json::Value(Json::objectValue),
                     std::make_shared<RecordingCallback>(0, &log));
    rpc.invokeShared("b", Json::Value(Json::objectValue),
                     std::make_shared<RecordingCallback>(1, &log));
    rpc.invoke("c", Json::Value(Json::objectValue), weakCb);
  }
  ASSERT_EQ(3u, log.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(i, log[i].first);
    EXPECT_TRUE(log[i].second.isNull());
  }
}

TEST(JsonRpcTeardownTest, SetOutputStreamAbandonsCallsOfTheOldStream) {
  JsonRpc rpc;
  auto out = std::make_shared<StringOutput>();
  rpc.setOutputStream(out);
  auto cb = std::make_shared<RecordingCallback>();
  rpc.invokeShared("a", Json::Value(Json::objectValue), cb);
  // Replacing the stream answers the pending call with null at once, since its reply could only
  // have come over the old connection.
  rpc.setOutputStream(std::make_shared<StringOutput>());
  ASSERT_EQ(1u, cb->messages().size());
  EXPECT_TRUE(cb->messages()[0].isNull());
}

TEST(JsonRpcOutputTest, MissingOrReleasedStreamThrowsInvalidOutputStream) {
  JsonRpc rpc;
  auto cb = std::make_shared<RecordingCallback>();
  // No stream has been set at all here; further down one was set and then destroyed.
  EXPECT_THROW(rpc.invokeShared("a", Json::Value(Json::objectValue), cb),
               JsonRpcInvalidOutputStream);
  auto out = std::make_shared<StringOutput>();
  rpc.setOutputStream(out);
  // This drops the last owner, so the endpoint is left with a stream that no longer exists.
  out.reset();
  try {
    rpc.invokeShared("a", Json::Value(Json::objectValue), cb);
    FAIL() << "no exception";
  } catch (JsonRpcInvalidOutputStream const& e) {
    EXPECT_STREQ("Invalid JsonRpcOutputStream", e.what());
  }
  EXPECT_THROW(rpc.invokeRaw("a", Json::Value(Json::objectValue), "12345", 5, cb),
               JsonRpcInvalidOutputStream);
  // Notifications fail in the same way, although they have no callback that could report the loss.
  EXPECT_THROW(rpc.invokeShared("a", Json::Value(Json::objectValue), nullptr),
               JsonRpcInvalidOutputStream);
}

TEST_F(JsonRpcTest, FailedWriteForgetsTheCall) {
  auto cb = std::make_shared<RecordingCallback>();
  // StringOutput throws before it records anything, so the request is lost as a whole.
  out->setFailing(true);
  EXPECT_THROW(rpc.invokeShared("a", Json::Value(Json::objectValue), cb), std::runtime_error);
  out->setFailing(false);
  // The id was used; its late reply finds nothing, and teardown does not answer it either.
  rpc.feedInput(R"({"jsonrpc":"2.0","result":1,"id":0})");
  // Changing the stream would answer a call that was still pending with null, so the empty list
  // below proves the failed one was removed.
  rpc.setOutputStream(std::make_shared<StringOutput>());
  EXPECT_TRUE(cb->messages().empty());
  EXPECT_EQ(1, cb.use_count());  // the endpoint let go of it
}

TEST_F(JsonRpcTest, InvokeRawWritesMessageThenPayload) {
  rpc.invokeRaw("put_raw", Json::Value(Json::objectValue), "12345", 5,
                std::make_shared<RecordingCallback>());
  auto writes = out->writes();
  // Message and payload are two separate write calls, in that order, and the payload goes out
  // unchanged.
  ASSERT_EQ(2u, writes.size());
  EXPECT_EQ(R"({"id":0,"jsonrpc":"2.0","method":"put_raw","params":{}})", writes[0]);
  EXPECT_EQ("12345", writes[1]);
}

// Three threads keep sending notifications while 200 raw calls are made. The message and its
// payload are separate writes, so they stay adjacent only if no other writer can get in between
// them.
TEST_F(JsonRpcTest, InvokeRawStaysWholeUnderConcurrentWriters) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> noise;
  for (int t = 0; t < 3; ++t) {
    // The null callback makes these notifications, so the noise leaves no pending calls behind.
    noise.emplace_back([&] {
      while (!stop) rpc.invokeShared("noise", Json::Value(Json::objectValue), nullptr);
    });
  }
  std::string payload(5000, 'r');
  for (int i = 0; i < 200; ++i) {
    rpc.invokeRaw("put_raw", Json::Value(Json::objectValue), payload.data(), payload.size(),
                  std::make_shared<RecordingCallback>());
  }
  stop = true;
  for (auto& t : noise) t.join();
  // Read after all threads were joined, so the list is complete and no longer changes.
  auto writes = out->writes();
  int raws = 0;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].find("put_raw") != std::string::npos) {
      // Guards the access to i + 1 in case the message were the last write.
      ASSERT_LT(i + 1, writes.size());
      EXPECT_EQ(payload, writes[i + 1]) << "at write " << i;
      ++raws;
    }
  }
  // Without this count the loop would also pass if no raw message had been found.
  EXPECT_EQ(200, raws);
}

TEST(JsonRpcExceptionTest, TextAndAccessors) {
  Json::Value params(Json::objectValue);
  params["x"] = 1;
  JsonRpcException e("get", params, -32000, "bad", Json::Value("why"));
  // Params and data appear as compact JSON. The code -32000 is not part of the text, so a caller
  // has to read it through code().
  EXPECT_STREQ(
      "JsonRpcException(methodName=get\n  params={\"x\":1}\n\n  message=bad\n  data=\"why\"\n",
      e.what());
  EXPECT_EQ("get", e.methodName());
  EXPECT_EQ(-32000, e.code());
  EXPECT_EQ("bad", e.message());
  EXPECT_EQ("why", e.data().asString());
  EXPECT_EQ(1, e.params()["x"].asInt());
}

// ---- Responses

class ResponseTest : public JsonRpcTest {
 protected:
  void SetUp() override {
    JsonRpcTest::SetUp();
    // The handler only stores the Response and returns without answering, so each test decides
    // when, how and from which thread the answer is sent.
    method = std::make_shared<FunctionMethod>(
        [this](Json::Value const&, JsonRpcReply const& r) { held = r.response(); });
    rpc.addMethod("hold", method);
  }
  std::shared_ptr<FunctionMethod> method;
  // Overwritten by each further "hold" request, so a test has to answer one before it feeds the
  // next.
  std::shared_ptr<JsonRpcMethod::Response> held;
};

TEST_F(ResponseTest, SecondSendFailsAndWritesNothing) {
  rpc.feedInput(R"({"jsonrpc":"2.0","method":"hold","id":5})");
  ASSERT_TRUE(held);
  EXPECT_EQ(5, held->id().asInt());
  held->sendResult("ok");
  try {
    held->sendResult("again");
    FAIL();
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ("Response already sent", e.what());
  }
  // Result and error share one sent state: after sendResult, sendError is refused as well.
  EXPECT_THROW(held->sendError(Json::Value()), std::runtime_error);
  ASSERT_EQ(1u, out->writes().size());
  EXPECT_EQ(R"({"id":5,"jsonrpc":"2.0","result":"ok"})", out->writes()[0]);
}

TEST_F(ResponseTest, SendErrorShapes) {
  rpc.feedInput(R"({"jsonrpc":"2.0","method":"hold","id":1})");
  // A null value leaves out the "data" member, while any other value, such as "detail" below, is
  // carried in it. Code and message are the same in both cases.
  held->sendError(Json::Value());
  rpc.feedInput(R"({"jsonrpc":"2.0","method":"hold","id":2})");
  held->sendError(Json::Value("detail"));
  auto writes = out->writes();
  ASSERT_EQ(2u, writes.size());
  EXPECT_EQ(
      R"({"error":{"code":-32603,"message":"error in client method"},"id":1,"jsonrpc":"2.0"})",
      writes[0]);
  EXPECT_EQ(
      R"({"error":{"code":-32603,"data":"detail","message":"error in client method"},"id":2,"jsonrpc":"2.0"})",
      writes[1]);
}

TEST_F(ResponseTest, SendAfterEndpointGoneFails) {
  {
    // The Response outlives this endpoint, so it must notice that the endpoint is gone instead of
    // using it.
    JsonRpc local;
    local.setOutputStream(out);
    local.addMethod("hold", method);
    local.feedInput(R"({"jsonrpc":"2.0","method":"hold","id":1})");
  }
  try {
    held->sendResult(1);
    FAIL();
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ("Response connection died", e.what());
  }
  // The stream is still alive here, so the failure comes from the missing endpoint and not from
  // the output.
  EXPECT_TRUE(out->writes().empty());
}

TEST_F(ResponseTest, FailedWriteLeavesResponseSent) {
  rpc.feedInput(R"({"jsonrpc":"2.0","method":"hold","id":1})");
  out->setFailing(true);
  EXPECT_THROW(held->sendResult(1), std::runtime_error);
  out->setFailing(false);
  // The stream works again, yet the retry throws: the Response counts as sent once a send was
  // attempted, and a failed write does not undo that.
  EXPECT_THROW(held->sendResult(1), std::runtime_error);
  EXPECT_TRUE(out->writes().empty());
}

TEST_F(ResponseTest, AnsweredFromAnotherThread) {
  rpc.feedInput(R"({"jsonrpc":"2.0","method":"hold","id":"abc"})");
  // The thread gets its own shared pointer to the Response, and join() makes sure the write is
  // done before it is checked. The string id comes back as a string.
  std::thread([r = held] { r->sendResult(42); }).join();
  EXPECT_EQ(R"({"id":"abc","jsonrpc":"2.0","result":42})", out->writes().at(0));
}

TEST_F(ResponseTest, HandlerMayCallBackIntoTheEndpoint) {
  auto cb = std::make_shared<RecordingCallback>();
  // Runs inside feedInput and calls the same endpoint again: it sends a request and changes the
  // method table while a method is being dispatched. An endpoint that held a non-recursive lock
  // around the handler would block here.
  auto reentrant = std::make_shared<FunctionMethod>([&](Json::Value const&, JsonRpcReply const& r) {
    rpc.invokeShared("nested", Json::Value(Json::objectValue), cb);
    rpc.addMethod("later", method);
    rpc.removeMethod("later");
    r.sendResult(true);
  });
  rpc.addMethod("reenter", reentrant);
  rpc.feedInput(R"({"jsonrpc":"2.0","method":"reenter","id":1})");
  auto writes = out->writes();
  // The nested request was written during the handler before the result was sent, so it comes
  // first.
  ASSERT_EQ(2u, writes.size());
  EXPECT_EQ("nested", parse(writes[0])["method"].asString());
  EXPECT_TRUE(parse(writes[1])["result"].asBool());
}

}  // namespace
