// Inputs read inside a caller's process: a regular file within its bound, and FIFOs and devices
// read without ever waiting for good (no writer, a writer that stalls, the stop condition) and
// never past the bound.
#include "safefile/source_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "safefile-source-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = pattern;
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(char const* name) const { return (path / name).string(); }
  fs::path path;
};

void writeFile(std::string const& path, std::string const& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// What a read ended with: its text and code, and how long it took.
struct Outcome {
  std::string text = "no error";
  std::error_code code;
  std::string contents;
  Clock::duration took{};
};

Outcome readOf(std::string const& path, std::uint64_t maxBytes, safefile::Limits limits = {}) {
  Outcome o;
  Clock::time_point const start = Clock::now();
  try {
    o.contents = safefile::readWholeFile(path, maxBytes, limits);
  } catch (std::system_error const& e) {
    o.text = e.what();
    o.code = e.code();
  }
  o.took = Clock::now() - start;
  return o;
}

// A FIFO that the test itself holds open for writing (O_RDWR needs no reader), so a reader finds a
// writer that sends only what the test writes.
struct HeldFifo {
  explicit HeldFifo(std::string p) : path(std::move(p)) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open fifo");
  }
  ~HeldFifo() { close(); }
  void send(std::string const& bytes) const {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd, bytes.data(), bytes.size()));
  }
  int pending() const {
    int n = -1;
    ::ioctl(fd, FIONREAD, &n);
    return n;
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::string path;
  int fd = -1;
};

}  // namespace

TEST(SourceFile, RegularFilesReadWholeWithinTheirBound) {
  TempDir dir;
  std::string const text(1 << 20, 'x');
  writeFile(dir.file("exact"), text);
  writeFile(dir.file("empty"), "");
  writeFile(dir.file("over"), text + "y");
  EXPECT_EQ(text, readOf(dir.file("exact"), 1 << 20).contents);
  EXPECT_EQ(text, readOf(dir.file("exact"), 0).contents);  // no bound
  EXPECT_EQ("", readOf(dir.file("empty"), 1 << 20).contents);

  // Refused by its size, before any byte is read: the message gives the bound.
  Outcome const over = readOf(dir.file("over"), 1 << 20);
  EXPECT_EQ("cannot read " + dir.file("over") + ": larger than 1 MiB", over.text);
  EXPECT_EQ(std::errc::file_too_large, over.code);
  EXPECT_EQ("cannot read " + dir.file("over") + ": larger than 1000 KiB",
            readOf(dir.file("over"), 1000 * 1024).text);

  EXPECT_EQ("cannot read " + dir.file("none") + ": No such file or directory",
            readOf(dir.file("none"), 0).text);
  EXPECT_EQ("cannot read " + dir.path.string() + ": Is a directory",
            readOf(dir.path.string(), 0).text);
  // The caller's own text leads.
  try {
    safefile::readWholeFile(dir.file("none"), 0, {}, "cannot read the settings");
    ADD_FAILURE() << "read";
  } catch (std::system_error const& e) {
    EXPECT_STREQ("cannot read the settings: No such file or directory", e.what());
  }
}

TEST(SourceFile, AFifoThatNoProcessWritesIsRefusedAtOnce) {
  TempDir dir;
  ASSERT_EQ(0, ::mkfifo(dir.file("fifo").c_str(), 0600));
  Outcome const o = readOf(dir.file("fifo"), 1 << 20);
  EXPECT_EQ("cannot read " + dir.file("fifo") + ": no process writes it", o.text);
  EXPECT_EQ(std::errc::no_such_device_or_address, o.code);
  EXPECT_LT(o.took, 5s);

  // Without a stall limit (a command-line program's input) the read waits for a writer to come, as
  // a program's blocking open does, and reads what it sends; the stop condition still ends it.
  std::thread late([&dir] {
    std::this_thread::sleep_for(300ms);
    // Not waiting for a reader: a read that had already given up leaves nobody to wait for.
    int const fd = ::open(dir.file("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    EXPECT_EQ(4, ::write(fd, "late", 4));
    ::close(fd);
  });
  Outcome const waited = readOf(dir.file("fifo"), 1 << 20, {0ms, {}});
  late.join();
  EXPECT_EQ("no error", waited.text);
  EXPECT_EQ("late", waited.contents);
  std::atomic<int> asked{0};
  Outcome const stopped =
      readOf(dir.file("fifo"), 1 << 20, {0ms, [&asked] { return ++asked > 3; }});
  EXPECT_EQ("cannot read " + dir.file("fifo") + ": Operation canceled", stopped.text);
}

TEST(SourceFile, AFifoIsReadUntilItsWriterCloses) {
  TempDir dir;
  HeldFifo fifo(dir.file("fifo"));
  fifo.send("{\"layerHeight\": 0.3}");
  safefile::SourceFile file(fifo.path, {1min, {}}, 1 << 20);
  char first[4];
  ASSERT_EQ(4u, file.read(first, sizeof first));
  fifo.close();  // the writer goes: what it sent is still read, then the end
  EXPECT_EQ("{\"la" + std::string("yerHeight\": 0.3}"), std::string(first, 4) + file.readAll());
}

TEST(SourceFile, AWriterThatSendsNothingEndsTheReadAtTheStallLimitOrTheStop) {
  TempDir dir;
  HeldFifo fifo(dir.file("fifo"));
  fifo.send("{\"layer");  // some bytes, then nothing more
  Outcome const stalled = readOf(fifo.path, 1 << 20, {300ms, {}});
  EXPECT_EQ("cannot read " + fifo.path + ": no byte sent by its writer within 300 ms",
            stalled.text);
  EXPECT_EQ(std::errc::timed_out, stalled.code);
  EXPECT_GE(stalled.took, 300ms);
  EXPECT_LT(stalled.took, 20s);

  // The stop condition, asked while the read waits, ends it too; the stall limit alone would not.
  std::atomic<int> asked{0};
  Outcome const stopped = readOf(fifo.path, 1 << 20, {0ms, [&asked] { return ++asked > 3; }});
  EXPECT_EQ("cannot read " + fifo.path + ": Operation canceled", stopped.text);
  EXPECT_EQ(std::errc::operation_canceled, stopped.code);
  EXPECT_LT(stopped.took, 20s);
}

TEST(SourceFile, AnInputWithoutEndIsRefusedAtTheBoundWithoutReadingMore) {
  TempDir dir;
  HeldFifo fifo(dir.file("fifo"));
  fifo.send(std::string(60000, '{'));
  Outcome const o = readOf(fifo.path, 10 * 1024);
  EXPECT_EQ("cannot read " + fifo.path + ": larger than 10 KiB", o.text);
  EXPECT_EQ(std::errc::file_too_large, o.code);
  // The bound and one byte more, and nothing else, were taken from the FIFO.
  EXPECT_EQ(60000 - 10 * 1024 - 1, fifo.pending());

  Outcome const zero = readOf("/dev/zero", 16 << 20);
  EXPECT_EQ("cannot read /dev/zero: larger than 16 MiB", zero.text);
  EXPECT_LT(zero.took, 20s);
}
