// Incoming dispatch: requests, notifications, responses, batches and the error replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "test_support.h"

using namespace telmora_test;

namespace {

// An endpoint serving the methods of the JSON-RPC 2.0 standard's examples.
class DispatchTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so one that adds, removes or breaks handlers
  // leaves the others untouched. These registrations are the names that the request tables below
  // rely on.
  void SetUp() override {
    rpc.setOutputStream(out);
    // Takes its operands by position or by name: [42, 23] and {"subtrahend": 23, "minuend": 42}
    // both give 19, whatever the order of the named members.
    subtract = method([](Json::Value const& p) {
      if (p.isArray()) return Json::Value(p[0].asInt() - p[1].asInt());
      return Json::Value(p["minuend"].asInt() - p["subtrahend"].asInt());
    });
    // Starts from 0, so empty params give 0 rather than an error.
    sum = method([](Json::Value const& p) {
      int total = 0;
      for (auto const& v : p) total += v.asInt();
      return Json::Value(total);
    });
    getData = method([](Json::Value const&) { return parse(R"(["hello",5])"); });
    echo = method([](Json::Value const& p) { return p; });
    // Throws before touching its reply handle, so the answer has to come from the endpoint: code
    // -32603 with the exception's text, "it broke", as its data.
    fails = std::make_shared<FunctionMethod>(
        [](Json::Value const&, JsonRpcReply const&) { throw std::runtime_error("it broke"); });
    // Runs inside feedInput and appends to the fixture's own list, so a test can look at the
    // params as soon as feeding returns.
    notification = std::make_shared<FunctionNotification>(
        [this](Json::Value const& p) { notified.push_back(p); });
    failingNotification = std::make_shared<FunctionNotification>(
        [](Json::Value const&) { throw std::runtime_error("notification broke"); });
    rpc.addMethod("subtract", subtract);
    rpc.addMethod("sum", sum);
    rpc.addMethod("get_data", getData);
    rpc.addMethod("echo", echo);
    rpc.addMethod("fails", fails);
    // One object serves three names, so `notified` shows which params arrived and in what order,
    // but not under which name.
    rpc.addMethod("update", notification);
    rpc.addMethod("notify_hello", notification);
    rpc.addMethod("notify_sum", notification);
    rpc.addMethod("failing_notification", failingNotification);
  }

  // A handler that answers at once through its Response.
  static std::shared_ptr<JsonRpcMethod> method(std::function<Json::Value(Json::Value const&)> fn) {
    // Holds `fn` by value because the returned handler outlives this call. The result is sent
    // before the handler returns, which lets feed() collect replies without waiting.
    return std::make_shared<FunctionMethod>(
        [fn](Json::Value const& p, JsonRpcReply const& r) { r.sendResult(fn(p)); });
  }

  // Clears earlier output first, so the returned messages are those caused by this text alone.
  // Handlers registered here answer within feedInput, hence the replies are complete when it
  // returns. `notified` is not cleared and keeps growing through a test.
  std::vector<Json::Value> feed(std::string const& text) {
    out->clear();
    rpc.feedInput(text);
    return out->messages();
  }

  std::shared_ptr<StringOutput> out = std::make_shared<StringOutput>();
  JsonRpc rpc;
  // These members keep the handlers alive. Registering one with the endpoint does not: once its
  // last outside reference goes, requests for it get "method not found", as the expired handler
  // test below shows.
  std::shared_ptr<JsonRpcMethod> subtract, sum, getData, echo, fails;
  std::shared_ptr<JsonRpcNotification> notification, failingNotification;
  std::vector<Json::Value> notified;
};

// One exchange. The outer array of `replies` lists separate messages, so a batch's errors, which
// leave together, form one nested array: "[1]" expects one message that is itself an array of one
// error. "[]" means that nothing is written.
struct ExampleCase {
  char const* name;
  char const* request;
  // The messages written in reply, in order, as one JSON array of messages.
  char const* replies;
};

