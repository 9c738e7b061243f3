// The call layer on a bare endpoint whose output the test reads and whose input it feeds: replies
// into futures, refusals, what reaches the log, the value conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <mutex>

#include "log_impl.h"
#include "transport_support.h"
#include "tressolin/log.h"
#include "tressolin/raw_requests.h"

namespace {

using namespace transport_test;
using tressolin::JsonRpcErrorResponse;

// Stands in for a socket: everything the endpoint writes is appended to one string, so a test can
// compare the exact wire text. Both methods take the mutex, so a write and a take() may come from
// different threads.
class Captured : public JsonRpcOutputStream {
 public:
  void write(char const* bytes, unsigned long length) override {
    std::lock_guard<std::mutex> lock(mutex);
    text.append(bytes, length);
  }
  // Swapping with an empty string under the lock returns what was written since the last take()
  // and resets the buffer in one step. A later comparison with "" therefore shows that nothing was
  // written in between.
  std::string take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string out;
    out.swap(text);
    return out;
  }
  std::mutex mutex;
  std::string text;
};

// A fresh in-memory global log for one test (logs are never freed; each test gets its own).
tressolin::InMemoryLog* captureLog() {
  // The cast is unchecked and holds only while createInMemoryLog() really makes an InMemoryLog.
  // The tests need that type for entries().
  auto* log = static_cast<tressolin::InMemoryLog*>(tressolin::createInMemoryLog());
  tressolin::Log::setGlobalLog(log, tressolin::Log::No);
  return log;
}

// Joins severity and text, so an info entry "x\n" becomes "info x\n". The function in the metadata
// is dropped; a test that checks it reads log->entries() itself.
std::vector<std::string> messages(tressolin::InMemoryLog* log) {
  std::vector<std::string> out;
  for (auto const& e : log->entries())
    out.push_back(tressolin::Log::severityStr(e.metadata.severity) + " " + e.text);
  return out;
}

// There is no socket or peer here: a call is answered when the test passes a reply to reply(), so
// the test decides the order. Each test gets a fresh endpoint whose ids count from 0, which is why
// the replies below can carry fixed ids.
class CallLayer : public ::testing::Test {
 protected:
  void SetUp() override { rpc.setOutputStream(stream); }
  void reply(std::string const& text) { rpc.feedInput(text); }

  // The fixture must own the stream, because the endpoint's own reference to it does not keep it
  // alive. It is declared before rpc and so is destroyed after it.
  std::shared_ptr<Captured> stream = std::make_shared<Captured>();
  JsonRpc rpc;
};

TEST_F(CallLayer, RepliesBecomeValuesOrErrors) {
  Request config("get_machine_config");
  auto ok = config.invoke(rpc, object({{"b", 1}, {"a", "x"}}));
  // Json::Value keeps members sorted by key, which makes the text predictable: params given as b,
  // a are written as a, b, and "id" comes before "jsonrpc".
  EXPECT_EQ(R"({"id":0,"jsonrpc":"2.0","method":"get_machine_config","params":{"a":"x","b":1}})",
            stream->take());
  auto failed = config.invoke(rpc, noParams());
  auto both = config.invoke(rpc, noParams());
  auto v1 = config.invoke(rpc, noParams());
  // Ids follow the order of the invoke calls: 0 settles ok, 1 failed, 2 both and 3 v1.
  reply(R"({"jsonrpc":"2.0","id":0,"result":{"k":[1,2]}})");
  reply(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})");
  reply(R"({"jsonrpc":"2.0","id":2,"result":1,"error":{"code":1,"message":"m"}})");
  reply(R"({"jsonrpc":"2.0","id":3,"result":1,"error":null})");

  ASSERT_TRUE(settles(ok));
  EXPECT_EQ(2, ok.get()["k"][1].asInt());
  ASSERT_TRUE(settles(failed));
  try {
    failed.get();
    FAIL();
  } catch (JsonRpcErrorResponse const& e) {
    // The exception's text is the whole reply in styled form, not just its message, so it must
    // parse again and give the same text when styled once more.
    std::string text = e.what();
    EXPECT_EQ('\n', text.back());
    EXPECT_NE(std::string::npos, text.find("\n"));
    Json::Value parsed;
    ASSERT_TRUE(Json::Reader().parse(text, parsed));
    EXPECT_EQ(-32601, parsed["error"]["code"].asInt());
    EXPECT_EQ(parsed.toStyledString(), text);
  }
  // A reply holding both "result" and "error" is a failure, even when the error is null as in id
  // 3, the shape JSON-RPC 1.0 servers use for success.
  EXPECT_TRUE(isFailure(failureText(both)));
  EXPECT_TRUE(isFailure(failureText(v1)));
}

