// The library log: in memory from load time, switched to a file with replay, entries kept whole
// across threads.
//
// The global log is process-wide, so the tests that use it run in the order written here (the
// first one sees the log as the library left it at load time).
#include "tressolin/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "log_impl.h"
#include "log_support.h"
#include "special_outputs.h"

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators keep locks of their own that fork does not take: a child forked while
// another thread allocates may wait for them for ever, whatever the log does. There children that
// must allocate are not forked beside threads that run.
constexpr bool kForkedChildrenMayAllocate = false;
#else
constexpr bool kForkedChildrenMayAllocate = true;
#endif
using log_test::looksLikeCtime;
using log_test::takeAll;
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

Log::Metadata entryAt(unsigned long line) {
  return Log::Metadata(Log::Info, "f", "g", line, static_cast<long>(std::time(nullptr)));
}

std::string droppedText(std::size_t count) {
  return "Dropped " + std::to_string(count) + (count == 1 ? " log entry" : " log entries") +
         ": the log's reader did not take them\n";
}

// Reads `reader` (non-blocking) until `done` answers true of what came, or `limit` has passed.
std::string readUntil(int reader, std::function<bool(std::string const&)> const& done,
                      std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::string bytes;
  auto const until = std::chrono::steady_clock::now() + limit;
  while (!done(bytes) && std::chrono::steady_clock::now() < until) {
    pollfd p{reader, POLLIN, 0};
    ::poll(&p, 1, 50);
    bytes += takeAll(reader);
  }
  return bytes;
}

// A FIFO with its reader end open (non-blocking) and read by no one yet, and a log into it.
struct UnreadFifo {
  explicit UnreadFifo(std::string const& name) : path(tempPath(name)) {
    fs::remove(path);
    EXPECT_EQ(0, ::mkfifo(path.c_str(), 0600));
    reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_LE(0, reader);
    log.reset(tressolin::createOnDiskLog(path.string()));
  }
  ~UnreadFifo() {
    log.reset();
    ::close(reader);
  }
  // Logs `count` entries (entryAt(i), `text(i)`) on a thread, waiting for it at most 10 s, then
  // reads the FIFO until it returns (so that a log that waits for its reader for ever fails the
  // test instead of hanging it). Whether it returned in time; the rescue read goes into `bytes`.
  bool logsPromptly(int count, std::function<std::string(int)> const& text) {
    std::future<void> done = std::async(std::launch::async, [&] {
      for (int i = 0; i < count; ++i)
        log->append(entryAt(static_cast<unsigned long>(i))) << text(i) << std::endl;
    });
    bool const prompt = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
      bytes += takeAll(reader);
    return prompt;
  }
  fs::path path;
  int reader = -1;
  std::unique_ptr<Log> log;
  std::string bytes;
};

// A FIFO whose reader pauses (a pager on its first page) while the process goes on logging: the
// thread that logs is not held, and once the reader reads again it gets every entry, in order, with
// nothing dropped: the log buffers what the pipe has no room for and writes it as it is taken.
TEST(OnDiskLogTest, AReaderThatPausesGetsEveryEntry) {
  UnreadFifo fifo("paused.fifo");
  constexpr int kEntries = 20000;  // some 1.1 MB: far past the pipe's room
  ASSERT_TRUE(fifo.logsPromptly(kEntries, [](int i) { return "entry " + std::to_string(i); }))
      << "the log held its writer for more than 10 s on a reader that paused";
  std::this_thread::sleep_for(std::chrono::seconds(1));  // longer than any wait for a reader
  std::string const last = "entry " + std::to_string(kEntries - 1) + "\n";
  std::string& bytes = fifo.bytes;
  bytes += readUntil(fifo.reader, [&](std::string const& b) {
    return (bytes.size() + b.size()) >= last.size() &&
           (bytes + b).compare(bytes.size() + b.size() - last.size(), last.size(), last) == 0;
  });
  auto const entries = parseEntries(bytes);
  ASSERT_EQ(static_cast<std::size_t>(kEntries), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ASSERT_EQ(i, entries[i].line);
    ASSERT_EQ("entry " + std::to_string(i) + "\n", entries[i].message);
  }
}

