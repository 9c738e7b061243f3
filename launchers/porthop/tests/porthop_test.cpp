// The launcher session with a fake event source, launcher and clock, and the real process
// launcher against real scripts.
#include "porthop.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>
#include <thread>

#include "usbevents/usb_event_source.h"

namespace {

using Arguments = std::vector<std::string>;

// Delivers a scripted number of events from its own thread, the way the udev monitor does.
class FakeSource : public usbevents::UsbEventSource {
 public:
  // The number of events is fixed here; none is delivered before start().
  explicit FakeSource(int events) : events_(events) {}
  void start(Handler handler) override {
    // The handler is copied into the thread, which may outlast the start() call.
    thread_ = std::thread([this, handler] {
      for (int i = 0; i < events_; ++i) handler();
    });
  }
  void stop() override {
    // Joining lets every scripted event finish before stop() returns, so tests can compare exact
    // launch counts. It is also needed because destroying a joinable std::thread ends the program.
    if (thread_.joinable()) thread_.join();
    stopped = true;
  }
  bool stopped = false;

 private:
  int events_;
  std::thread thread_;
};

// Records launches instead of starting processes. The mutex is needed because the source's thread
// and the session's loop both call in; tests read the fields without it once run() has returned
// and the source's thread is joined.
class FakeLauncher : public porthop::Launcher {
 public:
  pid_t launch(std::string const& path, Arguments const& arguments) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Recorded before the failure check, so a launch that throws still counts as an attempt.
    calls.push_back(path);
    launches.push_back(arguments);
    if (failures > 0) {
      --failures;
      throw std::system_error(ENOENT, std::generic_category(), "cannot start " + path);
    }
    // A made-up process id; nothing is started under it.
    return 1000 + static_cast<pid_t>(launches.size());
  }
  void reapFinished() override {  // called from the event thread and the session's loop
    std::lock_guard<std::mutex> lock(mutex);
    ++reaps;
  }

  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<Arguments> launches;
  int failures = 0;
  int reaps = 0;
};

// Time moves only when the session sleeps; a sleep waits for the fake source's thread to catch up
// so events land "during" the run.
class FakeClock : public porthop::Clock {
 public:
  TimePoint now() override { return now_; }
  void sleepUntil(TimePoint when) override {
    ++sleeps;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The clock jumps to the requested time and cannot go backwards, so ten seconds pass in a few
    // real milliseconds.
    now_ = std::max(now_, when);
  }
  int sleeps = 0;

 private:
  TimePoint now_{};
};

// Counts the lines that begin with the given text; rfind with position 0 looks for a match only at
// the start of the line.
int countLines(std::string const& text, std::string const& start) {
  std::istringstream lines(text);
  int count = 0;
  for (std::string line; std::getline(lines, line);) count += line.rfind(start, 0) == 0;
  return count;
}

// The launcher holds a mutex, which cannot be copied, so a session is passed by reference and
// filled in place.
struct Session {
  std::string log;
  FakeLauncher launcher;
  FakeClock clock;
  int status = -1;
  bool sourceStopped = false;
};

// Runs one whole session with the default shell and run time. The source is local, so its stopped
// flag is copied out before it is destroyed.
void runSession(Session& session, Arguments arguments, int events, int pending = 0) {
  porthop::Settings settings;
  settings.arguments = std::move(arguments);
  settings.pendingEvents = pending;
  FakeSource source(events);
  std::ostringstream log;
  session.status = porthop::run(settings, &source, session.launcher, session.clock, log);
  session.sourceStopped = source.stopped;
  session.log = log.str();
}

}  // namespace

// Shell syntax, quotes and a newline must come through unchanged as a single element. The
// directory is joined with exactly one slash whether or not it already ends in one, and "B" is
// dropped because only the first argument is passed on.
TEST(PorthopArguments, ScriptFirstThenTheFirstArgumentAfterP) {
  char const* none[] = {"porthop", nullptr};
  char const* two[] = {"porthop", "A", "B", nullptr};
  char const* hostile[] = {"porthop", "x; rm -rf / $(id) `id` \"'\n", nullptr};
  EXPECT_EQ(porthop::scriptArguments("/opt/p", 1, none), (Arguments{"/opt/p/usb_daemon.sh"}));
  EXPECT_EQ(porthop::scriptArguments("/opt/p/", 3, two),
            (Arguments{"/opt/p/usb_daemon.sh", "-p", "A"}));
  EXPECT_EQ(porthop::scriptArguments("/", 2, hostile),
            (Arguments{"/usb_daemon.sh", "-p", "x; rm -rf / $(id) `id` \"'\n"}));
}

