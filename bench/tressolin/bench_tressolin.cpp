// The printer connection's call layer over loopback: sequential round trips (calls per second,
// p50/p99 latency, threads started per call) and notifications received per second.
//
// The peer is in-process: a JSON-RPC endpoint of our own on a loopback TCP socket, served by one
// thread, so the figures are the host side's and not the Python simulator's. BM_PingSimulator runs
// the same round trip against the simulated printer for comparison.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "printer_sim/sim_process.h"
#include "tressolin/address.h"
#include "tressolin/asynchronous_method.h"
#include "tressolin/connection.h"
#include "tressolin/log.h"

// Counts threads started anywhere in the process (Boost's futures included): this definition comes
// before libpthread's in symbol lookup.
static std::atomic<long> threadsStarted{0};
extern "C" int pthread_create(pthread_t* thread, pthread_attr_t const* attr, void* (*start)(void*),
                              void* arg) {
  using Real = int (*)(pthread_t*, pthread_attr_t const*, void* (*)(void*), void*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
  threadsStarted.fetch_add(1, std::memory_order_relaxed);
  return real(thread, attr, start, arg);
}

namespace {

// A discarding log, so the figures do not include writing the in-memory log without bound.
class QuietLog : public tressolin::Log {
 public:
  std::ostream& append(Metadata const&) override { return nullStream(); }
};

struct QuietGlobalLog {
  QuietGlobalLog() { tressolin::Log::setGlobalLog(new QuietLog, tressolin::Log::No); }
};

class SocketStream : public JsonRpcOutputStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  void write(char const* bytes, unsigned long length) override {
    while (length > 0) {
      ssize_t n = ::send(fd_, bytes, length, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("peer write failed");
      bytes += n;
      length -= static_cast<unsigned long>(n);
    }
  }

 private:
  int fd_;
};

class Pong : public JsonRpcMethod {
 public:
  void invoke(Json::Value const&, std::shared_ptr<Response> response) override {
    if (response) response->sendResult(true);
  }
};

// The printer side: one accepted connection, answered by a telmora endpoint on its own thread.
class Peer {
 public:
  Peer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listen_, 1);
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    if (fd_ >= 0) ::close(fd_);
  }
  std::string address() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

  // Sends `count` notifications as fast as the socket takes them.
  void notify(int count) {
    Json::Value params(Json::objectValue);
    params["info"]["state"] = "printing";
    for (int i = 0; i < count; ++i) {
      params["n"] = i;
      rpc_.invoke("state_notification", params, std::weak_ptr<JsonRpcCallback>());
    }
  }

 private:
  void serve() {
    fd_ = ::accept(listen_, nullptr, nullptr);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    stream_ = std::make_shared<SocketStream>(fd_);
    rpc_.setOutputStream(stream_);
    rpc_.addMethod("ping", pong_);
    ready_.store(true);
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      rpc_.feedInput(buffer, static_cast<unsigned long>(n));
    }
  }

 public:
  std::atomic<bool> ready_{false};

 private:
  int listen_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  JsonRpc rpc_;
  std::shared_ptr<SocketStream> stream_;
  std::shared_ptr<Pong> pong_ = std::make_shared<Pong>();
};

class Ping : public tressolin::AsynchronousMethod {
 public:
  Ping() : AsynchronousMethod("ping") {}
};

void report(benchmark::State& state, std::vector<double>& micros, long threads) {
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
  state.counters["threads_per_call"] =
      static_cast<double>(threads) / static_cast<double>(micros.size());
}

// How the reply reaches the caller: the call layer's future waited on directly, or converted on a
// continuation with Boost's default policy, or with boost::launch::async as the catalogue's
// generated methods do.
enum class Continuation { kNone, kDefault, kAsync };

