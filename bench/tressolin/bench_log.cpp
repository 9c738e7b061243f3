// The library log's on-disk writer: the cost of one entry (header, message of a printer call's
// size, its line end) written into
//   - a regular file (every entry kept, as the log always did);
//   - a FIFO whose reader takes everything at once (a thread of the benchmark's own);
//   - a FIFO that is full and never read: every entry is dropped and counted, after the one wait
//     (kReaderWait) that the first entry past the stall takes before the timed loop.
// Each benchmark writes through a log of its own (createOnDiskLog), not the global log.
// Usage: build/out/bench/bench_tressolin_log [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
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

void writeEntry(Log& log) {
  log.append(Log::Metadata(Log::Info, "src/asynchronous_method.cpp",
                           "boost::future<Json::Value> tressolin::AsynchronousMethod::invoke("
                           "JsonRpc &, const Json::Value &)",
                           146, static_cast<long>(std::time(nullptr))))
      << kMessage << std::endl;
}

void BM_LogRegularFile(benchmark::State& state) {
  fs::path const path = scratch("regular.log");
  std::unique_ptr<Log> log(tressolin::createOnDiskLog(path.string()));
  for (auto _ : state) writeEntry(*log);
  state.counters["bytes_per_entry"] =
      static_cast<double>(fs::file_size(path)) / static_cast<double>(state.iterations());
  log.reset();
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_LogRegularFile)->Unit(benchmark::kMicrosecond);

void BM_LogFifoRead(benchmark::State& state) {
  fs::path const path = scratch("read.fifo");
  if (::mkfifo(path.c_str(), 0600) != 0) {
    state.SkipWithError("mkfifo failed");
    return;
  }
  int const reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    char block[1 << 16];
    while (!stop.load()) {
      pollfd p{reader, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::read(reader, block, sizeof block) <= 0 && stop.load()) break;
    }
  });
  std::unique_ptr<Log> log(tressolin::createOnDiskLog(path.string()));
  for (auto _ : state) writeEntry(*log);
  log.reset();
  stop = true;
  drain.join();
  ::close(reader);
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_LogFifoRead)->Unit(benchmark::kMicrosecond);

void BM_LogFullFifoDrops(benchmark::State& state) {
  fs::path const path = scratch("full.fifo");
  if (::mkfifo(path.c_str(), 0600) != 0) {
    state.SkipWithError("mkfifo failed");
    return;
  }
  int const reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int const filler = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  std::string const block(4096, 'x');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  std::unique_ptr<Log> log(tressolin::createOnDiskLog(path.string()));
  writeEntry(*log);  // waits kReaderWait for the reader, then the log takes it as stalled
  for (auto _ : state) writeEntry(*log);
  ::close(filler);
  log.reset();
  ::close(reader);
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_LogFullFifoDrops)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