TEST(PorthopArguments, ProgramDirectoryIsWhereThisProgramLies) {
  auto self = std::filesystem::canonical("/proc/self/exe");
  // With a null argv0 there is no fallback, so the answer must come from /proc/self/exe.
  EXPECT_EQ(porthop::programDirectory(nullptr), self.parent_path().string());
}

TEST(PorthopArguments, LogListEscapesWhatCouldForgeALine) {
  EXPECT_EQ(porthop::describeList({"/a/usb_daemon.sh", "-p", "A"}),
            "(\"/a/usb_daemon.sh\", \"-p\", \"A\")");
  // The newline turns into \x0a, so the text after it cannot appear as a log line of its own.
  EXPECT_EQ(porthop::describeList({"a\"b\\c\nLaunching"}), "(\"a\\\"b\\\\c\\x0aLaunching\")");
  EXPECT_EQ(porthop::describeList({}), "()");
}

TEST(PorthopArguments, PendingEventCount) {
  struct Case {
    char const* text;
    bool valid;
    int count;
  } const cases[] = {{nullptr, true, 0}, {"", true, 0},    {"1", true, 1},   {"100", true, 100},
                     {"101", false, 0},  {"-1", false, 0}, {"1x", false, 0}, {"0001", false, 0}};
  for (auto const& c : cases) {
    // Starting from -1 shows that the count is written in every case, including the rejected ones.
    int count = -1;
    EXPECT_EQ(porthop::parsePendingEvents(c.text, count), c.valid) << (c.text ? c.text : "null");
    EXPECT_EQ(count, c.count) << (c.text ? c.text : "null");
  }
}

TEST(PorthopSession, OneLaunchPerEventWithTheExactArguments) {
  struct Case {
    Arguments arguments;
    int events;
    int pending;
  } const cases[] = {
      {{"/d/usb_daemon.sh"}, 1, 0},
      {{"/d/usb_daemon.sh", "-p", "A"}, 3, 0},
      {{"/d/usb_daemon.sh", "-p", "A"}, 2, 1},
  };
  for (auto const& c : cases) {
    Session session;
    runSession(session, c.arguments, c.events, c.pending);
    // Pending and delivered events launch alike: 2 events and 1 pending one give 3 launches.
    int const expected = c.events + c.pending;
    EXPECT_EQ(session.status, 0);
    EXPECT_EQ(session.launcher.calls, std::vector<std::string>(expected, "/bin/bash"));
    EXPECT_EQ(session.launcher.launches, std::vector<Arguments>(expected, c.arguments));
    EXPECT_EQ(
        countLines(session.log, "Launching '/bin/bash " + porthop::describeList(c.arguments) + "'"),
        expected)
        << session.log;
    EXPECT_TRUE(session.sourceStopped);
  }
}

// With a reap interval of 200 ms the run takes 50 sleeps. Each is followed by a reap, and one more
// comes after the source stops.
TEST(PorthopSession, NoEventEndsAfterTenSecondsAndStartsNothing) {
  Session session;
  auto begin = session.clock.now();
  runSession(session, {"/d/usb_daemon.sh"}, 0);
  EXPECT_EQ(session.status, 0);
  EXPECT_TRUE(session.launcher.launches.empty());
  EXPECT_EQ(session.log, "");
  EXPECT_EQ(session.clock.now() - begin, std::chrono::seconds(10));
  // It reaps while it waits, not only at the end.
  EXPECT_GE(session.launcher.reaps, session.clock.sleeps);
}

