/*
 * Checks parsing, occurrence lists and the usage listing against exact results. The parsing tests
 * mostly go through Parsed, which does what a caller does: count with Stats, size the arrays, then
 * parse. It also captures what the parse writes to stderr. The list test links Option objects by
 * hand and calls Parser directly for a full buffer and a null vector, and the usage test compares
 * whole listings as strings.
 */
#include "option_parser.h"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

using namespace option;

namespace {

// The values are the slots in the option array, so they must match the index fields in kTable.
enum { kUnknown, kLeft, kRight, kFlag };

// The first row has no names, which makes it the catch-all for unrecognised options as well as the
// heading of the listing.
Descriptor const kTable[] = {
    {kUnknown, 0, "", "", Arg::None, "usage: t [options]"},
    {kLeft, 0, "l", "add-left", requireNonEmptyArgument, "  -l, --add-left <x> \tleft"},
    {kRight, 0, "r", "add-right", requireNonEmptyArgument, "  -r, --add-right <x> \tright"},
    {kFlag, 0, "f", "flag", Arg::None, "  -f, --flag \tflag"},
    {0, 0, nullptr, nullptr, nullptr, nullptr},
};

// argv points into the strings of args, and the occurrences point into those strings and into
// buffer, so none of these may change once the constructor is done.
struct Parsed {
  std::vector<std::string> args;
  std::vector<char const*> argv;
  std::vector<Option> options, buffer;
  Parser parser;
  std::string errors;

  Parsed(std::vector<std::string> a, bool gnu = false, int abbreviation = 0) : args(std::move(a)) {
    for (auto const& s : args) argv.push_back(s.c_str());
    // The closing null is not counted in args.size(), so the parser meets the count first.
    argv.push_back(nullptr);
    Stats const stats(gnu, kTable, static_cast<int>(args.size()), argv.data(), abbreviation);
    // The highest index is kFlag, 3, and two are added to it.
    EXPECT_EQ(stats.options_max, 5u);
    options.resize(stats.options_max);
    buffer.resize(stats.buffer_max);
    // Capturing starts after Stats, so errors holds the output of the storing pass alone.
    testing::internal::CaptureStderr();
    parser.parse(gnu, kTable, static_cast<int>(args.size()), argv.data(), options.data(),
                 buffer.data(), abbreviation);
    errors = testing::internal::GetCapturedStderr();
  }
  std::vector<std::string> values(int index) {
    std::vector<std::string> out;
    // An unused slot has no descriptor and gives an empty list; otherwise the slot is the head and
    // the walk continues into buffer.
    if (options[index].present())
      for (Option* o = &options[index]; o; o = o->next()) out.push_back(o->arg ? o->arg : "<none>");
    return out;
  }
  std::vector<std::string> nonOptions() {
    return std::vector<std::string>(parser.nonOptions(),
                                    parser.nonOptions() + parser.nonOptionsCount());
  }
};

using Strings = std::vector<std::string>;

}  // namespace

// The cases cover where an argument may come from: the rest of a group, the text after '=', or the
// next element, even if that one starts with a dash as "--add-right" does. Each also checks where
// the options end.
TEST(OptionParser, ArgumentsAndNonOptions) {
  struct Case {
    Strings args;
    Strings left, right, nonops;
    int flags;
  } const cases[] = {
      {{"a", "--flag"}, {}, {}, {"a", "--flag"}, 0},  // the first non-option ends the options
      {{"--flag", "--", "-f", "x"}, {}, {}, {"-f", "x"}, 1},
      {{"-", "-f"}, {}, {}, {"-", "-f"}, 0},  // a lone dash is a non-option
      {{"-lr", "in"}, {"r"}, {}, {"in"}, 0},  // the rest of the group is l's argument
      {{"-fl", "x"}, {"x"}, {}, {}, 1},
      {{"--add-left=x", "in"}, {"x"}, {}, {"in"}, 0},
      {{"--add-left", "--add-right", "in"}, {"--add-right"}, {}, {"in"}, 0},
      {{"-l", "a", "--add-left", "b", "-lc", "--add-right=d", "e"},
       {"a", "b", "c"},
       {"d"},
       {"e"},
       0},
      {{"-ff", "--flag"}, {}, {}, {}, 3},
  };
  for (Case const& c : cases) {
    Parsed p(c.args);
    std::string const what = testing::PrintToString(c.args);
    EXPECT_FALSE(p.parser.error()) << what;
    EXPECT_EQ(p.values(kLeft), c.left) << what;
    EXPECT_EQ(p.values(kRight), c.right) << what;
    EXPECT_EQ(p.nonOptions(), c.nonops) << what;
    EXPECT_EQ(p.options[kFlag].count(), c.flags) << what;
  }
}

