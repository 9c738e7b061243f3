// The library log: in memory from load time, switched to a file with replay, entries kept whole
// across threads.
//
// The global log is process-wide, so the tests that use it run in the order written here (the
// first one sees the log as the library left it at load time).
#include "tressolin/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "log_impl.h"
#include "special_outputs.h"

namespace fs = std::filesystem;
using tressolin::Log;

namespace {

fs::path testDirectory() {
  return fs::temp_directory_path() / ("tressolin_log_test_" + std::to_string(::getpid()));
}

fs::path tempPath(std::string const& name) {
  fs::path dir = testDirectory();
  fs::create_directories(dir);
  return dir / name;
}

// The global log keeps its file open for the rest of the process: the folder goes once every test
// has run (an open file can still be unlinked).
class RemoveTestDirectory : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(testDirectory(), ignored);
  }
};
::testing::Environment* const removeTestDirectory =
    ::testing::AddGlobalTestEnvironment(new RemoveTestDirectory);

std::string readFile(fs::path const& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct FileEntry {
  std::string file;
  unsigned long line;
  std::string severity;
  std::string function;
  std::string time;
  std::string message;
};

// One header at `pos`: a newline, "file:line: severity", the function and the time, each on a line
// of its own. On a match fills `entry` (not its message) and returns the position after it.
std::size_t matchHeader(std::string const& text, std::size_t pos, FileEntry& entry) {
  if (text[pos] != '\n') return std::string::npos;
  std::size_t lines[3];
  std::size_t at = pos + 1;
  for (std::size_t& lineEnd : lines) {
    lineEnd = text.find('\n', at);
    if (lineEnd == std::string::npos) return std::string::npos;
    at = lineEnd + 1;
  }
  std::string head = text.substr(pos + 1, lines[0] - pos - 1);
  std::string severity;
  for (char const* name : {"error", "info", "spam"}) {
    std::string suffix = std::string(": ") + name;
    if (head.size() > suffix.size() &&
        head.compare(head.size() - suffix.size(), suffix.size(), suffix) == 0) {
      severity = name;
      head.erase(head.size() - suffix.size());
    }
  }
  std::size_t colon = head.rfind(':');
  if (severity.empty() || colon == std::string::npos || colon + 1 == head.size())
    return std::string::npos;
  std::string digits = head.substr(colon + 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return std::string::npos;
  entry = {head.substr(0, colon),
           std::stoul(digits),
           severity,
           text.substr(lines[0] + 1, lines[1] - lines[0] - 1),
           text.substr(lines[1] + 1, lines[2] - lines[1] - 1),
           ""};
  return lines[2] + 1;
}

// Parses the on-disk format: a blank line, "file:line: severity", the function, the time, then the
// message up to the next entry. Fails the test on anything else.
std::vector<FileEntry> parseEntries(std::string const& text) {
  std::vector<FileEntry> entries;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // header start, message start
  for (std::size_t pos = 0; pos < text.size();) {
    FileEntry entry;
    std::size_t after = matchHeader(text, pos, entry);
    if (after == std::string::npos) {
      ++pos;
      continue;
    }
    entries.push_back(entry);
    spans.emplace_back(pos, after);
    pos = after;
  }
  EXPECT_TRUE(text.empty() || (!spans.empty() && spans[0].first == 0)) << text.substr(0, 200);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::size_t end = i + 1 < spans.size() ? spans[i + 1].first : text.size();
    entries[i].message = text.substr(spans[i].second, end - spans[i].second);
  }
  return entries;
}

// "Www Mmm dd hh:mm:ss yyyy", the C library's ctime form without its newline.
bool looksLikeCtime(std::string const& t) {
  static char const form[] =
      "Aaa Aaa #9 99:99:99 9999";  // A upper, a lower, 9 digit, # digit or blank
  if (t.size() != sizeof form - 1) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    bool ok = form[i] == 'A'   ? std::isupper(c) != 0
              : form[i] == 'a' ? std::islower(c) != 0
              : form[i] == '9' ? std::isdigit(c) != 0
              : form[i] == '#' ? (c == ' ' || std::isdigit(c) != 0)
                               : c == static_cast<unsigned char>(form[i]);
    if (!ok) return false;
  }
  return true;
}