TEST(PorthopSession, FailedLaunchIsLoggedAndTheNextEventStillLaunches) {
  Session session;
  // Only the first launch fails; the counter is then back at 0 and the second succeeds.
  session.launcher.failures = 1;
  runSession(session, {"/d/usb_daemon.sh"}, 2);
  EXPECT_EQ(session.status, 0);
  EXPECT_EQ(session.launcher.launches.size(), 2u);
  EXPECT_EQ(countLines(session.log, "porthop: cannot start /bin/bash: No such file or directory"),
            1)
      << session.log;
  // The launch line is written before the attempt, so the failed start has one too.
  EXPECT_EQ(countLines(session.log, "Launching"), 2);
}

// A null source skips start and stop, but the pending event is still launched and the loop still
// runs to the deadline.
TEST(PorthopSession, WithoutAnEventSourceItStillEndsOnTime) {
  porthop::Settings settings;
  settings.arguments = {"/d/usb_daemon.sh"};
  settings.pendingEvents = 1;
  FakeLauncher launcher;
  FakeClock clock;
  std::ostringstream log;
  auto begin = clock.now();
  EXPECT_EQ(porthop::run(settings, nullptr, launcher, clock, log), 0);
  EXPECT_EQ(launcher.launches.size(), 1u);
  EXPECT_EQ(clock.now() - begin, std::chrono::seconds(10));
}

namespace {

struct TempDir {
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string and
    // holds the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "porthop-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// ECHILD shows that the child was already collected. A running child would give 0, and a zombie
// its own pid, so both count as not reaped.
bool isReaped(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace

TEST(ProcessLauncher, StartsTheShellWithoutACommandLineAndReapsIt) {
  TempDir dir;
  auto script = dir.path / "usb_daemon.sh";
  auto out = dir.path / "args";
  // The script writes each argument followed by a bar, which makes the argument boundaries
  // visible. The temporary stream closes at the end of the statement, so the file is complete
  // before the shell reads it.
  std::ofstream(script) << "for a in \"$@\"; do printf '%s|' \"$a\"; done > \"$OUT\"\n";
  // Reaches the script because the launcher passes on the current environment.
  setenv("OUT", out.c_str(), 1);
  // If a shell ever parsed this text as a command, it would create the file pwned, whose absence
  // is checked at the end.
  std::string const hostile = "A; touch \"" + (dir.path / "pwned").string() + "\" $(id)";

  porthop::ProcessLauncher launcher;
  pid_t pid = launcher.launch("/bin/bash", {script.string(), "-p", hostile});
  // Polls for at most about 5 seconds, since reaping does not block.
  for (int i = 0; i < 500 && launcher.unreaped() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    launcher.reapFinished();
  }
  unsetenv("OUT");
  EXPECT_EQ(launcher.unreaped(), 0u);
  EXPECT_TRUE(isReaped(pid));
  std::ifstream in(out);
  std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "$@" leaves out the script's own path, so the record starts with -p.
  EXPECT_EQ(recorded, "-p|" + hostile + "|");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "pwned"));
}

TEST(ProcessLauncher, AMissingShellIsReportedWithTheSystemsReason) {
  porthop::ProcessLauncher launcher;
  try {
    launcher.launch("/nonexistent/bash", {"x"});
    FAIL() << "launch succeeded";
  } catch (std::system_error const& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("cannot start /nonexistent/bash"), std::string::npos);
  }
  // A failed start must not leave a pid in the list.
  EXPECT_EQ(launcher.unreaped(), 0u);
}

TEST(ProcessLauncher, ALongRunningScriptIsNotWaitedFor) {
  porthop::ProcessLauncher launcher;
  auto begin = std::chrono::steady_clock::now();
  pid_t pid = launcher.launch("/bin/bash", {"-c", "sleep 30"});
  // The child is still running, so this reap must return at once and keep it listed.
  launcher.reapFinished();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  EXPECT_EQ(launcher.unreaped(), 1u);
  // Ends the sleep early, so the test does not leave it behind or wait 30 seconds for it.
  kill(pid, SIGKILL);
  for (int i = 0; i < 500 && launcher.unreaped() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    launcher.reapFinished();
  }
  EXPECT_TRUE(isReaped(pid));
}
