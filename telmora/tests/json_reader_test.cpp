// The framer alone: message texts and raw payloads cut out of a byte stream, the same whatever the
// block boundaries.
#include "json_reader.h"

#include <gtest/gtest.h>

#include <random>

#include "test_support.h"

using telmora_test::makeRawHandler;

namespace {

// Renders what the reader delivers as one transcript string: T[text] for each dispatched text and
// R[bytes] for each raw block. A message {"raw":N} arms N raw bytes; {"chain":[A,B]} arms A bytes
// whose handler arms B more.
class TranscriptSink : public JsonMessageSink {
 public:
  // The text is recorded before it is parsed, so texts that are not valid JSON, such as {] or a
  // stray x, still show up in the transcript.
  void dispatch(std::string const& text) override {
    transcript += "T[" + text + "]";
    Json::Value v;
    Json::Reader reader;
    // Numbers, arrays and broken texts stop here, because isMember may only be asked of an object
    // (or null) value.
    if (!reader.parse(text, v, false) || !v.isObject()) return;
    // Thrown after the text was appended, so a failing message still has its T[...] entry.
    if (v.isMember("throw")) throw std::runtime_error("dispatch failed");
    // Armed from inside dispatch, so the bytes right behind this message go to the handler instead
    // of being framed as JSON.
    if (v.isMember("raw")) reader_->setRawHandler(record(), v["raw"].asUInt());
    if (v.isMember("chain")) {
      // Copied into the lambda by value, because v is gone by the time the first block arrives.
      unsigned second = v["chain"][1].asUInt();
      reader_->setRawHandler(makeRawHandler([this, second](char* bytes, unsigned long n) {
                               transcript += "R[" + std::string(bytes, n) + "]";
                               // The next handler is armed while the current one is still running,
                               // so the reader has to keep an arming made during delivery. With
                               // [16,20] the 20 bytes after the first 16 become the second block.
                               reader_->setRawHandler(record(), second);
                             }),
                             v["chain"][0].asUInt());
    }
  }
  // The string is built from pointer and length, so NUL bytes survive and a block of 0 bytes is
  // recorded as R[].
  RawHandler record() {
    return makeRawHandler(
        [this](char* bytes, unsigned long n) { transcript += "R[" + std::string(bytes, n) + "]"; });
  }

  // Set by Fixture after construction, since the reader itself needs the sink first.
  JsonReader* reader_ = nullptr;
  std::string transcript;
};

struct Fixture {
  // The sink and the reader refer to each other: the reader takes the sink in its constructor, and
  // the body closes the loop. The sink must stay declared before the reader, so that it is built
  // first and destroyed last.
  Fixture() : reader(sink) { sink.reader_ = &reader; }
  TranscriptSink sink;
  JsonReader reader;
};

struct FramingCase {
  char const* name;
  std::string input;
  // Whether feedeof() is called once the whole input has been fed.
  bool eof;
  std::string expected;
};

// Each expected transcript has to hold for every way of cutting the input, because four tests run
// the same table. The binary case gives its length of 4 explicitly, as a conversion from a plain
// literal would stop at the leading NUL byte.
std::vector<FramingCase> framingCases() {
  return {
      {"two objects back to back", R"({"a":1}{"b":[2]})", false, R"(T[{"a":1}]T[{"b":[2]}])"},
      {"brackets inside a string", R"({"s":"}]{["})", false, R"(T[{"s":"}]{["}])"},
      {"escaped quote and backslash", R"({"s":"a\"}\\"})", false, R"(T[{"s":"a\"}\\"}])"},
      {"mismatched closer ends the text", "{]", false, "T[{]]"},
      {"whitespace joins the next message", " \r\n\t{}", false, "T[ \r\n\t{}]"},
      {"trailing whitespace is not dispatched", "{} \n", false, "T[{}]"},
      {"top-level number, one byte each", "12", false, "T[1]T[2]"},
      {"stray byte between messages", "{}x {}", false, "T[{}]T[x]T[ {}]"},
      {"nested arrays and objects", R"([{"a":[[],{}]},[]])", false, R"(T[[{"a":[[],{}]},[]]])"},
      {"raw block of 10 bytes that look like JSON", R"({"raw":10}{"q":"}]"}{})", false,
       R"(T[{"raw":10}]R[{"q":"}]"}]T[{}])"},
      {"raw block of 0 bytes", R"({"raw":0}{})", false, R"(T[{"raw":0}]R[]T[{}])"},
      {"chained raw blocks 16 then 20",
       R"({"chain":[16,20]})" + std::string(16, 'h') + std::string(20, 'i') + "[]", false,
       R"(T[{"chain":[16,20]}]R[hhhhhhhhhhhhhhhh]R[iiiiiiiiiiiiiiiiiiii]T[[]])"},
      {"chained raw with an empty second block", R"({"chain":[3,0]}abc{})", false,
       R"(T[{"chain":[3,0]}]R[abc]R[]T[{}])"},
      {"eof after a lone brace", "{", true, "T[{]"},
      {"eof after a complete message", "{}", true, "T[{}]"},
      {"eof inside a string", R"({"a":"b)", true, R"(T[{"a":"b])"},
      {"raw block cut by end of input", R"({"raw":8}abc)", true, R"(T[{"raw":8}])"},
      {"binary bytes in a raw block",
       std::string(R"({"raw":4})") + std::string("\0\xff\"{", 4) + "{}", false,
       std::string(R"(T[{"raw":4}]R[)") + std::string("\0\xff\"{", 4) + "]T[{}]"},
  };
}

