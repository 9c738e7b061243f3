// The parser driving a host through the callback table: batches, results, the re-offer of refused
// commands, refusals that end parsing, and the queries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tracklet/json_toolpath_parser.h"

namespace {

using Quilthaw::JsonToolpathParser;
using Quilthaw::ParserInterface;

// Owns one file on disk for the length of a test: the constructor creates and fills it, the
// destructor removes it. Declare it before the parser that reads it, as the tests here do, so that
// it is destroyed last.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/tracklet_test.XXXXXX";
    // mkstemp writes the chosen suffix over the X's, which is why name is a writable array and not
    // a pointer to a literal. It also creates and opens the file; the descriptor is not needed,
    // since the text is written through the path.
    const int fd = mkstemp(name);
    path_ = name;
    ::close(fd);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // whole text is on disk before the constructor returns.
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A host that records what it gets and answers what the test tells it to.
struct Host {
  std::vector<std::string> log;
  // Decides the fate of each offered command by its index. Both kParseMore and kOk take the
  // command; kNotReady asks for it to be offered again.
  std::function<machine::Error(std::int32_t)> answer = [](std::int32_t) {
    return machine::kParseMore;
  };
  // What iterate returns. With kLocalEmpty, and with kNotReady too, parsing goes on; a driver
  // failure ends it.
  machine::Error iterate_answer = machine::kLocalEmpty;
  int iterations = 0;
  bool stop = false;
  // Index of the last command that already ran. This default leaves nothing out, while 2 makes
  // command 3 the first one offered.
  std::uint32_t resume = 0xffffffffu;

  // The lambdas capture nothing and reach the host through the context pointer, so the Host must
  // stay at its address and outlive any parser using the table.
  ParserInterface Table() {
    ParserInterface t;
    t.iterate = [](void* c) {
      auto* h = static_cast<Host*>(c);
      ++h->iterations;
      return h->iterate_answer;
    };
    t.query_stop = [](void* c, bool* stop) {
      *stop = static_cast<Host*>(c)->stop;
      return machine::kOk;
    };
    // Logs a move as one line: a "+" marks a relative axis and a "#" a tag number. Command 2 of
    // kSample gives "move 2 f40 10 20 +0 +1 #5", where +0 is the z axis the target leaves out.
    // Numbers are cut to whole ones, so a fractional difference in a position or feedrate does not
    // show in the log.
    t.move = [](void* c, const std::vector<float>& pos, const std::vector<bool>& rel,
                const std::vector<Palvorin::ToolpathTag>& tags, std::int32_t index,
                float feedrate) {
      auto* h = static_cast<Host*>(c);
      std::string s =
          "move " + std::to_string(index) + " f" + std::to_string(static_cast<int>(feedrate));
      for (std::size_t i = 0; i < pos.size(); ++i)
        s += (rel[i] ? " +" : " ") + std::to_string(static_cast<int>(pos[i]));
      for (auto t : tags) s += " #" + std::to_string(static_cast<int>(t));
      h->log.push_back(s);
      return h->answer(index);
    };
    t.wait_for_temperature = [](void* c, std::uint8_t tool, std::int32_t index) {
      auto* h = static_cast<Host*>(c);
      h->log.push_back("wait " + std::to_string(index) + " tool " + std::to_string(tool));
      return h->answer(index);
    };
    // std::to_string prints a float with six decimals, hence "0.250000" for 0.25 in the expected
    // logs.
    t.delay = [](void* c, std::int32_t index, float seconds) {
      auto* h = static_cast<Host*>(c);
      h->log.push_back("delay " + std::to_string(index) + " " + std::to_string(seconds));
      return h->answer(index);
    };
    t.query_resume_index = [](void* c) { return static_cast<Host*>(c)->resume; };
    // Smaller than the 256 commands the parser takes as its least batch, so the tests see batches
    // of 256.
    t.buffer_size = [](void*) -> std::uint16_t { return 32; };
    t.context = this;
    return t;
  }
};

// Runs the parser to its end; returns the last result.
machine::Error RunAll(JsonToolpathParser& parser, int* calls = nullptr) {
  // Keeps calling while the result is kParseMore or kOk. The limit on calls turns a parser that
  // never ends into a failed expectation instead of a hung test. The count includes the call that
  // returned the final result.
  machine::Error e = machine::kOk;
  int n = 0;
  do {
    e = parser.ParseNext();
    ++n;
  } while ((e == machine::kParseMore || e == machine::kOk) && n < 100000);
  if (calls) *calls = n;
  return e;
}

const char* const kSample = R"([
  {"type": "comment", "text": "sample"},
  {"type": "wait_temperature", "tool": 1},
  {"type": "move", "target": {"x": 10, "y": 20, "a": 1}, "relative": {"a": true}, "feedrate": 40, "tags": ["Infill"]},
  {"type": "dwell", "seconds": 0.25},
  {"type": "move", "target": {"z": 3}, "feedrate": 5}
])";