TEST(GlobalLogTest, StartsInMemoryAndSwitchesToAFileWithReplay) {
  TRESSOLIN_LOG(Info) << "first " << 1 << std::endl;
  unsigned long firstLine = __LINE__ - 1;
  TRESSOLIN_LOG(Spam) << "dropped by the threshold" << std::endl;
  TRESSOLIN_LOG(Error) << "second" << std::endl;

  fs::path path = tempPath("replay.log");
  Log* disk = tressolin::createOnDiskLog(path.string());
  Log::setGlobalLog(disk, Log::Yes);
  TRESSOLIN_LOG(Info) << "third" << std::endl;

  auto entries = parseEntries(readFile(path));
  ASSERT_EQ(3u, entries.size());
  EXPECT_EQ(__FILE__, entries[0].file);
  EXPECT_EQ(firstLine, entries[0].line);
  EXPECT_EQ("info", entries[0].severity);
  EXPECT_NE(std::string::npos, entries[0].function.find("TestBody")) << entries[0].function;
  EXPECT_TRUE(looksLikeCtime(entries[0].time)) << entries[0].time;
  EXPECT_EQ("first 1\n", entries[0].message);
  EXPECT_EQ("error", entries[1].severity);
  EXPECT_EQ("second\n", entries[1].message);
  EXPECT_EQ("third\n", entries[2].message);
}

TEST(GlobalLogTest, SecondFileGetsNoReplayAndNullLogIsRefused) {
  fs::path path = tempPath("second.log");
  Log::setGlobalLog(tressolin::createOnDiskLog(path.string()), Log::Yes);
  EXPECT_EQ("", readFile(path));  // an on-disk log keeps nothing to replay

  Log::setGlobalLog(nullptr, Log::Yes);
  auto entries = parseEntries(readFile(path));
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("error", entries[0].severity);
  EXPECT_EQ("src/log.cpp", entries[0].file);
  // The function text is the compiler's own signature of the logging function.
  EXPECT_EQ(0u,
            entries[0].function.find("static void tressolin::Log::setGlobalLog(tressolin::Log*, "))
      << entries[0].function;
  EXPECT_EQ("Cannot set NULL log\n", entries[0].message);

  // A path the file system would cut at its NUL: refused, and the file it names stays.
  EXPECT_THROW(tressolin::createOnDiskLog(path.string() + std::string("\0x", 2)),
               std::invalid_argument);
  EXPECT_EQ(1u, parseEntries(readFile(path)).size());
}

TEST(GlobalLogTest, SwitchWithoutReplayWritesNothingEarlier) {
  Log::setGlobalLog(tressolin::createInMemoryLog(), Log::No);
  TRESSOLIN_LOG(Info) << "kept in memory only" << std::endl;
  fs::path path = tempPath("noreplay.log");
  Log::setGlobalLog(tressolin::createOnDiskLog(path.string()), Log::No);
  EXPECT_EQ("", readFile(path));
}

TEST(GlobalLogTest, SpamIsKeptOnlyUnderASpamThreshold) {
  fs::path path = tempPath("threshold.log");
  Log::setGlobalLog(tressolin::createOnDiskLog(path.string()), Log::No);
  EXPECT_EQ(Log::Info, Log::globalLogThreshold());
  TRESSOLIN_LOG(Spam) << "dropped" << std::endl;
  Log::setGlobalLogThreshold(Log::Spam);
  TRESSOLIN_LOG(Spam) << "kept" << std::endl;
  Log::setGlobalLogThreshold(Log::Info);
  auto entries = parseEntries(readFile(path));
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("spam", entries[0].severity);
  EXPECT_EQ("kept\n", entries[0].message);
}