std::string runWhole(FramingCase const& c) {
  Fixture f;
  f.reader.feed(c.input);
  if (c.eof) f.reader.feedeof();
  return f.sink.transcript;
}

TEST(JsonReaderTest, FramingCasesWhole) {
  for (auto const& c : framingCases()) EXPECT_EQ(c.expected, runWhole(c)) << c.name;
}

TEST(JsonReaderTest, FramingCasesOneByteAtATime) {
  for (auto const& c : framingCases()) {
    Fixture f;
    // Uses the single-character feed, so a raw block of 10 bytes is gathered over ten calls.
    for (char byte : c.input) f.reader.feed(byte);
    if (c.eof) f.reader.feedeof();
    EXPECT_EQ(c.expected, f.sink.transcript) << c.name;
  }
}

TEST(JsonReaderTest, FramingCasesSplitAtEveryPosition) {
  for (auto const& c : framingCases()) {
    // Both ends are included: a cut at 0 or at the full size makes one of the two feeds empty, and
    // an empty feed must change nothing.
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      Fixture f;
      f.reader.feed(c.input.data(), cut);
      f.reader.feed(c.input.data() + cut, c.input.size() - cut);
      if (c.eof) f.reader.feedeof();
      EXPECT_EQ(c.expected, f.sink.transcript) << c.name << ", cut at " << cut;
    }
  }
}

TEST(JsonReaderTest, FramingCasesInRandomBlocks) {
  // The fixed seed repeats the same block sizes on each run, so a failing round can be reproduced.
  std::mt19937 rng(12345);
  for (auto const& c : framingCases()) {
    for (int round = 0; round < 50; ++round) {
      Fixture f;
      std::size_t pos = 0;
      while (pos < c.input.size()) {
        // Sizes run from 0 to 4, capped by what is left, so empty blocks are mixed in between the
        // others.
        std::size_t n = std::min<std::size_t>(c.input.size() - pos, rng() % 5);
        f.reader.feed(c.input.data() + pos, n);
        pos += n;
      }
      if (c.eof) f.reader.feedeof();
      EXPECT_EQ(c.expected, f.sink.transcript) << c.name << ", round " << round;
    }
  }
}

TEST(JsonReaderTest, MessageAcrossFullSizeBlocks) {
  // A 10000-byte message fed in the connection's 4096-byte blocks is dispatched once.
  std::string message = R"({"blob":")" + std::string(10000, 'x') + R"("})";
  Fixture f;
  // The message is 9 + 10000 + 2 = 10011 bytes long, so it arrives as blocks of 4096, 4096 and
  // 1819 bytes.
  for (std::size_t pos = 0; pos < message.size(); pos += 4096) {
    f.reader.feed(message.data() + pos, std::min<std::size_t>(4096, message.size() - pos));
  }
  EXPECT_EQ("T[" + message + "]", f.sink.transcript);
}

