// A process of its own that logs through the global log and ends, for the tests and benchmarks of
// what the log does at a process's end (a process started afresh, as a program is, not a fork of
// the caller's). The library's public side only, so that it runs against other builds of it too.
//   tressolin_log_child PATH ENTRIES BYTES [REPLACED]
//     First makes REPLACED logs onto pipes that nobody reads, each one full and holding an entry
//     the pipe has no room for, and replaces each by the next; then makes the log of PATH the
//     global log, makes ENTRIES entries ("I " and BYTES letters e), and ends by exit(0).
//   tressolin_log_child --fork PATH CHILDREN ENTRIES REPORT
//     Makes the log of PATH the global log, and while a thread logs without pause ("parent I"),
//     forks CHILDREN children, one every 10 ms, each of which makes ENTRIES entries ("child C I")
//     and ends by exit(0) without an exec. Writes into the file REPORT a line for each child:
//     "child C ended STATUS after MS ms", or "child C hung" when it has not ended within 20 s (it
//     is killed then).
//   tressolin_log_child --forks PATH THREADS FORKS [exec]
//     Makes the log of PATH the global log and, while THREADS threads log without pause, forks
//     FORKS times, each child making an entry and ending by exit(0) (with "exec", running
//     /bin/true instead); prints "forks: N" to standard error as each fork returns in the parent,
//     so a caller sees how far it came.
// Every run ends by printing to standard error "exit: MS" (milliseconds from exit() to the last
// exit handler, the log's among them), so that a caller measures the log's end and not the
// process's start.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tressolin/log.h"

using tressolin::Log;

namespace {

using Clock = std::chrono::steady_clock;
Clock::time_point exitBegan;

// Registered before any log exists: exit handlers run in the reverse order, so this one runs last.
void reportExit() {
  if (exitBegan == Clock::time_point()) return;  // a forked child's
  double const ms = std::chrono::duration<double, std::milli>(Clock::now() - exitBegan).count();
  std::fprintf(stderr, "exit: %.3f\n", ms);
}

[[noreturn]] void exitNow() {
  exitBegan = Clock::now();
  std::exit(0);
}

// The write end of a full pipe whose read end stays open and is never read.
int fullPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
  std::string const block(4096, 'x');
  while (::write(ends[1], block.data(), block.size()) > 0) {
  }
  return ends[1];
}

int logAndExit(std::string const& path, int entries, std::size_t bytes, int replaced) {
  std::string const text(bytes, 'e');
  for (int i = 0; i < replaced; ++i) {
    Log::setGlobalLog(tressolin::createOnDiskLog("/dev/fd/" + std::to_string(fullPipe())), Log::No);
    TRESSOLIN_LOG(Info) << "held by the log of pipe " << i << std::endl;
  }
  Log::setGlobalLog(tressolin::createOnDiskLog(path), Log::No);
  for (int i = 0; i < entries; ++i) TRESSOLIN_LOG(Info) << i << ' ' << text << std::endl;
  exitNow();
}

int forkBesideLoggers(std::string const& path, int threads, int forks, bool exec) {
  Log::setGlobalLog(tressolin::createOnDiskLog(path), Log::No);
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t) {
    loggers.emplace_back([&stop, t] {
      for (int i = 0; !stop.load(std::memory_order_relaxed); ++i)
        TRESSOLIN_LOG(Info) << "logger " << t << ' ' << i << std::endl;
    });
  }
  for (int f = 0; f < forks; ++f) {
    pid_t const child = ::fork();
    if (child == 0) {
      if (exec) {
        ::execl("/bin/true", "true", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      TRESSOLIN_LOG(Info) << "forked " << f << std::endl;
      std::exit(0);
    }
    if (child < 0) return 1;
    std::fprintf(stderr, "forks: %d\n", f + 1);
    ::waitpid(child, nullptr, 0);
  }
  stop = true;
  for (auto& logger : loggers) logger.join();
  exitNow();
}

int forkChildren(std::string const& path, int children, int entries, std::string const& report) {
  Log::setGlobalLog(tressolin::createOnDiskLog(path), Log::No);
  std::atomic<bool> stop{false};
  std::thread logger([&] {
    for (int i = 0; !stop.load(); ++i) TRESSOLIN_LOG(Info) << "parent " << i << std::endl;
  });
  std::vector<std::pair<pid_t, Clock::time_point>> started;
  std::vector<std::string> ends(children);
  std::size_t left = 0;
  // Takes the ends of the children as they come, for `time`.
  auto const reap = [&](Clock::duration time) {
    for (auto const until = Clock::now() + time; left > 0 && Clock::now() < until;) {
      int status = 0;
      pid_t const ended = ::waitpid(-1, &status, WNOHANG);
      if (ended <= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      for (std::size_t c = 0; c < started.size(); ++c) {
        if (started[c].first != ended) continue;
        auto const ms = std::chrono::duration<double, std::milli>(Clock::now() - started[c].second);
        ends[c] =
            "ended " + std::to_string(status) + " after " + std::to_string(ms.count()) + " ms";
        --left;
      }
    }
  };
  for (int c = 0; c < children; ++c) {
    std::fflush(nullptr);
    auto const at = Clock::now();
    pid_t const child = ::fork();
    if (child == 0) {
      for (int i = 0; i < entries; ++i)
        TRESSOLIN_LOG(Info) << "child " << c << ' ' << i << std::endl;
      std::exit(0);
    }
    started.emplace_back(child, at);
    ++left;
    reap(std::chrono::milliseconds(10));
  }
  reap(std::chrono::seconds(20));
  {
    std::ofstream out(report);
    for (std::size_t c = 0; c < started.size(); ++c) {
      if (ends[c].empty()) {
        ::kill(started[c].first, SIGKILL);
        ::waitpid(started[c].first, nullptr, 0);
        ends[c] = "hung";
      }
      out << "child " << c << ' ' << ends[c] << '\n';
    }
  }
  stop = true;
  logger.join();
  exitNow();
}

}  // namespace

int main(int argc, char** argv) {
  std::atexit(reportExit);
  try {
    std::vector<std::string> const args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "--fork")
      return forkChildren(args[1], std::stoi(args[2]), std::stoi(args[3]), args[4]);
    if ((args.size() == 4 || (args.size() == 5 && args[4] == "exec")) && args[0] == "--forks")
      return forkBesideLoggers(args[1], std::stoi(args[2]), std::stoi(args[3]), args.size() == 5);
    if (args.size() == 3 || args.size() == 4)
      return logAndExit(args[0], std::stoi(args[1]), std::stoul(args[2]),
                        args.size() == 4 ? std::stoi(args[3]) : 0);
    std::cerr << "usage: tressolin_log_child PATH ENTRIES BYTES [REPLACED]\n"
                 "       tressolin_log_child --fork PATH CHILDREN ENTRIES REPORT\n"
                 "       tressolin_log_child --forks PATH THREADS FORKS [exec]\n";
    return 2;
  } catch (std::exception const& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
