/*
 * Starts a shell script once per event during a fixed run time and reaps the scripts as they end.
 * The helpers build the script's arguments, render them for the log and parse the pending count.
 * In run(), pending events are handled first on the calling thread, then the source delivers more
 * through the same handler while the loop sleeps and reaps. Since the source may call from its own
 * thread, the log and the list of child processes each have a mutex.
 */
#include "porthop.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "usbevents/usb_event_source.h"

extern char** environ;

namespace porthop {

std::vector<std::string> scriptArguments(std::string const& programDirectory, int argc,
                                         char const* const* argv) {
  std::string script = programDirectory;
  if (!script.empty() && script.back() != '/') script += '/';
  script += kScriptName;
  std::vector<std::string> arguments{script};
  if (argc > 1 && argv[1] != nullptr) {
    arguments.emplace_back("-p");
    arguments.emplace_back(argv[1]);
  }
  return arguments;
}

std::string programDirectory(char const* argv0) {
  std::string path;
  std::vector<char> buffer(4096);
  ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink adds no terminating null and cuts a long path without an error. A completely filled
  // buffer may therefore hold a cut path, and argv0 is used instead.
  if (length > 0 && static_cast<std::size_t>(length) < buffer.size()) {
    path.assign(buffer.data(), static_cast<std::size_t>(length));
  } else if (argv0 != nullptr) {
    path = argv0;
  }
  auto slash = path.rfind('/');
  // A bare name yields the current directory; a program directly under the root yields "/", not an
  // empty string.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string describeList(std::vector<std::string> const& items) {
  std::string text = "(";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ", ";
    text += '"';
    // Unsigned bytes keep values from 0x80 up out of the control-character branch, so UTF-8 text
    // passes unchanged. A newline becomes the four characters \x0a.
    for (unsigned char c : items[i]) {
      if (c == '"' || c == '\\') {
        text += '\\';
        text += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7f) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        text += escaped;
      } else {
        text += static_cast<char>(c);
      }
    }
    text += '"';
  }
  return text + ")";
}

bool parsePendingEvents(char const* text, int& count) {
  // Set before parsing, so a rejected text leaves 0 and not a partial value.
  count = 0;
  if (text == nullptr || *text == '\0') return true;
  int value = 0;
  for (char const* p = text; *p != '\0'; ++p) {
    // The length limit also keeps value at 999 or below, so it cannot overflow. "0001" is refused
    // for its fourth digit, although its value would be in range.
    if (*p < '0' || *p > '9' || p - text >= 3) return false;
    value = value * 10 + (*p - '0');
  }
  if (value > 100) return false;
  count = value;
  return true;
}

pid_t ProcessLauncher::launch(std::string const& path, std::vector<std::string> const& arguments) {
  // The pointers borrow from path and arguments, which outlive the call. posix_spawn wants
  // non-const pointers, hence the casts, and a null pointer at the end.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto const& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // The script gets default signal handling and an empty signal mask, whatever this process has.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // Held from the start of the process until its pid is stored, so another thread's reap or count
  // sees the list before or after the launch, not between.
  std::lock_guard<std::mutex> lock(mutex_);
  // posix_spawn returns the error number instead of setting errno, so the return value goes into
  // the exception.
  int error = posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start " + path);
  children_.push_back(pid);
  return pid;
}

void ProcessLauncher::reapFinished() {
  std::lock_guard<std::mutex> lock(mutex_);
  children_.erase(std::remove_if(children_.begin(), children_.end(),
                                 [](pid_t pid) {
                                   int status = 0;
                                   pid_t result;
                                   // waitpid returns 0 for a child still running, which stays
                                   // listed. ECHILD means there is nothing left to collect, so
                                   // that pid is dropped as well.
                                   do {
                                     result = waitpid(pid, &status, WNOHANG);
                                   } while (result < 0 && errno == EINTR);
                                   return result == pid || (result < 0 && errno == ECHILD);
                                 }),
                  children_.end());
}

std::size_t ProcessLauncher::unreaped() {
  std::lock_guard<std::mutex> lock(mutex_);
  return children_.size();
}

Clock::TimePoint SteadyClock::now() { return std::chrono::steady_clock::now(); }

void SteadyClock::sleepUntil(TimePoint when) { std::this_thread::sleep_until(when); }

int run(Settings const& settings, usbevents::UsbEventSource* source, Launcher& launcher,
        Clock& clock, std::ostream& log) {
  std::mutex logMutex;
  auto writeLine = [&](std::string const& line) {
    std::lock_guard<std::mutex> lock(logMutex);
    log << line << std::endl;
  };
  std::string const description =
      "Launching '" + settings.shell + " " + describeList(settings.arguments) + "'";
  auto onEvent = [&] {
    writeLine(description);
    // A failed start is logged here and goes no further, so later events are still handled.
    try {
      launcher.launch(settings.shell, settings.arguments);
    } catch (std::exception const& e) {
      writeLine(std::string("porthop: ") + e.what());
    }
    launcher.reapFinished();
  };

  // Taken before the pending events, so the time spent starting them counts towards the run.
  auto const deadline = clock.now() + settings.runTime;
  for (int i = 0; i < settings.pendingEvents; ++i) onEvent();
  if (source != nullptr) source->start(onEvent);
  for (auto now = clock.now(); now < deadline; now = clock.now()) {
    // Capped at the deadline, so the last sleep does not overrun it.
    clock.sleepUntil(std::min(deadline, now + settings.reapInterval));
    launcher.reapFinished();
  }
  // The handler refers to this function's locals, so the source is stopped before they go out of
  // scope. The last reap then also covers scripts started late in the run.
  if (source != nullptr) source->stop();
  launcher.reapFinished();
  return 0;
}

}  // namespace porthop
