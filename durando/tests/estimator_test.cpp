// The incremental estimator.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "durando/acceleration_simulator.h"
#include "test_util.h"

namespace {

using AccelerationSimulator::CommandStreamTimeEstimator;
using durando_test::Fixture;
using durando_test::TempFile;

std::string Text(const Json::Value& v) { return Json::writeString(Json::StreamWriterBuilder(), v); }

Json::Value StepperClock() {
  Json::Value config = Fixture("xy_4axis");
  config["acceleration"].removeMember("tick_times_us");
  config["libstepper"]["tickrate_us"] = 50.0;
  return config;
}

TEST(CommandStreamTimeEstimator, StatesAndBadFiles) {
  CommandStreamTimeEstimator e;
  EXPECT_EQ(e.GetTimeEstimate(), -1.0);
  EXPECT_FALSE(e.Initialize("/nonexistent/config.json"));
  TempFile bad("{ not json");
  EXPECT_FALSE(e.Initialize(bad.path()));
  // Neither waited for nor read without end. A FIFO that no process writes would hold an open that
  // waits for a writer: a forked child ends after 30 s instead.
  std::string const fifo = bad.path() + ".fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  for (std::string const& path : {fifo, std::string("/dev/zero")}) {
    pid_t const child = ::fork();
    if (child == 0) {
      ::alarm(30);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      // A sanitizer's shadow memory takes far more address space: there the alarm alone bounds it.
      rlimit const space{rlim_t(2) << 30, rlim_t(2) << 30};
      ::setrlimit(RLIMIT_AS, &space);
#endif
      try {
        CommandStreamTimeEstimator other;
        ::_exit(other.Initialize(path) ? 1 : 0);
      } catch (...) {
        ::_exit(2);
      }
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path << ": status " << status;
  }
  ::unlink(fifo.c_str());
  EXPECT_EQ(e.GetTimeEstimate(), -1.0);

  e.SendDelay(100);  // ignored: not initialised
  TempFile config(Text(StepperClock()));
  ASSERT_TRUE(e.Initialize(config.path()));
  EXPECT_EQ(e.GetTimeEstimate(), 0.0);  // nothing sent
  EXPECT_EQ(e.GetTimeEstimate(), -1.0);

  ASSERT_TRUE(e.Initialize(config.path()));
  e.SendDelay(2.5);
  e.Reset();
  EXPECT_EQ(e.GetTimeEstimate(), -1.0);

  Json::Value refused = StepperClock();
  refused["acceleration"]["buffer_size"] = 0;
  TempFile refused_file(Text(refused));
  EXPECT_THROW(e.Initialize(refused_file.path()), std::runtime_error);
}

TEST(CommandStreamTimeEstimator, WaitsDelaysAndTheTimingFactor) {
  CommandStreamTimeEstimator e;
  Json::Value config = StepperClock();
  TempFile plain(Text(config));
  config["do_ugly_quilthaw_timing_hack"] = true;
  TempFile hack(Text(config));

  ASSERT_TRUE(e.Initialize(plain.path()));
  for (std::uint8_t tool : {0, 1, 7}) e.SendWaitForTargetTemperature(tool);
  e.SendDelay(0.5);
  EXPECT_EQ(e.GetTimeEstimate(), 42.5);

  ASSERT_TRUE(e.Initialize(hack.path()));
  e.SendDelay(10);
  EXPECT_NEAR(e.GetTimeEstimate(), 10.5, 1e-9);
}

// Many commands overflow the planner's ring of 32; every refused one is offered again, so the
// estimate equals the batch run's of the same commands.
TEST(CommandStreamTimeEstimator, NoCommandIsLostWhenThePlannersRingIsFull) {
  std::string toolpath = "[";
  CommandStreamTimeEstimator e;
  TempFile config(Text(StepperClock()));
  ASSERT_TRUE(e.Initialize(config.path()));
  for (int i = 0; i < 300; ++i) {
    if (i % 50 == 49) {
      e.SendWaitForTargetTemperature(0);
      toolpath += R"({"type": "wait_temperature"},)";
    }
    e.SendMoveCommand({1.5f, (i % 2) ? 1.0f : -1.0f, 0, 0.05f}, 40, {true, true, true, true});
    toolpath += std::string(R"({"type": "move", "target": {"x": 1.5, "y": )") +
                ((i % 2) ? "1" : "-1") + R"(, "a": 0.05}, "relative": true, "feedrate": 40},)";
  }
  toolpath.back() = ']';
  TempFile file(toolpath);
  const double batch = durando_test::Estimate(StepperClock(), file.path());
  EXPECT_GT(batch, 6 * 14.0);
  EXPECT_NEAR(e.GetTimeEstimate(), batch, batch * 1e-5);
}

}  // namespace