void pingRoundTrips(benchmark::State& state, std::string const& address,
                    Continuation continuation) {
  static QuietGlobalLog quiet;
  tressolin::Communication link;
  link.connect(tressolin::Address(address));
  Ping ping;
  Json::Value none(Json::objectValue);
  std::vector<double> micros;
  long threadsBefore = threadsStarted.load();
  auto toBool = [](boost::future<Json::Value> reply) { return reply.get().asBool(); };
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (continuation == Continuation::kDefault) {
      benchmark::DoNotOptimize(
          ping.invoke(link.jsonRpc(), none).then(decltype(toBool)(toBool)).get());
    } else if (continuation == Continuation::kAsync) {
      benchmark::DoNotOptimize(ping.invoke(link.jsonRpc(), none)
                                   .then(boost::launch::async, decltype(toBool)(toBool))
                                   .get());
    } else {
      Json::Value reply = ping.invoke(link.jsonRpc(), none).get();
      benchmark::DoNotOptimize(reply);
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  report(state, micros, threadsStarted.load() - threadsBefore);
}

void BM_PingInProcessPeer(benchmark::State& state) {
  Peer peer;
  pingRoundTrips(state, peer.address(), Continuation::kNone);
}
BENCHMARK(BM_PingInProcessPeer)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PingInProcessPeerThen(benchmark::State& state) {
  Peer peer;
  pingRoundTrips(state, peer.address(), Continuation::kDefault);
}
BENCHMARK(BM_PingInProcessPeerThen)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PingInProcessPeerThenAsync(benchmark::State& state) {
  Peer peer;
  pingRoundTrips(state, peer.address(), Continuation::kAsync);
}
BENCHMARK(BM_PingInProcessPeerThenAsync)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PingSimulator(benchmark::State& state) {
  printer_sim::SimProcess sim;
  pingRoundTrips(state, sim.address(), Continuation::kNone);
}
BENCHMARK(BM_PingSimulator)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What the continuation thread of a reply costs by itself: a promise fulfilled after a default
// .then() was attached, against one run inline with boost::launch::sync and one on a
// boost::launch::async thread.
void BM_ContinuationThread(benchmark::State& state) {
  long threadsBefore = threadsStarted.load();
  long calls = 0;
  for (auto _ : state) {
    boost::promise<int> promise;
    auto next = promise.get_future().then([](boost::future<int> f) { return f.get() + 1; });
    promise.set_value(1);
    benchmark::DoNotOptimize(next.get());
    ++calls;
  }
  state.counters["threads_per_call"] =
      static_cast<double>(threadsStarted.load() - threadsBefore) / calls;
}
BENCHMARK(BM_ContinuationThread)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ContinuationInline(benchmark::State& state) {
  for (auto _ : state) {
    boost::promise<int> promise;
    auto next = promise.get_future().then(boost::launch::sync,
                                          [](boost::future<int> f) { return f.get() + 1; });
    promise.set_value(1);
    benchmark::DoNotOptimize(next.get());
  }
}
BENCHMARK(BM_ContinuationInline)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ContinuationAsync(benchmark::State& state) {
  long threadsBefore = threadsStarted.load();
  long calls = 0;
  for (auto _ : state) {
    boost::promise<int> promise;
    auto next = promise.get_future().then(boost::launch::async,
                                          [](boost::future<int> f) { return f.get() + 1; });
    promise.set_value(1);
    benchmark::DoNotOptimize(next.get());
    ++calls;
  }
  state.counters["threads_per_call"] =
      static_cast<double>(threadsStarted.load() - threadsBefore) / calls;
}
BENCHMARK(BM_ContinuationAsync)->UseRealTime()->Unit(benchmark::kMicrosecond);

class Counting : public JsonRpcNotification {
 public:
  using JsonRpcNotification::invoke;
  void invoke(Json::Value const& params) override {
    benchmark::DoNotOptimize(params["info"]["state"].asCString());
    count.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<long> count{0};
};

// Notifications sent by the peer in bursts of range(0), received, parsed and dispatched to a
// handler on the connection's service thread.
void BM_Notifications(benchmark::State& state) {
  static QuietGlobalLog quiet;
  Peer peer;
  tressolin::Communication link;
  link.connect(tressolin::Address(peer.address()));
  auto handler = std::make_shared<Counting>();
  link.jsonRpc().addMethod("state_notification", handler);
  while (!peer.ready_.load()) std::this_thread::yield();
  int const burst = static_cast<int>(state.range(0));
  long expected = 0;
  for (auto _ : state) {
    expected += burst;
    peer.notify(burst);
    while (handler->count.load(std::memory_order_relaxed) < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(expected);
}
BENCHMARK(BM_Notifications)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
