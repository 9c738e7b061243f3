// The incremental reader on in-memory toolpaths: what each command decodes to, the errors of bad
// input, and reads that straddle block boundaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolpath_reader.h"

namespace {

using tracklet::Command;
using tracklet::CommandKind;

// The outcome of one run. Commands decoded before an error are kept beside it.
struct Read {
  std::vector<Command> commands;
  std::string error;  // empty when the whole toolpath parsed
};

// With the default of four axes, positions are in the order x, y, z, a. Only ParseError is turned
// into text; any other exception leaves the function and fails the test.
Read ReadAll(const std::string& text, std::size_t axes = 4) {
  Read r;
  tracklet::ToolpathReader reader(tracklet::MemorySource(text.data(), text.size()), axes);
  try {
    // One record is reused for the whole array and copied into the result, so a value left over
    // from an earlier command would show up in the later ones.
    Command c;
    while (reader.Next(&c)) r.commands.push_back(c);
  } catch (const tracklet::ParseError& e) {
    r.error = e.what();
  }
  return r;
}

TEST(ToolpathReader, DecodesEveryKindOfCommand) {
  const Read r = ReadAll(R"([
    {"type": "move", "target": {"x": 10.5, "y": -2, "a": 0.25}, "relative": {"a": true},
     "feedrate": 40, "tags": ["Inset", "Travel\u0020Move"]},
    {"feedrate": 1e2, "target": {"z": 2E-1}, "type": "move", "relative": true},
    {"type": "dwell", "seconds": 0.5, "note": {"nested": [1, [2, {"x": null}], "s"]}},
    {"type": "wait_temperature", "tool": 1, "celsius": 215},
    {"type": "fan", "tool": 0, "on": true},
    {"type": "move", "target": {}, "feedrate": 5}
  ])");
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.commands.size(), 6u);

  const Command& m = r.commands[0];
  EXPECT_EQ(m.kind, CommandKind::kMove);
  EXPECT_EQ(m.index, 0);
  EXPECT_EQ(m.line, 2u);
  EXPECT_EQ(m.position, (std::vector<float>{10.5f, -2.0f, 0.0f, 0.25f}));
  // Named axes are absolute unless flagged; an axis the target leaves out stays where it is.
  EXPECT_EQ(m.relative, (std::vector<bool>{false, false, true, true}));
  EXPECT_EQ(m.feedrate, 40.0f);
  EXPECT_EQ(m.tags, (std::vector<Palvorin::ToolpathTag>{Palvorin::Inset, Palvorin::TravelMove}));

  const Command& all = r.commands[1];
  // 2E-1 is read as 0.2, and the three axes the target does not name are 0.
  EXPECT_EQ(all.position, (std::vector<float>{0, 0, 0.2f, 0}));
  // A plain true for "relative" covers every axis, z included, unlike the object form, which flags
  // single axes.
  EXPECT_EQ(all.relative, (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(all.feedrate, 100.0f);
  // The command before had two tags in the same record, so this shows that they are cleared.
  EXPECT_TRUE(all.tags.empty());

  EXPECT_EQ(r.commands[2].kind, CommandKind::kDwell);
  EXPECT_EQ(r.commands[2].seconds, 0.5f);
  EXPECT_EQ(r.commands[3].kind, CommandKind::kWaitTemperature);
  EXPECT_EQ(r.commands[3].tool, 1);
  EXPECT_EQ(r.commands[4].kind, CommandKind::kOther);
  // Commands of other kinds use up an index too, so indexes always match the position in the
  // array.
  EXPECT_EQ(r.commands[4].index, 4);
  // An empty target is accepted and gives a move of relative 0 on all four axes.
  EXPECT_EQ(r.commands[5].relative, (std::vector<bool>(4, true)));
}

TEST(ToolpathReader, EmptyToolpathsAndWhiteSpace) {
  // Covers the bare array, white space of every kind before, inside and after it, and a UTF-8 byte
  // order mark at the start.
  for (const char* text : {"[]", " \r\n\t[ \n ] \n", "\xef\xbb\xbf[]"}) {
    const Read r = ReadAll(text);
    EXPECT_EQ(r.error, "") << text;
    EXPECT_TRUE(r.commands.empty()) << text;
  }
}

TEST(ToolpathReader, RejectsBadInputWithLineAndCommand) {
  // A valid move placed before a fault, so that the fault falls between commands or in command 1
  // instead of command 0.
  const std::string move = R"({"type": "move", "target": {"x": 1}, "feedrate": 10})";
  // Several neighbouring cases differ only in where a limit lies. 1e39 fits a double but not a
  // float, so the message names the axis, while 1e999 is too large even for a double. "w" is no
  // axis at all, while "b" is one that a machine with four axes lacks. The 100 nested arrays are
  // past kMaxDepth, which is 64.
  struct Case {
    std::string text;
    // Looked for anywhere in the message, so a case may give just the part that matters. Errors
    // between commands carry a line alone, those inside one also the command's index.
    std::string error;
  } cases[] = {
      {"", "line 1: empty file"},
      {"{}", "line 1: expected '['"},
      {"[", "unexpected end of file"},
      {"[" + move, "missing ']'"},
      {"[" + move + ",]", "line 1: expected a command object after ','"},
      {"[" + move + "] x", "unexpected data after the closing ']'"},
      {"[1]", "expected a command object"},
      {"[{}]", "line 1, command 0: command without \"type\""},
      {"[" + move + ",\n{\"type\": \"move\", \"feedrate\": 1}]",
       "line 2, command 1: move without \"target\""},
      {R"([{"type": "move", "target": {"x": 1}}])", "move without \"feedrate\""},
      {R"([{"type": "move", "target": {"x": 1}, "feedrate": 0}])", "\"feedrate\" must be positive"},
      {R"([{"type": "move", "target": {"x": 1}, "feedrate": -3}])",
       "\"feedrate\" must be positive"},
      {R"([{"type": "move", "target": {"x": 1}, "feedrate": "fast"}])",
       "\"feedrate\" must be a number"},
      {R"([{"type": "move", "target": {"x": 1e39}, "feedrate": 1}])", "\"x\" is out of range"},
      {R"([{"type": "move", "target": {"x": 1e999}, "feedrate": 1}])", "number out of range"},
      {R"([{"type": "move", "target": {"w": 1}, "feedrate": 1}])", "unknown axis \"w\""},
      {R"([{"type": "move", "target": {"b": 1}, "feedrate": 1}])",
       "axis \"b\" is not configured (the machine has 4 axes)"},
      {R"([{"type": "move", "target": [1, 2], "feedrate": 1}])", "\"target\" must be an object"},
      {R"([{"type": "move", "target": {"x": 1}, "relative": 1, "feedrate": 1}])",
       "\"relative\" must be true, false or an object"},
      {R"([{"type": "move", "target": {"x": 1}, "relative": {"x": 1}, "feedrate": 1}])",
       "\"x\" must be true or false"},
      {R"([{"type": "move", "target": {"x": 1}, "feedrate": 1, "tags": ["Fast"]}])",
       "unknown tag \"Fast\""},
      {R"([{"type": "move", "target": {"x": 1}, "feedrate": 1, "tags": "Infill"}])",
       "\"tags\" must be an array"},
      {R"([{"type": "dwell"}])", "dwell without \"seconds\""},
      {R"([{"type": "dwell", "seconds": -1}])", "\"seconds\" must not be negative"},
      {R"([{"type": "wait_temperature", "tool": 1.5}])",
       "\"tool\" must be an integer from 0 to 255"},
      {R"([{"type": "wait_temperature", "tool": 256}])",
       "\"tool\" must be an integer from 0 to 255"},
      {R"([{"type": 3}])", "\"type\" must be a string"},
      {R"([{"type": "fan" "on": true}])", "expected ',' or '}'"},
      {R"([{"type": "fan", "on": tru}])", "invalid literal"},
      {R"([{"type": "fan", "x": 01}])", "invalid number"},
      {R"([{"type": "fan", "x": 1.}])", "invalid number"},
      {R"([{"type": "fan", "x": -}])", "invalid number"},
      {R"([{"type": "fan", "x": +1}])", "expected a value"},
      {R"([{"type": "fan", "x": "a\qb"}])", "invalid escape"},
      {R"([{"type": "fan", "x": "\ud800"}])", "lone high surrogate"},
      {R"([{"type": "fan", "x": "\udc00"}])", "lone low surrogate"},
      {"[{\"type\": \"fan\", \"x\": \"a\nb\"}]", "control character in a string"},
      {R"([{"type": "fan", "x": "abc)", "unterminated string"},
      {"[{\"type\": \"fan\", \"x\": " + std::string(100, '[') + std::string(100, ']') + "}]",
       "nesting too deep"},
      {R"([{"type": "fan", "x": [1 2]}])", "expected ',' or ']'"},
      {"[{\"type\": \"fan\", \"x\": " + std::string(400, '1') + "}]", "number too long"},
      {R"([{"type": "move", "target": {"x": 1)", "unexpected end of file"},
  };
  for (const Case& c : cases) {
    const Read r = ReadAll(c.text);
    // Input that parses has an empty error, in which none of these texts is found, so it fails
    // here as well. The input and the actual message are printed to tell the cases apart.
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.text << "\n  gave: " << r.error;
  }
}

TEST(ToolpathReader, ToleratesDeepButBoundedNestingAndUnderflow) {
  // Sixty levels stay just under the limit of 64, where the table of bad input uses 100.
  const std::string nested = std::string(60, '[') + std::string(60, ']');
  const Read r = ReadAll("[{\"type\": \"fan\", \"x\": " + nested +
                         "}, "
                         "{\"type\": \"move\", \"target\": {\"x\": 1e-400}, \"feedrate\": 1}]");
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.commands.size(), 2u);
  // 1e-400 is too small for a double and is taken as zero, while a number that is too large is an
  // error.
  EXPECT_EQ(r.commands[1].position[0], 0.0f);
}

