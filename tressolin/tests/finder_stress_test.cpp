// The finder from several threads at once: searches started and stopped, credentials changed,
// printers looked up and connected, and finders destroyed while their searches run. Meant for the
// ThreadSanitizer build as much as for the plain one (the lock order: the finder's lock before the
// interpreter lock, never the reverse, never held while waiting).
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <boost/thread/future.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "finder_support.h"
#include "transport_support.h"
#include "tressolin/printer.h"
#include "tressolin/printer_finder.h"

using finder_test::py;
using transport_test::settles;
using tressolin::PrinterFinder;
using tressolin::PrinterInfo;

namespace {

TEST(FinderStress, DiscoveryConnectionAndDestructionFromSeveralThreads) {
  PrinterFinder shared;  // starts the interpreter before the package is told anything
  py("control.reset()\n"
     "control.set_printers([{'uid': 'a:b:%d' % i, 'address': 'tcp:127.0.0.1:1', 'connection_type': "
     "'usb'}\n"
     "                      for i in range(5)])");
  printer_sim::SimProcess usb(transport_test::unixSocket());
  auto network =
      finder_test::simAt9999({"--auth", "token", "--token-checker",
                              TRESSOLIN_SOURCE_ROOT "/testing/printer-sim/pavlet_tokens.py:check"});
  Json::Value set(Json::objectValue);
  set["handshake"]["iserial"] = "X1";
  network->command("set", set);
  shared.setUsernameOnly("ann");
  shared.setClientSecret("s3cret");

  std::atomic<int> reported{0}, connectedPrinters{0}, failures{0};
  auto count = [&](PrinterInfo&&) { ++reported; };
  int const rounds = 6;
  std::vector<std::thread> threads;
  // Searches on the shared finder, two threads racing each other.
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        try {
          boost::future<void> search = shared.findPrinters(count);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          auto stop = shared.stopFindingPrinters();
          if (!settles(stop)) ++failures;
        } catch (std::exception const&) {
          ++failures;
        }
      }
    });
  // Credentials changing under the connections.
  threads.emplace_back([&] {
    for (int i = 0; i < rounds * 20; ++i) {
      shared.setGallivexInfo("ann", "gx-" + std::to_string(i));
      shared.setClientSecret("s3cret");
      shared.setUsernameOnly("ann");
    }
  });
  // Lookups and connections of both kinds.
  threads.emplace_back([&] {
    for (int i = 0; i < rounds; ++i) {
      boost::future<PrinterInfo> lookup = shared.findByIp(network->host());
      if (!settles(lookup)) {
        ++failures;
        continue;
      }
      auto futures = shared.connectPrinter(lookup.get());
      PrinterInfo usbRecord;
      usbRecord.address = usb.address();
      usbRecord.connectionType = PrinterInfo::Usb;
      auto plain = shared.connectPrinter(usbRecord);
      for (auto* f : {&futures.first, &plain.first}) {
        if (settles(*f) && f->get()->Ping().get())
          ++connectedPrinters;
        else
          ++failures;
      }
    }
  });
  // Finders of their own, destroyed while they search.
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        auto own = std::make_unique<PrinterFinder>();
        own->setGallivexInfo("ann", "gx");
        boost::future<void> search = own->findPrinters(count);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        own.reset();
        if (!settles(search)) ++failures;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(2 * rounds, connectedPrinters.load());
  EXPECT_GT(reported.load(), 0);
  py("control.reset()");
}

}  // namespace