// Eight threads log while the global log switches from memory to a file: every entry reaches the
// file exactly once, and whole.
TEST(GlobalLogTest, EightThreadsNeverInterleaveAcrossTheSwitch) {
  Log::setGlobalLog(tressolin::createInMemoryLog(), Log::No);
  fs::path path = tempPath("threads.log");
  Log* disk = tressolin::createOnDiskLog(path.string());

  constexpr int kThreads = 8;
  constexpr int kEntries = 500;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &started] {
      ++started;
      for (int i = 0; i < kEntries; ++i) {
        // Written in many pieces, so an unguarded log would mix them.
        TRESSOLIN_LOG(Info) << "thread " << t << " entry " << i << " a" << t << " b" << i << " c"
                            << t << std::endl;
      }
    });
  }
  while (started < kThreads) std::this_thread::yield();
  Log::setGlobalLog(disk, Log::Yes);
  for (auto& th : threads) th.join();

  auto entries = parseEntries(readFile(path));
  ASSERT_EQ(static_cast<std::size_t>(kThreads * kEntries), entries.size());
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kEntries, false));
  for (auto const& e : entries) {
    // Each piece carries the thread and entry numbers again, so a mixed entry cannot pass.
    int t = -1, i = -1;
    ASSERT_EQ(2, std::sscanf(e.message.c_str(), "thread %d entry %d", &t, &i)) << e.message;
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kEntries) << e.message;
    EXPECT_EQ(e.message, "thread " + std::to_string(t) + " entry " + std::to_string(i) + " a" +
                             std::to_string(t) + " b" + std::to_string(i) + " c" +
                             std::to_string(t) + "\n");
    EXPECT_FALSE(seen[t][i]) << "twice: " << e.message;
    seen[t][i] = true;
  }
}

TEST(GlobalLogTest, EntryWithoutLineEndIsKeptWhenTheThreadGoesOn) {
  fs::path path = tempPath("unended.log");
  Log::setGlobalLog(tressolin::createOnDiskLog(path.string()), Log::No);
  std::thread([] {
    TRESSOLIN_LOG(Info) << "no line end";
    TRESSOLIN_LOG(Info) << std::hex << 255 << std::endl;
    TRESSOLIN_LOG(Info) << 255 << " in decimal again, and the thread ends unended";
  }).join();
  auto entries = parseEntries(readFile(path));
  ASSERT_EQ(3u, entries.size());
  EXPECT_EQ("no line end", entries[0].message);
  EXPECT_EQ("ff\n", entries[1].message);
  EXPECT_EQ("255 in decimal again, and the thread ends unended", entries[2].message);
}

// ---- the logs themselves

TEST(InMemoryLogTest, KeepsEntriesAndReplaysThemInOrder) {
  std::unique_ptr<tressolin::InMemoryLog> memory(new tressolin::InMemoryLog);
  memory->append(Log::Metadata(Log::Info, "a.cpp", "void f()", 1, 0)) << "one" << std::endl;
  memory->append(Log::Metadata(Log::Spam, "a.cpp", "void f()", 2, 0)) << "dropped" << std::endl;
  memory->append(Log::Metadata(Log::Error, "b.cpp", "void g()", 3, 0)) << "two" << std::endl;
  auto kept = memory->entries();
  ASSERT_EQ(2u, kept.size());
  EXPECT_EQ("one\n", kept[0].text);
  EXPECT_EQ(3u, kept[1].metadata.line);

  fs::path path = tempPath("direct.log");
  std::unique_ptr<Log> disk(tressolin::createOnDiskLog(path.string()));
  memory->flushLogToLog(disk.get());
  auto entries = parseEntries(readFile(path));
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("a.cpp", entries[0].file);
  EXPECT_EQ("void f()", entries[0].function);
  EXPECT_EQ("b.cpp", entries[1].file);
  EXPECT_EQ("two\n", entries[1].message);
  EXPECT_EQ(2u, memory->entries().size());  // replay keeps the entries
}

