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

// The raw block of caller `t`'s call `i`: kBlock bytes that name both.
constexpr int kBlock = 37;
std::string blockText(int t, int i) {
  std::string text =
      std::string(1, static_cast<char>('A' + t)) + " call " + std::to_string(i) + " ";
  text.resize(kBlock, static_cast<char>('a' + t));
  return text;
}

std::string decodeBase64(std::string const& text) {
  static std::string const kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    std::size_t value = kAlphabet.find(c);
    if (value == std::string::npos) break;  // "=" padding ends the data
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

TEST(Stress, EightThreadsOfAThousandCallsWithNotifications) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 1000;
  constexpr int kRawEvery = 10;  // every tenth call is a put_raw with its block
  constexpr int kNotifications = 2000;

  printer_sim::SimProcess sim;
  // Blocks are small enough to keep whole in the transcript, so their contents can be checked.
  sim.command("set", object({{"raw_limit", kBlock}}));
  // Each call's reply is its own params: a reply handed to the wrong caller shows.
  sim.command("script", object({{"method", "ping"}, {"reply", object({{"echo", true}})}}));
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
      sim.command("notify", object({{"method", "state_notification"},
                                    {"params", object({{"n", i}})},
                                    {"count", 100}}));
    }
  });

  std::atomic<int> wrong{0};
  std::atomic<int> settled{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      Request ping("ping");
      tressolin::methods::PutRaw putRaw;
      std::string const fileId = "f" + std::to_string(t);
      std::vector<boost::future<Json::Value>> replies;
      std::vector<Json::Value> sent;
      std::vector<boost::future<void>> blocks;
      for (int i = 0; i < kCalls; ++i) {
        if (i % kRawEvery == 0) {
          std::string block = blockText(t, i);
          blocks.push_back(
              putRaw.invoke(communication->jsonRpc(), fileId, block.data(), block.size()));
        } else {
          sent.push_back(object({{"caller", t}, {"call", i}}));
          replies.push_back(ping.invoke(communication->jsonRpc(), sent.back()));
        }
      }
      for (std::size_t k = 0; k < replies.size(); ++k) {
        if (!settles(replies[k])) continue;
        settled.fetch_add(1);
        try {
          if (replies[k].get() != sent[k]) wrong.fetch_add(1);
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
  EXPECT_TRUE(eventually([&] { return counter->count.load() == kNotifications; }))
      << counter->count.load();
  EXPECT_EQ(0, counter->bad.load());

  // The printer saw whole messages only, and every block whole and in order per upload.
  EXPECT_EQ(0u, sim.transcript(object({{"kind", "invalid"}})).size());
  Json::Value raw = sim.transcript(object({{"kind", "raw"}, {"method", "put_raw"}}));
  ASSERT_EQ(static_cast<unsigned>(kThreads * kCalls / kRawEvery), raw.size());
  std::vector<int> nextCall(kThreads, 0);
  for (Json::Value const& event : raw) {
    std::string block = decodeBase64(event["data_b64"].asString());
    int caller = block.empty() ? -1 : block[0] - 'A';
    ASSERT_TRUE(caller >= 0 && caller < kThreads) << block;
    EXPECT_EQ(blockText(caller, nextCall[caller]), block);  // whole, and in each caller's order
    nextCall[caller] += kRawEvery;
  }
  EXPECT_TRUE(communication->isConnected());
}

}  // namespace
