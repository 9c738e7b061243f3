// porthop's entry point: wires the udev monitor, the process launcher and the real clock to the
// session in porthop.cpp. A monitor that cannot be set up is reported and the launcher still runs
// its 10 seconds (it may have pending events to handle) and ends with status 0.
#include <cstdlib>
#include <iostream>
#include <memory>

#include "porthop.h"
#include "usbevents/usb_event_source.h"

int main(int argc, char** argv) {
  porthop::Settings settings;
  settings.arguments =
      porthop::scriptArguments(porthop::programDirectory(argc > 0 ? argv[0] : nullptr), argc, argv);
  char const* pending = std::getenv(porthop::kPendingEventsVariable);
  if (!porthop::parsePendingEvents(pending, settings.pendingEvents)) {
    std::cerr << "porthop: ignoring " << porthop::kPendingEventsVariable << "="
              << porthop::describeList({pending}) << ": not a whole number from 0 to 100"
              << std::endl;
  }

  std::unique_ptr<usbevents::UsbEventSource> source;
  try {
    source = usbevents::createUdevMonitor();
  } catch (std::exception const& e) {
    std::cerr << "porthop: no USB events will be seen: " << e.what() << std::endl;
  }
  porthop::ProcessLauncher launcher;
  porthop::SteadyClock clock;
  return porthop::run(settings, source.get(), launcher, clock, std::cerr);
}
