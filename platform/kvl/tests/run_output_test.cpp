// The slicing run's output inside its caller's process: a FIFO that no process reads fails the run
// at once, one whose reader takes nothing fails it after the stall limit, and a cancel ends a write
// that waits for room (the run ends as cancelled, without an error). Never a wait for ever. A
// read-only toolpath of an ordinary user is refused as their own open would refuse it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "fixtures.h"
#include "kvl/kvl.h"
#include "run.h"
#include "special_outputs.h"

using namespace std::chrono_literals;
using safefile_test::StalledFifo;

namespace {

class RunOutput : public ::testing::Test {
 protected:
  RunOutput() { kvltest::writeBox(cube, 10, 10, 10); }
  // The run's error text, "" when it returned (completed or cancelled).
  std::string run(std::string const& output, std::atomic<bool>& cancel,
                  std::chrono::milliseconds stall, kvl::detail::RunReport* report = nullptr) {
    std::ostringstream progress;
    kvl::CommitDecision decision(cancel);
    try {
      kvl::detail::RunReport const done =
          kvl::detail::runSlicing(cube, output, progress, decision,
                                  kvl::Configuration::fromText("{\"layerHeight\": 1}"), "", stall);
      if (report) *report = done;
    } catch (std::system_error const& e) {
      return e.what();
    }
    return "";
  }
  kvltest::TempDir dir;
  std::string const cube = dir.file("cube.stl");
};

}  // namespace

TEST_F(RunOutput, AFifoThatNoProcessReadsFailsTheRunAtOnce) {
  StalledFifo fifo(dir.file("fifo"), StalledFifo::Reader::None);
  std::atomic<bool> cancel{false};
  EXPECT_EQ("no process reads " + fifo.string() + ": No such device or address",
            run(fifo.string(), cancel, kvl::detail::kOutputStall));
  EXPECT_FALSE(fifo.rescued()) << "the run's open waited for a reader";
}

TEST_F(RunOutput, AReaderThatTakesNothingFailsTheRunAtTheStallLimit) {
  StalledFifo fifo(dir.file("fifo"), StalledFifo::Reader::Idle);
  std::atomic<bool> cancel{false};
  EXPECT_EQ("cannot write " + fifo.string() + ": no byte taken by its reader within 300 ms",
            run(fifo.string(), cancel, 300ms));
  EXPECT_FALSE(fifo.rescued()) << "the run's write waited for its reader for ever";
}

// The cancel comes while the run waits for room (the FIFO is full before it starts), far within
// the stall limit.
TEST_F(RunOutput, ACancelEndsAWriteThatWaitsForTheReader) {
  StalledFifo fifo(dir.file("fifo"), StalledFifo::Reader::Idle);
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel = true;
  });
  kvl::detail::RunReport report;
  report.completed = true;
  EXPECT_EQ("", run(fifo.string(), cancel, kvl::detail::kOutputStall, &report));
  canceller.join();
  EXPECT_FALSE(report.completed);
  EXPECT_FALSE(fifo.rescued()) << "the cancel did not end the waiting write";
}

TEST_F(RunOutput, AReadOnlyToolpathOfAnOrdinaryUserIsRefused) {
  safefile_test::expectReadOnlyRefused(
      dir.path(), "cube.json",
      [&](std::string const& path) {
        std::atomic<bool> cancel{false};
        return run(path, cancel, kvl::detail::kOutputStall);
      },
      true,
      [](std::string const& path) {
        EXPECT_EQ('[', safefile_test::fileContents(path).front()) << "a toolpath";
      });
}
