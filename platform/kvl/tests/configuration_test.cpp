/*
 * Tests how kvl::Configuration takes settings from JSON objects, files and inline text, fills in
 * defaults and refuses bad input with a ConfigException. The plain cases run in the test process
 * and compare getJson() results or the start of the message. Reads that could block or grow go
 * through inBoundedChild, where configurationError turns the outcome into a string the parent can
 * compare. The last test also drives a whole kvl::runVantoliKolv run that has to stop on a cancel
 * flag.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "fixtures.h"
#include "kvl/kvl.h"

namespace {

// What `step` returns, run in a child process that is killed after 30 s and may take 2 GiB of
// address space: a read that waits for good or grows without end fails the test instead of
// holding or exhausting the machine.
std::string inBoundedChild(std::function<std::string()> const& step) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "no pipe";
  // The child works on a copy of this process's memory, so the parent sees nothing that step
  // changes there; only the string sent through the pipe comes back.
  pid_t const pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    ::alarm(30);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's shadow memory takes far more address space: there the alarm alone bounds it.
    rlimit const space{rlim_t(2) << 30, rlim_t(2) << 30};
    ::setrlimit(RLIMIT_AS, &space);
#endif
    std::string result;
    // An exception leaving this block would unwind into the child's copy of the test runner, so it
    // is turned into a result string instead.
    try {
      result = step();
    } catch (std::exception const& e) {
      result = std::string("std::exception: ") + e.what();
    }
    // _exit then ends the child without running exit handlers or the destructors of copied
    // objects, such as the calling test's TempDir, which belong to the parent.
    ssize_t const n = ::write(pipeFds[1], result.data(), result.size());
    ::_exit(n == static_cast<ssize_t>(result.size()) ? 0 : 1);
  }
  ::close(pipeFds[1]);
  // End of file arrives only when all write ends are closed, hence the parent's own close above.
  // Reading comes before waitpid because a result larger than the pipe's buffer would block the
  // child's write while the parent waited for its exit.
  std::string got;
  char block[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], block, sizeof block)) > 0;)
    got.append(block, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A read that hangs ends with SIGALRM, so on Linux the caller compares against "killed by signal
  // 14" and fails.
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return got;
}

// Gives the ConfigException's message, or "read" when the text is accepted. Other exceptions pass
// through to the caller. Without a flag, the one-argument fromText is exercised.
std::string configurationError(std::string const& text, std::atomic<bool>* cancel = nullptr) {
  try {
    if (cancel)
      kvl::Configuration::fromText(text, *cancel);
    else
      kvl::Configuration::fromText(text);
  } catch (kvl::ConfigException const& e) {
    return e.message();
  }
  return "read";
}

// A parse failure marks the test as failed but does not stop it; the caller still gets a value
// back.
Json::Value json(std::string const& text) {
  Json::Value v;
  std::istringstream in(text);
  Json::CharReaderBuilder b;
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << errors;
  return v;
}

TEST(Configuration, DefaultsFillEveryMissingSetting) {
  kvl::Configuration c;
  c.readFromJson(json(R"({"layerHeight": 0.1, "doSupport": false, "shells": 3})"));
  EXPECT_DOUBLE_EQ(c.layerHeight(), 0.1);
  EXPECT_FALSE(c.getJson()["doSupport"].asBool());
  EXPECT_TRUE(c.getJson()["doBridging"].asBool());
  EXPECT_EQ(c.shells(), 3);
  EXPECT_DOUBLE_EQ(c.nozzleDiameter(), 0.4);
  // The full settings read back as they are (the addon hands them around as objects).
  kvl::Configuration again;
  again.readFromJson(c.getJson());
  EXPECT_EQ(again.getJson(), c.getJson());
  // null is the default configuration (what the addon hands over for text that is not JSON).
  c.readFromJson(Json::Value());
  EXPECT_EQ(c.getJson(), kvl::Configuration().getJson());
}

TEST(Configuration, FileAndTextAndObjectGiveTheSameSettings) {
  kvltest::TempDir dir;
  std::string const text = "// a comment\n{\"layerHeight\": 0.3, \"doRaft\": true}";
  kvltest::writeFile(dir.file("c.json"), text);
  kvl::Configuration fromFile;
  fromFile.readFromFile(dir.file("c.json"));
  EXPECT_EQ(fromFile.getJson(), kvl::Configuration::fromText(dir.file("c.json")).getJson());
  // The comment line with its newline is 13 characters, so substr(13) starts at the brace. The
  // same settings must come out of inline text, even after leading blanks.
  EXPECT_EQ(fromFile.getJson(), kvl::Configuration::fromText("  " + text.substr(13)).getJson());
  EXPECT_EQ(fromFile.getJson(),
            kvl::SliceEstimate::getBasicConfiguration(0.3, 0.4, true, true, true).getJson());
  EXPECT_DOUBLE_EQ(fromFile.raftThickness(), 0.6);
  // Blank text counts as no settings, not as a path or broken JSON.
  EXPECT_EQ(kvl::Configuration::fromText(" \n").getJson(), kvl::Configuration().getJson());
}

TEST(Configuration, BadSettingsAreRefusedByName) {
  struct Case {
    char const* json;
    char const* message;
  };
  Case const cases[] = {
      {R"([1, 2])", "the configuration must be a JSON object of settings"},
      {R"({"layerHieght": 0.2})", "unknown setting \"layerHieght\""},
      {R"({"layerHeight": "0.2"})", "setting \"layerHeight\" must be a number"},
      {R"({"layerHeight": 0})", "setting \"layerHeight\" must be at least 0.01 and at most 10"},
      {R"({"layerHeight": -1})", "setting \"layerHeight\" must be at least 0.01 and at most 10"},
      {R"({"nozzleDiameter": 11})", "setting \"nozzleDiameter\" must be at least 0.01 and at most"},
      {R"({"infillDensity": 1.5})", "setting \"infillDensity\" must be at least 0 and at most 1"},
      {R"({"shells": 2.5})", "setting \"shells\" must be a whole number"},
      {R"({"shells": 1e30})", "setting \"shells\" must be a whole number"},
      {R"({"doRaft": 1})", "setting \"doRaft\" must be true or false"},
      {R"({"retractSpeed": 0})", "setting \"retractSpeed\" must be above 0"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.json);
    kvl::Configuration config;
    // Snapshot to show that a refused object leaves the configuration as it was.
    Json::Value const before = config.getJson();
    try {
      config.readFromJson(json(c.json));
      ADD_FAILURE() << "accepted";
    } catch (kvl::ConfigException const& e) {
      // rfind with position 0 can match only at the start, so this is a prefix test; that is why
      // some expected messages may stop early.
      EXPECT_EQ(std::string(e.message()).rfind(c.message, 0), 0u) << e.message();
    }
    EXPECT_EQ(config.getJson(), before);  // unchanged
  }
}

TEST(Configuration, UnreadableFilesAndTextsAreConfigErrors) {
  kvltest::TempDir dir;
  kvltest::writeFile(dir.file("broken.json"), "{\"layerHeight\": ");
  // Valid JSON with a refused value, so the message must name both the file and the setting.
  kvltest::writeFile(dir.file("bad.json"), "{\"shells\": -1}");
  struct Case {
    std::string text;
    std::string message;
  };
  Case const cases[] = {
      {dir.file("none.json"), "cannot read the configuration file \"" + dir.file("none.json")},
      {dir.file("broken.json"),
       "the configuration file \"" + dir.file("broken.json") + "\" is not valid JSON: "},
      {dir.file("bad.json"), "in \"" + dir.file("bad.json") + "\": setting \"shells\" must be"},
      {"{\"layerHeight\": ", "the configuration text is not valid JSON: "},
      // Nesting deeper than the reader's limit: the JSON library throws rather than fails.
      {"{\"layerHeight\": " + std::string(100, '[') + "0.3" + std::string(100, ']') + "}",
       "the configuration text is not valid JSON: "},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      kvl::Configuration::fromText(c.text);
      ADD_FAILURE() << "accepted";
    } catch (kvl::ConfigException const& e) {
      EXPECT_EQ(std::string(e.message()).rfind(c.message, 0), 0u) << e.message();
    }
  }
}

TEST(Configuration, FilesThatAreNoConfigurationAreRefusedWithoutWaitingOrGrowing) {
  kvltest::TempDir dir;
  std::string const fifo = dir.file("fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  // Larger than any configuration, refused by its size before it is read (a sparse file).
  std::string const huge = dir.file("huge.json");
  { kvltest::writeFile(huge, "{}"); }
  // 17 << 20 is 17 MiB, just over the 16 MiB limit in the expected message.
  ASSERT_EQ(0, ::truncate(huge.c_str(), 17 << 20));
  struct Case {
    std::string path;
    std::string message;
  };
  // /dev/zero reports no useful size and never ends, so its limit has to hold during the read
  // itself. Messages are compared whole here.
  Case const cases[] = {
      {fifo, "cannot read the configuration file \"" + fifo + "\": no process writes it"},
      {"/dev/zero", "cannot read the configuration file \"/dev/zero\": larger than 16 MiB"},
      {huge, "cannot read the configuration file \"" + huge + "\": larger than 16 MiB"},
      {dir.file("none.json"), "cannot read the configuration file \"" + dir.file("none.json") +
                                  "\": No such file or directory"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.message, inBoundedChild([&] { return configurationError(c.path); }));
  }
}

TEST(Configuration, AFifoWhoseWriterSendsNothingEndsWithTheCancel) {
  kvltest::TempDir dir;
  std::string const fifo = dir.file("fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  std::string const cube = dir.file("cube.stl");
  kvltest::writeBox(cube, 10, 10, 10);
  // The writer: this process, holding the FIFO open and sending only the start of a text.
  int const writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // These two bytes stay in the FIFO until a reader takes them. With the writer still open, the
  // reader then finds neither more data nor end of file.
  ASSERT_EQ(2, ::write(writer, "{\"", 2));
  std::string const outcome = inBoundedChild([&] {
    std::atomic<bool> cancel{false};
    // Started inside the child because fork copies only the calling thread. The 300 ms delay lets
    // the run begin before the flag is raised.
    std::thread canceller([&cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel = true;
    });
    std::string result;
    try {
      std::ostringstream progress;
      kvl::runVantoliKolv(cube, dir.file("out.json"), progress, cancel, fifo, "", "", "");
      // A cancelled run may return without throwing, so the missing output file is what tells it
      // from a finished one.
      result = ::access(dir.file("out.json").c_str(), F_OK) == 0 ? "written" : "cancelled";
    } catch (kvl::ConfigException const& e) {
      result = e.message();
    }
    // The thread refers to the local cancel flag, and destroying it unjoined would terminate the
    // process.
    canceller.join();
    // The configuration's own read ends with the cancel as well.
    std::atomic<bool> raised{true};
    return result + "; " + configurationError(fifo, &raised);
  });
  ::close(writer);
  EXPECT_EQ("cancelled; cannot read the configuration file \"" + fifo + "\": Operation canceled",
            outcome);
}

}  // namespace
