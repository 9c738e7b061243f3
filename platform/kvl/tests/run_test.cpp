#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "kvl/kvl.h"
#include "podlinket/podlinket_reader.h"
#include "podlinket/podlinket_writer.h"
#include "special_outputs.h"

namespace {

// Collects what the slicer writes and hands each flushed piece to a callback.
class ProgressBuffer : public std::stringbuf {
 public:
  std::vector<std::string> lines;
  std::function<void(std::string const&)> onLine;

 protected:
  int sync() override {
    std::string text = str();
    str("");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
    if (onLine) onLine(text);
    return 0;
  }
};

Json::Value parseToolpath(std::string const& path) {
  std::ifstream in(path);
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(builder, in, &v, &errors)) << errors;
  return v;
}

struct Command {
  int status;
  std::string output;
};

Command runShell(std::string const& command) {
  Command c{-1, ""};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return c;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) c.output.append(buf, n);
  int const status = pclose(pipe);
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

// A 10 mm cube to slice, in a folder of its own.
class SlicingRun : public ::testing::Test {
 protected:
  SlicingRun() { kvltest::writeBox(cube, 10, 10, 10); }
  kvltest::TempDir dir;
  std::string const cube = dir.file("cube.stl"), out = dir.file("cube.json");
};

TEST_F(SlicingRun, CubeToolpathHasEveryLayerPerimetersAndInfill) {
  ProgressBuffer buffer;
  std::ostream progress(&buffer);
  std::atomic<bool> cancel{false};
  kvl::runVantoliKolv(cube, out, progress, cancel, "{\"layerHeight\": 0.2}", "", "", "");

  ASSERT_GE(buffer.lines.size(), 54u);
  EXPECT_EQ(buffer.lines[0], "loading " + cube);
  EXPECT_EQ(buffer.lines[1], "slicing 50 layers");
  EXPECT_EQ(buffer.lines[2], "layer 1/50");
  EXPECT_EQ(buffer.lines[51], "layer 50/50");
  EXPECT_EQ(buffer.lines[52], "writing " + out);
  EXPECT_EQ(buffer.lines[53].rfind("done ", 0), 0u) << buffer.lines[53];

  Json::Value const path = parseToolpath(out);
  ASSERT_TRUE(path.isArray());
  std::set<std::string> tags;
  std::set<double> layerZ;
  double filament = 0, xmin = 1e9, xmax = -1e9;
  for (Json::Value const& c : path) {
    if (c["type"].asString() != "move") continue;
    ASSERT_GT(c["feedrate"].asDouble(), 0);
    std::string const tag = c["tags"][0].asString();
    tags.insert(tag);
    if (c["target"].isMember("z")) layerZ.insert(c["target"]["z"].asDouble());
    if (tag == "Outline" || tag == "Inset" || tag == "Infill") {
      EXPECT_GE(c["target"]["a"].asDouble(), 0);
      filament += c["target"]["a"].asDouble();
      xmin = std::min(xmin, c["target"]["x"].asDouble());
      xmax = std::max(xmax, c["target"]["x"].asDouble());
    }
  }
  EXPECT_EQ(tags, (std::set<std::string>{"Outline", "Inset", "Infill", "Travel Move", "Retract",
                                         "Restart"}));
  // 50 layer heights and the final lift.
  EXPECT_EQ(layerZ.size(), 51u);
  EXPECT_NEAR(*layerZ.begin(), 0.2, 1e-9);
  EXPECT_NEAR(*std::next(layerZ.begin(), 49), 10.0, 1e-9);
  // The outer perimeter runs half a line width inside the wall.
  EXPECT_NEAR(xmin, 0.2, 1e-3);
  EXPECT_NEAR(xmax, 9.8, 1e-3);
  // Filament for the cube's volume (1000 mm³, a little less for the corners and infill gaps)
  // through a 1.75 mm filament: 1000 / 2.405 = 416 mm at most.
  EXPECT_GT(filament, 100);
  EXPECT_LT(filament, 420);
}