TEST(ToolpathReader, ValuesThatStraddleBlockBoundaries) {
  // Pad so that numbers, escapes and names fall across every offset of a block boundary.
  std::string text = "[";
  const std::size_t block = tracklet::ToolpathReader::kBlockSize;
  int n = 0;
  // Goes on until the text spans three blocks, so more than one boundary is crossed.
  while (text.size() < 3 * block) {
    if (n) text += ",";
    // The padding makes each pass differ in length from the one before, which shifts what follows
    // against the blocks. n grows by 2 and 97 is odd, so the lengths run 0, 2, ... 96, then 1, 3,
    // ... until all 97 have been used. The escapes after the padding can be split by a boundary
    // too.
    text += R"({"type": "comment", "text": ")" + std::string(n % 97, 'p') + R"(\u00e9\n"},)";
    text +=
        R"({"type": "move", "target": {"x": 123.456, "a": -0.015625}, "relative": {"a": true}, )"
        R"("feedrate": 60, "tags": ["Infill"]})";
    // Each pass adds a comment and a move, so n is the number of commands and the moves have the
    // odd indexes.
    n += 2;
  }
  text += "]";
  const Read r = ReadAll(text);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.commands.size(), static_cast<std::size_t>(n));
  for (std::size_t i = 1; i < r.commands.size(); i += 2) {
    const Command& m = r.commands[i];
    ASSERT_EQ(m.index, static_cast<std::int64_t>(i));
    // Compared exactly: a digit lost or doubled at a boundary would change the value.
    ASSERT_EQ(m.position[0], 123.456f) << i;
    ASSERT_EQ(m.position[3], -0.015625f) << i;
    ASSERT_EQ(m.tags.size(), 1u);
  }
}

