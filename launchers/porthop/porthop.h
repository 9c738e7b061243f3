// porthop: started by the system when a USB device is attached, it starts "/bin/bash" with the
// script "usb_daemon.sh" from its own directory once for every USB device addition delivered to it
// within 10 seconds, then ends with status 0. It never waits for a script; it reaps those that
// have ended, so none stays a zombie while the launcher runs.
//
// The pieces that touch the system (the event source, process start and the clock) sit behind
// small interfaces so the session logic can be driven by fakes.
#ifndef PORTHOP_PORTHOP_H
#define PORTHOP_PORTHOP_H

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace usbevents {
class UsbEventSource;
}

namespace porthop {

constexpr char kShell[] = "/bin/bash";
constexpr char kScriptName[] = "usb_daemon.sh";
constexpr std::chrono::seconds kRunTime{10};
// Environment variable through which the service manager says how many events it holds for this
// run (the addition that caused the start): the monitor only sees additions after it opened.
constexpr char kPendingEventsVariable[] = "PORTHOP_PENDING_EVENTS";

// The shell's arguments: the script path, then "-p" and argv[1] when there is one; further
// arguments are ignored. Each argument stays one element: no shell command text is built.
std::vector<std::string> scriptArguments(std::string const& programDirectory, int argc,
                                         char const* const* argv);

// The directory holding the running program (from /proc/self/exe, else from argv0).
std::string programDirectory(char const* argv0);

// A list as the log shows it: ("a", "b"), with quotes, backslashes and control characters escaped
// so that an argument cannot forge a log line.
std::string describeList(std::vector<std::string> const& items);

// Reads the pending-event count; a missing value is 0. Returns false for anything that is not a
// whole number from 0 to 100.
bool parsePendingEvents(char const* text, int& count);

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts `path` with `arguments` (argv[1]...) and returns its process id without waiting for
  // it; throws std::system_error when it cannot be started. May be called from any thread.
  virtual pid_t launch(std::string const& path, std::vector<std::string> const& arguments) = 0;
  // Collects every started process that has ended, without blocking.
  virtual void reapFinished() = 0;
};

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  virtual void sleepUntil(TimePoint when) = 0;
};

// Starts processes with posix_spawn and reaps only the ones it started.
class ProcessLauncher final : public Launcher {
 public:
  pid_t launch(std::string const& path, std::vector<std::string> const& arguments) override;
  void reapFinished() override;
  // How many started processes have not been reaped yet.
  std::size_t unreaped();

 private:
  std::mutex mutex_;
  std::vector<pid_t> children_;
};

class SteadyClock final : public Clock {
 public:
  TimePoint now() override;
  void sleepUntil(TimePoint when) override;
};

struct Settings {
  std::string shell = kShell;
  std::vector<std::string> arguments;  // from scriptArguments
  int pendingEvents = 0;
  std::chrono::steady_clock::duration runTime = kRunTime;
  // How often finished scripts are reaped while the launcher waits.
  std::chrono::steady_clock::duration reapInterval = std::chrono::milliseconds(200);
};

// One run: handles the pending events, then every event of `source` (null when the source could
// not be set up) until `runTime` has passed; logs each start as "Launching '<shell> <list>'" and
// each failed start, one line each, on `log`. Returns the exit status, always 0.
int run(Settings const& settings, usbevents::UsbEventSource* source, Launcher& launcher,
        Clock& clock, std::ostream& log);

}  // namespace porthop

#endif
