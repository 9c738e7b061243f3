// Targets that are not regular files (a device, a FIFO, a link to one, /dev/stdout) are opened and
// written, never replaced: a sequential writer writes into them directly, a seekable one (a zip
// archive) gets a scratch file that the commit copies into them in order, and a failed write is an
// error with the system's reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "safefile/replacement_file.h"
#include "special_outputs.h"

namespace fs = std::filesystem;
using safefile::Access;
using namespace std::chrono_literals;

namespace {

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "safefile-in-place-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = pattern;
  }
  ~TempDir() { fs::remove_all(path); }
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (auto const& entry : fs::directory_iterator(path))
      found.insert(entry.path().filename().string());
    return found;
  }
  fs::path path;
};

// Writes the way each kind of writer does: in order, or the last bytes first and then the rest at
// their offsets, as a zip writer fills in a header after its entry.
void writeContents(safefile::ReplacementFile& file, Access access, std::string const& contents) {
  if (access == Access::Sequential) {
    file.write(contents.data(), contents.size());
    return;
  }
  std::size_t const half = contents.size() / 2;
  ASSERT_EQ(static_cast<ssize_t>(contents.size() - half),
            ::pwrite(file.fd(), contents.data() + half, contents.size() - half,
                     static_cast<off_t>(half)));
  ASSERT_EQ(static_cast<ssize_t>(half), ::pwrite(file.fd(), contents.data(), half, 0));
}

std::string errorOf(std::function<void()> const& step) {
  try {
    step();
  } catch (std::system_error const& e) {
    return e.what();
  }
  return "no error";
}

class InPlace : public ::testing::TestWithParam<Access> {};

}  // namespace

TEST_P(InPlace, DevicesAndFifosAreWrittenAndStayWhatTheyAre) {
  Access const access = GetParam();
  TempDir dir;
  std::string const contents = "the new contents, written in place";
  std::set<std::string> made;

  // A FIFO, and a link to another: the reader gets the bytes, the node stays a FIFO.
  for (char const* name : {"fifo", "link"}) {
    SCOPED_TRACE(name);
    safefile_test::FifoReader reader(dir.path / (std::string(name) + ".fifo"));
    fs::path target = reader.path();
    if (std::strcmp(name, "link") == 0) {
      target = dir.path / name;
      fs::create_symlink(reader.path().filename(), target);
    }
    {
      safefile::ReplacementFile file(target.string(), access);
      writeContents(file, access, contents);
      file.commit();
      EXPECT_EQ(-1, file.fd());
    }
    EXPECT_EQ(contents, reader.bytes());
    EXPECT_TRUE(fs::is_fifo(reader.path()));
    EXPECT_EQ(std::strcmp(name, "link") == 0, fs::is_symlink(target));
    made.insert(target.filename().string());
    made.insert(reader.path().filename().string());
  }

  // Device nodes of our own: the null device takes everything, the full device fails the write
  // (or, for a seekable writer, the commit that copies into it) with the system's reason.
  fs::path const null = dir.path / "null", full = dir.path / "full";
  if (!safefile_test::makeDevice(null, safefile_test::kNullDevice) ||
      !safefile_test::makeDevice(full, safefile_test::kFullDevice)) {
    GTEST_SKIP() << "device nodes need root; the FIFOs passed";
  }
  made.insert({"null", "full"});
  {
    safefile::ReplacementFile file(null.string(), access);
    writeContents(file, access, contents);
    file.commit();
  }
  std::string const failure = errorOf([&] {
    safefile::ReplacementFile file(full.string(), access);
    writeContents(file, access, contents);
    file.commit();
  });
  EXPECT_NE(std::string::npos, failure.find("No space left on device")) << failure;
  EXPECT_TRUE(safefile_test::isDevice(null, safefile_test::kNullDevice));
  EXPECT_TRUE(safefile_test::isDevice(full, safefile_test::kFullDevice));
  EXPECT_EQ(made, dir.names());
}

// /dev/stdout leads through /proc/self/fd/1 to "pipe:[...]", a name no rename can reach: the
// process's own standard output is written.
TEST_P(InPlace, DevStdoutIsThisProcesssStandardOutput) {
  int pipeEnds[2];
  ASSERT_EQ(0, ::pipe(pipeEnds));
  std::fflush(stdout);
  int const saved = ::dup(1);
  ASSERT_EQ(1, ::dup2(pipeEnds[1], 1));
  ::close(pipeEnds[1]);
  std::string const failure = errorOf([&] {
    safefile::ReplacementFile file("/dev/stdout", GetParam());
    writeContents(file, GetParam(), "to standard output");
    file.commit();
  });
  ::dup2(saved, 1);
  ::close(saved);
  char got[64] = {};
  ssize_t const n = ::read(pipeEnds[0], got, sizeof got - 1);
  ::close(pipeEnds[0]);
  EXPECT_EQ("no error", failure);
  EXPECT_EQ("to standard output", std::string(got, n > 0 ? static_cast<std::size_t>(n) : 0));
}