TEST_F(SlicingRun, HugeSettingsAreWrittenWhole) {
  // Speeds have no upper bound: the largest double must reach the toolpath as its own number.
  std::ostringstream progress;
  std::atomic<bool> cancel{false};
  kvl::runVantoliKolv(cube, out, progress, cancel,
                      "{\"layerHeight\": 2, \"printSpeed\": 1e308, \"travelSpeed\": 1}", "", "",
                      "");
  int perimeters = 0;
  for (Json::Value const& c : parseToolpath(out)) {
    if (c["type"].asString() != "move" || c["tags"][0].asString() != "Outline") continue;
    ++perimeters;
    EXPECT_DOUBLE_EQ(c["feedrate"].asDouble(), 1e308);
  }
  EXPECT_GT(perimeters, 0);
}

TEST_F(SlicingRun, CancelStopsWithinOneLayerAndKeepsTheEarlierFile) {
  kvltest::writeFile(out, "earlier");
  ProgressBuffer buffer;
  std::ostream progress(&buffer);
  std::atomic<bool> cancel{false};
  buffer.onLine = [&](std::string const& line) {
    if (line == "layer 3/50") cancel = true;
  };
  kvl::runVantoliKolv(cube, out, progress, cancel, "", "", "", "");
  EXPECT_EQ(buffer.lines.back(), "layer 3/50");
  EXPECT_EQ(kvltest::readFile(out), "earlier");
}

// The flag counts from the first step to the last: raised while the model loads, the run slices
// nothing; raised once every layer is written, it still keeps the toolpath from its place.
TEST_F(SlicingRun, CancelWhileLoadingOrWritingKeepsTheEarlierFile) {
  for (std::string const& step : {"loading " + cube, "writing " + out}) {
    kvltest::writeFile(out, "earlier");
    ProgressBuffer buffer;
    std::ostream progress(&buffer);
    std::atomic<bool> cancel{false};
    buffer.onLine = [&](std::string const& line) {
      if (line == step) cancel = true;
    };
    kvl::runVantoliKolv(cube, out, progress, cancel, "", "", "", "");
    EXPECT_EQ(buffer.lines.back(), step);
    EXPECT_TRUE(kvltest::readFile(out) == "earlier") << step;
  }
}

// One decision between a cancel and the commit: a cancel before it answers true and keeps the
// earlier file; once the run has put its toolpath in place, a cancel answers false.
TEST_F(SlicingRun, ACancelEitherComesInTimeOrFindsTheToolpathInPlace) {
  kvltest::writeFile(out, "earlier");
  ProgressBuffer buffer;
  std::ostream progress(&buffer);
  std::atomic<bool> cancel{false};
  kvl::CommitDecision decision(cancel);
  bool inTime = false;
  buffer.onLine = [&](std::string const& line) {
    if (line == "writing " + out) inTime = decision.cancel();
  };
  kvl::runVantoliKolv(cube, out, progress, decision, "", "", "", "");
  EXPECT_TRUE(inTime);
  EXPECT_TRUE(cancel.load());
  EXPECT_TRUE(decision.cancel()) << "a second cancel";
  EXPECT_EQ(kvltest::readFile(out), "earlier");

  std::atomic<bool> again{false};
  kvl::CommitDecision late(again);
  buffer.onLine = nullptr;
  kvl::runVantoliKolv(cube, out, progress, late, "", "", "", "");
  EXPECT_FALSE(late.cancel());
  EXPECT_FALSE(again.load());
  EXPECT_GT(parseToolpath(out).size(), 50u);
}

