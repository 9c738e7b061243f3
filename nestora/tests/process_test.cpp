// Start-up and shutdown, each in a process of its own (nestora_probe).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome probe(std::string const& args) {
  fs::path self = fs::read_symlink("/proc/self/exe");
  // A probe that hangs is killed, and fails its test with status 137.
  std::string command = "timeout -s KILL 20 " + (self.parent_path() / "nestora_probe").string() +
                        " " + args + " 2>/dev/null";
  Outcome outcome;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return outcome;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.output.append(buffer, n);
  int status = pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

bool contains(std::string const& text, std::string const& part) {
  return text.find(part) != std::string::npos;
}

TEST(ProcessTest, InterpreterStartedByOthersIsUsedNotOwned) {
  Outcome o = probe("foreign");
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(o.output, "token: empty\neval: 42\n");
}

TEST(ProcessTest, HomeIsParentOfBase) {
  fs::path dir = fs::temp_directory_path() / ("nestora_home_" + std::to_string(getpid()));
  fs::create_directories(dir / "bin");
  Outcome o = probe("home " + (dir / "bin").string());
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(o.output,
            "path0: " + (dir / "lib/python3.11/site-packages").string() + "\njson: [1]\n");
  fs::remove_all(dir);
}

TEST(ProcessTest, HomeLengthLimit) {
  // No such directory is needed: a home without a standard library falls back to the system's.
  std::string base1023 = "/" + std::string(1022, 'h') + "/b";
  Outcome ok = probe("home " + base1023);
  EXPECT_TRUE(contains(ok.output, "json: [1]")) << ok.output;
  Outcome tooLong = probe("home /" + std::string(1023, 'h') + "/b");
  EXPECT_EQ(tooLong.output, "error: Python home too long\n");
  EXPECT_EQ(tooLong.status, 0);
}

TEST(ProcessTest, FailedStartIsAnExceptionNotAnAbort) {
  // A home that claims a standard library but holds a broken one.
  fs::path dir = fs::temp_directory_path() / ("nestora_badhome_" + std::to_string(getpid()));
  fs::create_directories(dir / "lib/python3.11");
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "lib/python3.11/os.py") << "raise SystemError('broken')\n";
  Outcome o = probe("badhome " + (dir / "bin").string());
  fs::remove_all(dir);
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_TRUE(contains(o.output, "attempt 1: Python failed to start")) << o.output;
  // Not retried: the same reason again.
  auto first = o.output.substr(o.output.find(':') + 1, o.output.find('\n') - o.output.find(':'));
  EXPECT_TRUE(contains(o.output, "attempt 2:" + first)) << o.output;
}

TEST(ProcessTest, TwoThreadsStartingTheLoopGetOne) {
  for (int i = 0; i < 3; ++i) {
    Outcome o = probe("loops");
    EXPECT_EQ(o.output, "same: yes\n");
    EXPECT_EQ(o.status, 0);
  }
}

TEST(ProcessTest, ShutdownFailsPendingCoroutines) {
  Outcome o = probe("shutdown");
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(o.output, "exiting\npending: asyncio.exceptions.CancelledError\n");
}

TEST(ProcessTest, ShutdownWithALoopThatWillNotEndLeavesTheInterpreterAlive) {
  Outcome o = probe("shutdown-stubborn");
  EXPECT_EQ(o.status, 0) << o.output;  // finalising under the loop thread would crash
  EXPECT_EQ(o.output, "exiting\npending: asyncio.exceptions.CancelledError\n");
  // The wait for the loop is bounded (0.5 s): a wait without one is killed after 20 s, which
  // fails the status above with 137.
}

TEST(ProcessTest, InterpreterIsFinalisedAtExitWhicheverThreadStartedIt) {
  struct Case {
    char const* how;
    char const* output;
  } const cases[] = {
      {"main", "exiting\nfinalised\n"},
      // The starting thread is gone when the exit handlers run on the main thread.
      {"thread", "exiting\nfinalised\n"},
      {"thread-loop", "loop ran\nexiting\nfinalised\n"},
      // exit() inside a Python call: left alive, as the interpreter's thread cannot take the lock.
      {"lock", "exiting\n"},
  };
  for (auto const& c : cases) {
    Outcome o = probe(std::string("finalise ") + c.how);
    EXPECT_EQ(o.status, 0) << c.how << ": " << o.output;
    EXPECT_EQ(o.output, c.output) << c.how;
  }
}

}  // namespace
