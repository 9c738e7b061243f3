// Printer calls while the global log writes into a FIFO whose reader has stopped reading: every
// call logs its parameters and its response, and none of that may hold a call or the connection,
// whether the log's buffer still has room or is full and drops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_impl.h"
#include "log_support.h"
#include "transport_support.h"
#include "tressolin/log.h"

namespace fs = std::filesystem;

namespace {

using namespace transport_test;
using log_test::SigpipeIgnored;
using log_test::takeAll;
using tressolin::Log;

TEST(LogBesideCalls, PingsSettleWhileTheLogsReaderHasStopped) {
  struct Case {
    char const* name;
    std::size_t bound;  // of the log's buffer; 0 for the default
    bool ignorePipe;    // as Node.js runs, where the threads that log write into the FIFO
  };
  for (Case const c : {Case{"default buffer", 0, false}, Case{"small buffer", 16 << 10, false},
                       Case{"default buffer, SIGPIPE ignored", 0, true},
                       Case{"small buffer, SIGPIPE ignored", 16 << 10, true}}) {
    SCOPED_TRACE(c.name);
    SigpipeIgnored const sigpipe(c.ignorePipe);
    printer_sim::SimProcess sim(unixSocket());
    // Each reply is the call's parameters, so that both of its entries are long.
    sim.command("script", object({{"method", "ping"}, {"reply", object({{"echo", true}})}}));
    auto communication = connectTo(sim);

    fs::path const fifo =
        fs::temp_directory_path() / ("tressolin_log_beside_calls_" + std::to_string(::getpid()));
    fs::remove(fifo);
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    int const reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_LE(0, reader);
    // The reader stopped with the pipe full: the log has no room from its first entry on.
    int const filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_LE(0, filler);
    std::string const block(4096, 'x');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    ::close(filler);
    std::unique_ptr<Log> log;
    if (c.bound == 0) {
      log.reset(tressolin::createOnDiskLog(fifo.string()));
    } else {
      auto small = std::make_unique<tressolin::OnDiskLog>(fifo.string(), c.bound);
      ASSERT_TRUE(small->isOpen());
      log = std::move(small);
    }
    // As the JavaScript module's setLog does: what the process logged so far goes first.
    Log::setGlobalLog(log.get(), Log::Yes);

    Request ping("ping");
    std::vector<boost::future<Json::Value>> replies;
    for (int i = 0; i < 200; ++i)
      replies.push_back(ping.invoke(communication->jsonRpc(),
                                    object({{"n", i}, {"pad", std::string(300, 'p')}})));
    int settled = 0, failed = 0;
    for (auto& reply : replies) {
      if (!settles(reply, std::chrono::milliseconds(30000))) continue;
      ++settled;
      try {
        reply.get();
      } catch (std::exception const& e) {
        if (++failed == 1) ADD_FAILURE() << "a ping failed: " << e.what();
      }
    }
    EXPECT_EQ(200, settled);
    EXPECT_EQ(0, failed);
    auto after = ping.invoke(communication->jsonRpc(), noParams());
    EXPECT_EQ("<value>", failureText(after)) << "a call after the batch";
    EXPECT_TRUE(communication->isConnected());

    Log::setGlobalLog(tressolin::createInMemoryLog(), Log::No);
    // The reader comes back while the log ends, and gets what the log kept of the calls. A log
    // whose end hangs is left behind rather than waited for.
    auto ending = std::make_shared<std::promise<void>>();
    std::future<void> ended = ending->get_future();
    std::thread([ending, owned = std::shared_ptr<Log>(std::move(log))]() mutable {
      owned.reset();
      ending->set_value();
    }).detach();
    std::string bytes;
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ended.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until)
      bytes += takeAll(reader);
    EXPECT_EQ(std::future_status::ready, ended.wait_for(std::chrono::seconds(0)))
        << "the log's end hung";
    bytes += takeAll(reader);
    ::close(reader);
    fs::remove(fifo);
    EXPECT_NE(std::string::npos, bytes.find("ping parameters: ")) << bytes.size() << " bytes";
    if (c.bound != 0) {
      EXPECT_NE(std::string::npos, bytes.find(": the log's reader did not take them\n"))
          << "the small buffer dropped nothing";
    }
  }
}

}  // namespace
