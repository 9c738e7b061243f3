// What the library log costs fork() while other threads use it: threads log into the global log
// without pause, and others replace it without pause (each replacement followed by one entry),
// while the main thread forks children one after another and waits for each. A child (CHILD) makes
// a few entries of its own and ends with exit(0), so that the log's fork handlers run in both
// processes and its exit handler in the child ("log"); or ends with exit(0) at once ("quiet"); or
// execs /bin/true, as a spawn does ("exec"). Timed per fork: fork()'s return in the parent, and
// the child's lifetime (fork() to waitpid()).
//
// A child that has not ended 5 s after its fork is killed and counted as hung (a library without
// fork handlers leaves a lock that another thread held locked in the child, for ever). A
// whole-case limit keeps a fork() that never returns from holding the program: when it passes,
// the program reports what finished and ends with status 2. Into a regular file, the entries of
// the children that ended are counted in the file(s) once the loggers stop.
//
// Uses the library's public interface only, so it runs against earlier builds with
// LD_LIBRARY_PATH=<their lib folder> (bench/tressolin/fork_side_by_side.sh).
// Usage: bench_tressolin_fork TARGET LOGGERS REPLACERS FORKS [CHILD [LIMIT_S]]
//   TARGET null (/dev/null) or file (a regular file; for each replacer, 64 more), CHILD log
//   (the default), quiet or exec, the limit 60 s unless given; e.g.
//   `bench_tressolin_fork null 3 0 30`, `bench_tressolin_fork null 0 8 20 quiet`.
// Prints one line of key=value figures (times in ms).
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tressolin/log.h"

namespace fs = std::filesystem;
using tressolin::Log;
using Clock = std::chrono::steady_clock;

namespace {

// About the message of a printer call's entry.
char const kMessage[] = "Ping parameters: {\n\t\"id\" : 123456,\n\t\"name\" : \"bench\"\n}";
constexpr int kChildEntries = 5;
// Logs each replacing thread cycles through: a fresh log for every replacement would keep a
// descriptor open for each (logs are never destroyed) and run out of them within seconds.
constexpr int kLogsPerReplacer = 64;
constexpr auto kChildLimit = std::chrono::seconds(5);

enum class Child { Log, Quiet, Exec };

struct Options {
  bool file = false;
  int loggers = 0;
  int replacers = 0;
  int forks = 0;
  Child child = Child::Log;
  double limitSeconds = 60;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What the watchdog may report: written by the main thread, read when the limit passes.
struct Progress {
  std::mutex mutex;
  std::vector<double> forkMs, childMs;
  pid_t waitingFor = 0;  // the child being waited for, 0 while in fork() or between forks
  bool killed = false;   // waitingFor, by the watchdog
  int hung = 0;
  Clock::time_point stageStart;
};

std::string median(std::vector<double> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  double const m = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", m);
  return text;
}

std::string longest(std::vector<double> const& v) {
  if (v.empty()) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", *std::max_element(v.begin(), v.end()));
  return text;
}

char const* childName(Child child) {
  return child == Child::Log ? "log" : child == Child::Quiet ? "quiet" : "exec";
}

std::string figures(Options const& o, Progress const& p) {
  char head[200];
  std::snprintf(head, sizeof head,
                "target=%s loggers=%d replacers=%d child=%s forks=%zu/%d ended=%zu hung=%d",
                o.file ? "file" : "null", o.loggers, o.replacers, childName(o.child),
                p.forkMs.size(), o.forks, p.childMs.size(), p.hung);
  return std::string(head) + " fork_median=" + median(p.forkMs) + " fork_max=" + longest(p.forkMs) +
         " child_median=" + median(p.childMs) + " child_max=" + longest(p.childMs);
}

void say(std::string const& line) {
  std::string const text = line + "\n";
  [[maybe_unused]] ssize_t const n = ::write(1, text.data(), text.size());
}

void logEntry(char const* text) { TRESSOLIN_LOG(Info) << text << std::endl; }

std::atomic<bool> stopping{false};

// Entries into the global log as fast as this thread makes them.
void logger(std::atomic<unsigned long>& made) {
  while (!stopping.load(std::memory_order_relaxed)) {
    logEntry(kMessage);
    made.fetch_add(1, std::memory_order_relaxed);
  }
}

// Replaces the global log with the next of `logs`, then makes an entry, without pause.
void replacer(std::vector<Log*> const& logs, std::atomic<unsigned long>& made) {
  for (std::size_t i = 0; !stopping.load(std::memory_order_relaxed); ++i) {
    Log::setGlobalLog(logs[i % logs.size()], Log::Yes);
    logEntry(kMessage);
    made.fetch_add(1, std::memory_order_relaxed);
  }
}

[[noreturn]] void child(Child mode, int index) {
  if (mode == Child::Exec) {
    ::execl("/bin/true", "true", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (mode == Child::Quiet) std::exit(0);
  std::string const text =
      "fork child " + std::to_string(::getpid()) + " #" + std::to_string(index) + " entry";
  for (int i = 0; i < kChildEntries; ++i) logEntry(text.c_str());
  std::exit(0);
}

// Entries of each child found in `files`: "fork child <pid> #" lines.
std::string countChildEntries(std::vector<fs::path> const& files,
                              std::vector<pid_t> const& children) {
  std::vector<int> found(children.size(), 0);
  std::string line;
  for (fs::path const& file : files) {
    std::ifstream in(file);
    while (std::getline(in, line)) {
      if (line.compare(0, 11, "fork child ") != 0) continue;
      long const pid = std::strtol(line.c_str() + 11, nullptr, 10);
      auto const at = std::find(children.begin(), children.end(), static_cast<pid_t>(pid));
      if (at != children.end()) ++found[static_cast<std::size_t>(at - children.begin())];
    }
  }
  int entries = 0, whole = 0;
  for (int n : found) {
    entries += n;
    whole += n == kChildEntries;
  }
  return " child_entries=" + std::to_string(entries) + "/" +
         std::to_string(kChildEntries * static_cast<int>(children.size())) +
         " children_whole=" + std::to_string(whole) + "/" + std::to_string(children.size());
}

Options parse(int argc, char** argv) {
  if (argc < 5)
    throw std::invalid_argument(
        "usage: TARGET(null|file) LOGGERS REPLACERS FORKS [CHILD(log|quiet|exec) [LIMIT_S]]");
  Options o;
  std::string const target = argv[1];
  if (target != "null" && target != "file") throw std::invalid_argument("TARGET is null or file");
  o.file = target == "file";
  o.loggers = std::stoi(argv[2]);
  o.replacers = std::stoi(argv[3]);
  o.forks = std::stoi(argv[4]);
  if (argc > 5) {
    std::string const child = argv[5];
    if (child == "quiet")
      o.child = Child::Quiet;
    else if (child == "exec")
      o.child = Child::Exec;
    else if (child != "log")
      throw std::invalid_argument("CHILD is log, quiet or exec");
  }
  if (argc > 6) o.limitSeconds = std::stod(argv[6]);
  if (o.loggers < 0 || o.replacers < 0 || o.forks < 1 || o.limitSeconds <= 0)
    throw std::invalid_argument("LOGGERS, REPLACERS >= 0, FORKS >= 1, LIMIT_S > 0");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    o = parse(argc, argv);
  } catch (std::exception const& e) {
    std::fprintf(stderr, "bench_tressolin_fork: %s\n", e.what());
    return 64;
  }

  fs::path const dir =
      fs::temp_directory_path() / ("bench_tressolin_fork_" + std::to_string(::getpid()));
  std::vector<fs::path> files;
  auto const newLog = [&]() {
    if (!o.file) return tressolin::createOnDiskLog("/dev/null");
    files.push_back(dir / ("log" + std::to_string(files.size())));
    return tressolin::createOnDiskLog(files.back().string());
  };
  if (o.file) fs::create_directories(dir);
  Log::setGlobalLog(newLog(), Log::Yes);

  std::vector<std::vector<Log*>> pools(static_cast<std::size_t>(o.replacers));
  for (auto& pool : pools)
    for (int i = 0; i < kLogsPerReplacer; ++i) pool.push_back(newLog());

  std::vector<std::atomic<unsigned long>> made(static_cast<std::size_t>(o.loggers + o.replacers));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < made.size(); ++t) {
    if (t < pools.size())
      threads.emplace_back(replacer, std::cref(pools[t]), std::ref(made[t]));
    else
      threads.emplace_back(logger, std::ref(made[t]));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the threads under way

  Progress progress;
  std::vector<pid_t> children;  // those that ended of themselves
  std::atomic<bool> finished{false};
  Clock::time_point const start = Clock::now();
  // Stays in this process only: the children are forked from the main thread.
  std::thread watchdog([&] {
    auto const until = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(o.limitSeconds));
    while (!finished.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard<std::mutex> lock(progress.mutex);
      Clock::time_point const now = Clock::now();
      if (progress.waitingFor && !progress.killed && now - progress.stageStart >= kChildLimit) {
        progress.killed = true;
        ::kill(progress.waitingFor, SIGKILL);
      }
      if (now < until) continue;
      char where[96];
      std::snprintf(where, sizeof where, " finished=no limit_s=%g stuck=%s(%.0f ms)",
                    o.limitSeconds, progress.waitingFor ? "child" : "fork",
                    ms(now - progress.stageStart));
      say(figures(o, progress) + where);
      if (progress.waitingFor) ::kill(progress.waitingFor, SIGKILL);
      if (o.file) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
      }
      ::_exit(2);
    }
  });