TEST(ToolpathReader, EscapedNamesReadLikePlainOnes) {
  // Names read in place where they can be; escaped ones are decoded first, with the same result.
  const Read plain =
      ReadAll(R"([{"type": "move", "target": {"x": 1.5}, "feedrate": 5, "tags": ["Infill"]}])");
  const Read escaped =
      ReadAll(R"([{"\u0074ype": "mo\u0076e", "target": {"\u0078": 1.5}, "fee\u0064rate": 5,)"
              R"( "tags": ["Inf\u0069ll"]}])");
  ASSERT_EQ(plain.error, "");
  ASSERT_EQ(escaped.error, "");
  ASSERT_EQ(escaped.commands.size(), 1u);
  EXPECT_EQ(escaped.commands[0].kind, CommandKind::kMove);
  EXPECT_EQ(escaped.commands[0].position, plain.commands[0].position);
  EXPECT_EQ(escaped.commands[0].tags, plain.commands[0].tags);
  // A name longer than any kept string is named in the message the same way, plain or escaped.
  const std::string name(300, 'w');
  const std::string expected =
      "line 1, command 0: unknown axis \"" + std::string(64, 'w') + "...\"";
  // The move has no feedrate either, but the axis error is raised while the target is read, before
  // a missing member can be noticed.
  EXPECT_EQ(ReadAll(R"([{"type": "move", "target": {")" + name + R"(": 1}}])").error, expected);
  EXPECT_EQ(
      ReadAll(R"([{"type": "move", "target": {"\u0077)" + name.substr(1) + R"(": 1}}])").error,
      expected);
}

TEST(ToolpathReader, LongStringsAreSkippedWithoutBeingKept) {
  // A 1 MB comment and an unknown key longer than any kept string: both read, neither stored.
  const std::string big(1 << 20, 'c');
  const Read r = ReadAll("[{\"type\": \"comment\", \"" + std::string(5000, 'k') + "\": \"" + big +
                         "\"}, {\"type\": \"" + big + "\"}]");
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.commands.size(), 2u);
  // A type too long to be kept matches no known kind and is treated like any other unknown type,
  // not as an error.
  EXPECT_EQ(r.commands[1].kind, CommandKind::kOther);
}

}  // namespace
