// libtelmora hot paths:
//   BM_Framing            bytes through the framer alone, in 4096-byte blocks (MB/s)
//   BM_DispatchNotify     ~150-byte notifications through framing, parsing and handler lookup
//                         (doubles:1 adds two floating-point temperatures to each)
//   BM_RoundTripSocket    request/reply over a loopback socket pair with a service thread on each
//                         side (calls/s, p50/p99 latency in microseconds)
// Build type: the tree's (RelWithDebInfo by default). Figures: bench/README.md.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "json_reader.h"
#include "telmora/jsonrpc.h"
#include "telmora/socket_peer.h"

namespace {

// A state notification of about 150 bytes, like the printer's; `doubles` adds two temperatures,
// which the JSON library decodes through a string stream each.
std::string notification(int i, bool doubles = false) {
  std::string s =
      R"({"jsonrpc":"2.0","method":"state_notification","params":{"info":{"current_process":)" +
      std::to_string(i) + R"(,"state":"idle","step":"running","progress":)" +
      std::to_string(i % 100) + (doubles ? R"(,"temps":[210.5,60.25])" : "") +
      R"(,"name":"esc\"aped"}}})";
  return s;
}

std::string stream(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += notification(i);
  return out;
}

void feedBlocks(JsonRpcStream& s, std::string const& data) {
  for (std::size_t pos = 0; pos < data.size(); pos += 4096) {
    s.feed(data.data() + pos, std::min<std::size_t>(4096, data.size() - pos));
  }
}

struct CountingSink : JsonMessageSink {
  void dispatch(std::string const& text) override {
    bytes += text.size();
    ++count;
  }
  std::size_t bytes = 0;
  std::size_t count = 0;
};

void BM_Framing(benchmark::State& state) {
  std::string data = stream(1 << 20);
  CountingSink sink;
  JsonReader reader(sink);
  for (auto _ : state) {
    feedBlocks(reader, data);
    benchmark::DoNotOptimize(sink.count);
  }
  if (sink.bytes != data.size() * state.iterations()) state.SkipWithError("framing lost bytes");
  state.SetBytesProcessed(static_cast<int64_t>(data.size() * state.iterations()));
}
BENCHMARK(BM_Framing);

class Counter : public JsonRpcNotification {
 public:
  using JsonRpcNotification::invoke;
  void invoke(Json::Value const& params) override { count += params.size(); }
  std::size_t count = 0;
};

void BM_DispatchNotify(benchmark::State& state) {
  bool doubles = state.range(0) != 0;
  std::string data;
  std::size_t messages = 0;
  for (; data.size() < (1 << 20); ++messages)
    data += notification(static_cast<int>(messages), doubles);
  JsonRpc rpc;
  auto handler = std::make_shared<Counter>();
  rpc.addMethod("state_notification", handler);
  // A few other registrations, as a printer has.
  for (int i = 0; i < 10; ++i) rpc.addMethod("other_" + std::to_string(i), handler);
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < data.size(); pos += 4096) {
      rpc.feedInput(data.data() + pos, std::min<std::size_t>(4096, data.size() - pos));
    }
  }
  if (handler->count != messages * state.iterations()) state.SkipWithError("notifications lost");
  state.SetItemsProcessed(static_cast<int64_t>(messages * state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(data.size() * state.iterations()));
  state.counters["bytes_per_msg"] =
      static_cast<double>(data.size()) / static_cast<double>(messages);
}
BENCHMARK(BM_DispatchNotify)->ArgName("doubles")->Arg(0)->Arg(1);

class Echo : public JsonRpcMethod {
 public:
  void invoke(Json::Value const& params, std::shared_ptr<Response> response) override {
    if (response) response->sendResult(params);  // a notification gets no answer
  }
};

// One waiting caller: the reply wakes it.
class Waiter : public JsonRpcCallback {
 public:
  void response(Json::Value const&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    cv_.notify_one();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
    done_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

void BM_RoundTripSocket(benchmark::State& state) {
  auto peers = JsonRpcSocketPeer::pair();
  auto host = peers.first;
  auto printer = peers.second;
  auto echo = std::make_shared<Echo>();
  printer->rpc.addMethod("echo", echo);
  host->start(host);
  printer->start(printer);

  Json::Value params(Json::objectValue);
  params["state"] = "idle";
  params["progress"] = 42;
  auto waiter = std::make_shared<Waiter>();
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    host->rpc.invoke("echo", params, waiter);
    waiter->wait();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTripSocket)->UseRealTime();

// Memory that idle connections keep after each once received and answered one large message: eight
// endpoints, each fed by its own thread (as each connection has its own service thread) a 15 MiB
// echo request, then left idle. `held_MB` is the heap in use while they idle, less what was in use
// before; the request and reply texts themselves are gone by then.
class DiscardOutput : public JsonRpcOutputStream {
 public:
  void write(char const*, unsigned long length) override { written += length; }
  unsigned long written = 0;
};

// Heap bytes in use, in every arena and in blocks mapped on their own.
std::size_t heapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void BM_IdleMemoryAfterLargeMessages(benchmark::State& state) {
  constexpr int kConnections = 8;
  std::string request = R"({"jsonrpc":"2.0","method":"echo","id":1,"params":{"blob":")" +
                        std::string(15u << 20, 'x') + R"("}})";
  auto echo = std::make_shared<Echo>();
  for (auto _ : state) {
    std::size_t before = heapInUse();
    std::vector<std::shared_ptr<DiscardOutput>> outputs;
    std::vector<std::unique_ptr<JsonRpc>> endpoints;
    for (int i = 0; i < kConnections; ++i) {
      outputs.push_back(std::make_shared<DiscardOutput>());
      endpoints.push_back(std::make_unique<JsonRpc>());
      endpoints.back()->setOutputStream(outputs.back());
      endpoints.back()->addMethod("echo", echo);
    }
    std::mutex mutex;
    std::condition_variable cv;
    int fed = 0;
    bool release = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
      threads.emplace_back([&, i] {
        JsonRpc& rpc = *endpoints[i];
        for (std::size_t pos = 0; pos < request.size(); pos += 4096) {
          rpc.feedInput(request.data() + pos, std::min<std::size_t>(4096, request.size() - pos));
        }
        std::unique_lock<std::mutex> lock(mutex);
        ++fed;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });  // idle, with its thread's buffers still alive
      });
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return fed == kConnections; });
    }
    std::size_t held = heapInUse() - before;
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    for (auto const& out : outputs) {
      if (out->written < (15u << 20))
        state.SkipWithError(("a reply was not written: " + std::to_string(out->written)).c_str());
    }
    state.counters["held_MB"] = static_cast<double>(held) / (1 << 20);
  }
}
BENCHMARK(BM_IdleMemoryAfterLargeMessages)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