// The request/response examples of the JSON-RPC 2.0 standard. Two differences are this endpoint's
// own: a handler's answer leaves as a message of its own, ahead of the batch's array of errors, and
// the error messages are lower case.
ExampleCase const kStandardExamples[] = {
    {"positional params",
     R"({"jsonrpc": "2.0", "method": "subtract", "params": [42, 23], "id": 1})",
     R"([{"jsonrpc": "2.0", "result": 19, "id": 1}])"},
    {"positional params reversed",
     R"({"jsonrpc": "2.0", "method": "subtract", "params": [23, 42], "id": 2})",
     R"([{"jsonrpc": "2.0", "result": -19, "id": 2}])"},
    {"named params",
     R"({"jsonrpc": "2.0", "method": "subtract", "params": {"subtrahend": 23, "minuend": 42}, "id": 3})",
     R"([{"jsonrpc": "2.0", "result": 19, "id": 3}])"},
    {"named params reordered",
     R"({"jsonrpc": "2.0", "method": "subtract", "params": {"minuend": 42, "subtrahend": 23}, "id": 4})",
     R"([{"jsonrpc": "2.0", "result": 19, "id": 4}])"},
    {"notification", R"({"jsonrpc": "2.0", "method": "update", "params": [1,2,3,4,5]})", "[]"},
    {"notification without params", R"({"jsonrpc": "2.0", "method": "update"})", "[]"},
    {"unknown method", R"({"jsonrpc": "2.0", "method": "foobar", "id": "1"})",
     R"([{"jsonrpc": "2.0", "error": {"code": -32601, "message": "method not found"}, "id": "1"}])"},
    {"invalid JSON", R"({"jsonrpc": "2.0", "method": "foobar, "params": "bar", "baz])",
     R"([{"jsonrpc": "2.0", "error": {"code": -32700, "message": "parse error"}, "id": null}])"},
    {"invalid request", R"({"jsonrpc": "2.0", "method": 1, "params": "bar"})",
     R"([{"jsonrpc": "2.0", "error": {"code": -32600, "message": "invalid request"}, "id": null}])"},
    {"batch, invalid JSON",
     R"([{"jsonrpc": "2.0", "method": "sum", "params": [1,2,4], "id": "1"},{"jsonrpc": "2.0", "method"])",
     R"([{"jsonrpc": "2.0", "error": {"code": -32700, "message": "parse error"}, "id": null}])"},
    {"empty batch", "[]",
     R"([{"jsonrpc": "2.0", "error": {"code": -32600, "message": "invalid request"}, "id": null}])"},
    {"batch of one junk item", "[1]",
     R"([[{"jsonrpc": "2.0", "error": {"code": -32600, "message": "invalid request"}, "id": null}]])"},
    {"batch of junk", "[1,2,3]",
     R"([[{"jsonrpc": "2.0", "error": {"code": -32600, "message": "invalid request"}, "id": null},
          {"jsonrpc": "2.0", "error": {"code": -32600, "message": "invalid request"}, "id": null},
          {"jsonrpc": "2.0", "error": {"code": -32600, "message": "invalid request"}, "id": null}]])"},
    {"mixed batch",
     R"([
        {"jsonrpc": "2.0", "method": "sum", "params": [1,2,4], "id": "1"},
        {"jsonrpc": "2.0", "method": "notify_hello", "params": [7]},
        {"jsonrpc": "2.0", "method": "subtract", "params": [42,23], "id": "2"},
        {"foo": "boo"},
        {"jsonrpc": "2.0", "method": "foo.get", "params": {"name": "myself"}, "id": "5"},
        {"jsonrpc": "2.0", "method": "get_data", "id": "9"}
      ])",
     R"([{"jsonrpc": "2.0", "result": 7, "id": "1"},
         {"jsonrpc": "2.0", "result": 19, "id": "2"},
         {"jsonrpc": "2.0", "result": ["hello", 5], "id": "9"},
         [{"jsonrpc": "2.0", "error": {"code": -32600, "message": "invalid request"}, "id": null},
          {"jsonrpc": "2.0", "error": {"code": -32601, "message": "method not found"}, "id": "5"}]])"},
    {"all-notification batch",
     R"([{"jsonrpc": "2.0", "method": "notify_sum", "params": [1,2,4]},
         {"jsonrpc": "2.0", "method": "notify_hello", "params": [7]}])",
     "[]"},
};