// A triangle soup: every facet a shell of its own, so a layer is 200,000 cuts of one facet and as
// many open pieces to stitch, which alone takes seconds. A cancel as the layers begin ends the
// run within seconds: cancelled inside the layer, or, when the layer was done first, by refusing
// that first layer (a soup's cut has no area); the earlier file stays either way.
TEST_F(SlicingRun, ACancelEndsTheFirstLayerOfATriangleSoup) {
  std::string const soup = dir.file("soup.stl");
  kvltest::writeSoup(soup, 200000);
  kvltest::writeFile(out, "earlier");
  ProgressBuffer buffer;
  std::ostream progress(&buffer);
  std::atomic<bool> cancel{false};
  std::mutex mutex;
  std::condition_variable wake;
  bool slicing = false;
  auto release = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    slicing = true;
    wake.notify_one();
  };
  buffer.onLine = [&](std::string const& line) {
    if (line.rfind("slicing ", 0) == 0) release();
  };
  using Clock = std::chrono::steady_clock;
  Clock::time_point cancelledAt;
  std::thread canceller([&] {
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [&] { return slicing; });
    cancelledAt = Clock::now();
    cancel = true;
  });
  std::string error;
  try {
    kvl::runVantoliKolv(soup, out, progress, cancel, "", "", "", "");
  } catch (kvl::Exception const& e) {
    error = e.message();
  }
  Clock::time_point const ended = Clock::now();
  release();  // when the run never came to its layers
  canceller.join();
  ASSERT_GE(buffer.lines.size(), 2u);
  EXPECT_EQ(buffer.lines[1], "slicing 2 layers");
  EXPECT_TRUE(error.empty() || error.rfind("the first layer is empty", 0) == 0) << error;
  double const seconds = std::chrono::duration<double>(ended - cancelledAt).count();
  // Without the cancel the layer alone takes over half a minute, ten times that under a sanitizer;
  // with it the run ends within a second or two on a loaded machine. The bound is one that only a
  // run going on after the cancel exceeds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  double const bound = 120;
#else
  double const bound = 20;
#endif
  EXPECT_LT(seconds, bound) << "the run went on after the cancel";
  EXPECT_EQ(kvltest::readFile(out), "earlier");
}

TEST_F(SlicingRun, FailureHalfWayKeepsTheEarlierFile) {
  kvltest::writeFile(out, "earlier");
  ProgressBuffer buffer;
  std::ostream progress(&buffer);
  progress.exceptions(std::ios::badbit);
  std::atomic<bool> cancel{false};
  buffer.onLine = [&](std::string const& line) {
    if (line == "layer 20/50") throw std::runtime_error("progress sink gone");
  };
  EXPECT_THROW(kvl::runVantoliKolv(cube, out, progress, cancel, "", "", "", ""),
               std::runtime_error);
  EXPECT_EQ(kvltest::readFile(out), "earlier");
}

TEST_F(SlicingRun, BadTextsAreRefusedBeforeAnythingIsWritten) {
  std::ostringstream progress;
  std::atomic<bool> cancel{false};
  EXPECT_THROW(kvl::runVantoliKolv(cube, out, progress, cancel, "{\"shells\": 1.5}", "", "", ""),
               kvl::ConfigException);
  for (char const* orientation : {"[1, 2]", "{}", "[0, 0, \"x\"]", "nonsense"})
    EXPECT_THROW(kvl::runVantoliKolv(cube, out, progress, cancel, "", orientation, "", ""),
                 kvl::Exception)
        << orientation;
  EXPECT_THROW(kvl::runVantoliKolv(cube, out, progress, cancel, "", "", "x", ""), kvl::Exception);
  EXPECT_THROW(
      kvl::runVantoliKolv(cube, dir.file("no/such/dir.json"), progress, cancel, "", "", "", ""),
      std::system_error);
  EXPECT_FALSE(std::ifstream(out).good());
}

TEST_F(SlicingRun, OrientationTurnsTheModelBeforeSlicing) {
  std::string const box = dir.file("box.stl");
  kvltest::writeBox(box, 10, 4, 2);
  std::ostringstream progress;
  std::atomic<bool> cancel{false};
  // A quarter turn about y stands the 10 mm side upright: 50 layers instead of 10.
  kvl::runVantoliKolv(box, out, progress, cancel, "", "[0, 1.5707963267948966, 0]", "", "");
  EXPECT_NE(progress.str().find("slicing 50 layers\n"), std::string::npos) << progress.str();
}

