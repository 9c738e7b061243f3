// The library log's on-disk writer: the cost to the logging thread of one entry (header, message
// of a printer call's size, its line end) written into
//   - a regular file (every entry written on the logging thread, as the log always did);
//   - the null device;
//   - a terminal (a pseudo-terminal whose other side a thread reads), a FIFO and a socket whose
//     reader (a thread of the benchmark's own) takes everything at once: entries one at a time,
//     each waited for outside the timing (paced:1, a reader that keeps up), and as fast as they
//     come (paced:0); "delivered" is the share of the entries the reader got; the FIFO also with
//     SIGPIPE ignored, as Node.js has it;
//   - a FIFO written sparsely, an entry every 50 µs (the wait outside the timing), whose reader
//     takes what came every 1,000 entries (a pipe of 1 MiB, so it never fills): what an entry
//     costs when the writer has long been idle, with SIGPIPE's default disposition and ignored;
//   - a FIFO that is full and never read, once what the log holds for it is full too: every entry
//     is dropped and counted.
// Each benchmark writes through a log of its own (createOnDiskLog), not the global log. The same
// program runs against an earlier library with LD_LIBRARY_PATH=<its lib folder>, as it uses the
// public interface only; a target that library cannot open is reported as an error.
// Usage: build/out/bench/bench_tressolin_log [--benchmark_filter=...]; the count of entries made
// goes to standard error at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "tressolin/log.h"

namespace fs = std::filesystem;
using tressolin::Log;

