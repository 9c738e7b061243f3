// Two endpoints calling each other, joined by an in-memory stream and by a real socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include "telmora/socket_peer.h"
#include "test_support.h"

using namespace telmora_test;

namespace {

// ---- the two links

// Each side's writes queue up in memory; pump() carries them across in small, odd-sized blocks so
// that every message crosses block boundaries.
class MemoryLink {
 public:
  class Queue : public JsonRpcOutputStream {
   public:
    void write(char const* bytes, unsigned long length) override {
      std::lock_guard<std::mutex> lock(mutex_);
      data_.append(bytes, length);
    }
    std::string take() {
      std::lock_guard<std::mutex> lock(mutex_);
      std::string out;
      out.swap(data_);
      return out;
    }

   private:
    std::mutex mutex_;
    std::string data_;
  };

  MemoryLink() {
    a_.setOutputStream(aOut_);
    b_.setOutputStream(bOut_);
  }
  JsonRpc& a() { return a_; }
  JsonRpc& b() { return b_; }
  JsonRpcOutputStream& aWire() { return *aOut_; }

  bool waitFor(std::function<bool()> const& done) {
    for (int round = 0; round < 1000 && !done(); ++round) pump();
    return done();
  }

 private:
  void pump() {
    carry(aOut_->take(), b_);
    carry(bOut_->take(), a_);
  }
  static void carry(std::string const& bytes, JsonRpc& to) {
    for (std::size_t pos = 0; pos < bytes.size(); pos += 7) {
      to.feedInput(bytes.data() + pos, std::min<std::size_t>(7, bytes.size() - pos));
    }
  }

  std::shared_ptr<Queue> aOut_ = std::make_shared<Queue>();
  std::shared_ptr<Queue> bOut_ = std::make_shared<Queue>();
  JsonRpc a_;
  JsonRpc b_;
};

class SocketLink {
 public:
  SocketLink() { std::tie(a_, b_) = JsonRpcSocketPeer::pair(); }
  // Handlers are registered before the service threads start.
  void start() {
    a_->start(a_);
    b_->start(b_);
  }
  ~SocketLink() {
    a_->stop();
    b_->stop();
  }
  JsonRpc& a() { return a_->rpc; }
  JsonRpc& b() { return b_->rpc; }
  JsonRpcOutputStream& aWire() { return *a_; }

  bool waitFor(std::function<bool()> const& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  std::shared_ptr<JsonRpcSocketPeer> a_;
  std::shared_ptr<JsonRpcSocketPeer> b_;
};

// ---- the conversation

// Thread-safe record of what arrived where.
struct Inbox {
  void put(std::string const& key, Json::Value const& value) {
    std::lock_guard<std::mutex> lock(mutex);
    items[key].push_back(value);
  }
  std::size_t count(std::string const& key) {
    std::lock_guard<std::mutex> lock(mutex);
    return items[key].size();
  }
  std::vector<Json::Value> get(std::string const& key) {
    std::lock_guard<std::mutex> lock(mutex);
    return items[key];
  }
  std::mutex mutex;
  std::map<std::string, std::vector<Json::Value>> items;
};

std::string binaryPayload(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = "{}[]\"\\x\0\xff"[i % 9];
  return bytes;
}

// Handlers of both sides. B serves "add", "defer" (answers three held requests in reverse order),
// "put_raw" (a raw payload follows the request) and the notification "note"; A serves "mul" and the
// notification "frame", which is followed by a 16-byte header and then the image bytes it
// announces.
struct Conversation {
  template <class Link>
  void install(Link& link) {
    JsonRpc& b = link.b();
    JsonRpc& a = link.a();
    add = std::make_shared<FunctionMethod>([](Json::Value const& p, JsonRpcReply const& r) {
      r.sendResult(p[0].asInt() + p[1].asInt());
    });
    mul = std::make_shared<FunctionMethod>([](Json::Value const& p, JsonRpcReply const& r) {
      r.sendResult(p[0].asInt() * p[1].asInt());
    });
    defer = std::make_shared<FunctionMethod>([this](Json::Value const&, JsonRpcReply const& r) {
      if (!r.expected()) return;  // nothing to hold for a notification
      std::lock_guard<std::mutex> lock(deferMutex);
      deferred.push_back(r.response());
      if (deferred.size() == 3) {
        for (int i = 2; i >= 0; --i) deferred[i]->sendResult(deferred[i]->id());
        deferred.clear();
      }
    });
    putRaw =
        std::make_shared<FunctionMethod>([this, &b](Json::Value const& p, JsonRpcReply const& r) {
          b.setRawHandler(makeRawHandler([this, r](char* bytes, unsigned long n) {
                            inbox.put("put_raw", Json::Value(std::string(bytes, n)));
                            r.sendResult(static_cast<Json::UInt64>(n));
                          }),
                          p["length"].asUInt());
        });
    note = std::make_shared<FunctionNotification>(
        [this](Json::Value const& p) { inbox.put("note", p); });
    frame = std::make_shared<FunctionNotification>([this, &a](Json::Value const&) {
      a.setRawHandler(makeRawHandler([this, &a](char* header, unsigned long) {
                        unsigned long length = std::stoul(std::string(header, 16));
                        a.setRawHandler(makeRawHandler([this](char* image, unsigned long n) {
                                          inbox.put("frame", Json::Value(std::string(image, n)));
                                        }),
                                        length);
                      }),
                      16);
    });
    b.addMethod("add", add);
    b.addMethod("defer", defer);
    b.addMethod("put_raw", putRaw);
    b.addMethod("note", note);
    a.addMethod("mul", mul);
    a.addMethod("frame", frame);
  }

