// Malformed and hostile streams: each gets its error reply or a clean end of the connection, never
// a crash, a hang or unbounded memory.
#include <gtest/gtest.h>

#include <random>

#include "test_support.h"

using namespace telmora_test;

namespace {

// One endpoint writing into `out`, with two handlers: `echo` answers with its own params, and
// `arm` makes the next params.length bytes of input a raw block whose size lands in rawSizes.
class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rpc.setOutputStream(out);
    echo = std::make_shared<FunctionMethod>(
        [](Json::Value const& p, JsonRpcReply const& r) { r.sendResult(p); });
    arm = std::make_shared<FunctionNotification>([this](Json::Value const& p) {
      // The length is read at full unsigned width, so the oversized announcement of
      // 18446744073709551615 reaches the limit check without being narrowed.
      rpc.setRawHandler(makeRawHandler([this](char*, unsigned long n) { rawSizes.push_back(n); }),
                        p["length"].asLargestUInt());
    });
    rpc.addMethod("echo", echo);
    rpc.addMethod("arm", arm);
  }

  // Feeds `input` as a whole stream and returns one code per reply in the order written, with
  // batch replies flattened. A batch element without an error also yields 0, because a missing
  // member reads as null and null converts to 0.
  std::vector<int> codesOf(std::string const& input) {
    out->clear();
    rpc.feedInput(input);
    // Text still open, such as "{{[", gets its error reply only at the end of input. It also keeps
    // one case's leftovers out of the next.
    rpc.feedEOF();
    std::vector<int> codes;
    for (auto const& m : out->messages()) {
      if (m.isArray()) {
        for (auto const& e : m) codes.push_back(e["error"]["code"].asInt());
      } else {
        codes.push_back(m.isMember("error") ? m["error"]["code"].asInt() : 0);
      }
    }
    return codes;
  }

  // The endpoint holds the stream and the methods by weak reference, so these members are what
  // keeps them alive for the length of a test.
  std::shared_ptr<StringOutput> out = std::make_shared<StringOutput>();
  JsonRpc rpc;
  std::shared_ptr<JsonRpcMethod> echo;
  std::shared_ptr<JsonRpcNotification> arm;
  std::vector<unsigned long> rawSizes;
};

struct BadCase {
  char const* name;
  // A std::string rather than a literal pointer, so that a case can contain NUL; such a case must
  // pass its length explicitly.
  std::string input;
  std::vector<int> codes;  // one per reply (or batch element); 0 for a result
};

TEST_F(BadInputTest, MalformedStreamsGetErrorReplies) {
  // Stray bytes outside a message cost one error each, so "]}" expects two. The numeric cases
  // differ by range: 1e999999 does not fit a double and is a parse error, while 1e308 and the
  // 30-digit integer do fit and get past parsing. Invalid UTF-8 also gets past it, so as a method
  // name it is merely not found.
  std::vector<BadCase> cases = {
      {"stray closing brackets", "]}", {-32700, -32700}},
      {"unbalanced open brackets at end of input", "{{[", {-32700}},
      {"mismatched nesting", R"({"a":[1,2}])", {-32700, -32700}},
      {"NUL and control bytes", std::string("\0\x01\x7f", 3), {-32700, -32700, -32700}},
      {"bytes above 0x7f between messages", "\xc3\xa9", {-32700, -32700}},
      {"huge exponent",
       R"({"jsonrpc":"2.0","method":"echo","params":[1e999999],"id":1})",
       {-32700}},
      {"huge integer",
       R"({"jsonrpc":"2.0","method":"echo","params":[123456789012345678901234567890],"id":1})",
       {0}},
      {"huge id", R"({"jsonrpc":"2.0","method":"nope","id":1e308})", {-32601}},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), {-32700}},
      {"deep nesting in a request",
       R"({"jsonrpc":"2.0","method":"echo","id":1,"params":)" + std::string(5000, '[') +
           std::string(5000, ']') + "}",
       {-32700}},
      {"invalid UTF-8 in a string",
       "{\"jsonrpc\":\"2.0\",\"method\":\"echo\",\"params\":[\"\xff\xfe\xc3\"],\"id\":1}",
       {0}},
      {"invalid UTF-8 as a method name",
       "{\"jsonrpc\":\"2.0\",\"method\":\"\xc0\x80\",\"id\":1}",
       {-32601}},
      {"unterminated string at end of input", R"({"jsonrpc":"2.0","method":"echo)", {-32700}},
      {"bad escape", R"({"jsonrpc":"2.0","method":"ec\qho","id":1})", {-32700}},
      {"lone surrogate escape",
       R"({"jsonrpc":"2.0","method":"echo","params":["\ud800"],"id":1})",
       {-32700}},
  };
  // The cases share one endpoint, so each also checks that the one before it left the reader
  // usable.
  for (auto const& c : cases) {
    std::vector<int> codes;
    ASSERT_NO_THROW(codes = codesOf(c.input)) << c.name;
    EXPECT_EQ(c.codes, codes) << c.name;
  }
  // Every reply written is itself valid JSON (invalid UTF-8 comes back escaped, not raw).
  out->clear();
  rpc.feedInput("{\"jsonrpc\":\"2.0\",\"method\":\"echo\",\"params\":[\"a\xff\"],\"id\":1}");
  // Fatal on failure, because the next line indexes the first write.
  ASSERT_EQ(1u, out->writes().size());
  EXPECT_NO_THROW(parse(out->writes()[0]));
}