  for (int i = 0; i < o.forks; ++i) {
    {
      std::lock_guard<std::mutex> lock(progress.mutex);
      progress.waitingFor = 0;
      progress.killed = false;
      progress.stageStart = Clock::now();
    }
    Clock::time_point const before = Clock::now();
    pid_t const pid = ::fork();
    if (pid == 0) child(o.child, i);
    Clock::time_point const returned = Clock::now();
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    {
      std::lock_guard<std::mutex> lock(progress.mutex);
      progress.forkMs.push_back(ms(returned - before));
      progress.waitingFor = pid;
      progress.stageStart = returned;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Clock::time_point const ended = Clock::now();
    std::lock_guard<std::mutex> lock(progress.mutex);
    progress.waitingFor = 0;
    if (progress.killed) {
      ++progress.hung;
      continue;
    }
    progress.childMs.push_back(ms(ended - before));
    children.push_back(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::fprintf(stderr, "bench_tressolin_fork: child %d ended with status %d\n", pid, status);
  }
  double const elapsed = ms(Clock::now() - start) / 1000;
  finished = true;
  watchdog.join();

  stopping = true;
  for (auto& thread : threads) thread.join();
  unsigned long entries = 0;
  for (auto const& m : made) entries += m.load();
  // Entries made after the loggers stopped reach a regular file at once; the count is of the file.
  std::string checked;
  if (o.file && o.child == Child::Log) checked = countChildEntries(files, children);
  char tail[128];
  std::snprintf(tail, sizeof tail, " finished=yes elapsed_s=%.2f thread_entries_per_s=%.0f",
                elapsed, static_cast<double>(entries) / (elapsed + 0.1));
  say(figures(o, progress) + tail + checked);
  if (o.file) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  return 0;
}