  std::shared_ptr<JsonRpcCallback> record(std::string const& key) {
    return std::make_shared<FunctionCallback>(
        [this, key](Json::Value const& m) { inbox.put(key, m); });
  }

  template <class Link>
  void run(Link& link) {
    JsonRpc& a = link.a();
    JsonRpc& b = link.b();

    // Requests both ways.
    a.invokeShared("add", parse("[2,3]"), record("add"));
    b.invokeShared("mul", parse("[4,5]"), record("mul"));
    ASSERT_TRUE(link.waitFor([&] { return inbox.count("add") && inbox.count("mul"); }));
    EXPECT_EQ(5, inbox.get("add")[0]["result"].asInt());
    EXPECT_EQ(20, inbox.get("mul")[0]["result"].asInt());

    // A notification.
    a.invokeShared("note", parse(R"({"n":1})"), nullptr);
    ASSERT_TRUE(link.waitFor([&] { return inbox.count("note") == 1; }));
    EXPECT_EQ(1, inbox.get("note")[0]["n"].asInt());

    // Replies out of order still reach the right callers.
    for (int i = 0; i < 3; ++i)
      a.invokeShared("defer", Json::Value(Json::objectValue), record("defer" + std::to_string(i)));
    ASSERT_TRUE(link.waitFor(
        [&] { return inbox.count("defer0") && inbox.count("defer1") && inbox.count("defer2"); }));
    for (int i = 0; i < 3; ++i) {
      Json::Value reply = inbox.get("defer" + std::to_string(i))[0];
      EXPECT_EQ(reply["id"], reply["result"]);
    }

    // A raw block after a request.
    std::string payload = binaryPayload(10000);
    Json::Value params(Json::objectValue);
    params["length"] = static_cast<Json::UInt64>(payload.size());
    a.invokeRaw("put_raw", params, payload.data(), payload.size(), record("put_raw_reply"));
    ASSERT_TRUE(link.waitFor([&] { return inbox.count("put_raw_reply") == 1; }));
    EXPECT_EQ(10000, inbox.get("put_raw_reply")[0]["result"].asInt());
    ASSERT_EQ(1u, inbox.count("put_raw"));
    EXPECT_EQ(payload, inbox.get("put_raw")[0].asString());

    // Chained raw blocks after a notification: a 16-byte header, then the bytes it announces.
    std::string image = binaryPayload(3000);
    char header[17];
    std::snprintf(header, sizeof header, "%016zu", image.size());
    std::string raw = std::string(header, 16) + image;
    b.invokeRaw("frame", Json::Value(Json::objectValue), raw.data(), raw.size(), nullptr);
    ASSERT_TRUE(link.waitFor([&] { return inbox.count("frame") == 1; }));
    EXPECT_EQ(image, inbox.get("frame")[0].asString());

    // Unknown methods and junk are answered with error replies; the link carries on.
    a.invokeShared("nope", Json::Value(Json::objectValue), record("nope"));
    ASSERT_TRUE(link.waitFor([&] { return inbox.count("nope") == 1; }));
    EXPECT_EQ(-32601, inbox.get("nope")[0]["error"]["code"].asInt());
    link.aWire().write("{]", 2);
    a.invokeShared("add", parse("[10,20]"), record("add"));
    ASSERT_TRUE(link.waitFor([&] { return inbox.count("add") == 2; }));
    EXPECT_EQ(30, inbox.get("add")[1]["result"].asInt());
  }