// A reader that takes nothing for longer than the buffer holds: the entries that find it full are
// dropped and counted, and the count reaches the reader as soon as there is room again, with no
// later entry to carry it.
TEST(OnDiskLogTest, AFullBufferDropsAndTellsTheCountWithoutALaterEntry) {
  UnreadFifo fifo("full.fifo");
  std::string const text(64 << 10, 't');
  constexpr int kEntries = 200;  // 12.8 MB: past the buffer's 8 MiB and the pipe's room
  ASSERT_TRUE(fifo.logsPromptly(kEntries, [&](int) { return text; }))
      << "the log held its writer for more than 10 s on a reader that took nothing";
  std::string const bytes =
      fifo.bytes + readUntil(fifo.reader, [](std::string const& b) {
        return b.find(": the log's reader did not take them\n") != std::string::npos;
      });
  // The entries taken, in order, and counts of those dropped between them (the pipe's first room
  // may open while the entries are made), the last count at the end; together every entry.
  auto const entries = parseEntries(bytes);
  ASSERT_LE(2u, entries.size());
  std::size_t kept = 0, dropped = 0;
  unsigned long next = 0;
  for (auto const& e : entries) {
    if (e.file == "src/log.cpp") {
      EXPECT_EQ("error", e.severity);
      std::size_t n = 0;
      ASSERT_EQ(1, std::sscanf(e.message.c_str(), "Dropped %zu log entr", &n)) << e.message;
      EXPECT_EQ(droppedText(n), e.message);
      dropped += n;
      continue;
    }
    ASSERT_LE(next, e.line);
    ASSERT_EQ(text + "\n", e.message);
    next = e.line + 1;
    ++kept;
  }
  EXPECT_EQ("src/log.cpp", entries.back().file) << "the last count came without a later entry";
  EXPECT_LT(100u, kept) << "the buffer holds some 8 MiB";
  EXPECT_EQ(static_cast<std::size_t>(kEntries), kept + dropped);
}