// An output that is a FIFO or a device is written, never replaced: the FIFO's reader gets the whole
// toolpath, the null device takes it, the full device fails the run with the system's reason.
TEST_F(SlicingRun, AnOutputThatIsNotAFileIsWrittenInPlace) {
  std::atomic<bool> cancel{false};
  std::ostringstream progress;
  kvl::runVantoliKolv(cube, out, progress, cancel, "{\"layerHeight\": 1}", "", "", "");
  std::string const toolpath = kvltest::readFile(out);
  {
    safefile_test::FifoReader reader(dir.file("pipe"));
    kvl::runVantoliKolv(cube, reader.path(), progress, cancel, "{\"layerHeight\": 1}", "", "", "");
    EXPECT_TRUE(reader.bytes() == toolpath);
    EXPECT_TRUE(std::filesystem::is_fifo(reader.path()));
  }
  std::string const null = dir.file("null"), full = dir.file("full");
  if (!safefile_test::makeDevice(null, safefile_test::kNullDevice) ||
      !safefile_test::makeDevice(full, safefile_test::kFullDevice)) {
    GTEST_SKIP() << "device nodes need root; the FIFO passed";
  }
  kvl::runVantoliKolv(cube, null, progress, cancel, "{\"layerHeight\": 1}", "", "", "");
  try {
    kvl::runVantoliKolv(cube, full, progress, cancel, "{\"layerHeight\": 1}", "", "", "");
    ADD_FAILURE() << "the full device took the toolpath";
  } catch (std::system_error const& e) {
    EXPECT_EQ(ENOSPC, e.code().value()) << e.what();
  }
  EXPECT_TRUE(safefile_test::isDevice(null, safefile_test::kNullDevice));
  EXPECT_TRUE(safefile_test::isDevice(full, safefile_test::kFullDevice));
}

// A model that meets the plate at a corner or along an edge has an empty first layer, and a cube
// on its corner cut at 0.6 mm a first layer of one loop a tenth of a millimetre long (far less than
// a nozzle's footprint): the run fails, naming it, and leaves the earlier file in place (with or
// without a raft). Parts that stand on a face still slice at the same layer heights.
TEST_F(SlicingRun, FirstLayerThatCannotHoldTheModelFailsTheRun) {
  std::string const corner = dir.file("corner.stl"), edge = dir.file("edge.stl");
  std::string const bracket = dir.file("bracket.stl");
  kvltest::writeCornerCube(corner, 10);
  kvltest::writeTiltedBox(edge, 10, 10, 10, std::atan(1.0));
  kvltest::writeBracket(bracket);
  struct Case {
    std::string model;
    std::string configuration;
    char const* failure;  // null: slices
  };
  char const* const empty = "the first layer is empty";
  char const* const small = "the first layer is too small to hold the model";
  Case const cases[] = {
      {corner, "", empty},
      {corner, "{\"doRaft\": true}", empty},
      {edge, "", empty},
      {edge, "{\"doRaft\": true}", empty},
      {corner, "{\"layerHeight\": 0.6}", small},
      {corner, "{\"layerHeight\": 0.6, \"doRaft\": true}", small},
      {cube, "{\"layerHeight\": 0.6}", nullptr},
      {bracket, "", nullptr},
      {bracket, "{\"layerHeight\": 0.6}", nullptr},
  };
  for (Case const& t : cases) {
    kvltest::writeFile(out, "earlier");
    std::ostringstream progress;
    std::atomic<bool> cancel{false};
    std::string const what = t.model + " " + t.configuration;
    try {
      kvl::runVantoliKolv(t.model, out, progress, cancel, t.configuration, "", "", "");
      EXPECT_EQ(t.failure, nullptr) << what << ": no failure";
      if (!t.failure) {
        EXPECT_NE(kvltest::readFile(out), "earlier") << what;
      }
      continue;
    } catch (kvl::Exception const& e) {
      ASSERT_NE(t.failure, nullptr) << what << ": " << e.message();
      EXPECT_EQ(std::string(e.message()).rfind(t.failure, 0), 0u) << what << ": " << e.message();
    }
    EXPECT_TRUE(kvltest::readFile(out) == "earlier") << what;
  }
}

