// The printer error catalogue against tests/fixtures/catalogue.json, the expected title, message,
// type, action and argument keys of every code, written out once from the catalogue's reference
// tables and kept apart from catalogue/bot_error_entries.def (not produced by this code); and the
// argument step with its log entries.
#include "bot_error.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "machine/error.h"
#include "tressolin/log.h"

namespace {

using qhcoreutils::BotError;

Json::Value fixture() {
  std::ifstream in(CATALOGUE_FIXTURE);
  Json::Value table;
  in >> table;
  return table;
}

BotError populated(int code) {
  BotError error(code);
  error.Populate();
  return error;
}

// Sends the global log to a fresh file for one test and reads back the messages of its entries.
class LogCapture {
 public:
  LogCapture()
      : path_(std::filesystem::temp_directory_path() /
              ("bot_error_test_" + std::to_string(::getpid()) + ".log")) {
    tressolin::Log::setGlobalLog(tressolin::createOnDiskLog(path_.string()), tressolin::Log::No);
  }
  ~LogCapture() { std::filesystem::remove(path_); }

  // The message of each entry (an entry: blank line, "file:line: severity", function, time, then
  // the message, which may run over several lines).
  std::vector<std::string> messages() const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::regex const header(R"(^\S+:\d+: error$)");
    auto starts = [&](std::size_t i) {
      return lines[i].empty() && i + 1 < lines.size() && std::regex_match(lines[i + 1], header);
    };
    std::vector<std::string> result;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!starts(i) || i + 4 >= lines.size()) continue;
      std::string message = lines[i + 4];
      std::size_t j = i + 5;
      for (; j < lines.size() && !starts(j); ++j) message += "\n" + lines[j];
      result.push_back(message);
      i = j - 1;
    }
    return result;
  }

 private:
  std::filesystem::path path_;
};

TEST(BotErrorCatalogueTest, EveryCodeGivesItsEntry) {
  Json::Value const expected = fixture();
  ASSERT_EQ(expected.size(), 190u);
  ASSERT_EQ(machine::kErrorCount, 190u);
  for (auto const& name : expected.getMemberNames()) {
    int const code = std::stoi(name);
    Json::Value const& want = expected[name];
    SCOPED_TRACE("code " + name);
    EXPECT_STREQ(machine::ErrorName(code), want["name"].asCString());
    BotError const error = populated(code);
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.title, want["title"].asString());
    EXPECT_EQ(error.message, want["message"].asString());
    EXPECT_EQ(error.type, want["type"].asInt());
    EXPECT_EQ(error.action, want["action"].asInt());
    std::vector<std::string> keys;
    for (auto const& key : want["keys"]) keys.push_back(key.asString());
    EXPECT_EQ(error.argumentKeys, keys);
  }
}

// Every message is a format text: each entry goes through the argument step with no arguments and
// with arguments for every key; only an entry with keys needs them.
TEST(BotErrorCatalogueTest, EveryEntryFormatsWithAndWithoutArguments) {
  LogCapture log;
  for (auto const& entry : machine::kErrorTable) {
    SCOPED_TRACE(entry.name);
    BotError const error = populated(entry.number);
    Json::Value arguments(Json::objectValue);
    for (auto const& key : error.argumentKeys) arguments[key] = "X";
    BotError filled = error;
    ASSERT_NO_THROW(qhcoreutils::applyArguments(filled, arguments));
    EXPECT_EQ(filled.message.find('%'), std::string::npos) << filled.message;
    BotError bare = error;
    if (error.argumentKeys.empty()) {
      ASSERT_NO_THROW(qhcoreutils::applyArguments(bare, Json::Value()));
      EXPECT_EQ(bare.message, error.message);
    } else {
      EXPECT_THROW(qhcoreutils::applyArguments(bare, Json::Value()), boost::io::format_error);
    }
  }
  EXPECT_EQ(std::string(qhcoreutils::kSupportPageAddress).find('%'), std::string::npos);
}

TEST(BotErrorCatalogueTest, CodesWithoutAnEntryLeaveTheRecordEmpty) {
  for (int code :
       {-1,   1,    10,   17,   44,   61,   64,   77,   84,   92,   94,      102,    128, 146,
        150,  255,  285,  286,  291,  294,  302,  499,  502,  503,  505,     899,    906, 1000,
        1002, 1007, 1047, 1062, 1069, 1071, 1099, 1101, 1495, 1502, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(code);
    BotError const error = populated(code);
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.title, "");
    EXPECT_EQ(error.message, "");
    EXPECT_EQ(error.type, BotError::NONE);
    EXPECT_EQ(error.action, BotError::ACKNOWLEDGE);
    EXPECT_TRUE(error.argumentKeys.empty());
  }
}

