// A source of USB device events for the launcher: the Linux stand-in for the launch service's USB
// event stream. The source calls its handler once for every USB device addition it sees, on a
// thread of its own; the handler is not told which device it was.
#ifndef USBEVENTS_USB_EVENT_SOURCE_H
#define USBEVENTS_USB_EVENT_SOURCE_H

#include <functional>
#include <memory>
#include <stdexcept>

namespace usbevents {

// Thrown when a source cannot be set up (no netlink socket, no udev); the text says why.
class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class UsbEventSource {
 public:
  using Handler = std::function<void()>;

  virtual ~UsbEventSource() = default;

  // Starts delivering events to `handler`, which may run on another thread until stop() returns.
  // Called at most once.
  virtual void start(Handler handler) = 0;

  // Stops delivery; no handler call runs or starts once this returns. Safe to call twice.
  virtual void stop() = 0;
};

// A udev monitor of USB device additions ("add" events of devices of type "usb_device" on the
// "usb" subsystem), read from the kernel's udev netlink group. Throws SetupError when the monitor
// cannot be created.
std::unique_ptr<UsbEventSource> createUdevMonitor();

}  // namespace usbevents

#endif
