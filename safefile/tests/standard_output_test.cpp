// The checked standard output, in child processes whose descriptor 1 the test chooses: C and C++
// output keep their order, output that does not arrive fails the run with its reason (also one
// that ends through exit()), and a run that failed already keeps its status.
#include "safefile/standard_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

#include "child_run.h"

namespace {

enum class Out { Pipe, Full, Closed };

// Runs body in a child whose standard output is `out` and whose standard error the test reads;
// body returns the status main would return, or leaves through exit() itself.
ChildRun runChild(Out out, std::function<int()> const& body) {
  int outPipe[2], errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return {};
  std::fflush(nullptr);  // nothing of the test's own buffers may reach the child's output
  pid_t const pid = ::fork();
  if (pid == 0) {
    ::dup2(errPipe[1], STDERR_FILENO);
    if (out == Out::Pipe) ::dup2(outPipe[1], STDOUT_FILENO);
    if (out == Out::Full) ::dup2(::open("/dev/full", O_WRONLY), STDOUT_FILENO);
    if (out == Out::Closed) ::close(STDOUT_FILENO);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    safefile::watchStandardOutput("child", 7);
    std::exit(safefile::finishStandardOutput(body()));
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ChildRun run;
  run.out = drain(outPipe[0]);
  run.err = drain(errPipe[0]);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.ended = true;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

int mixed() {
  std::cout << "one ";
  std::printf("two ");
  std::cout << std::string(20000, 'x');  // past any buffer
  std::fputs(" three", stdout);
  std::cout << " four\n";
  return 0;
}

TEST(StandardOutput, CAndCppOutputKeepTheirOrder) {
  ChildRun const run = runChild(Out::Pipe, mixed);
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("one two " + std::string(20000, 'x') + " three four\n", run.out);
  EXPECT_EQ("", run.err);
}

TEST(StandardOutput, LostOutputFailsWithItsReason) {
  std::string const full = "child: cannot write standard output: No space left on device\n";
  std::string const closed = "child: cannot write standard output: Bad file descriptor\n";
  struct Case {
    char const* what;
    Out out;
    std::function<int()> body;
    int status;
    std::string err;
  } const cases[] = {
      {"mixed output", Out::Full, mixed, 7, full},
      {"failed early, then quiet", Out::Full,
       [] {
         std::cout << std::string(20000, 'x') << std::flush;
         return 0;
       },
       7, full},
      {"printf only", Out::Full,
       [] {
         std::printf("left\n");
         return 0;
       },
       7, full},
      {"a failed run keeps its status", Out::Full,
       [] {
         std::printf("partial\n");
         return 3;
       },
       3, full},
      {"exit() from deep inside", Out::Full,
       []() -> int {
         std::cout << "help text\n";
         std::exit(0);
       },
       7, full},
      {"nothing written", Out::Full, [] { return 0; }, 0, ""},
      {"closed, written to", Out::Closed,
       [] {
         std::cout << "lost\n";
         return 0;
       },
       7, closed},
      {"closed, nothing written", Out::Closed, [] { return 0; }, 0, ""},
  };
  for (Case const& c : cases) {
    ChildRun const run = runChild(c.out, c.body);
    EXPECT_EQ(c.status, run.status) << c.what;
    EXPECT_EQ(c.err, run.err) << c.what;
  }
}

}  // namespace