TEST(JsonToolpathParser, ReportsCommandsWithTheirIndexesThenEnds) {
  TempFile file(kSample);
  Host host;
  const ParserInterface table = host.Table();
  JsonToolpathParser parser(&table, file.path(), 4, -1);
  // All five commands fit in one batch, so the first call reports the whole file and the second
  // finds the end. The third shows that the end result is repeated.
  EXPECT_EQ(parser.ParseNext(), machine::kParseMore);
  EXPECT_EQ(parser.ParseNext(), machine::kJsonToolpathNothingParsed);
  EXPECT_EQ(parser.ParseNext(), machine::kJsonToolpathNothingParsed);
  EXPECT_EQ(parser.GetError(), "");
  // Counts the comment as well, though it never reaches the host: five read, four logged.
  EXPECT_EQ(parser.CommandsRead(), 5);
  EXPECT_EQ(host.log, (std::vector<std::string>{"wait 1 tool 1", "move 2 f40 10 20 +0 +1 #5",
                                                "delay 3 0.250000", "move 4 f5 +0 +0 3 +0"}));
  EXPECT_EQ(host.iterations, 4);  // one after every command taken
}

TEST(JsonToolpathParser, EmptyToolpathAndNullCallbacks) {
  TempFile empty("[]");
  Host host;
  ParserInterface table = host.Table();
  JsonToolpathParser parser(&table, empty.path(), 4, -1);
  // With no command to report, the very first call gives the end result rather than kParseMore.
  EXPECT_EQ(parser.ParseNext(), machine::kJsonToolpathNothingParsed);
  EXPECT_TRUE(host.log.empty());

  // A table without callbacks parses and skips everything.
  TempFile file(kSample);
  JsonToolpathParser bare(nullptr, file.path(), 4, -1);
  EXPECT_EQ(RunAll(bare), machine::kJsonToolpathNothingParsed);
  EXPECT_EQ(bare.CommandsRead(), 5);
}

TEST(JsonToolpathParser, ReadsInBatchesOfTheHostBuffer) {
  std::string text = "[";
  for (int i = 0; i < 1000; ++i)
    text += std::string(i ? "," : "") + R"({"type": "dwell", "seconds": 1})";
  TempFile file(text + "]");
  Host host;
  const ParserInterface table = host.Table();
  JsonToolpathParser parser(&table, file.path(), 4, -1);
  int calls = 0;
  EXPECT_EQ(RunAll(parser, &calls), machine::kJsonToolpathNothingParsed);
  EXPECT_EQ(host.log.size(), 1000u);
  // The short fourth batch still returns a result that keeps RunAll going; the end is told by a
  // call of its own.
  EXPECT_EQ(calls, 5);  // 256 + 256 + 256 + 232, then the end
}