  Inbox inbox;
  std::mutex deferMutex;
  std::vector<std::shared_ptr<JsonRpcMethod::Response>> deferred;
  std::shared_ptr<JsonRpcMethod> add, mul, defer, putRaw;
  std::shared_ptr<JsonRpcNotification> note, frame;
};

TEST(EndpointPairTest, OverAnInMemoryStream) {
  MemoryLink link;
  Conversation c;
  c.install(link);
  c.run(link);
}

TEST(EndpointPairTest, OverASocketPair) {
  SocketLink link;
  Conversation c;
  c.install(link);
  link.start();
  c.run(link);
}

// Many threads on each side call the other side at once; every reply reaches its own caller.
TEST(EndpointPairTest, ConcurrentCallsBothWaysOverASocketPair) {
  SocketLink link;
  Conversation c;
  c.install(link);
  link.start();

  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::atomic<int> wrong{0};
  std::atomic<int> done{0};
  auto caller = [&](JsonRpc& rpc, char const* method, int seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < kCalls; ++i) {
      int x = static_cast<int>(rng() % 1000), y = static_cast<int>(rng() % 1000);
      auto reply = std::make_shared<std::promise<Json::Value>>();
      auto future = reply->get_future();
      Json::Value params(Json::arrayValue);
      params.append(x);
      params.append(y);
      rpc.invokeShared(method, params,
                       std::make_shared<FunctionCallback>(
                           [reply](Json::Value const& m) { reply->set_value(m); }));
      if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ++wrong;
        return;
      }
      int expected = std::string(method) == "add" ? x + y : x * y;
      if (future.get()["result"].asInt() != expected) ++wrong;
      ++done;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(caller, std::ref(link.a()), "add", t);
    threads.emplace_back(caller, std::ref(link.b()), "mul", 100 + t);
  }
  // Meanwhile handlers come and go on the side being called.
  auto spare = std::make_shared<FunctionNotification>([](Json::Value const&) {});
  for (int i = 0; i < 500; ++i) {
    link.b().addMethod("spare", spare);
    link.b().removeMethod("spare");
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(2 * kThreads * kCalls, done.load());
}

// The end of the connection: the peer closing its socket ends the reading side, and calls still
// waiting are answered with a null message when the endpoint goes.
TEST(EndpointPairTest, PendingCallsEndWithTheConnection) {
  struct Held {
    void push_back(std::shared_ptr<JsonRpcMethod::Response> r) {
      std::lock_guard<std::mutex> lock(mutex);
      responses.push_back(std::move(r));
    }
    std::size_t size() {
      std::lock_guard<std::mutex> lock(mutex);
      return responses.size();
    }
    std::shared_ptr<JsonRpcMethod::Response> at(std::size_t i) {
      std::lock_guard<std::mutex> lock(mutex);
      return responses.at(i);
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<JsonRpcMethod::Response>> responses;
  };
  auto held = std::make_shared<Held>();
  auto sink = std::make_shared<FunctionMethod>(
      [held](Json::Value const&, JsonRpcReply const& r) { held->push_back(r.response()); });
  Inbox inbox;
  {
    SocketLink link;
    link.b().addMethod("sink", sink);
    link.start();
    link.a().invokeShared(
        "sink", Json::Value(Json::objectValue),
        std::make_shared<FunctionCallback>([&](Json::Value const& m) { inbox.put("r", m); }));
    ASSERT_TRUE(link.waitFor([&] { return held->size() == 1; }));
  }
  ASSERT_EQ(1u, inbox.count("r"));
  EXPECT_TRUE(inbox.get("r")[0].isNull());
  EXPECT_THROW(held->at(0)->sendResult(1), std::runtime_error);
}

// ---- a peer let go on its own service thread

// Runs `body` in a child process: "" when it exits with status 0, else how it ended. An abort
// (a thread that joins itself ends the process) or, under a sanitizer, a use of freed memory then
// fails the case alone.
std::string endingOf(int (*body)()) {
  std::fflush(nullptr);
  pid_t const child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) std::exit(body());
  int status = 0;
  auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t ended = 0;
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return "still running after 60 s";
  }
  if (WIFSIGNALED(status)) return std::string("ended by ") + ::strsignal(WTERMSIG(status));
  return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
}

bool within10s(std::function<bool()> const& done) {
  auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The one reference to a peer apart from those of the peer's own threads, which a handler or
// callback on its service thread lets go.
struct Owner {
  std::shared_ptr<JsonRpcSocketPeer> peer;
};

// A token that the peer's write observer holds (the observer, if given, sees every write as
// before): it goes with the peer's members, so once it has gone the destructor's body has run and
// the peer is going (its endpoint, declared before them, goes last).
std::weak_ptr<void> watch(JsonRpcSocketPeer& peer,
                          std::function<void(char const*, unsigned long)> observer = nullptr) {
  auto token = std::make_shared<int>(0);
  peer.setWriteObserver([token, observer](char const* bytes, unsigned long length) {
    if (observer) observer(bytes, length);
  });
  return token;
}

// Child statuses: 0 clean, 2 no reply, 3 the other side saw no end of the connection, 4 the peer's
// destructor did not run, 5 stop() threw on its own service thread.

// A handler drops its own peer after replying. With the request sent first, it is waiting when the
// peer starts, so the handler may run before start() has returned.
int aHandlerDropsItsPeer(bool requestFirst) {
  auto peers = JsonRpcSocketPeer::pair();
  std::shared_ptr<JsonRpcSocketPeer> host = std::move(peers.first);
  auto owner = std::make_shared<Owner>(Owner{std::move(peers.second)});
  std::weak_ptr<void> const printer = watch(*owner->peer);
  auto quit = std::make_shared<FunctionMethod>([owner](Json::Value const&, JsonRpcReply const& r) {
    r.sendResult(true);
    owner->peer.reset();
  });
  owner->peer->rpc.addMethod("quit", quit);
  host->start(host);
  if (!requestFirst) owner->peer->start(owner->peer);
  auto replied = std::make_shared<std::atomic<bool>>(false);
  host->rpc.invokeShared("quit", Json::Value(Json::objectValue),
                         std::make_shared<FunctionCallback>([replied](Json::Value const& m) {
                           if (m["result"].asBool()) *replied = true;
                         }));
  if (requestFirst) owner->peer->start(owner->peer);
  if (!within10s([&] { return replied->load(); })) return 2;
  if (!within10s([&] { return host->ended(); })) return 3;
  if (!within10s([&] { return printer.expired(); })) return 4;
  host.reset();
  return 0;
}

// A reply callback on the caller's service thread drops the caller's peer.
int aReplyCallbackDropsItsPeer() {
  auto peers = JsonRpcSocketPeer::pair();
  auto owner = std::make_shared<Owner>(Owner{std::move(peers.first)});
  std::shared_ptr<JsonRpcSocketPeer> printer = std::move(peers.second);
  std::weak_ptr<void> const host = watch(*owner->peer);
  auto ping = std::make_shared<FunctionMethod>(
      [](Json::Value const&, JsonRpcReply const& r) { r.sendResult("pong"); });
  printer->rpc.addMethod("ping", ping);
  owner->peer->start(owner->peer);
  printer->start(printer);
  auto replied = std::make_shared<std::atomic<bool>>(false);
  owner->peer->rpc.invokeShared(
      "ping", Json::Value(Json::objectValue),
      std::make_shared<FunctionCallback>([owner, replied](Json::Value const& m) {
        if (m["result"].asString() == "pong") *replied = true;
        owner->peer.reset();
      }));
  if (!within10s([&] { return replied->load(); })) return 2;
  if (!within10s([&] { return printer->ended(); })) return 3;
  if (!within10s([&] { return host.expired(); })) return 4;
  printer.reset();
  return 0;
}

// The owner lets the peer go while its service thread writes a reply, so that the write holds the
// last reference (as the round-trip benchmark's last reply may, on a loaded machine).
int theOwnerLetsGoDuringAReply() {
  auto peers = JsonRpcSocketPeer::pair();
  std::shared_ptr<JsonRpcSocketPeer> host = std::move(peers.first);
  std::shared_ptr<JsonRpcSocketPeer> printer = std::move(peers.second);
  auto writing = std::make_shared<std::promise<void>>();
  auto released = std::make_shared<std::promise<void>>();
  auto first = std::make_shared<std::atomic<bool>>(true);
  std::weak_ptr<void> const gone =
      watch(*printer, [writing, released, first](char const*, unsigned long) {
        if (!first->exchange(false)) return;
        writing->set_value();
        released->get_future().wait();
      });
  auto ping = std::make_shared<FunctionMethod>(
      [](Json::Value const&, JsonRpcReply const& r) { r.sendResult("pong"); });
  printer->rpc.addMethod("ping", ping);
  host->start(host);
  printer->start(printer);
  auto replied = std::make_shared<std::atomic<bool>>(false);
  host->rpc.invokeShared("ping", Json::Value(Json::objectValue),
                         std::make_shared<FunctionCallback>([replied](Json::Value const& m) {
                           if (m["result"].asString() == "pong") *replied = true;
                         }));
  writing->get_future().wait();
  printer.reset();
  released->set_value();
  if (!within10s([&] { return replied->load(); })) return 2;
  if (!within10s([&] { return host->ended(); })) return 3;
  if (!within10s([&] { return gone.expired(); })) return 4;
  host.reset();
  return 0;
}

// A handler stops its own peer: the socket is shut down and the thread ends once the handler has
// returned; the owner's later release joins it.
int aHandlerStopsItsPeer() {
  auto peers = JsonRpcSocketPeer::pair();
  std::shared_ptr<JsonRpcSocketPeer> host = std::move(peers.first);
  std::shared_ptr<JsonRpcSocketPeer> printer = std::move(peers.second);
  JsonRpcSocketPeer* const own = printer.get();
  auto threw = std::make_shared<std::atomic<bool>>(false);
  auto stop =
      std::make_shared<FunctionMethod>([own, threw](Json::Value const&, JsonRpcReply const& r) {
        r.sendResult(true);
        try {
          own->stop();
        } catch (std::exception const&) {
          *threw = true;
        }
      });
  printer->rpc.addMethod("stop", stop);
  host->start(host);
  printer->start(printer);
  host->rpc.invokeShared("stop", Json::Value(Json::objectValue), nullptr);
  if (!within10s([&] { return printer->ended(); })) return 3;
  if (*threw) return 5;
  if (!within10s([&] { return host->ended(); })) return 3;
  printer.reset();
  host.reset();
  return 0;
}

// The last reference to a peer may go on its own service thread: the peer never joins that thread
// from itself ("Resource deadlock avoided", which aborts the process) and touches nothing of itself
// once gone. Each case in a child process.
TEST(EndpointPairTest, APeerLetGoOnItsOwnServiceThreadEndsCleanly) {
  struct Case {
    char const* what;
    int (*body)();
  } const cases[] = {
      {"a handler drops its own peer", [] { return aHandlerDropsItsPeer(false); }},
      {"a handler drops its own peer while it starts", [] { return aHandlerDropsItsPeer(true); }},
      {"a reply callback drops its own peer", aReplyCallbackDropsItsPeer},
      {"the owner lets go while the service thread writes a reply", theOwnerLetsGoDuringAReply},
      {"a handler stops its own peer", aHandlerStopsItsPeer},
  };
  for (Case const& c : cases) EXPECT_EQ("", endingOf(c.body)) << c.what;
}

}  // namespace