TEST_F(CallLayer, ParametersThatAreNotAnObjectAreRefusedAtOnce) {
  Request request("ping");
  Json::Value array(Json::arrayValue);
  array.append(1);
  // An array, null and a string. Null is refused too, so a call without parameters has to pass an
  // empty object.
  for (Json::Value const& params : {array, Json::Value(), Json::Value("text")}) {
    // A refusal is thrown by invoke itself and no future is returned, unlike the write failures in
    // the next test, which arrive through the future.
    try {
      request.invoke(rpc, params);
      FAIL();
    } catch (std::runtime_error const& e) {
      std::string styled = params.toStyledString();
      styled.pop_back();  // the trailing line feed
      EXPECT_EQ("params not an object: " + styled, e.what());
    }
    EXPECT_THROW(request.invokeRaw(rpc, params, "x", 1), std::runtime_error);
    EXPECT_THROW(request.notify(rpc, params), std::runtime_error);
  }
  EXPECT_EQ("", stream->take());  // nothing written
  // A notification has no "id", so no reply can be matched to it and there is no future to wait
  // for.
  request.notify(rpc, object({{"n", 1}}));
  EXPECT_EQ(R"({"jsonrpc":"2.0","method":"ping","params":{"n":1}})", stream->take());
}

TEST_F(CallLayer, WriteFailuresReachTheFutureWithTheirType) {
  class Broken : public JsonRpcOutputStream {
   public:
    void write(char const*, unsigned long) override {
      // boost::throw_exception adds what Boost needs to copy an exception with its type intact,
      // and the type is what the check on the future looks at.
      boost::throw_exception(tressolin::DisconnectedError());
    }
  };
  auto broken = std::make_shared<Broken>();
  rpc.setOutputStream(broken);
  Request request("ping");
  auto call = request.invoke(rpc, noParams());
  ASSERT_TRUE(settles(call));
  EXPECT_THROW(call.get(), tressolin::DisconnectedError);
  broken.reset();  // the endpoint holds its stream weakly
  // With no stream left, invoke still returns a future, and the failure is found there.
  auto gone = request.invoke(rpc, noParams());
  ASSERT_TRUE(settles(gone));
  try {
    gone.get();
    FAIL();
  } catch (JsonRpcInvalidOutputStream const& e) {
    EXPECT_STREQ("Invalid JsonRpcOutputStream", e.what());
  }
}

TEST_F(CallLayer, TeardownFailsWaitingCallsWithNull) {
  auto log = captureLog();
  // A separate endpoint on the heap, so that the test can destroy it while a call is still
  // waiting.
  auto own = std::make_unique<JsonRpc>();
  own->setOutputStream(stream);
  Request request("ping");
  auto call = request.invoke(*own, noParams());
  // The destructor answers the waiting call with a null error. Styled, that is "null" and a line
  // feed, which is both the failure text and the tail of the log entry. Entry 0 is the call's
  // parameters.
  own.reset();
  EXPECT_EQ("null\n", failureText(call));
  auto entries = messages(log);
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("error Error response from invocation of ping: null\n", entries[1]);
}