// A name of the process's own descriptor that is open on a regular file (standard output sent to
// a file with `>>`) writes through that descriptor: what the file held stays, the new contents
// follow it, and the file is the same file (the descriptor still leads to it). Every way of naming
// it, and a descriptor open for reading only, which is replaced as a file.
TEST_P(InPlace, ADescriptorsNameWritesThroughTheDescriptor) {
  TempDir dir;
  fs::path const log = dir.path / "log.txt";
  {
    std::FILE* f = std::fopen(log.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs("earlier\n", f);
    std::fclose(f);
  }
  struct stat before;
  ASSERT_EQ(0, ::stat(log.c_str(), &before));
  int const fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::path const link = dir.path / "out";
  fs::create_symlink("/proc/self/fd/" + std::to_string(fd), link);
  std::string expected = "earlier\n";
  for (std::string const& name :
       {"/dev/fd/" + std::to_string(fd), "/proc/self/fd/" + std::to_string(fd),
        "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd), link.string()}) {
    SCOPED_TRACE(name);
    safefile::ReplacementFile file(name, GetParam());
    writeContents(file, GetParam(), name + "\n");
    file.commit();
    expected += name + "\n";
  }
  ::close(fd);
  std::FILE* f = std::fopen(log.c_str(), "r");
  ASSERT_NE(nullptr, f);
  char got[512] = {};
  std::size_t const n = std::fread(got, 1, sizeof got - 1, f);
  std::fclose(f);
  EXPECT_EQ(expected, std::string(got, n));
  struct stat after;
  ASSERT_EQ(0, ::stat(log.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Open for reading only: there is nothing to write through, so the file it leads to is replaced.
  int const reading = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reading, 0);
  {
    safefile::ReplacementFile file("/dev/fd/" + std::to_string(reading), GetParam());
    writeContents(file, GetParam(), "replaced");
    file.commit();
  }
  ::close(reading);
  ASSERT_EQ(0, ::stat(log.c_str(), &after));
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(std::string("replaced").size(), static_cast<std::size_t>(after.st_size));
}

// Standard output that is a socket (a child started with stdio 'pipe' by Node.js) cannot be opened
// by name: a writer that must not wait writes through a copy of the descriptor, without changing
// its flags, and still gives up on a reader that takes nothing.
TEST_P(InPlace, DevStdoutThatIsASocketIsWrittenWithoutWaitingForEver) {
  int ends[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
  std::fflush(stdout);
  int const saved = ::dup(1);
  ASSERT_EQ(1, ::dup2(ends[1], 1));
  ::close(ends[1]);
  int const flags = ::fcntl(1, F_GETFL);
  std::string const written = errorOf([&] {
    safefile::ReplacementFile file("/dev/stdout", GetParam());
    writeContents(file, GetParam(), "through the socket");
    file.commit();
  });
  char got[64] = {};
  ssize_t const n = ::recv(ends[0], got, sizeof got - 1, MSG_DONTWAIT);
  // Nobody reads now: a megabyte fills the socket, and the write ends at the limit.
  auto const started = std::chrono::steady_clock::now();
  std::string const stalled = errorOf([&] {
    safefile::ReplacementFile file("/dev/stdout", GetParam(), safefile::InPlace::NoWaitForReader,
                                   {300ms, {}});
    writeContents(file, GetParam(), std::string(1 << 20, 'x'));
    file.commit();
  });
  auto const waited = std::chrono::steady_clock::now() - started;
  int const flagsAfter = ::fcntl(1, F_GETFL);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(ends[0]);
  EXPECT_EQ("no error", written);
  EXPECT_EQ("through the socket", std::string(got, n > 0 ? static_cast<std::size_t>(n) : 0));
  EXPECT_EQ("cannot write /dev/stdout: no byte taken by its reader within 300 ms", stalled);
  EXPECT_GE(waited, 300ms);
  EXPECT_EQ(flags, flagsAfter);
}

INSTANTIATE_TEST_SUITE_P(BothAccesses, InPlace,
                         ::testing::Values(Access::Sequential, Access::Seekable),
                         [](auto const& info) {
                           return info.param == Access::Sequential ? "Sequential" : "Seekable";
                         });

// A writer that must never stall its thread opens a FIFO without waiting: with no reader it fails
// at once, saying so; with one, its descriptor stays non-blocking.
TEST(InPlaceFifo, NoWaitForReaderFailsAtOnceWhenNoProcessReads) {
  TempDir dir;
  fs::path const lonely = dir.path / "lonely";
  ASSERT_EQ(0, ::mkfifo(lonely.c_str(), 0600));
  try {
    safefile::ReplacementFile file(lonely.string(), Access::Sequential,
                                   safefile::InPlace::NoWaitForReader);
    ADD_FAILURE() << "opened a FIFO that no process reads";
  } catch (std::system_error const& e) {
    EXPECT_EQ(ENXIO, e.code().value());
    EXPECT_EQ("no process reads " + lonely.string() + ": No such device or address",
              std::string(e.what()));
  }
  safefile_test::FifoReader reader(dir.path / "read");
  {
    safefile::ReplacementFile file(reader.path().string(), Access::Sequential,
                                   safefile::InPlace::NoWaitForReader);
    EXPECT_NE(0, ::fcntl(file.fd(), F_GETFL) & O_NONBLOCK);
    file.write("ok", 2);
    file.commit();
  }
  EXPECT_EQ("ok", reader.bytes());
  EXPECT_EQ((std::set<std::string>{"lonely", "read"}), dir.names());
}

// A writer that must never stall its thread waits for a reader that takes nothing only so long:
// the stall limit from the last byte taken, or until its stop condition says stop, whether it
// writes in order or copies an archive in at its commit. The FIFO is full before it starts.
TEST(InPlaceFifo, NoWaitForReaderEndsAWaitForAReaderThatTakesNothing) {
  TempDir dir;
  std::atomic<bool> stop{false};
  struct Case {
    char const* name;
    Access access;
    safefile::Limits limits;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {"stall, in order",
       Access::Sequential,
       {300ms, {}},
       "no byte taken by its reader within 300 ms"},
      {"stall, at the commit",
       Access::Seekable,
       {1000ms, {}},
       "no byte taken by its reader within 1 s"},
      {"stop, in order",
       Access::Sequential,
       {0ms, [&] { return stop.load(); }},
       "Operation canceled"},
      {"stop, at the commit",
       Access::Seekable,
       {safefile::kStallLimit, [&] { return stop.load(); }},
       "Operation canceled"},
  };
  std::string const contents(1 << 20, 'x');
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    safefile_test::StalledFifo fifo(dir.path / "fifo", safefile_test::StalledFifo::Reader::Idle);
    stop = false;
    std::thread stopper([&] {
      if (!c.limits.stop) return;
      std::this_thread::sleep_for(200ms);
      stop = true;
    });
    std::string const failure = errorOf([&] {
      safefile::ReplacementFile file(fifo.string(), c.access, safefile::InPlace::NoWaitForReader,
                                     c.limits);
      writeContents(file, c.access, contents);
      file.commit();
    });
    stopper.join();
    EXPECT_FALSE(fifo.rescued()) << "the write waited for its reader for ever";
    EXPECT_EQ("cannot write " + fifo.string() + ": " + c.expected, failure);
    fs::remove(fifo.path());
  }
  // The stall's code says what it is, for callers that look.
  safefile_test::StalledFifo fifo(dir.path / "fifo", safefile_test::StalledFifo::Reader::Idle);
  try {
    safefile::ReplacementFile file(fifo.string(), Access::Sequential,
                                   safefile::InPlace::NoWaitForReader, {100ms, {}});
    file.write(contents.data(), contents.size());
    ADD_FAILURE() << "the full FIFO took a megabyte";
  } catch (std::system_error const& e) {
    EXPECT_EQ(std::errc::timed_out, e.code());
    EXPECT_EQ(&safefile::stalledCategory(), &e.code().category());
  }
}

// A reader that goes while the writer waits is the write's EPIPE ("Broken pipe"), not a SIGPIPE
// that would end the whole process.
TEST(InPlaceFifo, NoWaitForReaderFailsOnAReaderThatGoesInsteadOfEndingTheProcess) {
  TempDir dir;
  fs::path const path = dir.path / "fifo";
  ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
  int const reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::thread leaving([&] {
    std::this_thread::sleep_for(200ms);
    ::close(reader);
  });
  std::string const contents(1 << 20, 'x');
  std::string const failure = errorOf([&] {
    safefile::ReplacementFile file(path.string(), Access::Sequential);
    file.write(contents.data(), contents.size());
    file.commit();
  });
  leaving.join();
  EXPECT_EQ("cannot write " + path.string() + ": Broken pipe", failure);
}
