// The udev monitor: one thread polls the monitor's socket and a pipe that stop() writes to, so
// stopping never waits for a USB event.
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "usbevents/usb_event_source.h"

namespace usbevents {
namespace {

// Calls a handler when udev reports a USB device being added. The constructor acquires the udev
// context, a filtered netlink monitor and the wake-up pipe, and throws SetupError if a step fails.
// start() hands the handler to a thread in run(), which alone calls it. stop() ends and joins that
// thread; the destructor does so before release(), because run() uses the monitor and the pipe
// until it returns.
std::string systemReason(int error) { return std::strerror(error); }

class UdevMonitor final : public UsbEventSource {
 public:
  UdevMonitor() {
    udev_ = udev_new();
    if (udev_ == nullptr)
      throw SetupError("cannot create the udev context: " + systemReason(errno));
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_ == nullptr) {
      // Saved first, since the calls in release() may change errno. release() is called by hand
      // because a constructor that throws never reaches the destructor.
      int error = errno;
      release();
      throw SetupError("cannot open the udev netlink monitor: " + systemReason(error));
    }
    int status = udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device");
    if (status >= 0) status = udev_monitor_enable_receiving(monitor_);
    if (status < 0) {
      release();
      // libudev returns a negated errno value here, so the sign is turned back for the text.
      throw SetupError("cannot start the udev monitor: " + systemReason(-status));
    }
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      int error = errno;
      release();
      throw SetupError("cannot create the monitor's wake-up pipe: " + systemReason(error));
    }
  }

  ~UdevMonitor() override {
    stop();
    release();
  }

  void start(Handler handler) override {
    handler_ = std::move(handler);
    thread_ = std::thread([this] { run(); });
  }

  void stop() override {
    // Not joinable means never started or already joined, so a repeated stop() and the one in the
    // destructor do nothing.
    if (!thread_.joinable()) return;
    char byte = 0;
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

 private:
  void run() {
    pollfd fds[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the monitor, so a pending stop wins over a device event that arrived in the
      // same poll.
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      udev_device* device = udev_monitor_receive_device(monitor_);
      if (device == nullptr) continue;
      char const* action = udev_device_get_action(device);
      bool added = action != nullptr && std::strcmp(action, "add") == 0;
      // The action text belongs to the device, so it is compared before this reference is dropped.
      udev_device_unref(device);
      if (added) handler_();
    }
  }

  void release() {
    for (int& fd : wake_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    monitor_ = nullptr;
    if (udev_ != nullptr) udev_unref(udev_);
    udev_ = nullptr;
  }

  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  int wake_[2] = {-1, -1};
  Handler handler_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<UsbEventSource> createUdevMonitor() { return std::make_unique<UdevMonitor>(); }

}  // namespace usbevents