TEST(JsonToolpathParser, OffersARefusedCommandAgainAfterIterating) {
  TempFile file(kSample);
  Host host;
  int refusals = 0;
  // Refuses command 2 three times and takes it on the fourth offer; every other command is taken
  // at once.
  host.answer = [&](std::int32_t index) {
    if (index == 2 && refusals < 3) {
      ++refusals;
      return machine::kNotReady;
    }
    return machine::kOk;
  };
  const ParserInterface table = host.Table();
  JsonToolpathParser parser(&table, file.path(), 4, -1);
  EXPECT_EQ(RunAll(parser), machine::kJsonToolpathNothingParsed);
  // One wait, four offers of the move, one delay and the last move: 1 + 4 + 1 + 1 = 7.
  ASSERT_EQ(host.log.size(), 7u);
  for (int i = 1; i <= 4; ++i)
    EXPECT_EQ(host.log[i], "move 2 f40 10 20 +0 +1 #5");  // the same command, 4 offers
  // One iteration after each of the three refusals, which gives the host a chance to make room,
  // and one after each of the four commands taken.
  EXPECT_EQ(host.iterations, 3 + 4);
}

TEST(JsonToolpathParser, GivesUpOnACommandThatIsNeverTaken) {
  TempFile file(kSample);
  Host host;
  host.answer = [](std::int32_t index) { return index == 3 ? machine::kNotReady : machine::kOk; };
  const ParserInterface table = host.Table();
  JsonToolpathParser parser(&table, file.path(), 4, -1);
  EXPECT_EQ(RunAll(parser), machine::kNotReady);
  EXPECT_EQ(parser.GetError(),
            "command 3 (dwell, line 5): still refused with machine::kNotReady after 1000 offers");
  // Commands 1 and 2 are logged once each, then command 3 on every offer up to the limit. Command
  // 4 is never offered.
  EXPECT_EQ(host.log.size(), 2u + JsonToolpathParser::kMaxOffers);
}

// Each case pairs an answer to command 2 with an answer to iterate. In the third case iterate
// already fails after command 1, the first one the host takes, so the move is never offered and
// the error names command 1.
TEST(JsonToolpathParser, OtherRefusalsEndParsingWithTheirCode) {
  struct Case {
    machine::Error move_answer;
    machine::Error iterate_answer;
    machine::Error result;
    std::string error;
  } cases[] = {
      {machine::kJsonToolpathParseError, machine::kLocalEmpty, machine::kJsonToolpathParseError,
       "command 2 (move, line 4): refused with machine::kJsonToolpathParseError"},
      {machine::kMachineDriverFailure, machine::kLocalEmpty, machine::kMachineDriverFailure,
       "command 2 (move, line 4): refused with machine::kMachineDriverFailure"},
      {machine::kParseMore, machine::kMachineDriverFailure, machine::kMachineDriverFailure,
       "command 1 (wait_temperature, line 3): iteration failed with "
       "machine::kMachineDriverFailure"},
      // A busy host output is not a failure: parsing goes on.
      {machine::kParseMore, machine::kNotReady, machine::kJsonToolpathNothingParsed, ""},
  };
  for (const Case& c : cases) {
    TempFile file(kSample);
    Host host;
    host.answer = [&](std::int32_t index) {
      return index == 2 ? c.move_answer : machine::kParseMore;
    };
    host.iterate_answer = c.iterate_answer;
    const ParserInterface table = host.Table();
    JsonToolpathParser parser(&table, file.path(), 4, -1);
    EXPECT_EQ(RunAll(parser), c.result);
    EXPECT_EQ(parser.GetError(), c.error);
    // A further call neither resumes parsing nor clears the result, whether it was a failure or
    // the normal end.
    EXPECT_EQ(parser.ParseNext(), c.result);  // the state stays
  }
}

