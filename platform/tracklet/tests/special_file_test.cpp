// Toolpaths that are no regular file, read inside the caller's process: a FIFO that no process
// writes, a writer that sends nothing, a parser dropped while its writer is silent, and devices.
// A step that would wait for good is let go after 20 s by the test's own writer, so a fault fails
// the test instead of holding it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "byte_source.h"
#include "tracklet/json_toolpath_parser.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Fifo {
  Fifo() {
    std::string pattern = (fs::temp_directory_path() / "tracklet-fifo-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = pattern;
    path = (dir / "toolpath.json").string();
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
  }
  ~Fifo() {
    if (writer >= 0) ::close(writer);
    fs::remove_all(dir);
  }
  // Opens the FIFO for writing (a reader of the test's own holds it open meanwhile) and puts
  // `text` into its buffer; the writer then stays, silent, until the FIFO goes.
  void openWriter(const std::string& text) {
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (reader < 0 || writer < 0) throw std::runtime_error("FIFO writer");
    if (::write(writer, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("FIFO buffer");
    ::close(reader);  // what was written stays in the FIFO while the writer does
  }
  fs::path dir;
  std::string path;
  int writer = -1;
};

// After 20 s, lets go a reader that waits for good: opens the FIFO for writing and closes it (an
// open that waits for a writer returns, and a read then sees the end), or closes the test's own
// silent writer.
class Watchdog {
 public:
  explicit Watchdog(Fifo& fifo)
      : thread_([this, &fifo] {
          for (int i = 0; i < 200 && !done_; ++i) std::this_thread::sleep_for(100ms);
          if (done_) return;
          if (fifo.writer >= 0) {
            ::close(fifo.writer);
            fifo.writer = -1;
          }
          const int fd = ::open(fifo.path.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) ::close(fd);
        }) {}
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The first ParseNext's result, the error text, and how long it took.
struct Outcome {
  machine::Error result = machine::kOk;
  std::string error;
  Clock::duration took{};
};

Outcome ParseFirst(const std::string& path) {
  Quilthaw::ParserInterface table;
  Quilthaw::JsonToolpathParser parser(&table, path, 4, -1);
  const Clock::time_point start = Clock::now();
  Outcome o;
  o.result = parser.ParseNext();
  o.error = parser.GetError();
  o.took = Clock::now() - start;
  return o;
}

long long Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string Commands(int n) {
  std::string text = "[";
  for (int i = 0; i < n; ++i) text += R"({"type": "dwell", "seconds": 0},)";
  return text;
}

TEST(ToolpathSpecialFiles, AFifoThatNoProcessWritesIsRefusedAtOnce) {
  Fifo fifo;
  Watchdog watchdog(fifo);
  const Outcome o = ParseFirst(fifo.path);
  EXPECT_EQ(o.result, machine::kJsonToolpathParseError);
  EXPECT_EQ(o.error, "cannot open toolpath file \"" + fifo.path + "\": no process writes it");
  EXPECT_LT(o.took, 10s) << Ms(o.took) << " ms";
}

// The stall limit is the source's: a minute in the parser, short here.
TEST(ToolpathSpecialFiles, AWriterThatSendsNothingEndsTheReadAtTheStallLimit) {
  Fifo fifo;
  fifo.openWriter("[");
  Watchdog watchdog(fifo);
  auto source = tracklet::OpenFileSource(fifo.path, {300ms, {}});
  char block[64];
  EXPECT_EQ(source->Read(block, sizeof block), 1u);  // what the writer sent is read
  const Clock::time_point start = Clock::now();
  try {
    source->Read(block, sizeof block);
    ADD_FAILURE() << "read ended without an error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), ("cannot read toolpath file \"" + fifo.path +
                            "\": no byte sent by its writer within 300 ms")
                               .c_str());
  }
  const Clock::duration took = Clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s) << Ms(took) << " ms";
}

// A host that stops while the parser's own thread waits for a silent writer is not held up by it:
// dropping the parser ends that wait, well before the stall limit.
TEST(ToolpathSpecialFiles, DroppingTheParserEndsTheWaitForASilentWriter) {
  Fifo fifo;
  fifo.openWriter(Commands(1500));  // three read-ahead chunks and part of a fourth, then silence
  Watchdog watchdog(fifo);
  int reported = 0;
  Quilthaw::ParserInterface table;
  table.delay = [](void* context, std::int32_t, float) {
    ++*static_cast<int*>(context);
    return machine::kOk;
  };
  table.context = &reported;
  const Clock::time_point start = Clock::now();
  {
    Quilthaw::JsonToolpathParser parser(&table, fifo.path, 4, -1);
    EXPECT_EQ(parser.ParseNext(), machine::kParseMore);
  }
  EXPECT_EQ(reported, 1024);  // one batch
  const Clock::duration took = Clock::now() - start;
  EXPECT_LT(took, 10s) << Ms(took) << " ms";
}

// A device is no toolpath: its first bytes are not one, and the read ends there.
TEST(ToolpathSpecialFiles, DevicesEndAtTheirFirstBytes) {
  for (const char* device : {"/dev/zero", "/dev/urandom", "/dev/null"}) {
    const Outcome o = ParseFirst(device);
    EXPECT_EQ(o.result, machine::kJsonToolpathParseError) << device;
    EXPECT_EQ(o.error.rfind("line ", 0), 0u) << device << ": " << o.error;
    EXPECT_LT(o.took, 10s) << device << ": " << Ms(o.took) << " ms";
  }
}

}  // namespace