TEST(JsonReaderTest, LargeMessageBuffersAreReleased) {
  // One 3 MiB message must not leave the connection holding 3 MiB (twice) for good; small messages
  // keep their buffers.
  std::string small = R"({"a":")" + std::string(1000, 'x') + R"("})";
  std::string large = R"({"blob":")" + std::string(3u << 20, 'x') + R"("})";
  Fixture f;
  f.reader.feed(small);
  std::size_t smallCapacity = f.reader.heldCapacity();
  // The capacity is read after the small message was dispatched, so this shows that its buffer was
  // kept for reuse.
  EXPECT_GE(smallCapacity, small.size());
  for (std::size_t pos = 0; pos < large.size(); pos += 4096) {
    f.reader.feed(large.data() + pos, std::min<std::size_t>(4096, large.size() - pos));
  }
  f.reader.feed(small);
  // The limit of 2 MiB lies below the 3 MiB message, so holding on to even one buffer of that size
  // would fail here. It is checked only after another small message, which leaves the reader free
  // to release the memory at that point.
  EXPECT_LE(f.reader.heldCapacity(), 2u << 20);
  EXPECT_EQ("T[" + small + "]T[" + large + "]T[" + small + "]", f.sink.transcript);
}

TEST(JsonReaderTest, FailingDispatchLeavesReaderIdleAndSkipsRestOfBlock) {
  Fixture f;
  // The exception comes out of feed() itself, and the second message of the same block is never
  // dispatched.
  EXPECT_THROW(f.reader.feed(R"( {"throw":1}{"lost":1})"), std::runtime_error);
  EXPECT_EQ(JsonReader::kIdle, f.reader.state());
  // Nothing of the old block may remain, or the {} fed next would be joined to it.
  EXPECT_TRUE(f.reader.buffered().empty());
  f.reader.feed("{}");
  EXPECT_EQ(R"(T[ {"throw":1}]T[{}])", f.sink.transcript);
}

TEST(JsonReaderTest, FailingRawHandlerLeavesReaderIdle) {
  struct Sink : JsonMessageSink {
    void dispatch(std::string const& text) override {
      texts.push_back(text);
      // Only the first message arms the throwing handler; later ones are just recorded.
      if (texts.size() == 1) {
        reader->setRawHandler(
            makeRawHandler([](char*, unsigned long) { throw std::runtime_error("bad frame"); }), 2);
      }
    }
    JsonReader* reader = nullptr;
    std::vector<std::string> texts;
  } sink;
  JsonReader reader(sink);
  sink.reader = &reader;
  // The handler gets "ab" and throws, and the {} behind it is dropped with the rest of the block,
  // so only "{}" and "[]" are in the list at the end.
  EXPECT_THROW(reader.feed("{}ab{}"), std::runtime_error);
  EXPECT_EQ(JsonReader::kIdle, reader.state());
  reader.feed("[]");
  EXPECT_EQ((std::vector<std::string>{"{}", "[]"}), sink.texts);
}

TEST(JsonReaderTest, BatchArmingTwoRawHandlersKeepsTheLast) {
  struct Sink : JsonMessageSink {
    void dispatch(std::string const& text) override {
      if (text == "[1]") {
        reader->setRawHandler(
            makeRawHandler([this](char* b, unsigned long n) { got += "A" + std::string(b, n); }),
            2);
        // Arming again replaces the first handler and its length instead of queueing behind it.
        // All three bytes xyz therefore go to B, and A never runs.
        reader->setRawHandler(
            makeRawHandler([this](char* b, unsigned long n) { got += "B" + std::string(b, n); }),
            3);
      } else {
        // The arming message [1] is not recorded, which is why the result starts with B.
        got += "T" + text;
      }
    }
    JsonReader* reader = nullptr;
    std::string got;
  } sink;
  JsonReader reader(sink);
  sink.reader = &reader;
  reader.feed("[1]xyz{}");
  EXPECT_EQ("BxyzT{}", sink.got);
}

}  // namespace