// An entry whose first piece the buffer took and whose later piece finds it full loses that piece;
// its line is closed, it is counted ("1 log entry"), and the next entry starts on a line of its
// own. A small buffer behind a FIFO filled to the brim.
TEST(OnDiskLogTest, AnEntryCutByAFullBufferEndsItsLine) {
  fs::path const fifo = tempPath("cut.fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  int const reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int const filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_LE(0, reader);
  ASSERT_LE(0, filler);
  std::string const block(4096, 'x');
  std::size_t filled = 0;
  for (ssize_t n; (n = ::write(filler, block.data(), block.size())) > 0;)
    filled += static_cast<std::size_t>(n);
  ::close(filler);
  auto log = std::make_unique<tressolin::OnDiskLog>(fifo.string(), 4096);
  ASSERT_TRUE(log->isOpen());
  log->append(entryAt(1)) << "begun" << std::flush << std::string(8192, 'c') << " and ended"
                          << std::endl;
  log->append(entryAt(2)) << "next" << std::endl;
  std::string bytes = readUntil(reader, [&](std::string const& b) {
    return b.size() > filled && b.find("next\n", filled) != std::string::npos;
  });
  ASSERT_LT(filled, bytes.size());
  auto const entries = parseEntries(bytes.substr(filled));
  ASSERT_EQ(3u, entries.size());
  EXPECT_EQ("begun\n", entries[0].message);
  EXPECT_EQ(droppedText(1), entries[1].message);
  EXPECT_EQ("next\n", entries[2].message);
  log.reset();
  ::close(reader);
}

// An entry written in pieces, part of which the target took before its next piece came, is
// written whole, with its later pieces in it, and no other entry's bytes among them: the entries
// made meanwhile by another thread wait behind it. Into a FIFO whose reader takes part of it
// between the pieces, and into a regular file.
TEST(OnDiskLogTest, AnEntryWrittenInPiecesStaysWhole) {
  std::string const big(100000, 'a'), begun(20000, 'b');
  for (bool const fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "regular file");
    std::unique_ptr<UnreadFifo> pipe;
    std::unique_ptr<Log> file;
    fs::path const path = tempPath("pieces.log");
    if (fifo)
      pipe = std::make_unique<UnreadFifo>("pieces.fifo");
    else
      file.reset(tressolin::createOnDiskLog(path.string()));
    Log& log = fifo ? *pipe->log : *file;
    std::string bytes;
    log.append(entryAt(1)) << big << std::endl;
    std::ostream& second = log.append(entryAt(2));
    second << begun << std::flush;
    std::thread([&log] {
      for (int i = 0; i < 3; ++i) log.append(entryAt(10 + i)) << "other " << i << std::endl;
    }).join();
    if (fifo) {
      // The reader takes 40 KiB: the first entry's start.
      bytes = readUntil(pipe->reader, [](std::string const& b) { return b.size() >= 40960; });
    }
    second << "tail" << std::endl;
    for (int i = 0; i < 4; ++i) log.append(entryAt(20 + i)) << "E" << i + 2 << std::endl;
    if (fifo) {
      bytes += readUntil(pipe->reader,
                         [](std::string const& b) { return b.find("E5\n") != std::string::npos; });
    } else {
      bytes = readFile(path);
    }
    EXPECT_EQ(std::string::npos, bytes.find('\0'));
    auto const entries = parseEntries(bytes);
    std::vector<std::string> const expected{big + "\n",  begun + "tail\n", "other 0\n",
                                            "other 1\n", "other 2\n",      "E2\n",
                                            "E3\n",      "E4\n",           "E5\n"};
    ASSERT_EQ(expected.size(), entries.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(expected[i], entries[i].message) << "entry " << i;
  }
}

// A path that names a descriptor of the process is written through that descriptor as it stands:
// a regular file behind it is neither truncated nor written at an offset of its own, so the
// program's own lines and the log's stay in order (the shell's `>>` included); a socket (a child's
// standard output that Node.js made) is written; and a pipe's description keeps its blocking.
TEST(OnDiskLogTest, ADescriptorIsWrittenAsItStands) {
  struct Case {
    char const* name;
    char const* prefix;
    int flags;  // of the regular file
  };
  for (Case const c :
       {Case{"appended", "/dev/fd/", O_APPEND}, Case{"shared", "/proc/self/fd/", 0}}) {
    SCOPED_TRACE(c.name);
    fs::path const path = tempPath(std::string(c.name) + ".out");
    { std::ofstream(path) << "earlier\n"; }
    int const fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | c.flags);
    ASSERT_LE(0, fd);
    if (c.flags == 0) {
      ASSERT_EQ(8, ::lseek(fd, 0, SEEK_END));
    }
    ASSERT_EQ(4, ::write(fd, "own\n", 4));
    std::unique_ptr<Log> log(tressolin::createOnDiskLog(c.prefix + std::to_string(fd)));
    log->append(entryAt(1)) << "logged" << std::endl;
    ASSERT_EQ(6, ::write(fd, "again\n", 6));
    log.reset();
    ::close(fd);
    std::string const text = readFile(path);
    ASSERT_EQ(0u, text.find("earlier\nown\n\n")) << text;
    auto const entries = parseEntries(text.substr(12));
    ASSERT_EQ(1u, entries.size()) << text;
    EXPECT_EQ("logged\nagain\n", entries[0].message);
  }
  // An entry through `path`, a descriptor whose other end `reader` reads.
  auto const through = [](std::string const& path, int reader, std::string const& text) {
    SCOPED_TRACE(path);
    ASSERT_EQ(0, ::fcntl(reader, F_SETFL, O_NONBLOCK));
    std::unique_ptr<Log> log(tressolin::createOnDiskLog(path));
    log->append(entryAt(2)) << text << std::endl;
    auto const entries = parseEntries(readUntil(
        reader, [&](std::string const& b) { return b.find(text + "\n") != std::string::npos; }));
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(text + "\n", entries[0].message);
  };
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  through("/proc/self/fd/" + std::to_string(pair[0]), pair[1], "through the socket");
  int ends[2];
  ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC));
  through("/dev/fd/" + std::to_string(ends[1]), ends[0], "through the pipe");
  EXPECT_EQ(0, ::fcntl(ends[1], F_GETFL) & O_NONBLOCK) << "the shared description was changed";
  for (int fd : {pair[0], pair[1], ends[0], ends[1]}) ::close(fd);
  // A descriptor that is not open is a path that cannot be opened.
  EXPECT_THROW(tressolin::createOnDiskLog("/dev/fd/999"), std::runtime_error);
}