namespace {

// About the message of a printer call's entry: "Ping parameters: " and its styled JSON.
std::string const kMessage = "Ping parameters: {\n\t\"id\" : 123456,\n\t\"name\" : \"bench\"\n}";

fs::path scratch(char const* name) {
  fs::path const dir =
      fs::temp_directory_path() / ("bench_tressolin_log_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path const path = dir / name;
  fs::remove(path);
  return path;
}

// Every entry the program makes, over all runs of every benchmark (the calls counted by
// log_syscalls.sh are per entry of it); printed to standard error at the end.
std::uint64_t entriesMade = 0;
struct ReportEntries {
  ~ReportEntries() {
    std::fprintf(stderr, "bench_tressolin_log: %llu entries made\n",
                 static_cast<unsigned long long>(entriesMade));
  }
} const reportEntries;

void writeEntry(Log& log) {
  ++entriesMade;
  log.append(Log::Metadata(Log::Info, "src/asynchronous_method.cpp",
                           "boost::future<Json::Value> tressolin::AsynchronousMethod::invoke("
                           "JsonRpc &, const Json::Value &)",
                           146, static_cast<long>(std::time(nullptr))))
      << kMessage << std::endl;
}

// Reads `fd` on a thread of its own until stopped, taking whatever comes at once, and counts it.
class Drain {
 public:
  explicit Drain(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Drain() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t received() const { return received_.load(); }
  // Waits until `bytes` have come in all (at most a second: a log that dropped them).
  void waitFor(std::uint64_t bytes) const {
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (received_.load() < bytes && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  }

 private:
  void run() {
    char block[1 << 16];
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t const n = ::read(fd_, block, sizeof block);
      if (n > 0) received_ += static_cast<std::uint64_t>(n);
      if (n <= 0 && stop_.load()) break;
    }
  }
  int const fd_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

constexpr std::uint64_t kEntryBytes = 216;  // header and message of writeEntry, as a file gets it

// Entries as fast as the logging thread makes them (`paced` false), or one at a time, each waited
// for until the reader has it (outside the timing): a reader that keeps up. Reports the share of
// the entries the reader got ("delivered"), once the log has written out what it held.
void writeInto(benchmark::State& state, std::unique_ptr<Log> log, Drain& drain, bool paced) {
  std::uint64_t const before = drain.received();
  std::uint64_t entries = 0;
  for (auto _ : state) {
    writeEntry(*log);
    ++entries;
    if (paced) {
      state.PauseTiming();
      drain.waitFor(before + entries * kEntryBytes);
      state.ResumeTiming();
    }
  }
  log.reset();
  drain.waitFor(before + entries * kEntryBytes);
  state.counters["delivered"] =
      static_cast<double>(drain.received() - before) / static_cast<double>(entries * kEntryBytes);
}

// The log of `path`, or null after reporting the failure (an earlier library's refusal).
std::unique_ptr<Log> open(benchmark::State& state, std::string const& path) {
  try {
    return std::unique_ptr<Log>(tressolin::createOnDiskLog(path));
  } catch (std::exception const& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

void BM_LogRegularFile(benchmark::State& state) {
  fs::path const path = scratch("regular.log");
  auto log = open(state, path.string());
  if (!log) return;
  for (auto _ : state) writeEntry(*log);
  state.counters["bytes_per_entry"] =
      static_cast<double>(fs::file_size(path)) / static_cast<double>(state.iterations());
  log.reset();
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_LogRegularFile)->Unit(benchmark::kMicrosecond);

void BM_LogNullDevice(benchmark::State& state) {
  auto log = open(state, "/dev/null");
  if (!log) return;
  for (auto _ : state) writeEntry(*log);
}
BENCHMARK(BM_LogNullDevice)->Unit(benchmark::kMicrosecond);

void BM_LogTerminal(benchmark::State& state) {
  int const master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  // Raw: the terminal passes the bytes as they are, so that they can be counted.
  int const terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw;
  ::tcgetattr(terminal, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(terminal, TCSANOW, &raw);
  {
    Drain drain(master);
    if (auto log = open(state, ::ptsname(master)))
      writeInto(state, std::move(log), drain, state.range(0));
  }
  ::close(terminal);
  ::close(master);
}
BENCHMARK(BM_LogTerminal)->ArgName("paced")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// A FIFO of the benchmark's own and its reader's end (non-blocking), with SIGPIPE ignored while it
// lasts when `ignoreSigpipe` (as in Node.js); `reader` is negative after a reported failure.
struct Fifo {
  Fifo(benchmark::State& state, char const* name, bool ignoreSigpipe) : path(scratch(name)) {
    if (::mkfifo(path.c_str(), 0600) != 0) {
      state.SkipWithError("mkfifo failed");
      return;
    }
    reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (ignoreSigpipe) old = ::signal(SIGPIPE, SIG_IGN);
  }
  ~Fifo() {
    if (old != SIG_ERR) ::signal(SIGPIPE, old);
    if (reader >= 0) ::close(reader);
    fs::remove_all(path.parent_path());
  }
  fs::path const path;
  int reader = -1;
  void (*old)(int) = SIG_ERR;
};

void BM_LogFifoRead(benchmark::State& state) {
  Fifo const fifo(state, "read.fifo", state.range(1));
  if (fifo.reader < 0) return;
  Drain drain(fifo.reader);
  if (auto log = open(state, fifo.path.string()))
    writeInto(state, std::move(log), drain, state.range(0));
}
BENCHMARK(BM_LogFifoRead)
    ->ArgNames({"paced", "sigpipe_ignored"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_LogSocketRead(benchmark::State& state) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  {
    Drain drain(pair[1]);
    if (auto log = open(state, "/proc/self/fd/" + std::to_string(pair[0])))
      writeInto(state, std::move(log), drain, state.range(0));
  }
  ::close(pair[0]);
  ::close(pair[1]);
}
BENCHMARK(BM_LogSocketRead)->ArgName("paced")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_LogFifoSparse(benchmark::State& state) {
  Fifo const fifo(state, "sparse.fifo", state.range(0));
  if (fifo.reader < 0) return;
  ::fcntl(fifo.reader, F_SETPIPE_SZ, 1 << 20);
  auto log = open(state, fifo.path.string());
  if (!log) return;
  using Clock = std::chrono::steady_clock;
  char block[1 << 16];
  std::uint64_t entries = 0;
  for (auto _ : state) {
    auto const start = Clock::now();
    writeEntry(*log);
    auto const end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    while (Clock::now() - end < std::chrono::microseconds(50)) {
    }
    if (++entries % 1000 == 0)
      while (::read(fifo.reader, block, sizeof block) > 0) {
      }
  }
}
BENCHMARK(BM_LogFifoSparse)
    ->ArgName("sigpipe_ignored")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond);

void BM_LogFullFifoDrops(benchmark::State& state) {
  Fifo const fifo(state, "full.fifo", false);
  if (fifo.reader < 0) return;
  int const filler = ::open(fifo.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  std::string const block(4096, 'x');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  auto log = open(state, fifo.path.string());
  if (log) {
    // Past what the log holds for a reader that takes nothing (some 40,000 entries of this size).
    for (int i = 0; i < 60000; ++i) writeEntry(*log);
    for (auto _ : state) writeEntry(*log);
  }
  ::close(filler);
}
BENCHMARK(BM_LogFullFifoDrops)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
