// The finder's continuous search through our Python package's detector, and the lookup of a
// printer by IP address against the simulated printer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <nestora/nestora.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/optional.hpp>
#include <boost/thread/future.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "finder_support.h"
#include "printer_finder_private.h"
#include "transport_support.h"
#include "tressolin/printer_finder.h"

using finder_test::failureOf;
using finder_test::py;
using finder_test::pyText;
using finder_test::settled;
using transport_test::eventually;
using transport_test::failureText;
using transport_test::settles;
using tressolin::PrinterFinder;
using tressolin::PrinterInfo;

namespace {

// Everything a search reported, safe to read from the test's thread.
struct Found {
  std::mutex mutex;
  std::vector<PrinterInfo> records;

  std::function<void(PrinterInfo&&)> callback() {
    return [this](PrinterInfo&& info) {
      std::lock_guard<std::mutex> lock(mutex);
      records.push_back(std::move(info));
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return records.size();
  }
  std::map<std::string, PrinterInfo> byUid() {
    std::lock_guard<std::mutex> lock(mutex);
    std::map<std::string, PrinterInfo> out;
    for (auto const& r : records) out[r.uid] = r;
    return out;
  }
};

class Finder : public ::testing::Test {
 protected:
  void SetUp() override { py("control.reset()"); }
  void TearDown() override { py("control.reset()"); }

  // Waits a while for records that must not come.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

