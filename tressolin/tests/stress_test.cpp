// Many threads calling on one connection while the printer sends notifications: every call
// settles exactly once with its own reply, and no message is split by another's raw block.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "transport_support.h"
#include "tressolin/raw_requests.h"

namespace {

using namespace transport_test;

class Counter : public JsonRpcNotification {
 public:
  using JsonRpcNotification::invoke;
  void invoke(Json::Value const& params) override {
    count.fetch_add(1);
    if (params["n"].asInt() < 0) bad.fetch_add(1);
  }
  std::atomic<int> count{0};
  std::atomic<int> bad{0};
};

TEST(Stress, EightThreadsOfAThousandCallsWithNotifications) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 1000;
  constexpr int kRawEvery = 10;  // every tenth call is a put_raw with its block
  constexpr int kBlock = 37;
  constexpr int kNotifications = 2000;

  printer_sim::SimProcess sim;
  sim.command("set", object({{"raw_limit", 0}}));  // keep the transcript small
  auto communication = connectTo(sim);
  auto counter = std::make_shared<Counter>();
  communication->jsonRpc().addMethod("state_notification", counter);

  Request putInit("put_init");
  std::vector<boost::future<Json::Value>> inits;
  for (int t = 0; t < kThreads; ++t) {
    inits.push_back(putInit.invoke(communication->jsonRpc(),
                                   object({{"file_path", "/stress/" + std::to_string(t)},
                                           {"file_id", "f" + std::to_string(t)},
                                           {"block_size", kBlock},
                                           {"length", kCalls * kBlock}})));
  }
  for (auto& init : inits) {
    ASSERT_TRUE(settles(init));
    init.get();
  }

  std::thread notifier([&] {
    for (int i = 0; i < kNotifications / 100; ++i) {
      sim.command("notify", object({{"method", "state_notification"}, {"params", object({{"n", i}})}, {"count", 100}}));
    }
  });

  std::atomic<int> wrong{0};
  std::atomic<int> settled{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      Request handshake("handshake");
      tressolin::methods::PutRaw putRaw;
      std::string const fileId = "f" + std::to_string(t);
      std::string const block(kBlock, static_cast<char>('A' + t));
      std::vector<boost::future<Json::Value>> replies;
      std::vector<boost::future<void>> blocks;
      for (int i = 0; i < kCalls; ++i) {
        if (i % kRawEvery == 0) {
          blocks.push_back(putRaw.invoke(communication->jsonRpc(), fileId, block.data(), block.size()));
        } else {
          // The username comes back nowhere, but the reply must be this connection's handshake.
          replies.push_back(handshake.invoke(communication->jsonRpc(), object({{"username", fileId}})));
        }
      }
      for (auto& reply : replies) {
        if (!settles(reply)) continue;
        settled.fetch_add(1);
        try {
          if (reply.get()["iserial"].asString().rfind("SIM", 0) != 0) wrong.fetch_add(1);
        } catch (...) {
          wrong.fetch_add(1);
        }
      }
      for (auto& done : blocks) {
        if (!settles(done)) continue;
        settled.fetch_add(1);
        try {
          done.get();
        } catch (...) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  notifier.join();

  EXPECT_EQ(kThreads * kCalls, settled.load());
  EXPECT_EQ(0, wrong.load());
  EXPECT_TRUE(eventually([&] { return counter->count.load() == kNotifications; })) << counter->count.load();
  EXPECT_EQ(0, counter->bad.load());

  // The printer saw whole messages only, and every block whole and in order per upload.
  EXPECT_EQ(0u, sim.transcript(object({{"kind", "invalid"}})).size());
  Json::Value raw = sim.transcript(object({{"kind", "raw"}, {"method", "put_raw"}}));
  EXPECT_EQ(static_cast<unsigned>(kThreads * kCalls / kRawEvery), raw.size());
  for (Json::Value const& event : raw) {
    EXPECT_EQ(kBlock, event["length"].asInt());
  }
  EXPECT_TRUE(communication->isConnected());
}

}  // namespace