TEST(OptionParser, MissingValuesAndUnknownOptions) {
  for (Strings const& args :
       {Strings{"-l"}, Strings{"--add-left="}, Strings{"--flag", "--add-left"}}) {
    Parsed p(args);
    EXPECT_TRUE(p.parser.error()) << testing::PrintToString(args);
    // The long name is reported even when the option was given as "-l".
    EXPECT_EQ(p.errors, "option 'add-left' requires argument\n");
  }
  // Occurrences before the failing one stay stored.
  Parsed stopped({"-f", "-l"});
  EXPECT_TRUE(stopped.options[kFlag].present());

  // Unknown options land in the catch-all row, the abbreviation --add included.
  Parsed unknown({"--add", "-x", "--extract-left", "-f", "in"});
  // The catch-all row takes no argument, so "-x" after "--add" is not swallowed and is parsed as
  // an option itself.
  EXPECT_FALSE(unknown.parser.error());
  EXPECT_EQ(unknown.options[kUnknown].count(), 3);
  EXPECT_STREQ(unknown.options[kUnknown].name, "--add");
  // The two dashes count, so "--add" has length 5.
  EXPECT_EQ(unknown.options[kUnknown].namelen, 5);
  EXPECT_EQ(unknown.options[kUnknown].next()->namelen, 1);  // the letter x
  EXPECT_TRUE(unknown.options[kFlag].present());
  EXPECT_EQ(unknown.nonOptions(), Strings{"in"});

  // With abbreviations on, an unambiguous prefix matches; an ambiguous one does not.
  Parsed abbreviated({"--fl", "--add=1"}, false, 2);
  EXPECT_TRUE(abbreviated.options[kFlag].present());
  EXPECT_EQ(abbreviated.options[kUnknown].count(), 1);
}

TEST(OptionParser, GnuModePermutesNonOptionsBehind) {
  // The "-r" after "--" stays a non-option, and the non-options keep their order although "-f",
  // "-l" and "x" are moved out from between them.
  Parsed p({"in", "-f", "out", "-l", "x", "--", "-r"}, true);
  EXPECT_FALSE(p.parser.error());
  EXPECT_TRUE(p.options[kFlag].present());
  EXPECT_EQ(p.values(kLeft), Strings{"x"});
  EXPECT_EQ(p.nonOptions(), (Strings{"in", "out", "-r"}));
}