TEST(InMemoryLogTest, EightThreadsKeepEntriesWhole) {
  tressolin::InMemoryLog memory;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &memory] {
      for (int i = 0; i < 300; ++i) {
        memory.append(Log::Metadata(Log::Info, "f", "g", static_cast<unsigned long>(t), 0))
            << t << '-' << i << '-' << t << std::endl;
      }
    });
  }
  for (auto& th : threads) th.join();
  auto entries = memory.entries();
  ASSERT_EQ(2400u, entries.size());
  for (auto const& e : entries) {
    std::string t = std::to_string(e.metadata.line);
    EXPECT_EQ(0u, e.text.find(t + "-")) << e.text;
    EXPECT_EQ(e.text.size() - t.size() - 2, e.text.rfind("-" + t + "\n")) << e.text;
  }
}

TEST(OnDiskLogTest, OpenFailureAndTruncation) {
  std::string missing = (tempPath("x").parent_path() / "no_such_dir" / "f.log").string();
  try {
    tressolin::createOnDiskLog(missing);
    FAIL();
  } catch (std::runtime_error const& e) {
    EXPECT_EQ("Failed to open log file " + missing, e.what());
  }
  fs::path path = tempPath("truncate.log");
  {
    std::unique_ptr<Log> first(tressolin::createOnDiskLog(path.string()));
    first->append(Log::Metadata(Log::Info, "f", "g", 1, 0)) << "old" << std::endl;
  }
  EXPECT_FALSE(readFile(path).empty());
  std::unique_ptr<Log> again(tressolin::createOnDiskLog(path.string()));
  EXPECT_EQ("", readFile(path));
}

TEST(OnDiskLogTest, TheFileIsPrivateToItsUser) {
  fs::path fresh = tempPath("private.log");
  fs::remove(fresh);
  std::unique_ptr<Log> log(tressolin::createOnDiskLog(fresh.string()));
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(fresh).permissions());
  // A readable file left from before is made private when it is reused.
  fs::path old = tempPath("shared.log");
  { std::ofstream(old) << "old"; }
  fs::permissions(old, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  std::unique_ptr<Log> reused(tressolin::createOnDiskLog(old.string()));
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(old).permissions());
  EXPECT_EQ("", readFile(old));
}

