// The three entry points end to end: known durations, output streams, set-up and parse failures,
// the log records of a run, and the check mode on the planner's own output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include "durando/acceleration_simulator.h"
#include "test_util.h"

namespace {

using durando_test::Estimate;
using durando_test::Fixture;
using durando_test::TempFile;

// Answers the message of a runtime_error, or a marker text, so a missing throw shows up as a plain
// string mismatch. Exceptions of other types pass through and fail the test.
std::string What(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// Without tick_times_us the tick length comes from libstepper. A tick of 50 us divides the dwells
// used here evenly (2.5 s is 50000 ticks), which is why their durations can be compared exactly.
Json::Value StepperClock(double tickrate_us) {
  Json::Value config = Fixture("xy_4axis");
  config["acceleration"].removeMember("tick_times_us");
  config["libstepper"]["tickrate_us"] = tickrate_us;
  return config;
}

TEST(Simulation, KnownDurations) {
  TempFile empty("[]");
  EXPECT_EQ(Estimate(Fixture("hbot"), empty.path()), 0.0);

  TempFile wait(R"([{"type": "wait_temperature", "tool": 0}])");
  EXPECT_NEAR(Estimate(Fixture("hbot"), wait.path()), 14.0, 1e-3);  // default ticks

  TempFile dwell(R"([{"type": "dwell", "seconds": 2.5}])");
  EXPECT_EQ(Estimate(StepperClock(50), dwell.path()), 2.5);

  const double plain = Estimate(Fixture("xy_4axis"), durando_test::CubeToolpath());
  // The third argument selects the real-world factor, which scales the same toolpath by 1.05.
  const double real = Estimate(Fixture("xy_4axis"), durando_test::CubeToolpath(), true);
  EXPECT_GT(plain, 20.0);
  // Both durations were read back from printed text, so the ratio carries the rounding of the
  // printed digits.
  EXPECT_NEAR(real / plain, 1.05, 1e-5);
}

// A null stream makes the transceivers fall back to std::cout. The timing sink prints when it is
// destroyed, so the expected text also shows that the sink is gone by the time the call returns.
TEST(Simulation, EmptyOutputReferenceWritesToStandardOutput) {
  TempFile dwell(R"([{"type": "dwell", "seconds": 2.5}])");
  testing::internal::CaptureStdout();
  AccelerationSimulator::CalculateTimeEstimate(StepperClock(50), dwell.path(), nullptr, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "2.5\n");
  testing::internal::CaptureStdout();
  AccelerationSimulator::DoTest(StepperClock(50), dwell.path(), nullptr, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Time: 2.5\n");
}

TEST(Simulation, SetUpFailuresWriteNothing) {
  TempFile dwell(R"([{"type": "dwell", "seconds": 1}])");
  auto failed = std::make_shared<std::ostringstream>();
  // Marked as failed before the run, as a file that could not be opened would be.
  failed->setstate(std::ios::failbit);
  EXPECT_EQ(What([&] {
              AccelerationSimulator::CalculateTimeEstimate(Fixture("hbot"), dwell.path(), failed,
                                                           false);
            }),
            "Error with output stream");

  Json::Value no_buffer = Fixture("hbot");
  no_buffer["acceleration"]["buffer_size"] = 0;
  // The three entry points load the settings alike, so each must refuse the zero buffer with the
  // same message; kind picks which one runs.
  for (int kind = 0; kind < 3; ++kind) {
    auto out = std::make_shared<std::ostringstream>();
    const std::string what = What([&] {
      if (kind == 0)
        AccelerationSimulator::CalculateTimeEstimate(no_buffer, dwell.path(), out, false);
      if (kind == 1) AccelerationSimulator::DoTest(no_buffer, dwell.path(), out, true);
      if (kind == 2) AccelerationSimulator::DoLog(no_buffer, dwell.path(), out, false);
    });
    EXPECT_EQ(what,
              "LoadPrinterSettings encountered an error: machine::kInvalidAccelerationBufferSize, "
              "run with logging "
              "to diagnose");
    // Not even a zero duration is printed, unlike a parse error, which happens after set-up and
    // does leave a duration behind.
    EXPECT_EQ(out->str(), "");
  }
}

TEST(Simulation, ParseErrorsKeepTheDurationSoFar) {
  TempFile bad(R"([{"type": "dwell", "seconds": 2.5}, {"type": "dwell", "seconds": 1},
                   {"type": "move", "target": {"q": 1}, "feedrate": 1}])");
  auto out = std::make_shared<std::ostringstream>();
  EXPECT_EQ(What([&] {
              AccelerationSimulator::CalculateTimeEstimate(StepperClock(50), bad.path(), out,
                                                           false);
            }),
            "Parse error: line 2, command 2: unknown axis \"q\"");
  // The dwells were still held back for look-ahead when the error ended the run: nothing emitted.
  EXPECT_EQ(out->str(), "0\n");

  // A file that cannot be opened is reported as a parse error too, with the system's reason
  // appended.
  EXPECT_EQ(
      What([&] {
        AccelerationSimulator::CalculateTimeEstimate(StepperClock(50), "/nonexistent.json", out,
                                                     false);
      }),
      "Parse error: cannot open toolpath file \"/nonexistent.json\": No such file or directory");

  // A refusal by the planner (two tags that both have settings) names the command.
  TempFile refused(
      R"([{"type": "move", "target": {"a": 1}, "feedrate": 10, "tags": ["Retract", "Restart"]}])");
  EXPECT_EQ(What([&] {
              AccelerationSimulator::CalculateTimeEstimate(StepperClock(50), refused.path(), out,
                                                           false);
            }),
            "Parse error: command 0 (move, line 1): refused with machine::kJsonToolpathParseError");
}

// The toolpath is read inside the caller's process: a FIFO that no process writes is refused at
// once, not waited for. A wait for good is let go after 20 s by the test's own writer.
TEST(Simulation, AToolpathFifoThatNoProcessWritesIsRefusedAtOnce) {
  // Supplies a unique name to build the FIFO's name from; the file itself is not read.
  TempFile dummy("");
  const std::string fifo = dummy.path() + ".fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  std::atomic<bool> done{false};
  // Polls for up to 200 * 100 ms = 20 s, but notices the flag within about 100 ms, so a passing
  // test is not held up.
  std::thread watchdog([&] {
    for (int i = 0; i < 200 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Opening for writing without blocking succeeds if a reader is present, which releases a
    // reader stuck in open; the close then gives it end of file. With no reader the open fails at
    // once and there is nothing to close.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  auto out = std::make_shared<std::ostringstream>();
  const auto start = std::chrono::steady_clock::now();
  // The checks up to the join are EXPECT, not ASSERT: an early return would destroy a thread that
  // is still joinable, which ends the program.
  EXPECT_EQ(What([&] {
              AccelerationSimulator::CalculateTimeEstimate(StepperClock(50), fifo, out, false);
            }),
            "Parse error: cannot open toolpath file \"" + fifo + "\": no process writes it");
  // Well under the 20 s of the watchdog, so a run that had to be released by it fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(out->str(), "0\n");
  // Must precede the join, or the join would wait out the full 20 s.
  done = true;
  watchdog.join();
  ::unlink(fifo.c_str());
}

// Pins the order of a run: settings, planner set-up, then parsing with expending off, and at the
// end of the toolpath expending on to drain what was held back. The capture must exist before the
// run, since it sees only records made during its lifetime.
TEST(Simulation, LogRecordsOfARun) {
  TempFile dwell(R"([{"type": "dwell", "seconds": 1}])");
  durando_test::LogCapture log;
  Estimate(StepperClock(50), dwell.path());
  std::vector<std::string> mine;
  // The capture takes in records of the planner as well, so just those starting with one of these
  // prefixes are compared; rfind at position 0 is a "starts with" test.
  for (const std::string& r : log.Records())
    if (r.rfind("machine::", 0) == 0 || r.rfind("Expend", 0) == 0 ||
        r.rfind("Constructing", 0) == 0 || r.rfind("Initializing", 0) == 0 ||
        r.rfind("Exhausting", 0) == 0)
      mine.push_back(r);
  EXPECT_EQ(mine, (std::vector<std::string>{
                      "machine::kOk", "Initializing acceleration", "machine::kOk",
                      "Constructing parser with file \"" + dwell.path() + "\"", "Expend Buffer: 0",
                      "machine::kParseMore", "machine::kJsonToolpathNothingParsed",
                      "Expend Buffer: 1", "Exhausting acceleration buffer"}));
}

// Reads back the lines of LoggingTransceiver::Write, with and without the parser index.
TEST(Simulation, VisualisationLog) {
  TempFile move(R"([{"type": "move", "target": {"x": 5}, "feedrate": 20}])");
  for (bool index : {false, true}) {
    auto out = std::make_shared<std::ostringstream>();
    AccelerationSimulator::DoLog(Fixture("xy_4axis"), move.path(), out, index);
    std::istringstream lines(out->str());
    std::string line;
    int x_lines = 0;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string axis;
      fields >> axis;
      std::vector<long long> numbers;
      long long v;
      while (fields >> v) numbers.push_back(v);
      // Rate, accel, ticks and the pause count make 4 numbers; x, y and z add the two suspend
      // values for 6. The index adds one more.
      const std::size_t expected = (axis == "a:" ? 4 : 6) + (index ? 1 : 0);
      EXPECT_EQ(numbers.size(), expected) << line;
      if (index) {
        // The index is written before the suspend values, hence the fifth number on every axis;
        // the toolpath's sole command has index 0.
        EXPECT_EQ(numbers[4], 0) << line;
      }
      if (axis == "x:") ++x_lines;
    }
    EXPECT_GE(x_lines, 2);  // accelerate, (cruise,) decelerate
  }
}

// The check mode passes on the planner's own output for the sample cube, in both modes.
TEST(Simulation, CheckModePassesOnThePlannersOutput) {
  for (const char* fixture : {"xy_4axis", "melt_flow", "exact_solver", "hbot"}) {
    auto out = std::make_shared<std::ostringstream>();
    // The checker reports faults on stderr, so an empty capture covers those that do not throw.
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(
        AccelerationSimulator::DoTest(Fixture(fixture), durando_test::CubeToolpath(), out, false))
        << fixture;
    AccelerationSimulator::DoTest(Fixture(fixture), durando_test::CubeToolpath(), out, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << fixture;
    const std::string text = out->str();
    // Fatal on failure, because the text after these six characters is parsed as a number below.
    ASSERT_EQ(text.rfind("Time: ", 0), 0u) << fixture;
    // Both runs append to the same stream, so a first newline at the very end means that together
    // they left a single line.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "only the time line: " << text;
    // The checker's time counts x ticks; it agrees with the estimate.
    EXPECT_NEAR(std::stod(text.substr(6)), Estimate(Fixture(fixture), durando_test::CubeToolpath()),
                0.01)
        << fixture;
  }
}

}  // namespace