TEST(OptionParser, OccurrenceListsAndCounting) {
  Option a(&kTable[1], "--add-left=1", "1"), b(&kTable[1], "-l", "2"), c(&kTable[1], "l", "3");
  // The length stops at '=': two dashes and the eight letters of "add-left".
  EXPECT_EQ(a.namelen, 10);
  EXPECT_EQ(b.namelen, 2);
  EXPECT_EQ(c.namelen, 1);
  EXPECT_EQ(a.next(), nullptr);
  a.append(&b);
  // Appending through a again must still reach the end of the list, behind b.
  a.append(&c);
  EXPECT_EQ(a.next(), &b);
  EXPECT_EQ(c.first(), &a);
  EXPECT_EQ(a.last(), &c);
  EXPECT_EQ(b.prev(), &a);
  EXPECT_EQ(a.prev(), nullptr);
  EXPECT_EQ(b.count(), 3);
  EXPECT_FALSE(Option().present());
  EXPECT_EQ(Option().count(), 0);

  // A buffer that is full drops further occurrences and still succeeds.
  char const* argv[] = {"-f", "-f", "-f", nullptr};
  std::vector<Option> options(5), buffer(2);
  // An argc of -1 makes the null entry end the vector, and a bufmax of 2 drops the third "-f".
  Parser parser(false, kTable, -1, argv, options.data(), buffer.data(), 0, false, 2);
  EXPECT_FALSE(parser.error());
  EXPECT_EQ(parser.optionsCount(), 2);
  EXPECT_EQ(options[kFlag].count(), 2);
  // A null vector counts as empty whatever argc says.
  Parser none(false, kTable, 3, nullptr, options.data(), buffer.data());
  EXPECT_FALSE(none.error());
  EXPECT_EQ(none.nonOptionsCount(), 0);
}

TEST(OptionParser, UsageColumnsWrappingAndOwnLines) {
  std::ostringstream os;
  printUsage(os, kTable, 80, 50, 75);
  // The widest first cell, the "-r" row, has 22 columns, so "left" is padded by one more blank.
  // The heading is an interjection and does not widen the column.
  EXPECT_EQ(os.str(),
            "usage: t [options]\n"
            "  -l, --add-left <x>  left\n"
            "  -r, --add-right <x> right\n"
            "  -f, --flag          flag\n");

  // A last column too narrow for its text goes on lines of its own, 60 wide, indented by 20;
  // the interjection row is still printed, and long text wraps at blanks.
  std::string const wide(50, 'w');
  std::string const words =
      "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi";
  std::string const row = wide + "\t" + words;
  Descriptor const narrow[] = {
      {0, 0, "", "", Arg::None, "header line"},
      {1, 0, "a", "a", Arg::None, row.c_str()},
      {0, 0, nullptr, nullptr, nullptr, nullptr},
  };
  std::ostringstream own;
  printUsage(own, narrow, 80, 50, 75);
  std::string const indent(20, ' ');
  EXPECT_EQ(own.str(), "header line\n" + wide + "\n" + indent +
                           "alpha beta gamma delta epsilon zeta eta theta iota kappa\n" + indent +
                           "lambda mu nu xi\n");

  // '\v' stacks lines in one cell; texts carry their own blanks between columns; a row without
  // help breaks the table (column widths are per table).
  Descriptor const cells[] = {
      {0, 0, "", "", Arg::None, "  -a \tone\vtwo\tx"},
      {0, 0, "", "", Arg::None, nullptr},
      {0, 0, "", "", Arg::None, "  --much-longer \tz"},
      {0, 0, nullptr, nullptr, nullptr, nullptr},
  };
  std::ostringstream stacked;
  printUsage(stacked, cells, 80, 50, 75);
  // The cells are 5, 3 and 1 wide, so "x" follows "one" directly and "two" is indented by 5. The
  // longer text after the break leaves these widths alone.
  EXPECT_EQ(stacked.str(), "  -a onex\n     two\n  --much-longer z\n");

  std::string const longText = "w " + std::string(30, 'x') + " " + std::string(30, 'y');
  // Within the width the last column wraps at blanks under itself.
  std::string const help = "  -q \t" + longText;
  Descriptor const wrapping[] = {
      {0, 0, "", "", Arg::None, help.c_str()},
      {0, 0, nullptr, nullptr, nullptr, nullptr},
  };
  std::ostringstream wrapped;
  // The first cell takes 5 of 40 columns, leaving 35. "w " and the 30 x's make 32, so the break
  // falls on the blank behind them and the y's continue under an indent of 5.
  printUsage(wrapped, wrapping, 40, 50, 75);
  EXPECT_EQ(wrapped.str(),
            "  -q w " + std::string(30, 'x') + "\n     " + std::string(30, 'y') + "\n");
}