// The examples run in turn through one endpoint, so each must also leave it ready for the next:
// input left over from the invalid JSON cases would spoil the example after it.
TEST_F(DispatchTest, StandardExamples) {
  for (auto const& c : kStandardExamples) {
    // Parsed values are compared, not text, so spacing and member order don't matter, while the
    // type of an id does: "1" and 1 differ.
    Json::Value expected = parse(c.replies);
    std::vector<Json::Value> got = feed(c.request);
    // Must be fatal: the loop below indexes `got` by the expected size and would run past its end
    // if a reply were missing.
    ASSERT_EQ(expected.size(), got.size()) << c.name;
    for (Json::ArrayIndex i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(expected[i], got[i]) << c.name << ", reply " << i << ": " << compact(got[i]);
    }
  }
}

// One input and at most one write. Here `reply` is the message itself, without the outer list that
// ExampleCase uses, so an array in it is a batch's errors sent as one message.
struct ErrorCase {
  char const* name;
  char const* input;
  char const* reply;  // the one message written, or "" for none
};

// The rows fix which id an error carries. A usable id is returned even when the rest is invalid:
// version "1.0" with id 7 is answered with id 7. An object, array or boolean id is itself invalid
// and is answered with null. Input that looks like a response, with a result but no method, gets
// no answer even if its id is missing or an object.
ErrorCase const kErrorCases[] = {
    {"not JSON", "{x}",
     R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
    {"wrong version keeps the id", R"({"jsonrpc":"1.0","method":"sum","id":7})",
     R"({"error":{"code":-32600,"message":"invalid request"},"id":7,"jsonrpc":"2.0"})"},
    {"version as a number", R"({"jsonrpc":2.0,"method":"sum","id":7})",
     R"({"error":{"code":-32600,"message":"invalid request"},"id":7,"jsonrpc":"2.0"})"},
    {"unknown method with id", R"({"jsonrpc":"2.0","method":"nope","id":7})",
     R"({"error":{"code":-32601,"message":"method not found"},"id":7,"jsonrpc":"2.0"})"},
    {"unknown notification", R"({"jsonrpc":"2.0","method":"nope"})",
     R"({"error":{"code":-32601,"message":"method not found"},"id":null,"jsonrpc":"2.0"})"},
    {"handler throws", R"({"jsonrpc":"2.0","method":"fails","id":3})",
     R"({"error":{"code":-32603,"data":"it broke","message":"exception in method"},"id":3,"jsonrpc":"2.0"})"},
    {"neither request nor response", R"({"jsonrpc":"2.0","id":4})",
     R"({"error":{"code":-32600,"message":"invalid request"},"id":4,"jsonrpc":"2.0"})"},
    {"response without id is ignored", R"({"jsonrpc":"2.0","result":1})", ""},
    {"method and result is a request",
     R"({"jsonrpc":"2.0","method":"sum","result":1,"params":[2],"id":1})",
     R"({"id":1,"jsonrpc":"2.0","result":2})"},
    {"null id is a notification", R"({"jsonrpc":"2.0","method":"update","id":null})", ""},
    {"comments are allowed", R"({"jsonrpc":"2.0", /* c */ "method":"sum","params":[1],"id":1})",
     R"({"id":1,"jsonrpc":"2.0","result":1})"},
    {"object id", R"({"jsonrpc":"2.0","method":"sum","params":[1],"id":{"a":1}})",
     R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
    {"array id", R"({"jsonrpc":"2.0","method":"sum","params":[1],"id":[1]})",
     R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
    {"boolean id", R"({"jsonrpc":"2.0","method":"sum","params":[1],"id":true})",
     R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
    {"boolean id, neither request nor response", R"({"jsonrpc":"2.0","id":false})",
     R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
    {"response with an object id is ignored", R"({"jsonrpc":"2.0","result":1,"id":{}})", ""},
    {"batch: unknown notification and a number", R"([{"jsonrpc":"2.0","method":"nope"},5])",
     R"([{"error":{"code":-32601,"message":"method not found"},"id":null,"jsonrpc":"2.0"},
         {"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"}])"},
};

TEST_F(DispatchTest, ErrorReplies) {
  for (auto const& c : kErrorCases) {
    out->clear();
    rpc.feedInput(c.input);
    // Counts calls to write rather than parsed messages, so a reply sent in two pieces would fail
    // here even if it read correctly once joined.
    auto writes = out->writes();
    // Nothing was written in this case, so there is no writes[0] to parse and the comparison below
    // has to be skipped.
    if (std::string(c.reply).empty()) {
      EXPECT_TRUE(writes.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(1u, writes.size()) << c.name;
    EXPECT_EQ(parse(c.reply), parse(writes[0])) << c.name << ": " << writes[0];
  }
}

// Any method may arrive as a notification (no id, or a null one): every kind of handler the tests
// register runs without a reply handle, writes nothing and does not bring the endpoint down.
TEST_F(DispatchTest, NotificationsToEveryHandler) {
  for (char const* name :
       {"subtract", "sum", "get_data", "echo", "fails", "update", "failing_notification"}) {
    // The empty string leaves the id out and the other adds a null one, so seven names make 14
    // messages. With "sum" the first reads {"jsonrpc":"2.0","method":"sum","params":[1,2]}.
    for (char const* id : {"", R"(,"id":null)"}) {
      std::string text =
          std::string(R"({"jsonrpc":"2.0","method":")") + name + R"(","params":[1,2])" + id + "}";
      EXPECT_TRUE(feed(text).empty()) << text;
    }
  }
  // Silence alone could also mean that the endpoint had stopped answering, so an ordinary request
  // must still get 1 + 2 = 3. at(0) throws if there is no reply.
  EXPECT_EQ(
      3, feed(R"({"jsonrpc":"2.0","method":"sum","params":[1,2],"id":1})").at(0)["result"].asInt());
}

// Replies that cannot be written are reported on the standard error stream, but a peer that keeps
// provoking them cannot flood it.
TEST_F(DispatchTest, UnwritableRepliesAreReportedAtALimitedRate) {
  out->setFailing(true);
  testing::internal::CaptureStderr();
  auto const began = std::chrono::steady_clock::now();
  // Each pass provokes one error reply that cannot be written, so without a limit this would print
  // 500 reports.
  for (int i = 0; i < 500; ++i) rpc.feedInput(R"({"jsonrpc":"2.0","method":"nope","id":1})");
  // The cast drops the fraction, and a loop lasting `seconds` and a bit can touch up to seconds +
  // 2 clock seconds. A loop of 0.4 s counts as 0 but may straddle two of them, which allows 2 *
  // (10 + 1) = 22 lines.
  auto const seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
          .count();
  std::string printed = testing::internal::GetCapturedStderr();
  auto lines = std::count(printed.begin(), printed.end(), '\n');
  EXPECT_GE(lines, 1);
  // Ten a second, each second the loop touched, and a count of those left out beside them: the
  // bound follows the loop's own length, however long a loaded machine makes it.
  EXPECT_LE(lines, 11 * (seconds + 2)) << seconds << " s";
  // Position 0 means that the output opens with a report, not with a count of lines left out.
  EXPECT_EQ(0u, printed.find("exception sending response: write failed\n")) << printed;
  // After a quiet spell, the next line is the report itself, whole; the count follows on its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  testing::internal::CaptureStderr();
  // The wait has carried the test into a new second, so this report falls under a new allowance
  // and is printed. It also brings out the count still owed from the loop.
  rpc.feedInput(R"({"jsonrpc":"2.0","method":"nope","id":1})");
  printed = testing::internal::GetCapturedStderr();
  std::string const line = "exception sending response: write failed\n";
  // Must be fatal: substr below throws if the output is shorter than the report line.
  ASSERT_EQ(0u, printed.find(line)) << printed;
  std::string const count = printed.substr(line.size());
  EXPECT_EQ(0u, count.find('(')) << printed;
  // The first match of the ending must also be the end of the text, so exactly one count line
  // follows. For "(480 similar lines left out)" and its newline, 29 characters less the ending's
  // 25 gives 4, which is where find reports it.
  EXPECT_EQ(count.size() - std::string(" similar lines left out)\n").size(),
            count.find(" similar lines left out)\n"))
      << printed;
}

TEST_F(DispatchTest, TopLevelScalarsAreAnsweredByteByByte) {
  // Scalars are not framed: each digit is its own text, a valid number, hence an invalid request;
  // a lone quote does not parse.
  auto replies = feed("12\"");
  // The input is three characters, 1, 2 and a quote, hence three replies: two of -32600 and one of
  // -32700. Reading "12" as one number would give only two.
  ASSERT_EQ(3u, replies.size());
  EXPECT_EQ(
      parse(R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"),
      replies[0]);
  EXPECT_EQ(replies[0], replies[1]);
  EXPECT_EQ(-32700, replies[2]["error"]["code"].asInt());
}

TEST_F(DispatchTest, ParamsPassedAsTheyAre) {
  // Params left out reach the handler as an empty object, so handlers can look up members without
  // a check, whereas an explicit null is passed on as null.
  EXPECT_EQ(Json::Value(Json::objectValue),
            feed(R"({"jsonrpc":"2.0","method":"echo","id":1})")[0]["result"]);
  EXPECT_TRUE(
      feed(R"({"jsonrpc":"2.0","method":"echo","params":null,"id":1})")[0]["result"].isNull());
  EXPECT_EQ(
      "s",
      feed(R"({"jsonrpc":"2.0","method":"echo","params":"s","id":1})")[0]["result"].asString());
  // Two messages back to back in one call, with nothing between them: the end of the first object
  // is enough to separate them, and the handler runs once for each, in order.
  feed(R"({"jsonrpc":"2.0","method":"update","params":[1]}{"jsonrpc":"2.0","method":"update"})");
  ASSERT_EQ(2u, notified.size());
  EXPECT_EQ(parse("[1]"), notified[0]);
  EXPECT_EQ(Json::Value(Json::objectValue), notified[1]);
}

TEST_F(DispatchTest, FailingNotificationPrintsOneLineAndAnswersNothing) {
  testing::internal::CaptureStderr();
  auto replies = feed(R"({"jsonrpc":"2.0","method":"failing_notification"})");
  // The whole captured text is compared, so a second line or a changed prefix fails.
  EXPECT_EQ("exception from notification handler: notification broke\n",
            testing::internal::GetCapturedStderr());
  EXPECT_TRUE(replies.empty());
}

// This endpoint is never given an output stream. The parse error and the unknown method each call
// for a reply with nowhere to go, so each prints one line and feedInput returns normally.
TEST_F(DispatchTest, LostOutputStreamOnlyPrints) {
  JsonRpc local;
  local.addMethod("sum", sum);
  testing::internal::CaptureStderr();
  local.feedInput("{x}");
  local.feedInput(R"({"jsonrpc":"2.0","method":"nope","id":1})");
  EXPECT_EQ(
      "exception sending response: Invalid JsonRpcOutputStream\n"
      "exception sending response: Invalid JsonRpcOutputStream\n",
      testing::internal::GetCapturedStderr());
}

TEST_F(DispatchTest, ExpiredHandlerAnswersRequestsAsMethodNotFound) {
  auto gone = method([](Json::Value const&) { return Json::Value(1); });
  rpc.addMethod("gone", gone);
  // Drops the only strong reference while the name stays registered. Requests are then treated
  // like those for an unknown name, but notifications are not: an unknown name is answered with
  // -32601 and a null id, an expired handler with nothing.
  gone.reset();
  auto replies = feed(R"({"jsonrpc":"2.0","method":"gone","id":8})");
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(-32601, replies[0]["error"]["code"].asInt());
  EXPECT_EQ(8, replies[0]["id"].asInt());
  // A notification to it goes to nobody and needs no answer.
  EXPECT_TRUE(feed(R"({"jsonrpc":"2.0","method":"gone"})").empty());
}

TEST_F(DispatchTest, RemovedMethodIsNotFound) {
  rpc.removeMethod("sum");
  // Removing a name that was never registered must do nothing and not throw. The fixture still
  // holds the "sum" handler, so the error below comes from the removed name and not from an
  // expired handler.
  rpc.removeMethod("never-there");
  EXPECT_EQ(
      -32601,
      feed(R"({"jsonrpc":"2.0","method":"sum","params":[1],"id":1})")[0]["error"]["code"].asInt());
}

TEST_F(DispatchTest, HandlerThatAnswersThenThrowsSendsOneReply) {
  auto both = std::make_shared<FunctionMethod>([](Json::Value const&, JsonRpcReply const& r) {
    r.sendResult("answered");
    // The result has already been written by now. An error reply for the exception would answer id
    // 1 a second time, so the endpoint must send none.
    throw std::runtime_error("then broke");
  });
  rpc.addMethod("both", both);
  auto replies = feed(R"({"jsonrpc":"2.0","method":"both","id":1})");
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ("answered", replies[0]["result"].asString());
}

TEST_F(DispatchTest, HandlerThatThrowsCannotAnswerLater) {
  std::shared_ptr<JsonRpcMethod::Response> kept;
  auto later = std::make_shared<FunctionMethod>([&](Json::Value const&, JsonRpcReply const& r) {
    // Keeps the reply handle beyond the call, as a handler that answers later would. Throwing then
    // makes the endpoint answer with -32603, which uses up the single reply this request may have.
    kept = r.response();
    throw std::runtime_error("broke");
  });
  rpc.addMethod("later", later);
  auto replies = feed(R"({"jsonrpc":"2.0","method":"later","id":1})");
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(-32603, replies[0]["error"]["code"].asInt());
  // The late answer is refused with an exception, and the write count below stays at the one error
  // reply, since the output has not been cleared since feed().
  EXPECT_THROW(kept->sendResult(1), std::runtime_error);
  EXPECT_EQ(1u, out->writes().size());
}

TEST_F(DispatchTest, NonStandardExceptionPassesOutOfFeeding) {
  // An int does not derive from std::exception, so it isn't turned into a printed line like a
  // std::runtime_error from a notification handler. It unwinds through feedInput to whoever
  // supplied the input.
  auto odd = std::make_shared<FunctionNotification>([](Json::Value const&) { throw 42; });
  rpc.addMethod("odd", odd);
  EXPECT_THROW(rpc.feedInput(R"({"jsonrpc":"2.0","method":"odd"})"), int);
  // The next message is read normally.
  EXPECT_EQ(1u, feed(R"({"jsonrpc":"2.0","method":"sum","params":[1],"id":1})").size());
}

TEST_F(DispatchTest, HandlerArmsRawPayload) {
  std::string got;
  auto put = std::make_shared<FunctionMethod>([&](Json::Value const& p, JsonRpcReply const& r) {
    // Armed while the request is being handled, before the bytes behind it are read, so the next
    // `length` bytes go to this callback and not to the JSON reader. It runs after the outer
    // handler has returned, so it holds its own copy of `r`.
    rpc.setRawHandler(makeRawHandler([&got, r](char* bytes, unsigned long n) {
                        got.assign(bytes, n);
                        r.sendResult(static_cast<Json::UInt64>(n));
                      }),
                      p["length"].asUInt());
  });
  rpc.addMethod("put", put);
  // Everything arrives in one call: a request, five raw bytes and another request. The raw bytes
  // hold an open brace and a lone quote, which would swallow or spoil the second request if they
  // were read as JSON.
  auto replies =
      feed(std::string(R"({"jsonrpc":"2.0","method":"put","params":{"length":5},"id":1})") +
           "{\"]\n\x01" + R"({"jsonrpc":"2.0","method":"sum","params":[2],"id":2})");
  EXPECT_EQ(std::string("{\"]\n\x01", 5), got);
  // The first reply reports the 5 raw bytes and the second is the sum of [2], which shows that
  // JSON reading resumed exactly after the fifth byte.
  ASSERT_EQ(2u, replies.size());
  EXPECT_EQ(5, replies[0]["result"].asInt());
  EXPECT_EQ(2, replies[1]["result"].asInt());
}

}  // namespace