  PrinterFinder finder;
};

char const kThreePrinters[] =
    "control.set_printers([\n"
    "  {'uid': '12ab:0007:SER1', 'address': 'tcp:127.0.0.1:9999', 'connection_type': 'network',\n"
    "   'machine_name': 'Bench', 'ssl_port': '8443', 'firmware': {'major': 2}},\n"
    "  {'uid': '12ab:0008:SER2', 'address': 'unix:/tmp/printer', 'connection_type': 'usb'},\n"
    "  {'uid': '12ab:0009:SER3', 'address': 'tcp:127.0.0.1:9998', 'connection_type': 'reflector',\n"
    "   'machine_name': ''},\n"
    "  {'uid': '12ab:000a:SER4', 'address': 'tcp:127.0.0.1:1', 'connection_type': 'Network'}])\n";

TEST_F(Finder, ReportsEachRecordWithItsFields) {
  py(kThreePrinters);
  for (bool cloud : {false, true}) {
    SCOPED_TRACE(cloud ? "with a Gallivex token" : "without");
    if (cloud) finder.setGallivexInfo("ann", "gx-token");
    Found found;
    boost::future<void> search = finder.findPrinters(found.callback());
    size_t const expected = cloud ? 4 : 3;  // relay printers only for a cloud account
    ASSERT_TRUE(eventually([&] { return found.size() >= expected; }));
    ASSERT_TRUE(settled(finder.stopFindingPrinters()));
    EXPECT_TRUE(search.is_ready());

    auto records = found.byUid();
    ASSERT_EQ(expected, records.size());
    PrinterInfo const& network = records["12ab:0007:SER1"];
    EXPECT_EQ("tcp:127.0.0.1:9999", network.address);
    EXPECT_EQ("Bench", network.machineName);
    EXPECT_EQ(PrinterInfo::Network, network.connectionType);
    Json::Value rest(Json::objectValue);
    rest["ssl_port"] = "8443";
    rest["firmware"]["major"] = 2;
    EXPECT_EQ(rest, network.info);  // the four taken members are gone, the others stay

    PrinterInfo const& usb = records["12ab:0008:SER2"];
    EXPECT_EQ(PrinterInfo::Usb, usb.connectionType);
    EXPECT_EQ("", usb.machineName);
    EXPECT_EQ(Json::Value(Json::objectValue), usb.info);
    EXPECT_EQ(PrinterInfo::Invalid, records["12ab:000a:SER4"].connectionType);  // exact texts only
    EXPECT_EQ(cloud, records.count("12ab:0009:SER3") == 1);
    if (cloud) {
      EXPECT_EQ(PrinterInfo::Reflector, records["12ab:0009:SER3"].connectionType);
    }
  }
  EXPECT_EQ("[None, 'gx-token']",
            pyText("[a['gallivex_token'] for _, a in control.calls('detect')]"));
}

TEST_F(Finder, MalformedRecordsAndFailingCallbacksSkipOnePrinter) {
  // A float the conversion refuses, a uid that is no text, and a record the callback throws on.
  py("control.set_printers([\n"
     "  {'uid': 'a:b:FLOAT', 'address': 'tcp:127.0.0.1:1', 'connection_type': 'usb', 'rssi': "
     "-4.5},\n"
     "  {'uid': 'a:b:THROW', 'address': 'tcp:127.0.0.1:2', 'connection_type': 'usb'}])\n"
     "control._printers.append({'uid': 'a:b:OBJ', 'address': 'tcp:127.0.0.1:3', 'connection_type': "
     "'usb',\n"
     "                          'machine_name': {'not': 'text'}})\n");
  Found found;
  auto inner = found.callback();
  std::atomic<int> thrown{0};
  boost::future<void> search = finder.findPrinters([&](PrinterInfo&& info) {
    if (info.uid == "a:b:THROW") {
      ++thrown;
      throw std::runtime_error("consumer failed");
    }
    inner(std::move(info));
  });
  ASSERT_TRUE(eventually([&] { return thrown > 0; }));
  py("control.add_printer({'uid': 'a:b:GOOD', 'address': 'tcp:127.0.0.1:4', 'connection_type': "
     "'usb'})");
  ASSERT_TRUE(eventually([&] { return found.size() >= 1; }));
  settle();
  auto records = found.byUid();
  EXPECT_EQ(1u, records.size());
  EXPECT_EQ(1u, records.count("a:b:GOOD"));
  EXPECT_FALSE(search.is_ready());  // the search goes on
  ASSERT_TRUE(settled(finder.stopFindingPrinters()));
}

TEST_F(Finder, APrinterThatGoesAwayAndComesBackIsReportedAgain) {
  py("control.set_printers([{'uid': 'a:b:C', 'address': 'tcp:127.0.0.1:5', 'connection_type': "
     "'network'}])");
  Found found;
  boost::future<void> search = finder.findPrinters(found.callback());
  ASSERT_TRUE(eventually([&] { return found.size() == 1; }));
  py("control.remove_printer('a:b:C')");
  settle();
  py("control.add_printer({'uid': 'a:b:C', 'address': 'tcp:127.0.0.1:5', 'connection_type': "
     "'network'})");
  ASSERT_TRUE(eventually([&] { return found.size() == 2; }));
  ASSERT_TRUE(settled(finder.stopFindingPrinters()));
}

TEST_F(Finder, StopEndsTheSearchAndNoCallbackRunsAfterIt) {
  // No search: ready at once, and the package is not asked.
  EXPECT_TRUE(finder.stopFindingPrinters().is_ready());
  EXPECT_EQ("0", pyText("len(control.calls('shut_it_down'))"));

  py("control.set_printers([{'uid': 'a:b:1', 'address': 'tcp:127.0.0.1:5', 'connection_type': "
     "'usb'}])");
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0}, calls{0};
  boost::future<void> search = finder.findPrinters([&](PrinterInfo&&) {
    ++calls;
    if (stopped) ++late;
  });
  ASSERT_TRUE(eventually([&] { return calls > 0; }));
  // Printers keep arriving while the stop runs; none may be delivered once it has returned.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    for (int i = 0; feeding && i < 2000; ++i) {
      py("control.add_printer({'uid': 'x:y:" + std::to_string(i) +
         "', 'address': 'tcp:127.0.0.1:5', "
         "'connection_type': 'usb'})");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  bool const fed = eventually([&] { return calls > 5; });
  boost::future<void> stop = finder.stopFindingPrinters();
  stopped = true;
  bool const stoppedInTime = settles(stop);
  settle();
  feeding = false;
  feeder.join();
  ASSERT_TRUE(fed);
  ASSERT_TRUE(stoppedInTime);
  EXPECT_EQ(0, late.load());
  EXPECT_TRUE(search.is_ready());
  EXPECT_TRUE(finder.stopFindingPrinters().is_ready());  // idle again
  EXPECT_EQ("1", pyText("len(control.calls('shut_it_down'))"));
}

TEST_F(Finder, AStopPromptedByTheFirstRecordsReachesTheSearch) {
  // The detector reports its first printers on the loop thread while findPrinters may still be
  // registering it; a stop they prompt, from the callback itself or from another thread, must end
  // that search rather than find none running.
  py("control.set_printers([{'uid': 'a:b:1', 'address': 'tcp:127.0.0.1:5', 'connection_type': "
     "'usb'}])");
  for (int round = 0; round < 24; ++round) {
    bool const fromCallback = round % 2 == 0;
    SCOPED_TRACE(std::string(fromCallback ? "from the callback" : "from another thread") +
                 ", round " + std::to_string(round));
    std::mutex mutex;
    boost::optional<boost::future<void>> stop;
    std::thread stopper;
    boost::future<void> search = finder.findPrinters([&](PrinterInfo&&) {
      std::lock_guard<std::mutex> lock(mutex);
      if (stop || stopper.joinable()) return;
      if (fromCallback) {
        stop = finder.stopFindingPrinters();
      } else {
        stopper = std::thread([&] {
          boost::future<void> stopped = finder.stopFindingPrinters();
          std::lock_guard<std::mutex> inner(mutex);
          stop = std::move(stopped);
        });
      }
    });
    bool const asked = eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return stop.has_value();
    });
    if (stopper.joinable()) stopper.join();
    ASSERT_TRUE(asked);
    ASSERT_TRUE(settles(*stop));
    EXPECT_NO_THROW(stop->get());
    ASSERT_TRUE(settles(search));
    EXPECT_TRUE(finder.stopFindingPrinters().is_ready());  // idle again
  }

  // A shut-down that fails fails such a stop too, with the package's failure.
  py("control.set_outcome('shut_it_down', 'AuthTimedOutException')");
  std::mutex mutex;
  boost::optional<boost::future<void>> stop;
  boost::future<void> search = finder.findPrinters([&](PrinterInfo&&) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!stop) stop = finder.stopFindingPrinters();
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return stop.has_value();
  }));
  EXPECT_NE(std::string::npos, failureText(*stop).find("pavlet.auth.AuthTimedOutException"))
      << failureText(*stop);
  py("control.set_outcome('shut_it_down', None)");
  ASSERT_TRUE(settled(finder.stopFindingPrinters()));
  EXPECT_TRUE(settles(search));
}