// Problems with the file or the axis count come out of the first ParseNext as a result code with a
// text in GetError, not as an exception from the constructor.
TEST(JsonToolpathParser, FileAndFormatErrors) {
  Host host;
  const ParserInterface table = host.Table();
  JsonToolpathParser missing(&table, "/nonexistent/toolpath.json", 4, -1);
  EXPECT_EQ(missing.ParseNext(), machine::kJsonToolpathParseError);
  EXPECT_EQ(missing.GetError(),
            "cannot open toolpath file \"/nonexistent/toolpath.json\": No such file or directory");

  JsonToolpathParser directory(&table, "/tmp", 4, -1);
  EXPECT_EQ(directory.ParseNext(), machine::kJsonToolpathParseError);
  // Only the system's wording is checked here, not the text around it.
  EXPECT_NE(directory.GetError().find("Is a directory"), std::string::npos);

  TempFile file(
      R"([{"type": "dwell", "seconds": 1}, {"type": "move", "target": {"q": 1}, "feedrate": 1}])");
  JsonToolpathParser bad(&table, file.path(), 4, -1);
  // The error comes back from the same call that reported the dwell, in place of kParseMore.
  EXPECT_EQ(bad.ParseNext(), machine::kJsonToolpathParseError);
  EXPECT_EQ(bad.GetError(), "line 1, command 1: unknown axis \"q\"");
  // All the parsers in this test share the host, so a count of 1 also shows that the missing file
  // and the directory reported nothing.
  EXPECT_EQ(host.log.size(), 1u);  // the dwell before the error was reported

  // Counts on either side of the 1 and 4 used by the other tests. The message shows that the count
  // is refused before the file's unknown axis is met.
  for (std::uint64_t axes : {0u, 8u}) {
    JsonToolpathParser wrong(&table, file.path(), axes, -1);
    EXPECT_EQ(wrong.ParseNext(), machine::kJsonToolpathParseError);
    EXPECT_NE(wrong.GetError().find("not supported"), std::string::npos);
  }
}

TEST(JsonToolpathParser, StopResumeAndStopFlag) {
  TempFile file(kSample);
  {
    Host host;
    const ParserInterface table = host.Table();
    // The stop index is inclusive: commands 1 and 2 are reported, 3 and 4 are not. Elsewhere -1
    // means no stop.
    JsonToolpathParser parser(&table, file.path(), 4, 2);  // up to command 2
    EXPECT_EQ(RunAll(parser), machine::kJsonToolpathNothingParsed);
    EXPECT_EQ(host.log.size(), 2u);
  }
  {
    Host host;
    host.resume = 2;  // commands 0 to 2 already ran
    const ParserInterface table = host.Table();
    JsonToolpathParser parser(&table, file.path(), 4, -1);
    EXPECT_EQ(RunAll(parser), machine::kJsonToolpathNothingParsed);
    EXPECT_EQ(host.log, (std::vector<std::string>{"delay 3 0.250000", "move 4 f5 +0 +0 3 +0"}));
  }
  {
    Host host;
    // Set before the first call, so no command is offered, and the result is the same as at the
    // end of the file.
    host.stop = true;
    const ParserInterface table = host.Table();
    JsonToolpathParser parser(&table, file.path(), 4, -1);
    EXPECT_EQ(parser.ParseNext(), machine::kJsonToolpathNothingParsed);
    EXPECT_TRUE(host.log.empty());
  }
}