int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The log child (log_child.cpp) with `args`, its standard output `out` (and standard error `err`,
// unless -1), our environment and `extra` (a variable's text added to it).
pid_t startLogChild(std::vector<std::string> const& args, int out, std::string const& extra = "",
                    int err = -1) {
  std::string const program =
      (fs::read_symlink("/proc/self/exe").parent_path() / "tressolin_log_child").string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (std::string const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  if (!extra.empty()) env.push_back(const_cast<char*>(extra.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  pid_t child = -1;
  int const error =
      ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? child : -1;
}

int waitForChild(pid_t child, std::chrono::seconds limit) {
  int status = 0;
  auto const until = std::chrono::steady_clock::now() + limit;
  pid_t ended = 0;
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
  }
  return status;
}

bool exitedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The process's exit writes out what the log buffered for as long as the reader takes it: a pipe
// read at 64 KiB/s, and a pipe of one page read a page at a time with pauses longer than the
// whole exit once waited (tee behind a slow terminal, which reads each time its own output has
// drained).
TEST(OnDiskLogTest, TheExitWritesOutWhatIsBuffered) {
  struct Reader {
    char const* what;
    int pipeSize;  // 0: as made
    std::size_t block;
    std::chrono::milliseconds pause;
    int entries;  // of some 400 bytes
  } const readers[] = {
      {"16 KiB every quarter of a second", 0, 16 << 10, std::chrono::milliseconds(250), 500},
      {"a page every 600 ms from a pipe of a page", 4096, 4096, std::chrono::milliseconds(600), 60},
  };
  std::string const text(300, 'e');
  for (Reader const& r : readers) {
    SCOPED_TRACE(r.what);
    int ends[2];
    ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC));
    if (r.pipeSize > 0) {
      ASSERT_EQ(r.pipeSize, ::fcntl(ends[1], F_SETPIPE_SZ, r.pipeSize));
    }
    pid_t const child = startLogChild(
        {"/dev/stdout", std::to_string(r.entries), std::to_string(text.size())}, ends[1]);
    ASSERT_LT(0, child);
    ::close(ends[1]);
    std::string bytes;
    std::vector<char> block(r.block);
    for (ssize_t n; (n = ::read(ends[0], block.data(), block.size())) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      bytes.append(block.data(), static_cast<std::size_t>(n));
      std::this_thread::sleep_for(r.pause);
    }
    ::close(ends[0]);
    ASSERT_TRUE(exitedCleanly(waitForChild(child, std::chrono::seconds(20))));
    auto const entries = parseEntries(bytes);
    ASSERT_EQ(static_cast<std::size_t>(r.entries), entries.size());
    for (int i = 0; i < r.entries; ++i)
      ASSERT_EQ(std::to_string(i) + ' ' + text + "\n", entries[i].message);
  }
}

// A reader that takes nothing holds the exit for one bound in all, however many logs the process
// replaced onto such readers before; a target that can take nothing at all (the full device, a
// pipe whose reader has gone) holds it not at all. The child measures its own exit, from exit() to
// its last exit handler, so that neither its start nor its logging counts: the bound's 2 s stand
// against a few milliseconds of work.
TEST(OnDiskLogTest, TheExitWaitsOneBoundAndNoneForATargetThatTakesNothing) {
  enum class Reader { None, Open, Gone };
  // How long the exit of a child that logs 500 entries (160 kB) into `path` took, in seconds.
  auto const exitTime = [](std::string const& path, Reader reader, int replaced) {
    SCOPED_TRACE(path + ", " + std::to_string(replaced) + " replaced");
    int ends[2];
    EXPECT_EQ(0, ::pipe2(ends, O_CLOEXEC));
    if (reader == Reader::Gone) ::close(ends[0]);
    fs::path const report = tempPath("exit.report");
    int const err = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t const child =
        startLogChild({path, "500", "300", std::to_string(replaced)}, ends[1], "", err);
    EXPECT_LT(0, child);
    EXPECT_TRUE(exitedCleanly(waitForChild(child, std::chrono::seconds(60))));
    if (reader != Reader::Gone) ::close(ends[0]);
    ::close(ends[1]);
    ::close(err);
    std::string const text = readFile(report);
    double ms = -1;
    std::size_t const at = text.rfind("exit: ");
    EXPECT_NE(std::string::npos, at) << text;
    if (at != std::string::npos) ms = std::stod(text.substr(at + 6));
    return ms / 1000;
  };
  double const bound = std::chrono::duration<double>(tressolin::OnDiskLog::kEndWait).count();
  double const one = exitTime("/dev/stdout", Reader::Open, 0);
  // It waits for a reader that may still read.
  EXPECT_LE(bound * 0.9, one);
  // Waits that add up would take four bounds more.
  EXPECT_LT(exitTime("/dev/stdout", Reader::Open, 4), one * 1.5)
      << "four logs replaced onto readers that took nothing";
  EXPECT_LT(exitTime("/dev/full", Reader::None, 0), bound / 8) << "the full device";
  EXPECT_LT(exitTime("/dev/stdout", Reader::Gone, 0), bound / 8) << "a reader that has gone";
}

// A buffer that fills shortly before the exit, and a reader that then drains it: the count of
// what was dropped is part of what the exit writes, after the entries it kept.
TEST(OnDiskLogTest, TheExitWritesTheCountOfWhatItDropped) {
  constexpr int kEntries = 200;  // of 64 KiB: 12.8 MB, past the buffer's 8 MiB
  int ends[2];
  ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC));
  pid_t const child =
      startLogChild({"/dev/stdout", std::to_string(kEntries), std::to_string(64 << 10)}, ends[1]);
  ASSERT_LT(0, child);
  ::close(ends[1]);
  // Long enough for the child to fill the buffer and begin its exit, well within the exit's bound.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string bytes;
  std::vector<char> block(1 << 16);
  for (ssize_t n; (n = ::read(ends[0], block.data(), block.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    bytes.append(block.data(), static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  ASSERT_TRUE(exitedCleanly(waitForChild(child, std::chrono::seconds(60))));
  auto const entries = parseEntries(bytes);
  std::size_t kept = 0, dropped = 0;
  for (auto const& e : entries) {
    std::size_t n = 0;
    if (e.file == "src/log.cpp" && std::sscanf(e.message.c_str(), "Dropped %zu log entr", &n) == 1)
      dropped += n;
    else
      ++kept;
  }
  EXPECT_EQ(static_cast<std::size_t>(kEntries), kept + dropped);
  if (kept < static_cast<std::size_t>(kEntries)) {
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ("src/log.cpp", entries.back().file) << "the count came last";
  }
}

// fork() never waits for the log, however busy its threads: no handler of the log runs before a
// fork, so none can be starved by the threads that log. Each child makes an entry and ends by
// exit(). Bounded only against a hang.
TEST(OnDiskLogTest, ForksBesideThreadsThatLogNeverWait) {
  struct Case {
    char const* path;
    int threads;
  } const cases[] = {{"/dev/null", 1}, {"/dev/null", 3}, {"/dev/null", 8}, {"regular", 3}};
  char const* const asan = std::getenv("ASAN_OPTIONS");
  std::string const noLeakCheck =
      std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0";
  for (Case const& c : cases) {
    std::string const path =
        c.path == std::string("regular") ? tempPath("forks.log").string() : c.path;
    SCOPED_TRACE(path + ", " + std::to_string(c.threads) + " threads");
    fs::path const report = tempPath("forks.report");
    int const err = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int const out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<std::string> args{"--forks", path, std::to_string(c.threads), "30"};
    if (!kForkedChildrenMayAllocate) args.push_back("exec");
    pid_t const child = startLogChild(args, out, noLeakCheck, err);
    ASSERT_LT(0, child);
    int const status = waitForChild(child, std::chrono::seconds(60));
    ::close(out);
    ::close(err);
    std::string const text = readFile(report);
    EXPECT_TRUE(exitedCleanly(status)) << "status " << status << "; came as far as:\n"
                                       << text.substr(text.size() > 200 ? text.size() - 200 : 0);
    EXPECT_NE(std::string::npos, text.find("forks: 30\n"));
    if (path != c.path && kForkedChildrenMayAllocate) {
      std::size_t forked = 0;
      for (auto const& e : parseEntries(readFile(path)))
        if (e.message.rfind("forked ", 0) == 0) ++forked;
      EXPECT_EQ(30u, forked) << "the children's own entries";
    }
  }
}

// A log of the caller's own whose append forks while the global log replays into it: the fork
// returns in both processes, the child can log, and no entry is skipped.
TEST(GlobalLogTest, AForkInsideALogOfTheCallersOwnDuringTheSwitch) {
  struct Forking : Log {
    std::ostream& append(Metadata const& metadata) override {
      texts.emplace_back();
      if (texts.size() == 2) {
        std::fflush(nullptr);
        child = ::fork();
        if (child == 0) {
          TRESSOLIN_LOG(Info) << "in the child" << std::endl;
          ::_exit(texts.size() == 3 ? 0 : 1);
        }
      }
      (void)metadata;
      stream.str("");
      return stream;
    }
    std::vector<std::string> texts;
    std::ostringstream stream;
    pid_t child = -1;
  };
  Log::setGlobalLog(tressolin::createInMemoryLog(), Log::No);
  for (int i = 0; i < 3; ++i) TRESSOLIN_LOG(Info) << "before " << i << std::endl;
  auto* forking = new Forking;
  Log::setGlobalLog(forking, Log::Yes);
  ASSERT_LT(0, forking->child);
  int const status = waitForChild(forking->child, std::chrono::seconds(20));
  EXPECT_TRUE(exitedCleanly(status)) << status;
  EXPECT_EQ(3u, forking->texts.size());
  Log::setGlobalLog(tressolin::createInMemoryLog(), Log::No);
}

// A child forked while other threads log (one of them may hold the log's lock, and the log's
// writer thread runs, busy or idle) and that does not exec: it writes its own entries into the
// log's target itself, starting no thread, and ends by exit() at once, without waiting for a
// writer that is not in it. In a process of its own (the log child), into a pipe read slowly at
// first (so that the parent's writer thread starts), then steadily, while a thread logs without
// pause.
// Not in the sanitizer trees, whose allocators are not safe across a fork beside running threads.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(OnDiskLogTest, AForkedChildWritesItsOwnEntries) {
  constexpr int kChildren = 20, kEntries = 200;
  fs::path const report = tempPath("forked.report");
  int ends[2];
  ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC));
  // AddressSanitizer's leak check at a child's exit locks its whole allocator, whose locks the
  // parent's other threads may have held at the fork: the children are not checked.
  char const* const asan = std::getenv("ASAN_OPTIONS");
  std::string const noLeakCheck =
      std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0";
  pid_t const process = startLogChild({"--fork", "/dev/stdout", std::to_string(kChildren),
                                       std::to_string(kEntries), report.string()},
                                      ends[1], noLeakCheck);
  ASSERT_LT(0, process);
  ::close(ends[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(0, ::fcntl(ends[0], F_SETFL, O_NONBLOCK));
  std::string bytes;
  for (;;) {
    pollfd p{ends[0], POLLIN, 0};
    ::poll(&p, 1, 50);
    char block[1 << 16];
    ssize_t const n = ::read(ends[0], block, sizeof block);
    if (n == 0) break;
    if (n > 0) bytes.append(block, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  ASSERT_TRUE(exitedCleanly(waitForChild(process, std::chrono::seconds(60))));
  std::string const ended = readFile(report);
  for (int c = 0; c < kChildren; ++c) {
    EXPECT_NE(std::string::npos, ended.find("child " + std::to_string(c) + " ended 0 after"))
        << ended;
  }
  std::vector<int> seen(kChildren, 0);
  for (auto const& e : parseEntries(bytes)) {
    int c = -1, i = -1;
    if (std::sscanf(e.message.c_str(), "child %d %d", &c, &i) == 2 && c >= 0 && c < kChildren)
      ++seen[c];
  }
  for (int c = 0; c < kChildren; ++c) EXPECT_EQ(kEntries, seen[c]) << "the entries of child " << c;
}
#endif

// A log that another replaced writes out what it held and then keeps no thread: a process that
// switches its log 300 times (to pipes read by no one, some of them full) holds no more threads
// than one that switched once.
TEST(OnDiskLogTest, AReplacedLogKeepsNoThread) {
  int const before = threadCount();
  std::vector<int> readers;
  for (int i = 0; i < 300; ++i) {
    int ends[2];
    ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC | O_NONBLOCK));
    if (i % 3 == 0) {
      std::string const block(4096, 'x');
      while (::write(ends[1], block.data(), block.size()) > 0) {
      }
    }
    Log::setGlobalLog(tressolin::createOnDiskLog("/dev/fd/" + std::to_string(ends[1])), Log::No);
    ::close(ends[1]);
    TRESSOLIN_LOG(Info) << "log " << i << std::endl;
    readers.push_back(ends[0]);
  }
  Log::setGlobalLog(tressolin::createInMemoryLog(), Log::No);
  int after = threadCount();
  auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (after > before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = threadCount();
  }
  EXPECT_LE(after, before);
  for (int fd : readers) ::close(fd);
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
  int const status = waitForChild(child, std::chrono::seconds(20));
  ASSERT_NE(-1, status) << "the writer was still writing after 20 s";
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

// The entries' time text is the C library's ctime form, made by the log itself: across zones with
// whole, half-hour and half-hour-saving offsets, on either side of their changes, leap days and
// times before 1970. Each case falls on a minute of its own, since the zone's offset is kept for
// the minute.
TEST(LogTextTest, TimeTextIsTheCtimeForm) {
  char const* const before = std::getenv("TZ");
  std::string const kept = before ? before : "";
  std::time_t const times[] = {0,           -1,         951782400,  951868799,  4107542400,
                               -2208988800, 1711846799, 1711846800, 1729990799, 1729990800,
                               1728144000,  1712419200, 1735689599, 2147483647};
  int minute = 0;
  for (char const* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "IST-5:30",
                           "LHST-10:30LHDT-11,M10.1.0,M4.1.0", "EST5EDT,M3.2.0,M11.1.0"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    for (std::time_t t : times) {
      for (std::time_t const at : {t + 60 * (++minute), t + 60 * minute - 1}) {
        char expected[64];
        ASSERT_NE(nullptr, ctime_r(&at, expected));
        std::string e(expected);
        e.pop_back();
        EXPECT_EQ(e, tressolin::ctimeText(at)) << zone << ", " << at;
      }
    }
  }
  if (before)
    ::setenv("TZ", kept.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(LogTextTest, NullStreamDiscards) {
  Log::NullStream null;
  null << "anything" << 42 << std::endl;
  EXPECT_FALSE(null.good());
}

}  // namespace