TEST_F(Finder, TwoSearchesInARow) {
  py("control.set_printers([{'uid': 'a:b:1', 'address': 'tcp:127.0.0.1:5', 'connection_type': "
     "'usb'}])");
  Found first, second;
  boost::future<void> one = finder.findPrinters(first.callback());
  ASSERT_TRUE(eventually([&] { return first.size() == 1; }));
  boost::future<void> two = finder.findPrinters(second.callback());
  EXPECT_TRUE(one.is_ready());  // the first search ended before the second began
  EXPECT_NO_THROW(one.get());
  ASSERT_TRUE(eventually([&] { return second.size() == 1; }));  // a new detector reports afresh
  py("control.add_printer({'uid': 'a:b:2', 'address': 'tcp:127.0.0.1:6', 'connection_type': "
     "'usb'})");
  ASSERT_TRUE(eventually([&] { return second.size() == 2; }));
  EXPECT_EQ(1u, first.size());
  EXPECT_FALSE(two.is_ready());
  ASSERT_TRUE(settled(finder.stopFindingPrinters()));
  EXPECT_TRUE(two.is_ready());
}

TEST_F(Finder, DetectorFailures) {
  // A detector that cannot be made: thrown, and no search runs.
  py("control.set_outcome('detect', 'RuntimeError')");
  Found found;
  EXPECT_THROW(finder.findPrinters(found.callback()), nestora::Exception);
  EXPECT_TRUE(finder.stopFindingPrinters().is_ready());

  // A shut-down that fails: the stop's future fails, the search counts as running, and the next
  // stop asks the same detector again.
  py("control.set_outcome('detect', None)\ncontrol.set_outcome('shut_it_down', "
     "'AuthTimedOutException')");
  boost::future<void> search = finder.findPrinters(found.callback());
  boost::future<void> failed = finder.stopFindingPrinters();
  EXPECT_NE(std::string::npos, failureText(failed).find("pavlet.auth.AuthTimedOutException"));
  EXPECT_FALSE(search.is_ready());
  // findPrinters stops the earlier search first, and throws that failure.
  EXPECT_THROW(finder.findPrinters(found.callback()), nestora::Exception);
  py("control.set_outcome('shut_it_down', None)");
  ASSERT_TRUE(settled(finder.stopFindingPrinters()));
  EXPECT_TRUE(search.is_ready());
  EXPECT_EQ("3", pyText("len(control.calls('shut_it_down'))"));
}

