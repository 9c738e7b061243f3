// The standard output of a writer inside a caller's process, in child processes whose descriptor 1
// the test chooses: lines arrive in order after what the caller's own stdout held, and a standard
// output that takes nothing, has lost its reader, or is closed fails the stream with its reason,
// at the stall limit or the stop condition, never waiting for ever.
#include "safefile/standard_output_stream.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

enum class Out { Pipe, FullPipe, ReaderGone, Closed, AppendedFile };

// Runs `body` in a child whose standard output is `out`; what body returns goes to the standard
// error, which the test reads. A child still running after 20 s is killed. A full pipe is filled
// before the child starts and never read while it runs; the read end of a pipe whose reader went
// is closed before. `asNobody`: the child runs as the user nobody, who may not open the test's
// (root's) pipes by name.
ChildRun runChild(Out out, std::string const& file, std::function<std::string()> const& body,
                  bool asNobody = false) {
  int outPipe[2], errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return {};
  if (out == Out::FullPipe) {
    int const flags = ::fcntl(outPipe[1], F_GETFL);
    ::fcntl(outPipe[1], F_SETFL, flags | O_NONBLOCK);
    std::string const block(4096, 'f');
    while (::write(outPipe[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(outPipe[1], F_SETFL, flags);
  }
  if (out == Out::ReaderGone) ::close(outPipe[0]);
  std::fflush(nullptr);  // nothing of the test's own buffers may reach the child's output
  pid_t const pid = ::fork();
  if (pid == 0) {
    ::dup2(errPipe[1], STDERR_FILENO);
    if (out == Out::Pipe || out == Out::FullPipe || out == Out::ReaderGone)
      ::dup2(outPipe[1], STDOUT_FILENO);
    if (out == Out::Closed) ::close(STDOUT_FILENO);
    if (out == Out::AppendedFile) ::dup2(::open(file.c_str(), O_WRONLY | O_APPEND), STDOUT_FILENO);
    ::close(outPipe[1]);
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    if (out != Out::ReaderGone) ::close(outPipe[0]);
    if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(3);
    std::string const said = body();
    ::write(STDERR_FILENO, said.data(), said.size());
    ::_exit(0);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ChildRun run;
  int status = 0;
  auto const until = std::chrono::steady_clock::now() + 20s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    if (out == Out::Pipe) {
      run.out += drain(outPipe[0]);  // to its end: the child has gone
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  run.ended = !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.err = drain(errPipe[0]);
  ::close(errPipe[0]);
  if (out != Out::ReaderGone) ::close(outPipe[0]);
  return run;
}

// Two lines, then a third once the stream failed, with whether that one waited: "<reason>|at
// once", or "ok" when nothing failed. With `callerOutput`, the caller's own output is still in its
// stdout when the first line is written. A write asks its stop condition (when it has one) only
// while it waits for room, so the third line waited if the condition was asked during it.
std::string threeLines(safefile::Limits limits, bool callerOutput = true) {
  if (callerOutput) std::printf("caller ");
  int asked = 0;
  if (limits.stop) {
    limits.stop = [&asked, stop = std::move(limits.stop)] {
      ++asked;
      return stop();
    };
  }
  safefile::StandardOutputStream out(std::move(limits));
  out << "line one" << std::endl;
  out << "line two" << std::endl;
  if (!out.bad()) return "ok";
  int const before = asked;
  out << "line three" << std::endl;
  return out.error().message() + "|" + (asked == before ? "at once" : "waited");
}

TEST(StandardOutputStream, WritesInOrderOrFailsWithoutWaitingForEver) {
  struct Case {
    char const* name;
    Out out;
    bool stop;  // the stop condition says stop after 200 ms
    bool asNobody;
    std::string said;
    std::string arrived;
  };
  std::vector<Case> const cases = {
      {"a pipe that is read", Out::Pipe, false, false, "ok", "caller line one\nline two\n"},
      {"a full pipe nobody reads", Out::FullPipe, false, false,
       "no byte taken by its reader within 300 ms|at once", ""},
      {"a full pipe, stopped", Out::FullPipe, true, false, "Operation canceled|at once", ""},
      {"a pipe whose reader went", Out::ReaderGone, false, false, "Broken pipe|at once", ""},
      {"closed", Out::Closed, false, false, "Bad file descriptor|at once", ""},
      // Another user's pipe, as under `sudo -u`: written through the descriptor itself.
      {"another user's pipe that is read", Out::Pipe, false, true, "ok",
       "caller line one\nline two\n"},
      {"another user's full pipe", Out::FullPipe, false, true,
       "no byte taken by its reader within 300 ms|at once", ""},
      {"another user's pipe whose reader went", Out::ReaderGone, false, true, "Broken pipe|at once",
       ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asNobody && ::geteuid() != 0) continue;  // only root can become another user
    auto const started = std::chrono::steady_clock::now();
    ChildRun const run = runChild(
        c.out, "",
        [&] {
          std::atomic<bool> stop{false};
          std::thread stopper([&] {
            if (!c.stop) return;
            std::this_thread::sleep_for(200ms);
            stop = true;
          });
          // A full pipe would take the caller's own output no more than it takes ours: that wait is
          // the caller's, so it has none here.
          std::string said =
              threeLines({300ms, [&] { return stop.load(); }}, c.out != Out::FullPipe);
          stopper.join();
          return said;
        },
        c.asNobody);
    auto const took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(run.ended) << "the stream waited for its reader for ever";
    EXPECT_EQ(0, run.status) << "SIGPIPE or a crash";
    EXPECT_EQ(c.said, run.err);
    EXPECT_EQ(c.arrived, run.out);
    EXPECT_LT(took, 10s);
  }
}

// A file that standard output was sent to with `>>` keeps what it held, and gets the lines at its
// end, after the caller's own output.
TEST(StandardOutputStream, AFileIsWrittenAtItsEnd) {
  fs::path const file =
      fs::temp_directory_path() / ("safefile-stdout-" + std::to_string(::getpid()));
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("kept\n", f);
    std::fclose(f);
  }
  ChildRun const run = runChild(Out::AppendedFile, file.string(), [] { return threeLines({}); });
  EXPECT_EQ("ok", run.err);
  std::FILE* f = std::fopen(file.c_str(), "r");
  ASSERT_NE(nullptr, f);
  char got[256] = {};
  std::size_t const n = std::fread(got, 1, sizeof got - 1, f);
  std::fclose(f);
  fs::remove(file);
  EXPECT_EQ("kept\ncaller line one\nline two\n", std::string(got, n));
}

}  // namespace