TEST_F(CallLayer, LogsParametersResponsesAndErrors) {
  auto log = captureLog();
  Request request("set_thing");
  auto ok = request.invoke(rpc, object({{"value", 5}}));
  reply(R"({"jsonrpc":"2.0","id":0,"result":{"done":true}})");
  ASSERT_TRUE(settles(ok));
  auto bad = request.invoke(rpc, noParams());
  reply(R"({"jsonrpc":"2.0","id":1,"error":{"code":7,"message":"no"}})");
  ASSERT_TRUE(settles(bad));
  // Two entries for each call, in order: the parameters when it is invoked, then its response or
  // its error.
  auto entries = messages(log);
  ASSERT_EQ(4u, entries.size());
  EXPECT_EQ("info set_thing parameters: {\n\t\"value\" : 5\n}\n", entries[0]);
  EXPECT_EQ("info set_thing response: {\n\t\"done\" : true\n}\n", entries[1]);
  EXPECT_EQ("info set_thing parameters: {}\n", entries[2]);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(0u, entries[3].rfind("error Error response from invocation of set_thing: {", 0))
      << entries[3];
  EXPECT_NE(std::string::npos, entries[3].find("\"message\" : \"no\"")) << entries[3];

  // The log flags are read when a call starts.
  request.logParameters = true;
  request.logResponse = false;
  request.logErrors = false;
  auto quiet = request.invoke(rpc, noParams());
  auto quietBad = request.invoke(rpc, noParams());
  reply(R"({"jsonrpc":"2.0","id":2,"result":1})");
  reply(R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"m"}})");
  // Both replies must have been handled before the entries are counted.
  settles(quiet);
  settles(quietBad);
  // Four entries from before plus one parameters line for each of the two quiet calls; neither the
  // result nor the error adds one.
  EXPECT_EQ(6u, messages(log).size());
}

// An entry's function line is the signature of the function that logged, as the compiler spells
// it: the call the caller made, not a helper behind it.
TEST_F(CallLayer, EachEntryNamesTheFunctionThatLogged) {
  auto log = captureLog();
  Request request("set_thing");
  auto ok = request.invoke(rpc, noParams());
  reply(R"({"jsonrpc":"2.0","id":0,"result":1})");
  ASSERT_TRUE(settles(ok));
  auto bad = tressolin::methods::PutRaw().invokeRaw(rpc, noParams(), "ab", 2);
  reply(R"({"jsonrpc":"2.0","id":1,"error":{"code":7,"message":"no"}})");
  ASSERT_TRUE(settles(bad));
  request.notify(rpc, noParams());
  {
    // Opening a connection logs "Socket connected." once for each transport. These are entries 5
    // and 6, the TCP one first.
    printer_sim::SimProcess tcp;
    printer_sim::SimProcess local(unixSocket());
    std::unique_ptr<tressolin::Connection> a(tressolin::Address(tcp.address()).createConnection());
    std::unique_ptr<tressolin::Connection> b(
        tressolin::Address(local.address()).createConnection());
  }

  // The expected entries in logging order. A null message marks entry 3, whose text is an error
  // reply checked by its prefix at the end. Its function is response() because error replies are
  // logged there too.
  struct Site {
    char const* message;
    char const* function;
  } const sites[] = {
      {"info set_thing parameters: {}\n",
       "boost::future<Json::Value> tressolin::AsynchronousMethod::invoke(JsonRpc&, const "
       "Json::Value&)"},
      {"info set_thing response: 1\n",
       "virtual void tressolin::AsynchronousInvocation::response(const Json::Value&)"},
      {"info put_raw parameters: {}\n",
       "boost::future<Json::Value> tressolin::AsynchronousMethod::invokeRaw(JsonRpc&, const "
       "Json::Value&, const char*, std::size_t)"},
      {nullptr, "virtual void tressolin::AsynchronousInvocation::response(const Json::Value&)"},
      {"info set_thing parameters: {}\n",
       "void tressolin::AsynchronousMethod::notify(JsonRpc&, const Json::Value&)"},
      {"info Socket connected.\n",
       "void tressolin::Connection::connectTcp(const std::string&, int)"},
      {"info Socket connected.\n", "void tressolin::Connection::connectPipe(const std::string&)"},
  };
  // Another compiler spaces a signature its own way.
  auto unspaced = [](std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
  };
  auto entries = log->entries();
  auto texts = messages(log);
  // Must be an ASSERT: the loop indexes sites by entry, so an extra entry would read past the
  // array.
  ASSERT_EQ(std::size(sites), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    if (sites[i].message) {
      EXPECT_EQ(sites[i].message, texts[i]);
    }
    EXPECT_EQ(unspaced(sites[i].function), unspaced(entries[i].metadata.function))
        << entries[i].metadata.function;
  }
  EXPECT_EQ(0u, texts[3].rfind("error Error response from invocation of put_raw: ", 0)) << texts[3];
}