// The log is opened without waiting: a FIFO that no process reads is refused at once, as a path
// that cannot be opened (a watchdog reads it after 10 s, should the open wait for a reader).
TEST(OnDiskLogTest, AFifoWithoutAReaderIsRefusedAtOnce) {
  fs::path const fifo = tempPath("lonely.log");
  safefile_test::StalledFifo lonely(fifo, safefile_test::StalledFifo::Reader::None, false,
                                    std::chrono::seconds(10));
  try {
    std::unique_ptr<Log> log(tressolin::createOnDiskLog(fifo.string()));
    ADD_FAILURE() << "opened a FIFO that no process reads";
  } catch (std::runtime_error const& e) {
    EXPECT_EQ("Failed to open log file " + fifo.string(), e.what());
  }
  EXPECT_FALSE(lonely.rescued()) << "the open waited for a reader";
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// Everything the FIFO's reader end holds now, without waiting.
std::string takeAll(int reader) {
  std::string bytes;
  char block[1 << 16];
  for (ssize_t n; (n = ::read(reader, block, sizeof block)) > 0;)
    bytes.append(block, static_cast<std::size_t>(n));
  return bytes;
}

Log::Metadata entryAt(unsigned long line) {
  return Log::Metadata(Log::Info, "f", "g", line, static_cast<long>(std::time(nullptr)));
}

std::string droppedText(std::size_t count) {
  return "Dropped " + std::to_string(count) + (count == 1 ? " log entry" : " log entries") +
         ": the log's reader did not take them\n";
}

// A FIFO whose reader stops reading (a stopped pager): the log takes what the pipe takes, waits for
// room only a short while, then drops and counts the rest without waiting, and once the reader
// takes bytes again says how many entries it dropped before the next one. The writer runs on a
// thread; one that has not returned after 10 s (the log waits for room for ever) is let go by
// reading the FIFO, and the test fails instead of hanging.
TEST(OnDiskLogTest, AReaderThatStopsReadingHoldsNoWriter) {
  fs::path const fifo = tempPath("stopped.fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  int const reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_LE(0, reader);
  std::unique_ptr<Log> log(tressolin::createOnDiskLog(fifo.string()));
  constexpr int kEntries = 3000;  // some 150 kB of headers and texts: past the pipe's room
  std::promise<double> wrote;
  std::thread writer([&] {
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEntries; ++i)
      log->append(entryAt(static_cast<unsigned long>(i))) << "entry " << i << std::endl;
    wrote.set_value(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  });
  std::future<double> done = wrote.get_future();
  bool const prompt = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  std::string rescued;
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    rescued += takeAll(reader);
  writer.join();
  ASSERT_TRUE(prompt) << "the log held its writer for more than 10 s on a reader that took nothing";
  EXPECT_LT(done.get(), 3.0) << "the log waited for its reader longer than its short bound";

  // What the pipe took: the first entries, whole and in order.
  auto const taken = parseEntries(takeAll(reader));
  ASSERT_FALSE(taken.empty());
  ASSERT_LT(taken.size(), static_cast<std::size_t>(kEntries)) << "the pipe took every entry";
  for (std::size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(i, taken[i].line);
    EXPECT_EQ("entry " + std::to_string(i) + "\n", taken[i].message);
  }

  // The reader reads again: the count of the dropped entries comes first, as an error entry.
  log->append(entryAt(kEntries)) << "after the reader came back" << std::endl;
  auto const later = parseEntries(takeAll(reader));
  ASSERT_EQ(2u, later.size());
  EXPECT_EQ("error", later[0].severity);
  EXPECT_EQ("src/log.cpp", later[0].file);
  EXPECT_EQ(droppedText(kEntries - taken.size()), later[0].message);
  EXPECT_EQ(static_cast<unsigned long>(kEntries), later[1].line);
  EXPECT_EQ("after the reader came back\n", later[1].message);

  // Taken again, every entry is written; no count is repeated.
  log->append(entryAt(kEntries + 1)) << "and on" << std::endl;
  auto const on = parseEntries(takeAll(reader));
  ASSERT_EQ(1u, on.size());
  EXPECT_EQ("and on\n", on[0].message);
  log.reset();
  ::close(reader);
}

// An entry that the pipe takes only in part is finished before anything else once the reader reads
// again: no entry starts inside another. One dropped entry is "1 log entry".
TEST(OnDiskLogTest, AnEntryCutByAStalledReaderIsFinishedFirst) {
  fs::path const fifo = tempPath("cut.fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  int const reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_LE(0, reader);
  std::unique_ptr<Log> log(tressolin::createOnDiskLog(fifo.string()));
  std::string const big(256 << 10, 'b');  // more than the pipe holds (64 kB here, at most 1 MB)
  std::future<void> wrote = std::async(std::launch::async, [&] {
    log->append(entryAt(1)) << big << std::endl;
    log->append(entryAt(2)) << "dropped" << std::endl;
  });
  std::string bytes;
  bool const prompt = wrote.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  while (wrote.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    bytes += takeAll(reader);
  ASSERT_TRUE(prompt) << "the log held its writer for more than 10 s on a reader that took nothing";
  // Each later entry finishes a little more of the cut one, as far as the pipe takes it, and is
  // dropped while it is unfinished.
  unsigned long line = 3;
  for (; line < 100; ++line) {
    bytes += takeAll(reader);
    if (bytes.find("third") != std::string::npos) break;
    log->append(entryAt(line)) << "third" << std::endl;
  }
  auto const entries = parseEntries(bytes);
  ASSERT_LE(3u, entries.size()) << bytes.size();
  EXPECT_EQ(1u, entries[0].line);
  EXPECT_EQ(big + "\n", entries[0].message);
  // Then the count of what was dropped meanwhile (entry 2 and the "third"s not taken), before the
  // next entry taken.
  EXPECT_EQ("error", entries[1].severity);
  std::size_t const made = 1 + (line - 3);  // entry 2 and the "third"s
  std::size_t dropped = 0, thirds = 0;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    EXPECT_NE("dropped\n", entries[i].message);
    if (entries[i].message == "third\n") {
      ++thirds;
      continue;
    }
    for (std::size_t n = 1; n <= made; ++n) {
      if (entries[i].message == droppedText(n)) dropped += n;
    }
  }
  EXPECT_EQ(made - thirds, dropped) << bytes.substr(big.size());
  EXPECT_EQ(droppedText(made - 1), entries[1].message);  // pipes take small writes whole
  EXPECT_EQ("third\n", entries.back().message);
  log.reset();
  ::close(reader);
}

// A reader that has closed its end ends no process: the log drops the entry (EPIPE) instead of
// letting SIGPIPE end the process. In a child with SIGPIPE's default action, so that the old log's
// death is the child's.
TEST(OnDiskLogTest, AReaderThatHasGoneEndsNoProcess) {
  fs::path const fifo = tempPath("gone.fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  int const reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_LE(0, reader);
  std::unique_ptr<Log> log(tressolin::createOnDiskLog(fifo.string()));
  ::close(reader);
  std::fflush(nullptr);
  pid_t const child = ::fork();
  ASSERT_LE(0, child);
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    for (int i = 0; i < 10; ++i) log->append(entryAt(i)) << "to no one" << std::endl;
    ::_exit(0);
  }
  int status = 0;
  auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pid_t ended = 0;
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the writer was still writing after 20 s";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the writer ended by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// Only a regular file is made private: a device at the path (a null device of the test's own)
// belongs to the machine, is written, and keeps its mode.
TEST(OnDiskLogTest, ADeviceKeepsItsMode) {
  fs::path const device = tempPath("null");
  fs::remove(device);
  if (!safefile_test::makeDevice(device, safefile_test::kNullDevice))
    GTEST_SKIP() << "this process may not make device nodes (root may)";
  ASSERT_EQ(0, ::chmod(device.c_str(), 0666));  // past the umask
  int const probe = ::open(device.c_str(), O_WRONLY | O_CLOEXEC);
  if (probe < 0) GTEST_SKIP() << "device nodes cannot be opened here (nodev)";
  ::close(probe);
  {
    std::unique_ptr<Log> log(tressolin::createOnDiskLog(device.string()));
    log->append(Log::Metadata(Log::Info, "f", "g", 1, 0)) << "into the device" << std::endl;
  }
  struct stat st;
  ASSERT_EQ(0, ::stat(device.c_str(), &st));
  EXPECT_TRUE(safefile_test::isDevice(device, safefile_test::kNullDevice));
  EXPECT_EQ(0666u, st.st_mode & 07777);
}

TEST(OnDiskLogTest, NegativeSeverityIsRefused) {
  std::unique_ptr<Log> disk(tressolin::createOnDiskLog(tempPath("neg.log").string()));
  try {
    disk->append(Log::Metadata(static_cast<Log::Severity>(-1), "f", "g", 1, 0));
    FAIL();
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ("Invalid severity type", e.what());
  }
}

TEST(LogTextTest, SeverityAndTimeTexts) {
  EXPECT_EQ("error", Log::severityStr(Log::Error));
  EXPECT_EQ("info", Log::severityStr(Log::Info));
  EXPECT_EQ("spam", Log::severityStr(Log::Spam));
  EXPECT_THROW(Log::severityStr(static_cast<Log::Severity>(3)), std::runtime_error);
  std::string now = Log::timeStr();
  EXPECT_EQ(24u, now.size());
  EXPECT_NE('\n', now.back());
  EXPECT_TRUE(looksLikeCtime(now)) << now;
}

TEST(LogTextTest, NullStreamDiscards) {
  Log::NullStream null;
  null << "anything" << 42 << std::endl;
  EXPECT_FALSE(null.good());
}

}  // namespace