TEST_F(BadInputTest, RawBlockCutByEndOfInputIsDropped) {
  // `arm` is called without an id and so writes no reply of its own; anything in `out` would come
  // from the raw bytes. Only 19 of the 100 announced bytes follow, and the handler must not see a
  // partial block.
  rpc.feedInput(R"({"jsonrpc":"2.0","method":"arm","params":{"length":100}})");
  rpc.feedInput("only a few bytes {}");
  rpc.feedEOF();
  EXPECT_TRUE(rawSizes.empty());
  EXPECT_TRUE(out->writes().empty());  // the raw bytes were never read as text
}

TEST_F(BadInputTest, OversizedMessageEndsTheStreamCleanly) {
  rpc.setLimits(JsonRpcLimits{1000, 1000});
  std::string big =
      R"({"jsonrpc":"2.0","method":"echo","params":[")" + std::string(2000, 'x') + "\"]}";
  EXPECT_THROW(rpc.feedInput(big), JsonRpcInputLimitExceeded);
  // Endless input inside an open string is refused just as well, block after block.
  rpc.feedInput("{\"a\":\"");
  // The open string holds 6 bytes already, so two blocks make 806 and the third makes 1206, over
  // the limit of 1000. Ten rounds leave ample room for the exception.
  std::string block(400, 'y');
  EXPECT_THROW(
      {
        for (int i = 0; i < 10; ++i) rpc.feedInput(block);
      },
      JsonRpcInputLimitExceeded);
  // The endpoint itself is intact: the next message is read from scratch.
  EXPECT_EQ(std::vector<int>{0},
            codesOf(R"({"jsonrpc":"2.0","method":"echo","params":[1],"id":1})"));
}

TEST_F(BadInputTest, OversizedRawAnnouncementEndsTheStreamBeforeAllocating) {
  rpc.setLimits(JsonRpcLimits{1u << 20, 4096});
  try {
    // The length is the largest 64-bit value. The refusal is raised out of feedInput after `arm`
    // has returned, not inside the handler.
    rpc.feedInput(R"({"jsonrpc":"2.0","method":"arm","params":{"length":18446744073709551615}})");
    FAIL() << "no exception";
  } catch (JsonRpcInputLimitExceeded const& e) {
    EXPECT_STREQ("raw payload of 18446744073709551615 bytes exceeds the limit of 4096 bytes",
                 e.what());
  }
  EXPECT_TRUE(rawSizes.empty());
  // A payload of exactly the limit is accepted. It arrives in the same block as its announcement,
  // so the reader has to switch to raw bytes in the middle of a feed.
  rpc.feedInput(R"({"jsonrpc":"2.0","method":"arm","params":{"length":4096}})" +
                std::string(4096, 'z'));
  EXPECT_EQ(std::vector<unsigned long>{4096}, rawSizes);
}

TEST_F(BadInputTest, LimitsSurviveANewStream) {
  rpc.setLimits(JsonRpcLimits{100, 200});
  // This replaces the whole private part, so the limits survive only because they are copied
  // across.
  rpc.setOutputStream(out);
  EXPECT_EQ(100u, rpc.limits().maxMessageBytes);
  EXPECT_EQ(200u, rpc.limits().maxRawBytes);
}

TEST_F(BadInputTest, IdleWhitespaceDoesNotAccumulate) {
  rpc.setLimits(JsonRpcLimits{10000, 10000});
  std::string newlines(4000, '\n');
  // 400000 bytes pass in total against a limit of 10000; if whitespace between messages were kept,
  // the third block would already exceed it.
  for (int i = 0; i < 100; ++i) ASSERT_NO_THROW(rpc.feedInput(newlines));
  EXPECT_EQ(std::vector<int>{0},
            codesOf(R"({"jsonrpc":"2.0","method":"echo","params":[1],"id":1})"));
}

TEST_F(BadInputTest, RandomStreamsNeverBreakTheEndpoint) {
  // Random mixes of JSON-ish fragments, fed in random blocks: every reply is valid JSON and no
  // exception but the limit's leaves the feeding.
  static char const* const kPieces[] = {"{",
                                        "}",
                                        "[",
                                        "]",
                                        "\"",
                                        "\\",
                                        ":",
                                        ",",
                                        " ",
                                        "\n",
                                        "1",
                                        "-0.5e3",
                                        "null",
                                        "true",
                                        R"("jsonrpc":"2.0")",
                                        R"("method":"echo")",
                                        R"("method":"arm")",
                                        R"("id":1)",
                                        R"("params":)",
                                        R"({"length":3})",
                                        R"("result":1)",
                                        "\xff",
                                        "\x01",
                                        "/*",
                                        "*/"};
  // A fixed seed repeats the same streams on every run, so the round number in a failure is enough
  // to reproduce it.
  std::mt19937 rng(7);
  // Far above what a round can produce: at most 60 pieces of at most 15 bytes make 900 bytes. The
  // limit therefore never excuses an exception below.
  rpc.setLimits(JsonRpcLimits{1u << 16, 1u << 16});
  for (int round = 0; round < 300; ++round) {
    std::string input;
    int n = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) input += kPieces[rng() % (sizeof kPieces / sizeof *kPieces)];
    out->clear();
    std::size_t pos = 0;
    while (pos < input.size()) {
      // Blocks of 1 to 16 bytes, the last cut to what remains, split strings, escapes and raw
      // blocks at arbitrary points.
      std::size_t len = std::min<std::size_t>(input.size() - pos, 1 + rng() % 16);
      ASSERT_NO_THROW(rpc.feedInput(input.data() + pos, len)) << "round " << round;
      pos += len;
    }
    // Ends whatever the round left open, including a raw block still waiting for bytes, so that
    // the next round starts afresh.
    ASSERT_NO_THROW(rpc.feedEOF());
    // Each reply is written in a single call, so every write can be parsed on its own.
    for (auto const& w : out->writes()) EXPECT_NO_THROW(parse(w)) << "round " << round;
  }
}

}  // namespace