TEST_F(CallLayer, CredentialCallsLogNoValues) {
  auto log = captureLog();
  Request secret("add_local_auth");
  secret.logParameters = false;  // as the credential-carrying request classes set it
  auto ok = secret.invoke(rpc, object({{"password", "hunter2"}}));
  reply(R"({"jsonrpc":"2.0","id":0,"result":"token-s3cret"})");
  ASSERT_TRUE(settles(ok));
  EXPECT_EQ("token-s3cret", ok.get().asString());
  auto bad = secret.invoke(rpc, object({{"password", "hunter2"}}));
  reply(
      R"({"jsonrpc":"2.0","id":1,"error":{"code":5,"message":"refused","data":{"token":"token-s3cret"}}})");
  ASSERT_TRUE(settles(bad));

  // No flag is set here, unlike for the request above: this class must keep its values out of the
  // log by itself.
  tressolin::methods::ReflectorAuth auth;
  auto relayed =
      auth.invoke(rpc, object({{"call_id", 1}, {"client_code", "relay-c0de"}, {"printer_id", 2}}));
  reply(R"({"jsonrpc":"2.0","id":2,"result":"relay-c0de"})");
  ASSERT_TRUE(settles(relayed));

  auto entries = messages(log);
  // No parameters lines at all: the entries are one response, one error and the relay call's
  // response.
  ASSERT_EQ(3u, entries.size());
  for (auto const& entry : entries) {
    EXPECT_EQ(std::string::npos, entry.find("hunter2")) << entry;
    EXPECT_EQ(std::string::npos, entry.find("s3cret")) << entry;
    EXPECT_EQ(std::string::npos, entry.find("c0de")) << entry;
  }
  EXPECT_EQ("info add_local_auth response: <not logged>\n", entries[0]);
  // The error's message is still logged, while the token in its "data" must not be, as the loop
  // above checks.
  EXPECT_NE(std::string::npos, entries[1].find("\"message\" : \"refused\"")) << entries[1];
  EXPECT_EQ("info auth_packet response: <not logged>\n", entries[2]);
}

TEST_F(CallLayer, PutRawWritesMessageAndBlockTogether) {
  tressolin::methods::PutRaw putRaw;
  std::string block = "xyz";
  auto sent = putRaw.invoke(rpc, "id-1", block.data(), block.size());
  block = "---";  // the bytes are written before invoke returns
  // The block follows the closing brace with no separator, so "length" is all that tells the
  // receiver where the 3 raw bytes end.
  EXPECT_EQ(
      R"({"id":0,"jsonrpc":"2.0","method":"put_raw","params":{"file_id":"id-1","length":3}}xyz)",
      stream->take());
  reply(R"({"jsonrpc":"2.0","id":0,"result":{"anything":1}})");
  EXPECT_EQ("<value>", failureText(sent));
  // 1ul << 32 is 4294967296, one more than 32 bits can hold. Only three bytes stand behind the
  // pointer, so the refusal has to come before the block is read, and the empty stream shows it
  // also comes before the message is written.
  EXPECT_THROW(putRaw.invoke(rpc, "id", block.data(), 1ul << 32), std::length_error);
  EXPECT_EQ("", stream->take());
}

TEST(ToJson, ConvertsEachParameterType) {
  using tressolin::toJson;
  EXPECT_TRUE(toJson(true).isBool());
  EXPECT_EQ(Json::Value(-3), toJson(-3));
  EXPECT_TRUE(toJson(4u).isUInt());
  EXPECT_EQ(4u, toJson(4u).asUInt());
  // A float is widened exactly: 0.1f becomes about 0.10000000149, not the double 0.1, as the next
  // check confirms.
  EXPECT_EQ(static_cast<double>(0.1f), toJson(0.1f).asDouble());
  EXPECT_NE(0.1, toJson(0.1f).asDouble());
  EXPECT_EQ(0.1, toJson(0.1).asDouble());
  EXPECT_EQ(Json::Value("t"), toJson(std::string("t")));
  Json::Value list = toJson(std::vector<std::string>{"a", "b"});
  ASSERT_TRUE(list.isArray());
  EXPECT_EQ("b", list[1].asString());
  // An empty list must still be an array; a default Json::Value with nothing appended would be
  // null.
  EXPECT_TRUE(toJson(std::vector<std::string>{}).isArray());
}

}  // namespace