// Infill per layer (layer: the z of the layer change), and how much of it lies in a rectangle.
struct LayerInfill {
  std::vector<std::array<double, 4>> lines;  // x0, y0, x1, y1
  double lengthWithin(double x0, double y0, double x1, double y1) const {
    double total = 0;
    for (auto const& l : lines) {
      // Clip the segment to the rectangle by its parameter along it.
      double lo = 0, hi = 1;
      double const p[2] = {l[0], l[1]}, d[2] = {l[2] - l[0], l[3] - l[1]};
      double const min[2] = {x0, y0}, max[2] = {x1, y1};
      for (int i = 0; i < 2; ++i) {
        if (d[i] == 0) {
          if (p[i] < min[i] || p[i] > max[i]) hi = -1;
          continue;
        }
        double t0 = (min[i] - p[i]) / d[i], t1 = (max[i] - p[i]) / d[i];
        if (t0 > t1) std::swap(t0, t1);
        lo = std::max(lo, t0);
        hi = std::min(hi, t1);
      }
      if (hi > lo) total += (hi - lo) * std::hypot(d[0], d[1]);
    }
    return total;
  }
};

std::vector<LayerInfill> infillByLayer(Json::Value const& path) {
  std::vector<LayerInfill> layers;
  double x = 0, y = 0;
  for (Json::Value const& c : path) {
    if (c["type"].asString() != "move") continue;
    Json::Value const& t = c["target"];
    if (t.isMember("z")) layers.emplace_back();
    double const nx = t.get("x", x).asDouble(), ny = t.get("y", y).asDouble();
    if (c["tags"][0].asString() == "Infill" && !layers.empty())
      layers.back().lines.push_back({x, y, nx, ny});
    x = nx;
    y = ny;
  }
  if (!layers.empty()) layers.pop_back();  // the final lift
  return layers;
}

// Every surface facing up or down inside the model gets the configured number of solid layers
// (0.4 mm lines side by side), only over that surface; the rest of those layers stays sparse. The
// windows lie inside the infill area; sparse 20 % infill gives a fifth of the solid length.
TEST_F(SlicingRun, SurfacesInsideTheModelGetSolidLayers) {
  struct Window {
    char const* name;
    double x0, y0, x1, y1;
    std::set<std::size_t> solid;
  };
  struct Case {
    char const* model;
    void (*write)(std::string const&);
    std::size_t layers;
    std::vector<Window> windows;
  };
  std::vector<Case> const cases = {
      {"step.stl",
       kvltest::writeStepBox,
       40,
       {{"low half", 2, 2, 8, 8, {0, 1, 2, 17, 18, 19}},
        {"high half", 12, 2, 18, 8, {0, 1, 2, 37, 38, 39}}}},
      {"hollow.stl",
       kvltest::writeHollowBox,
       60,
       {{"over the cavity", 6, 6, 14, 14, {0, 1, 2, 17, 18, 19, 40, 41, 42, 57, 58, 59}},
        {"in a wall", 1, 6, 3, 14, {0, 1, 2, 57, 58, 59}}}},
  };
  char const* velomarate = std::getenv("VELOMARATE");
  char const* source = std::getenv("TM_SOURCE_DIR");
  for (Case const& t : cases) {
    std::string const model = dir.file(t.model), path = dir.file("skins.json");
    t.write(model);
    std::ostringstream progress;
    std::atomic<bool> cancel{false};
    kvl::runVantoliKolv(model, path, progress, cancel, "{\"solidLayers\": 3}", "", "", "");
    std::vector<LayerInfill> const layers = infillByLayer(parseToolpath(path));
    ASSERT_EQ(layers.size(), t.layers) << t.model;
    for (Window const& w : t.windows) {
      double const solidLength = (w.x1 - w.x0) * (w.y1 - w.y0) / 0.4;
      std::set<std::size_t> solid;
      for (std::size_t k = 0; k < layers.size(); ++k) {
        double const length = layers[k].lengthWithin(w.x0, w.y0, w.x1, w.y1);
        if (length > 0.8 * solidLength)
          solid.insert(k);
        else
          EXPECT_LT(length, 0.3 * solidLength) << t.model << ", " << w.name << ", layer " << k;
      }
      EXPECT_EQ(solid, w.solid) << t.model << ", " << w.name;
    }
    if (velomarate && source) {
      std::string const config = std::string(source) + "/acceleration/tests/fixtures/xy_4axis.json";
      Command const check = runShell(std::string(velomarate) + " -c " + config + " -f " + path);
      EXPECT_EQ(check.status, 0) << t.model << ": " << check.output;
    }
  }
}