TEST_F(Finder, DestroyedWhileSearchingCallsNoMore) {
  py("control.set_printers([{'uid': 'a:b:1', 'address': 'tcp:127.0.0.1:5', 'connection_type': "
     "'usb'}])");
  auto finder = std::make_unique<PrinterFinder>();
  // The consumer goes away with the finder: a callback after that would write freed memory.
  auto consumer = std::make_unique<Found>();
  boost::future<void> search = finder->findPrinters(consumer->callback());
  ASSERT_TRUE(eventually([&] { return consumer->size() == 1; }));
  finder.reset();
  consumer.reset();
  py("control.add_printer({'uid': 'a:b:2', 'address': 'tcp:127.0.0.1:6', 'connection_type': "
     "'usb'})");
  ASSERT_TRUE(settles(search));  // the detector was shut down all the same
  EXPECT_EQ("1", pyText("len(control.calls('shut_it_down'))"));
}

// ---- lookup by IP address ----------------------------------------------------------------------

TEST_F(Finder, FindByIpAgainstTheSimulator) {
  auto sim = finder_test::simAt9999({"--machine-name", "Bench"});
  Json::Value handshake(Json::objectValue);
  handshake["handshake"]["vid"] = 4779;
  handshake["handshake"]["pid"] = 7;
  handshake["handshake"]["iserial"] = "X1";
  sim->command("set", handshake);
  std::string const ip = sim->host();

  boost::future<PrinterInfo> lookup = finder.findByIp(ip);
  ASSERT_TRUE(settles(lookup));
  PrinterInfo info = lookup.get();
  EXPECT_EQ("12ab:0007:X1", info.uid);
  EXPECT_EQ("tcp:" + ip + ":9999", info.address);
  EXPECT_EQ("Bench", info.machineName);
  EXPECT_EQ(PrinterInfo::Network, info.connectionType);
  EXPECT_EQ(ip, info.info["ip"].asString());
  EXPECT_EQ(9999, info.info["port"].asInt());
  EXPECT_EQ("1.11.0", info.info["api_version"].asString());
  for (char const* taken : {"vid", "pid", "iserial", "machine_name"})
    EXPECT_FALSE(info.info.isMember(taken)) << taken;
  // The probe hung up after the handshake.
  Json::Value closed(Json::objectValue);
  closed["kind"] = "close";
  EXPECT_EQ(1u, sim->waitFor(closed).size());
}