// Commands are decoded ahead of the host: over many read-ahead chunks they still arrive in order,
// a syntax error deep in the file comes after every command before it, and a host that stops early
// (stop index, stop flag, or destroying the parser mid-file) is not held up by the unread rest.
TEST(JsonToolpathParser, ReadAheadKeepsOrderErrorsAndEarlyStops) {
  // Makes about 1.1 MB of text, some 17 blocks of the reader, so decoding cannot be done in one
  // read.
  constexpr int kCommands = 20000;
  std::string text = "[";
  for (int i = 0; i < kCommands; ++i)
    text += (i ? "," : "") + std::string(R"({"type": "move", "target": {"x": )") +
            std::to_string(i) + R"(}, "feedrate": 10})";
  TempFile good(text + "]");
  TempFile bad(text + R"(, {"type": "move"}])");

  Host host;
  std::int32_t expected = 0;
  bool in_order = true;
  host.answer = [&](std::int32_t index) {
    // Once an index is wrong the && no longer evaluates expected++, so the counter stops there. If
    // 7 came in place of 5, expected would stay at 6, and it reaches kCommands only when every
    // command came in order.
    in_order = in_order && index == expected++;
    return machine::kParseMore;
  };
  const ParserInterface table = host.Table();
  JsonToolpathParser parser(&table, bad.path(), 1, -1);
  EXPECT_EQ(RunAll(parser), machine::kJsonToolpathParseError);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(expected, kCommands);
  EXPECT_EQ(host.log.back(), "move 19999 f10 19999");
  EXPECT_EQ(parser.GetError(), "line 1, command 20000: move without \"target\"");

  Host stopped;
  const ParserInterface stopped_table = stopped.Table();
  JsonToolpathParser up_to(&stopped_table, bad.path(), 1,
                           4999);  // the bad command is never reached
  EXPECT_EQ(RunAll(up_to), machine::kJsonToolpathNothingParsed);
  EXPECT_EQ(stopped.log.size(), 5000u);
  // One more than was reported: command 5000, the first past the stop index, is read but not
  // offered.
  EXPECT_EQ(up_to.CommandsRead(), 5001);

  Host abandoned;
  const ParserInterface abandoned_table = abandoned.Table();
  {
    JsonToolpathParser first_batch(&abandoned_table, good.path(), 1, -1);
    EXPECT_EQ(first_batch.ParseNext(), machine::kParseMore);
    // Raised between two calls, so the second returns the end result without offering anything and
    // the log stays at one batch. The parser is then destroyed with most of the file unread.
    abandoned.stop = true;
    EXPECT_EQ(first_batch.ParseNext(), machine::kJsonToolpathNothingParsed);
  }
  EXPECT_EQ(abandoned.log.size(), 256u);  // one batch of the minimum size
}

TEST(JsonToolpathParser, GeneratedCubeParses) {
  // Only reserves a name that is removed afterwards; the script writes the toolpath to that path.
  TempFile out("");
  const std::string cmd = std::string("/usr/bin/python3.11 ") + TRACKLET_MAKE_TOOLPATH +
                          " --size 6 --layers 3 -o " + out.path();
  // An assertion, so that a script that did not run is reported as such and not as a parse error
  // on an empty file.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Host host;
  const ParserInterface table = host.Table();
  JsonToolpathParser parser(&table, out.path(), 4, -1);
  EXPECT_EQ(RunAll(parser), machine::kJsonToolpathNothingParsed) << parser.GetError();
  // The script decides the exact commands, so just a lower bound and the first report are checked.
  // That report has index 2, so the two commands before it were not passed to the host.
  EXPECT_GT(host.log.size(), 50u);
  EXPECT_EQ(host.log[0], "wait 2 tool 0");
}

TEST(JsonToolpathParser, TagNames) {
  // Left unset, so each lookup is asserted before the tag is read.
  Palvorin::ToolpathTag tag;
  ASSERT_TRUE(Quilthaw::ToolpathTagFromName("Anchor", &tag));
  EXPECT_EQ(tag, Palvorin::Anchor);
  ASSERT_TRUE(Quilthaw::ToolpathTagFromName("BeadMode User4", &tag));
  EXPECT_EQ(tag, Palvorin::BeadModeUser4);
  ASSERT_TRUE(Quilthaw::ToolpathTagFromName("Trailing Extrusion Move", &tag));
  EXPECT_EQ(tag, Palvorin::TrailingExtrusionMove);
  // Names must match in case as well as in spelling and spaces.
  EXPECT_FALSE(Quilthaw::ToolpathTagFromName("travel move", &tag));
}

}  // namespace