// The toolpath goes through the time estimator (estimate and check) and into a print file.
TEST_F(SlicingRun, ToolpathPassesTheEstimatorAndPacksIntoAPrintFile) {
  char const* velomarate = std::getenv("VELOMARATE");
  char const* pack = std::getenv("PODLINKETPACK");
  char const* source = std::getenv("TM_SOURCE_DIR");
  if (!velomarate || !pack || !source) GTEST_SKIP() << "VELOMARATE, PODLINKETPACK not set";
  std::string const config = std::string(source) + "/acceleration/tests/fixtures/xy_4axis.json";

  std::string const torus = dir.file("torus.stl"), path = dir.file("torus.json");
  kvltest::writeTorus(torus, 15, 4, 64, 32);
  std::ostringstream progress;
  std::atomic<bool> cancel{false};
  kvl::runVantoliKolv(torus, path, progress, cancel, "{\"doRaft\": true}", "", "", "");
  std::atomic<bool> keep{false};
  kvltest::writeFile(dir.file("meta.json"), kvl::getMetadata(torus, "", keep).toStyledString());

  Command const time = runShell(std::string(velomarate) + " -c " + config + " -t " + path);
  ASSERT_EQ(time.status, 0) << time.output;
  double const seconds = std::stod(time.output);
  EXPECT_GT(seconds, 60);
  EXPECT_LT(seconds, 36000);
  Command const check = runShell(std::string(velomarate) + " -c " + config + " -f " + path);
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output, "");

  std::string const print = dir.file("torus.palvorin");
  Command const packed =
      runShell(std::string(pack) + " " + print + " " + path + " " + dir.file("meta.json") + " ''");
  ASSERT_EQ(packed.status, 0) << packed.output;
  Command const unzip = runShell("unzip -t " + print);
  EXPECT_EQ(unzip.status, 0) << unzip.output;
  EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;
}

// The most repetitive toolpaths we slice deflate well over 100 to 1 in a print file, and read back
// whole from it.
TEST_F(SlicingRun, RepetitiveToolpathsReadBackFromAPrintFile) {
  struct Case {
    char const* what;
    double x, y, z;
    char const* settings;
  } const cases[] = {
      {"a 20 x 20 x 200 mm box at 0.1 mm", 20, 20, 200, R"({"layerHeight": 0.1})"},
      {"a 2 x 2 x 200 mm column at 0.05 mm", 2, 2, 200, R"({"layerHeight": 0.05})"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    std::string const model = dir.file("model.stl"), path = dir.file("model.json");
    kvltest::writeBox(model, c.x, c.y, c.z);
    std::ostringstream progress;
    std::atomic<bool> cancel{false};
    kvl::runVantoliKolv(model, path, progress, cancel, c.settings, "", "", "");
    std::string const toolpath = kvltest::readFile(path);

    std::string const print = dir.file("model.palvorin");
    LibPodlinket::PodlinketWriter writer(print);
    writer.setToolpathFile(path);
    ASSERT_TRUE(writer.zip());
    EXPECT_GT(toolpath.size(), 100 * kvltest::readFile(print).size());

    LibPodlinket::PodlinketReader reader(print, 0);
    ASSERT_TRUE(reader.unzipToolpathFile());
    EXPECT_TRUE(reader.getToolpathFileContents() == toolpath);
  }
}

}  // namespace