TEST_F(Finder, FindByIpFailsInBoundedTime) {
  std::string const expected = "Failed to find a printer for the ip ";
  // Nothing listens there.
  std::string const nobody = finder_test::freshLoopback();
  boost::future<PrinterInfo> refused = finder.findByIp(nobody);
  // Only the ip follows: nothing of the first failure's text is carried over.
  EXPECT_EQ(expected + nobody, failureText(refused));
  // Not an address at all, and a printer whose handshake the gate refuses (no API version).
  EXPECT_EQ(expected + "no.such.host", failureOf(finder.findByIp("no.such.host")));
  auto old = finder_test::simAt9999({"--no-api-version"});
  auto gated = finder.findByIp(old->host());
  EXPECT_EQ(expected + old->host(), failureText(gated));

  // Something listens but never answers: the probe gives up on its own.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(9999);
  std::string silent;
  for (int attempt = 0; attempt < 5; ++attempt) {
    silent = finder_test::freshLoopback();
    ::inet_pton(AF_INET, silent.c_str(), &where.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) break;
  }
  ASSERT_EQ(0, ::listen(listener, 4));
  // The probe's limit is 5 s: it gives up after that, not before, and a probe without a limit
  // would wait for good (the bound is one only that exceeds).
  auto started = std::chrono::steady_clock::now();
  boost::future<PrinterInfo> silence = finder.findByIp(silent);
  ASSERT_TRUE(settles(silence, std::chrono::milliseconds(60000)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(expected + silent, failureText(silence));
  ::close(listener);
}

TEST(FinderRecords, FromAHandshakeReply) {
  auto reply = [](char const* ip, Json::Value port) {
    Json::Value r(Json::objectValue);
    r["vid"] = 4779;
    r["pid"] = 7;
    r["iserial"] = "X1";
    r["machine_name"] = "M";
    if (ip) r["ip"] = ip;
    if (!port.isNull()) r["port"] = port;
    return r;
  };
  // The printer's own address is taken only when it is a numeric IPv4 address and a TCP port.
  struct {
    char const* ip;
    Json::Value port;
    char const* address;
  } const cases[] = {
      {"10.1.2.3", 9999, "tcp:10.1.2.3:9999"},
      {"10.1.2.3", "8080", "tcp:10.1.2.3:8080"},
      {"printer.example.com", 9999, "tcp:192.0.2.7:9999"},
      {"10.1.2.3:80", 9999, "tcp:192.0.2.7:9999"},
      {"10.1.2.3", 70000, "tcp:192.0.2.7:9999"},
      {"10.1.2.3", 0, "tcp:192.0.2.7:9999"},
      {"10.1.2.3", "80:1", "tcp:192.0.2.7:9999"},
      {"10.1.2.3", true, "tcp:192.0.2.7:9999"},
      {"::1", 9999, "tcp:192.0.2.7:9999"},
      {nullptr, Json::Value(), "tcp:192.0.2.7:9999"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.ip ? c.ip : "(none)") + " " + c.port.toStyledString());
    PrinterInfo info = tressolin::recordFromHandshake(reply(c.ip, c.port), "192.0.2.7");
    EXPECT_EQ(c.address, info.address);
    EXPECT_EQ("12ab:0007:X1", info.uid);
    EXPECT_EQ("M", info.machineName);
  }
  // Ids of other widths and signs.
  EXPECT_EQ("0000:1ffff:", tressolin::uidText(0, 0x1ffff, ""));
  EXPECT_EQ("ffffffff:0007:S", tressolin::uidText(-1, 7, "S"));
  // Ids of the wrong type fail the lookup.
  for (char const* member : {"vid", "pid"}) {
    Json::Value bad = reply("10.1.2.3", 1);
    bad[member] = Json::Value(Json::arrayValue);
    EXPECT_THROW(tressolin::recordFromHandshake(bad, "192.0.2.7"), std::runtime_error) << member;
  }
  // Absent ids read as 0; texts that are not texts are taken as their JSON text.
  {
    Json::Value sparse = reply("10.1.2.3", 1);
    sparse.removeMember("vid");
    sparse.removeMember("pid");
    sparse["iserial"] = 1234;
    sparse["machine_name"] = Json::Value(Json::arrayValue);
    sparse["machine_name"].append("M");
    PrinterInfo info = tressolin::recordFromHandshake(sparse, "192.0.2.7");
    EXPECT_EQ("0000:0000:1234", info.uid);
    EXPECT_EQ("[\"M\"]", info.machineName);
    sparse = reply("10.1.2.3", 1);
    sparse.removeMember("iserial");
    sparse.removeMember("machine_name");
    info = tressolin::recordFromHandshake(sparse, "192.0.2.7");
    EXPECT_EQ("12ab:0007:", info.uid);
    EXPECT_EQ("", info.machineName);
  }
  EXPECT_THROW(tressolin::recordFromHandshake(Json::Value("text"), "192.0.2.7"),
               std::runtime_error);
}

}  // namespace