TEST(BotErrorCatalogueTest, CategoriesOutsideTheTableAreEmptyAndSixEqualsEight) {
  for (unsigned category : {10u, 11u, 1000u, UINT_MAX}) {
    auto const empty = qhcoreutils::CategoryDefaults(category);
    EXPECT_EQ(empty.title, "");
    EXPECT_EQ(empty.messageFormat, "");
    EXPECT_EQ(empty.type, 0);
    EXPECT_EQ(empty.action, 0);
  }
  auto const six = qhcoreutils::CategoryDefaults(6);
  auto const eight = qhcoreutils::CategoryDefaults(8);
  EXPECT_EQ(six.title, eight.title);
  EXPECT_EQ(six.messageFormat, eight.messageFormat);
  EXPECT_EQ((boost::format(eight.messageFormat) % 0 % "None").str(),
            "Oops, we have a problem (Error 0: None).");
}

// Code 1048 ("The selected print was sliced for a %1%, but a %2% is attached. ...") with the
// arguments a caller may give: the message, or a failure, and the log entries on the way.
TEST(BotErrorArgumentsTest, PrintExtruderMismatch) {
  struct Case {
    char const* arguments;  // JSON; "" for none
    char const* message;    // nullptr: the step fails
    std::vector<std::string> log;
  };
  std::string const filled =
      "The selected print was sliced for a Smart Extruder+, but a Tough Extruder is attached. "
      "Please reslice for a "
      "Tough Extruder. (Error 1048)";
  std::vector<Case> const cases = {
      {R"({"file_tool": "Smart Extruder+", "current_tool": "Tough Extruder"})", filled.c_str(), {}},
      {R"({"current_tool": "Tough Extruder", "file_tool": "Smart Extruder+", "other": 3})",
       filled.c_str(),
       {}},
      {"", nullptr, {"Expected 2 arguments for error 1048; received 0"}},
      {R"([1, 2])", nullptr, {"Expected 2 arguments for error 1048; received 0"}},
      {R"("text")", nullptr, {"Expected 2 arguments for error 1048; received 0"}},
      {R"({"file_tool": "A"})", nullptr, {"Expected 2 arguments for error 1048; received 1"}},
      {R"({"file_tool": "A", "other": "B"})",
       nullptr,
       {"Argument not found for key \"current_tool\" for error 1048"}},
      {R"({"file_tool": 7, "current_tool": "B"})",
       "The selected print was sliced for a 7, but a B is attached. Please reslice for a B. (Error "
       "1048)",
       {}},
      {R"({"file_tool": 3000000000, "current_tool": -5})",
       "The selected print was sliced for a 3000000000, but a -5 is attached. Please reslice for a "
       "-5. (Error 1048)",
       {}},
      {R"({"file_tool": 1.5, "current_tool": "B"})",
       nullptr,
       {"Received unexpected type in source for key: file_tool"}},
      {R"({"file_tool": true, "current_tool": "B"})",
       nullptr,
       {"Received unexpected type in source for key: file_tool"}},
      {R"({"file_tool": null, "current_tool": "B"})",
       nullptr,
       {"Received unexpected type in source for key: file_tool"}},
      {R"({"file_tool": "A", "current_tool": {"x": 1}})",
       nullptr,
       {"Received unexpected type in source for key: current_tool"}},
      {R"({"file_tool": 1e12, "current_tool": "B"})",
       nullptr,
       {"Received unexpected type in source for key: file_tool"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.arguments);
    LogCapture log;
    Json::Value arguments;
    if (*c.arguments) {
      std::istringstream in(c.arguments);
      in >> arguments;
    }
    BotError error = populated(1048);
    if (c.message) {
      ASSERT_NO_THROW(qhcoreutils::applyArguments(error, arguments));
      EXPECT_EQ(error.message, c.message);
    } else {
      EXPECT_THROW(qhcoreutils::applyArguments(error, arguments), boost::io::format_error);
    }
    EXPECT_EQ(log.messages(), c.log);
    EXPECT_EQ(error.title, "Print File Error");
    EXPECT_EQ(error.action, BotError::ACKNOWLEDGE_OR_CONTINUE);
  }
}

// More keys than placeholders (no catalogue entry has that): the surplus feed is logged with the
// text so far, and the step goes on from the first placeholder as the format library does.
TEST(BotErrorArgumentsTest, SurplusKeysAreLoggedNotThrown) {
  LogCapture log;
  BotError error(9999);
  error.message = "tool %1%";
  error.argumentKeys = {"a", "b", "c"};
  Json::Value arguments(Json::objectValue);
  arguments["a"] = "A";
  arguments["b"] = "B";
  arguments["c"] = "C";
  ASSERT_NO_THROW(qhcoreutils::applyArguments(error, arguments));
  EXPECT_EQ(error.message, "tool C");
  auto const messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Failed to format error message \"tool A\":\n", 0), 0u)
      << messages[0];
}

TEST(BotErrorArgumentsTest, AMessageThatIsNoFormatFailsEvenWithoutKeys) {
  BotError error(1);
  error.message = "complete: 100%";
  EXPECT_THROW(qhcoreutils::applyArguments(error, Json::Value()), boost::io::format_error);
}

}  // namespace
