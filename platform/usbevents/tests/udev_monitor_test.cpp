// The real monitor: it opens, runs and stops at once, without waiting for a USB event. Where the
// machine gives no udev netlink socket the setup error is the expected outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "usbevents/usb_event_source.h"

TEST(UdevMonitor, StartsAndStopsWithoutAnEvent) {
  std::unique_ptr<usbevents::UsbEventSource> monitor;
  try {
    monitor = usbevents::createUdevMonitor();
  } catch (usbevents::SetupError const& e) {
    EXPECT_NE(std::string(e.what()), "");
    GTEST_SKIP() << "no udev monitor on this machine: " << e.what();
  }
  std::atomic<int> events{0};
  monitor->start([&] { ++events; });
  // A stop that waited for a USB event would wait for good; the bound is one only that exceeds.
  auto begin = std::chrono::steady_clock::now();
  monitor->stop();
  monitor->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}

TEST(UdevMonitor, DestroyedWithoutStarting) {
  try {
    usbevents::createUdevMonitor();
  } catch (usbevents::SetupError const& e) {
    GTEST_SKIP() << "no udev monitor on this machine: " << e.what();
  }
}
