/*
 * Loads settings documents into a planner and checks the records that result, the error code
 * returned and the messages logged. Most tests take the Minimal() document, change a few keys and
 * load it through the fixture's planner. Planner, transceiver and log live as long as one test, so
 * records, messages and sent calls pile up over repeated loads unless they are replaced or
 * cleared. A failed load can still fill the default record, and several tests read it afterwards.
 * The later tests also queue moves and iterate until the buffer is empty, to show that accepted
 * settings can be planned with.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "acceleration/acceleration_manager.h"
#include "acceleration_manager_impl.h"
#include "log_capture.h"
#include "test_transceiver.h"
#include "test_util.h"

using boost::log::trivial::error;
using boost::log::trivial::warning;

namespace {

// The position is the axis number, so axis 3 is "a", the first toolhead axis on a four-axis
// machine.
const char* kNames[] = {"x", "y", "z", "a", "b", "aa", "bb"};

// axes must not exceed the seven names, because the loop indexes kNames unchecked. A test that
// wants eight axes therefore builds seven and raises axis_count by hand.
Json::Value PerAxis(int axes, double value) {
  Json::Value v(Json::objectValue);
  for (int i = 0; i < axes; ++i) v[kNames[i]] = value;
  return v;
}

// The smallest document that loads with kOk: only the keys whose absence is an error.
Json::Value Minimal(int axes = 4) {
  Json::Value doc(Json::objectValue);
  doc["axis_count"] = axes;
  // Indexing a missing key creates a null member, and the first assignment through the reference
  // turns it into an object.
  Json::Value& acc = doc["acceleration"];
  acc["buffer_size"] = 16;
  acc["split_move_distance_mm"] = 10.0;
  acc["split_move_recursion_count"] = 1;
  acc["max_speed_change_mm_per_s"] = PerAxis(axes, 10);
  acc["min_speed_change_mm_per_s"] = PerAxis(axes, 2);
  acc["impulse_speed_limit_mm_per_s"] = PerAxis(axes, 50);
  acc["rate_mm_per_s_sq"] = PerAxis(axes, 1000);
  doc["max_speed_mm_per_second"] = PerAxis(axes, 100);
  doc["steps_per_mm"] = PerAxis(axes, 80);
  return doc;
}

// GoogleTest builds a new fixture for each test, so nothing carries over between tests; within one
// test, successive loads go to the same planner.
class SettingsTest : public ::testing::Test {
 protected:
  machine::Error Load(const Json::Value& doc) { return planner.LoadSettings(doc); }
  AccelerationManagerImpl& impl() { return planner.Impl(); }
  // Dereferences the pointer anew on each call and so reads the record of the latest load. Don't
  // hold the reference across a Load, which replaces the record.
  const BotSettings& defaults() { return *impl().default_settings; }

  // Must stay above planner, whose initializer uses it: members are initialized in the order of
  // their declaration.
  std::shared_ptr<CapturingTransceiver> transceiver = std::make_shared<CapturingTransceiver>();
  AccelerationManager planner{transceiver};
  LogCapture log;
};

}  // namespace

TEST_F(SettingsTest, MinimalDocumentLoads) {
  EXPECT_EQ(Load(Minimal()), machine::kOk);
  EXPECT_TRUE(log.messages(error).empty());
  EXPECT_FALSE(log.messages(warning).empty());  // optional keys left out
  EXPECT_EQ(defaults().axis_count, 4u);
  EXPECT_EQ(defaults().gantry, "hbot");
  EXPECT_TRUE(defaults().hbot);
  EXPECT_EQ(planner.BufferSize(), 16);
  // The pop threshold is half the buffer size: 8 for 16 here, and 20 for 40 in the buffer size
  // test.
  EXPECT_EQ(defaults().pop_threshold, 8);
  EXPECT_EQ(impl().ring.capacity(), 16u);
  EXPECT_TRUE(std::dynamic_pointer_cast<acceleration::IterativeSolver>(defaults().solver));
}

TEST_F(SettingsTest, AxisAndToolheadCounts) {
  Json::Value doc = Minimal();
  // Without the key the axis count falls back to 4. The toolhead count, also left out, follows
  // from the axis count: 1 for four axes, 2 for five.
  doc.removeMember("axis_count");
  EXPECT_EQ(Load(doc), machine::kOk);
  EXPECT_EQ(defaults().axis_count, 4u);
  EXPECT_EQ(defaults().toolhead_axis_count, 1u);
  EXPECT_EQ(Load(Minimal(5)), machine::kOk);
  EXPECT_EQ(defaults().axis_count, 5u);
  EXPECT_EQ(defaults().toolhead_axis_count, 2u);
  // Melt states are kept per toolhead and position errors per axis, so the two lists differ in
  // length.
  EXPECT_EQ(impl().melt_states.size(), 2u);
  EXPECT_EQ(impl().position_error.size(), 5u);
}

TEST_F(SettingsTest, EmptyDocument) {
  EXPECT_EQ(Load(Json::Value(Json::objectValue)), machine::kJsonConfigValueError);
  // Loading does not stop at the first missing key. Separate lookups into the missing object
  // report it again, hence six equal messages, and the top-level keys after it are still checked.
  EXPECT_EQ(log.count(error, "root missing key \"acceleration\""), 6u);
  EXPECT_EQ(log.count(error, "root missing key \"max_speed_mm_per_second\""), 1u);
  EXPECT_EQ(log.count(error, "root missing key \"steps_per_mm\""), 1u);
  EXPECT_TRUE(log.contains(warning, "root missing key \"axis_count\""));
  EXPECT_TRUE(log.contains(warning, "root missing key \"toolhead_axis_count\""));
  EXPECT_TRUE(log.contains(warning, "root missing key \"gantry\""));
  EXPECT_EQ(planner.BufferSize(), 32);
}

TEST_F(SettingsTest, BufferSizeAndPopThreshold) {
  Json::Value doc = Minimal();
  doc["acceleration"]["buffer_size"] = 40;
  EXPECT_EQ(Load(doc), machine::kOk);
  EXPECT_EQ(defaults().pop_threshold, 20);
  // A size of 0 is both reported and replaced: the load returns an error code, yet the record
  // holds the default 32 and the threshold is derived from that, not from the 0.
  doc["acceleration"]["buffer_size"] = 0;
  EXPECT_EQ(Load(doc), machine::kInvalidAccelerationBufferSize);
  EXPECT_EQ(defaults().buffer_size, 32);
  EXPECT_EQ(defaults().pop_threshold, 16);
  EXPECT_TRUE(log.contains(
      warning, "Invalid buffer_size 0 requested.Falling back to default buffer size 32"));
  doc["acceleration"]["buffer_size"] = 70000;  // ignored without a message
  EXPECT_EQ(Load(doc), machine::kInvalidAccelerationBufferSize);
}

TEST_F(SettingsTest, TickTimesAndRadices) {
  EXPECT_EQ(Load(Minimal()), machine::kOk);
  EXPECT_EQ(defaults().tick_times_us, (std::vector<double>{14.007, 14.007, 14.007, 56.03}));
  EXPECT_EQ(defaults().step_radices, (std::vector<std::uint8_t>{32, 32, 32, 31}));
  // The period is the longest tick time of the axes, in seconds: 56.03 us from axis a here, 30 us
  // from axis z in the second document.
  EXPECT_DOUBLE_EQ(defaults().tick_period_s, 56.03e-6);
  EXPECT_EQ(planner.GetTickTimes(), defaults().tick_times_us);

  Json::Value doc = Minimal();
  // The rate applies to the axes without a tick time of their own; z's explicit 30 wins over the
  // 20. With the rate given, axis a also gets radix 32 in place of 31.
  doc["libstepper"]["tickrate_us"] = 20;
  doc["acceleration"]["tick_times_us"]["z"] = 30;
  EXPECT_EQ(Load(doc), machine::kOk);
  EXPECT_EQ(defaults().tick_times_us, (std::vector<double>{20, 20, 30, 20}));
  EXPECT_EQ(defaults().step_radices, (std::vector<std::uint8_t>{32, 32, 32, 32}));
  EXPECT_DOUBLE_EQ(defaults().tick_period_s, 30e-6);
}

TEST_F(SettingsTest, MinimumLegRounding) {
  Json::Value doc = Minimal();
  struct Case {
    double given;
    // In tick periods of 56.03 us. The leg becomes a whole number of periods and never less than
    // one: 0.0003 s is 5.35 periods and gives 5, while 0.00001 s is 0.18 periods and gives 1, as 0
    // does.
    double periods;
  } cases[] = {{0, 1}, {0.0003, 5}, {0.00001, 1}, {0.00029, 5}};
  for (const auto& c : cases) {
    doc["acceleration"]["min_move_leg_s"] = c.given;
    ASSERT_EQ(Load(doc), machine::kOk);
    EXPECT_FLOAT_EQ(defaults().min_move_leg_s, static_cast<float>(c.periods * 56.03e-6)) << c.given;
  }
}

TEST_F(SettingsTest, SolverKinds) {
  Json::Value doc = Minimal();
  doc["acceleration"]["impulse_solver"] = "exact";
  // Fails although the document says nothing about triangle moves: smoothing them is on unless
  // switched off, and the exact solver refuses that combination. The switch set below stays in doc
  // for the remaining loads.
  EXPECT_EQ(Load(doc), machine::kJsonConfigValueError);
  EXPECT_TRUE(log.contains(error, "Exact impulse solver cannot smooth triangle moves"));
  doc["acceleration"]["smooth_triangle_moves"] = false;
  EXPECT_EQ(Load(doc), machine::kOk);
  EXPECT_TRUE(std::dynamic_pointer_cast<acceleration::ExactSolver>(defaults().solver));
  // This is the string "null", the name of a solver, not a JSON null.
  doc["acceleration"]["impulse_solver"] = "null";
  EXPECT_EQ(Load(doc), machine::kOk);
  EXPECT_TRUE(std::dynamic_pointer_cast<acceleration::NullSolver>(defaults().solver));
  doc["acceleration"]["impulse_solver"] = "newton";
  EXPECT_EQ(Load(doc), machine::kJsonConfigValueError);
  EXPECT_TRUE(log.contains(error, "Bad solver: newton"));
}

TEST_F(SettingsTest, Gantry) {
  Json::Value doc = Minimal();
  doc["gantry"] = "xy";
  EXPECT_EQ(Load(doc), machine::kOk);
  EXPECT_FALSE(defaults().hbot);
  doc["gantry"] = "delta";
  EXPECT_EQ(Load(doc), machine::kJsonConfigValueError);
  EXPECT_TRUE(log.contains(error, "Gantry \"delta\" not one of 'xy', 'hbot'"));
  // A value of the wrong type and an unknown name return the same code, so only the message tells
  // them apart.
  doc["gantry"] = 3;
  EXPECT_EQ(Load(doc), machine::kJsonConfigValueError);
  EXPECT_TRUE(log.contains(error, "root[\"gantry\"] must be string type"));
}

TEST_F(SettingsTest, MeltFlowChecks) {
  Json::Value doc = Minimal();
  // Two tau values against one xi and no alpha. Both mismatches are expected from a single load,
  // so the checks carry on after the first failure.
  doc["acceleration"]["mf_tau_s"]["a"] = ParseJson("[0.1, 0.5]");
  doc["acceleration"]["mf_xi"]["a"] = ParseJson("[1]");
  EXPECT_EQ(Load(doc), machine::kJsonConfigValueError);
  EXPECT_TRUE(log.contains(error, "Toolhead 0 tau/xi size mismatch"));
  EXPECT_TRUE(log.contains(error, "Toolhead 0 tau/alpha size mismatch"));
  // The load failed, yet the default record is filled in and has melt flow switched on.
  EXPECT_TRUE(defaults().melt_flow);

  // The size mismatch from the first load must be gone, or the EXPECT_FALSE below would find it.
  log.clear();
  // The three lists now agree in length, so the checks on the values themselves are what fails:
  // the second tau and the second xi are zero.
  doc["acceleration"]["mf_tau_s"]["a"] = ParseJson("[0.1, 0]");
  doc["acceleration"]["mf_xi"]["a"] = ParseJson("[1, 0]");
  doc["acceleration"]["mf_alpha"]["a"] = ParseJson("[0.2, 0.3]");
  EXPECT_EQ(Load(doc), machine::kJsonConfigValueError);
  EXPECT_TRUE(log.contains(error, "Toolhead 0 non-positive melt flow tau"));
  EXPECT_TRUE(log.contains(error, "Toolhead 0 needs all xi non-zero"));
  EXPECT_FALSE(log.contains(error, "Toolhead 0 tau/xi size mismatch"));

  doc["acceleration"]["mf_error"] = 0.0;
  Load(doc);
  EXPECT_TRUE(log.contains(error, "Non-positive/unreasonable melt flow error threshold"));
}

TEST_F(SettingsTest, MeltFlowCoefficients) {
  ASSERT_EQ(Load(LoadFixture("melt_flow.json")), machine::kOk);
  const BotSettings& s = defaults();
  ASSERT_TRUE(s.melt_flow);
  // The coefficients are indexed by toolhead first, then by melt flow term.
  ASSERT_EQ(s.mf_gain[1].size(), 2u);
  EXPECT_FLOAT_EQ(s.mf_keep[1][0], 0.9f);
  EXPECT_FLOAT_EQ(s.mf_decay[1][1], -2.5f);
  // The quotient is 0.6 / 0.00004 = 15000, computed in double and narrowed because the field holds
  // floats.
  EXPECT_FLOAT_EQ(s.mf_gain[0][0], static_cast<float>(0.6 / (0.05 * 0.05 * 0.016)));
  // With melt flow the retract and restart are deferred and must be proper single-axis moves.
  const auto& retract = *impl().tag_settings.at(Palvorin::Retract);
  EXPECT_TRUE(retract.defer_trapezoid);
  EXPECT_FALSE(retract.any_axes);
  EXPECT_TRUE(retract.adjust_extrusion);
  // One entry per toolhead, as in retract_dist below; the fixture has two toolheads.
  EXPECT_EQ(retract.extruder_tau_accel_s, (std::vector<float>{0, 0}));
  EXPECT_EQ(retract.retract_dist, (std::vector<float>{-1.5f, -1.5f}));
  EXPECT_TRUE(retract.concurrent_retract);
  const auto& restart = *impl().tag_settings.at(Palvorin::Restart);
  EXPECT_TRUE(restart.concurrent_restart);
  EXPECT_EQ(restart.max_speed_mm_per_second[3], 35.0f);
}

TEST_F(SettingsTest, BeadModeOverrides) {
  Json::Value doc = Minimal();
  doc["bead_mode"]["Infill"] = ParseJson(R"({"acceleration": {"rate_mm_per_s_sq": {"x": 500}}})");
  // A bead mode name that matches no tag is passed over: the load still succeeds and the table
  // gets no entry for it.
  doc["bead_mode"]["Not A Tag"] = ParseJson(R"({"acceleration": {"rate_mm_per_s_sq": {"x": 1}}})");
  EXPECT_EQ(Load(doc), machine::kOk);
  auto& table = impl().tag_settings;
  // Collected into a set so that the comparison does not depend on the table's order. The expected
  // set shows that the four retract and restart tags get records even when no bead mode names
  // them.
  std::set<Palvorin::ToolpathTag> tags;
  for (const auto& [tag, s] : table) tags.insert(tag);
  EXPECT_EQ(tags,
            (std::set<Palvorin::ToolpathTag>{Palvorin::Infill, Palvorin::Retract, Palvorin::Restart,
                                             Palvorin::LongRetract, Palvorin::LongRestart}));
  const BotSettings& infill = *table.at(Palvorin::Infill);
  // The override gives only x. The other axes, and whole lists it does not mention such as the
  // speed limits, come from the default record.
  EXPECT_EQ(infill.rate_mm_per_s_sq, (std::vector<float>{500, 1000, 1000, 1000}));
  EXPECT_EQ(infill.max_speed_mm_per_second, defaults().max_speed_mm_per_second);
  EXPECT_TRUE(infill.adjust_extrusion);
  EXPECT_FALSE(table.at(Palvorin::LongRetract)->adjust_extrusion);
  // Long retracts are not split, and bit 3 of the junction mask, the extruder axis a, is clear for
  // them.
  EXPECT_EQ(table.at(Palvorin::LongRetract)->split_move_recursion_count, 0u);
  EXPECT_EQ(table.at(Palvorin::LongRetract)->junction_axes & (1u << 3), 0u);
  EXPECT_FALSE(impl().drain_settings->adjust_extrusion);
}

// A second document replaces the default, drain and retract records and the tags it overrides; a
// tag that only the first document overrides keeps the record of the first load.
TEST_F(SettingsTest, SecondLoadKeepsTheTagsItLeavesOut) {
  Json::Value first = Minimal();
  first["bead_mode"]["Infill"] = ParseJson(R"({"acceleration": {"rate_mm_per_s_sq": {"x": 500}}})");
  first["bead_mode"]["Outline"] = ParseJson(R"({"max_speed_mm_per_second": {"x": 40}})");
  ASSERT_EQ(Load(first), machine::kOk);
  auto& table = impl().tag_settings;
  // These copy the pointers, not the records, so the comparisons after the second load test
  // identity: equal means the very same record, unequal means one that was built anew.
  const auto infill = table.at(Palvorin::Infill);
  const auto outline = table.at(Palvorin::Outline);
  const auto retract = table.at(Palvorin::Retract);

  Json::Value second = Minimal();
  second["acceleration"]["rate_mm_per_s_sq"] = PerAxis(4, 3000);
  second["max_speed_mm_per_second"] = PerAxis(4, 60);
  second["bead_mode"]["Outline"] =
      ParseJson(R"({"acceleration": {"rate_mm_per_s_sq": {"y": 700}}})");
  ASSERT_EQ(Load(second), machine::kOk);

  EXPECT_EQ(defaults().rate_mm_per_s_sq, (std::vector<float>{3000, 3000, 3000, 3000}));
  EXPECT_EQ(impl().drain_settings->max_speed_mm_per_second, (std::vector<float>{60, 60, 60, 60}));
  std::set<Palvorin::ToolpathTag> tags;
  for (const auto& [tag, s] : table) tags.insert(tag);
  EXPECT_EQ(tags, (std::set<Palvorin::ToolpathTag>{Palvorin::Outline, Palvorin::Infill,
                                                   Palvorin::Retract, Palvorin::Restart,
                                                   Palvorin::LongRetract, Palvorin::LongRestart}));
  // Infill: the first load's record as it was.
  EXPECT_EQ(table.at(Palvorin::Infill), infill);
  EXPECT_EQ(infill->rate_mm_per_s_sq, (std::vector<float>{500, 1000, 1000, 1000}));
  EXPECT_EQ(infill->max_speed_mm_per_second, (std::vector<float>{100, 100, 100, 100}));
  // Outline: the new defaults under the new override; the first override's x limit is gone.
  EXPECT_NE(table.at(Palvorin::Outline), outline);
  EXPECT_EQ(table.at(Palvorin::Outline)->rate_mm_per_s_sq,
            (std::vector<float>{3000, 700, 3000, 3000}));
  EXPECT_EQ(table.at(Palvorin::Outline)->max_speed_mm_per_second,
            (std::vector<float>{60, 60, 60, 60}));
  // The retract tags are built again from the new defaults.
  EXPECT_NE(table.at(Palvorin::Retract), retract);
  EXPECT_EQ(table.at(Palvorin::Retract)->rate_mm_per_s_sq,
            (std::vector<float>{3000, 3000, 3000, 3000}));
  EXPECT_TRUE(table.at(Palvorin::Retract)->is_retract);

  // A move tagged Infill is planned under the kept record.
  planner.Initialize();
  // The fourth argument is the parser index, which the refusal further down quotes as 2. One entry
  // in the ring shows that the 10 mm move was not split.
  EXPECT_EQ(planner.AddMove({10, 0, 0, 0}, 50, 0, 1, 0, {Palvorin::Infill}), machine::kOk);
  ASSERT_EQ(impl().ring.size(), 1u);
  EXPECT_EQ(impl().ring.front().settings, infill);

  // A kept record of a machine with fewer axes refuses its moves with a message; untagged moves
  // of the new machine are planned.
  ASSERT_EQ(Load(Minimal(5)), machine::kOk);
  EXPECT_EQ(table.at(Palvorin::Infill), infill);
  // Drops the messages of the earlier loads, so that the one checked next can only come from this
  // AddMove.
  log.clear();
  EXPECT_EQ(planner.AddMove({10, 0, 0, 0, 0}, 50, 0, 2, 0, {Palvorin::Infill}),
            machine::kJsonToolpathParseError);
  EXPECT_TRUE(log.contains(error, "Move with 5 axes on a machine with 4 at parser index 2"));
  EXPECT_EQ(planner.AddMove({10, 0, 0, 0, 0}, 50, 0, 3, 0, {}), machine::kOk);
  // Expending is switched on so that Iterate can run the buffer down to empty. The guard bounds
  // the loop: a planner that never gets there fails the check below and does not hang the test.
  planner.ToggleExpendBuffer(true);
  for (int guard = 0; !planner.BufferIsEmpty() && guard < 1000; ++guard)
    ASSERT_EQ(planner.Iterate(), machine::kOk);
  EXPECT_TRUE(planner.BufferIsEmpty());
}

TEST_F(SettingsTest, RetractSettings) {
  ASSERT_EQ(Load(LoadFixture("xy_4axis.json")), machine::kOk);
  const auto& retract = *impl().tag_settings.at(Palvorin::Retract);
  EXPECT_TRUE(retract.is_retract);
  // The sign carries the direction: a retract has -1.2 and the restart that undoes it +1.2.
  EXPECT_EQ(retract.retract_dist, (std::vector<float>{-1.2f}));
  EXPECT_EQ(retract.max_speed_mm_per_second, (std::vector<float>{200, 200, 20, 35}));
  EXPECT_EQ(retract.rate_mm_per_s_sq, (std::vector<float>{2000, 2000, 200, 8000}));
  EXPECT_TRUE(retract.defer_trapezoid);
  EXPECT_FALSE(retract.adjust_extrusion);
  const auto& restart = *impl().tag_settings.at(Palvorin::Restart);
  EXPECT_TRUE(restart.is_restart);
  EXPECT_EQ(restart.retract_dist, (std::vector<float>{1.2f}));
  EXPECT_EQ(restart.max_speed_mm_per_second[3], 30.0f);  // restart_rate wins over retract_rate
  EXPECT_EQ(impl().drain_settings->rate_mm_per_s_sq, (std::vector<float>{1000, 1000, 200, 4000}));
  EXPECT_EQ(impl().tag_settings.at(Palvorin::Outline)->rate_mm_per_s_sq[0], 1000.0f);
}

TEST_F(SettingsTest, SlipTable) {
  Json::Value doc = Minimal();
  // The points are given out of order on purpose; loading sorts them by input speed, which the
  // lookup below relies on.
  doc["acceleration"]["slip_compensation_table"]["a"] = ParseJson("[[10, 2], [0, 0], [20, 8]]");
  ASSERT_EQ(Load(doc), machine::kOk);
  EXPECT_EQ(defaults().slip_compensation_table[0],
            (std::vector<FloatPoint>{{0, 0}, {10, 2}, {20, 8}}));
  // Speeds between two points are interpolated: 15 lies halfway from (10, 2) to (20, 8) and gives
  // 2 + 0.5 · 6 = 5. Above the last point its output is held, so 25 gives 8, and the negative
  // speed -3 comes back unchanged.
  const std::pair<float, float> cases[] = {{5, 1}, {0, 0}, {25, 8}, {-3, -3}, {10, 2}, {15, 5}};
  for (auto [in, out] : cases) EXPECT_FLOAT_EQ(defaults().CompensateSlip(0, in), out) << in;
  // The default table maps speeds to themselves.
  ASSERT_EQ(Load(Minimal()), machine::kOk);
  EXPECT_FLOAT_EQ(defaults().CompensateSlip(0, 3.5f), 3.5f);
}

TEST_F(SettingsTest, FixturesLoad) {
  for (const char* name : {"xy_4axis.json", "hbot.json", "melt_flow.json", "exact_solver.json"}) {
    log.clear();
    EXPECT_EQ(Load(LoadFixture(name)), machine::kOk) << name;
    EXPECT_TRUE(log.messages(error).empty()) << name;
  }
}

// Values that the JSON library refuses to convert end as the load's parse-failure code.
TEST_F(SettingsTest, RefusedConversionIsParseFailure) {
  for (const char* key : {"buffer_size", "split_move_recursion_count"}) {
    Json::Value doc = Minimal();
    // The library throws when a negative number is read as unsigned. The load catches this and
    // returns its own code, different from the one for values that fail validation.
    doc["acceleration"][key] = -4;
    log.clear();
    EXPECT_EQ(Load(doc), machine::kDefaultConfigParseFailure) << key;
    bool found = false;
    // rfind with position 0 matches only at the start of the message, so this tests for the prefix
    // and leaves open the library's text behind it.
    for (const auto& m : log.messages(error)) found |= m.rfind("Config parse failure: ", 0) == 0;
    EXPECT_TRUE(found) << key;
  }
  Json::Value doc = Minimal();
  // A negative count fails in the conversion, before the range check that answers 0, 1 and 33 in
  // the next test.
  doc["axis_count"] = -1;
  EXPECT_EQ(Load(doc), machine::kDefaultConfigParseFailure);
  doc = Minimal();
  doc["acceleration"]["step_radices"]["x"] = -1;
  EXPECT_EQ(Load(doc), machine::kDefaultConfigParseFailure);
}

// Configurations that would make later arithmetic divide by zero or overflow are refused.
TEST_F(SettingsTest, UnusableValuesFailValidation) {
  struct Case {
    const char* name;
    // Changes a fresh Minimal() document in place, so a case holds only its deviation and cannot
    // affect the next one.
    std::function<void(Json::Value&)> edit;
    std::string message;
  };
  // The axis counts 1 and 33 sit just outside the accepted range of 2 to 32. 1e300 is a finite
  // double but far above the largest float, so it is refused with the message for values that are
  // not numbers.
  const std::vector<Case> cases = {
      {"negative tick time", [](Json::Value& d) { d["acceleration"]["tick_times_us"]["x"] = -5; },
       "Axis x needs a positive tick time"},
      {"negative tick rate", [](Json::Value& d) { d["libstepper"]["tickrate_us"] = -5; },
       "tickrate_us must not be negative"},
      {"more axes than the junction bits", [](Json::Value& d) { d["axis_count"] = 33; },
       "root[\"axis_count\"] must be between 2 and 32"},
      {"no axes", [](Json::Value& d) { d["axis_count"] = 0; },
       "root[\"axis_count\"] must be between 2 and 32"},
      {"no y axis", [](Json::Value& d) { d["axis_count"] = 1; },
       "root[\"axis_count\"] must be between 2 and 32"},
      {"toolheads by the billion", [](Json::Value& d) { d["toolhead_axis_count"] = 1000000000; },
       "root[\"toolhead_axis_count\"] must be between 0 and 32"},
      {"infinite number", [](Json::Value& d) { d["steps_per_mm"]["x"] = 1e300; },
       "root[\"steps_per_mm\"][\"x\"] must be numeric type"},
  };
  for (const auto& c : cases) {
    Json::Value doc = Minimal();
    c.edit(doc);
    log.clear();
    EXPECT_EQ(Load(doc), machine::kJsonConfigValueError) << c.name;
    EXPECT_TRUE(log.contains(error, c.message)) << c.name;
  }
}

// Limits that no move may use load as they are; only a move that moves such an axis is refused,
// naming the key.
TEST_F(SettingsTest, UnusableAxesLoadAndRefuseOnlyTheirMoves) {
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> edit;
    std::vector<float> refused;  // a move over the unusable axis
    std::string message;         // its refusal ("" when no move is refused)
  };
  // A limit of 0 is a problem only for moves that need the axis. With steps_per_mm 0 on a, the
  // move {1, 0, 0, 0.5} is refused for its extruder part although x is usable. Cases with an empty
  // move list expect no refusal.
  const std::vector<Case> cases = {
      {"unused axis without acceleration",
       [](Json::Value& d) { d["acceleration"]["rate_mm_per_s_sq"]["z"] = 0; },
       {0, 0, 1, 0},
       "Move at parser index 7 moves axis z, whose rate_mm_per_s_sq is 0"},
      {"axis without steps",
       [](Json::Value& d) { d["steps_per_mm"]["a"] = 0; },
       {1, 0, 0, 0.5f},
       "Move at parser index 7 moves axis a, whose steps_per_mm is 0"},
      {"negative speed (no limit)",
       [](Json::Value& d) { d["max_speed_mm_per_second"]["z"] = -5; },
       {},
       ""},
      {"negative junction limits",
       [](Json::Value& d) {
         d["acceleration"]["max_speed_change_mm_per_s"]["z"] = -1;
         d["acceleration"]["min_speed_change_mm_per_s"]["z"] = -1;
         d["acceleration"]["impulse_speed_limit_mm_per_s"]["z"] = -1;
       },
       {},
       ""},
      {"deep splitting",
       [](Json::Value& d) { d["acceleration"]["split_move_recursion_count"] = 100000; },
       {},
       ""},
      {"two toolheads on four axes", [](Json::Value& d) { d["toolhead_axis_count"] = 2; }, {}, ""},
      {"empty slip table",
       [](Json::Value& d) { d["acceleration"]["slip_compensation_table"]["a"] = Json::arrayValue; },
       {},
       ""},
      {"negative drop threshold",
       [](Json::Value& d) { d["acceleration"]["drop_threshold"] = PerAxis(4, -1); },
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value doc = Minimal();
    c.edit(doc);
    log.clear();
    EXPECT_EQ(Load(doc), machine::kOk);
    EXPECT_TRUE(log.messages(error).empty());
    // The same planner serves all cases, so it is initialized again after each load, before new
    // moves are added.
    planner.Initialize();
    // x and y keep their limits: a move over them is planned and runs to its end.
    EXPECT_EQ(planner.AddMove({30, 20, 0, 0}, 50, 0, 6, 0, {}), machine::kOk);
    if (!c.refused.empty()) {
      // The parser index 7 appears in the expected messages; the accepted move before it has index
      // 6. Change the call and the texts together.
      EXPECT_EQ(planner.AddMove(c.refused, 50, 0, 7, 0, {}), machine::kJsonToolpathParseError);
      EXPECT_TRUE(log.contains(error, c.message));
    }
    planner.ToggleExpendBuffer(true);
    for (int guard = 0; !planner.BufferIsEmpty() && guard < 100000; ++guard)
      ASSERT_EQ(planner.Iterate(), machine::kOk);
    EXPECT_TRUE(planner.BufferIsEmpty());
    ASSERT_FALSE(transceiver->calls.empty());
    // Guards against a broken duration ending up as a huge tick count. Even at 14.007 us, the
    // shortest tick time in these cases, 2^30 ticks last over four hours, far beyond any leg of a
    // 30 mm move.
    for (const auto& call : transceiver->calls)
      for (const auto& leg : call) EXPECT_LT(leg.ticks, 1u << 30);
    // Otherwise the calls of this case would satisfy the non-empty check of the next one.
    transceiver->calls.clear();
  }
  // Counts outside the named axes load; the per-axis keys of an axis without a name are missing.
  EXPECT_EQ(Load(Minimal(2)), machine::kOk);
  EXPECT_EQ(defaults().toolhead_axis_count, 1u);  // the default count, though its axis is missing
  planner.Initialize();
  // With two axes there is no axis a to retract, yet a move tagged Retract must still be accepted
  // and run to its end.
  EXPECT_EQ(planner.AddMove({30, 20}, 50, 0, 1, 0, {Palvorin::Retract}), machine::kOk);
  for (int guard = 0; !planner.BufferIsEmpty() && guard < 1000; ++guard)
    ASSERT_EQ(planner.Iterate(), machine::kOk);
  EXPECT_TRUE(planner.BufferIsEmpty());
  Json::Value doc = Minimal(7);
  // The eighth axis has no name, so its per-axis limits cannot be found and the load fails. The
  // count itself is within 2 to 32, which is why no message may speak of a range.
  doc["axis_count"] = 8;
  log.clear();
  EXPECT_EQ(Load(doc), machine::kJsonConfigValueError);
  EXPECT_EQ(defaults().axis_count, 8u);
  for (const auto& m : log.messages(error)) EXPECT_EQ(m.find("must be between"), std::string::npos);
}

// Settings at the edges of splitting and of the shortest leg load as they are, without a message
// beyond the missing optional keys, and a planner under them plans moves to their end.
TEST_F(SettingsTest, EdgeSettingsLoadAndPlan) {
  // The largest 64-bit count, 2^64 - 1. The cases below capture it by reference, so it has to be
  // declared before them and outlive them.
  const Json::Value most(Json::UInt64(std::numeric_limits<std::uint64_t>::max()));
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> edit;
  };
  const std::vector<Case> cases = {
      {"split distance 0", [](Json::Value& d) { d["acceleration"]["split_move_distance_mm"] = 0; }},
      {"split distance 0, deepest count",
       [&most](Json::Value& d) {
         d["acceleration"]["split_move_distance_mm"] = 0;
         d["acceleration"]["split_move_recursion_count"] = most;
       }},
      {"count above 1000",
       [](Json::Value& d) {
         d["acceleration"]["split_move_distance_mm"] = 0.5;
         d["acceleration"]["split_move_recursion_count"] = 100000;
       }},
      {"deepest count, split distance 1e-7 mm",
       [&most](Json::Value& d) {
         d["acceleration"]["split_move_distance_mm"] = 1e-7;
         d["acceleration"]["split_move_recursion_count"] = most;
       }},
      {"shortest leg 2 s", [](Json::Value& d) { d["acceleration"]["min_move_leg_s"] = 2; }},
      {"shortest leg of hours",
       [](Json::Value& d) { d["acceleration"]["min_move_leg_s"] = 160010; }},
      {"shortest leg 1.5 s in an override",
       [](Json::Value& d) { d["bead_mode"]["Infill"]["acceleration"]["min_move_leg_s"] = 1.5; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value doc = Minimal();
    c.edit(doc);
    log.clear();
    ASSERT_EQ(Load(doc), machine::kOk);
    EXPECT_TRUE(log.messages(error).empty());
    for (const auto& w : log.messages(warning))
      EXPECT_NE(w.find(" missing key "), std::string::npos) << w;
    const Json::Value& acc = doc["acceleration"];
    // Checked for equality: a large count is stored as given, not cut to some maximum.
    if (acc.isMember("split_move_recursion_count")) {
      EXPECT_EQ(defaults().split_move_recursion_count,
                acc["split_move_recursion_count"].asUInt64());
    }
    // The tolerance has two parts: a relative one for storing the value as a float, and one tick
    // period for rounding to whole periods. For 160010 s the first is 0.16 s, while floats of that
    // size are 1/64 s apart. The override case skips this check, since its key is not in the
    // top-level object.
    if (acc.isMember("min_move_leg_s")) {
      EXPECT_NEAR(defaults().min_move_leg_s, acc["min_move_leg_s"].asDouble(),
                  acc["min_move_leg_s"].asDouble() * 1e-6 + defaults().tick_period_s);
    }
    planner.Initialize();
    // The previous case left expending on; these moves are to be queued with it off.
    planner.ToggleExpendBuffer(false);
    // A square with a lift and extrusion, a reversal, a zero move and a tiny one, at speeds from
    // 0.5 to 3000 mm/s.
    const std::vector<std::vector<float>> moves = {
        {10, 0, 0, 0.5f}, {0, 10, 0, 0.5f}, {-10, 0, 0.2f, 0.5f},      {0, -10, 0, 0.5f},
        {10, 0, 0, 0},    {0, 0, 0, 0},     {-0.01f, 0.01f, 0, 0.001f}};
    const float feedrates[] = {50, 120, 3000, 0.5f};
    // The four feedrates repeat over the seven moves, so the zero move runs at 120 and the tiny
    // one at 3000.
    for (std::size_t m = 0; m < moves.size(); ++m) {
      // Infill makes the last case plan under its override; the documents of the cases before it
      // do not override this tag.
      const std::vector<Palvorin::ToolpathTag> tags = {Palvorin::Infill};
      machine::Error added;
      int guard = 0;
      // kNotReady means the move was not taken. Iterating lets the planner make progress, then the
      // same move is offered again. If the guard runs out, added is still kNotReady and the
      // assertion below fails.
      while ((added = planner.AddMove(moves[m], feedrates[m % 4], 0, int(m), 0, tags)) ==
                 machine::kNotReady &&
             ++guard < 100000)
        planner.Iterate();
      ASSERT_EQ(added, machine::kOk);
    }
    planner.ToggleExpendBuffer(true);
    for (int guard = 0; !planner.BufferIsEmpty() && guard < 100000; ++guard)
      ASSERT_EQ(planner.Iterate(), machine::kOk);
    EXPECT_TRUE(planner.BufferIsEmpty());
    EXPECT_FALSE(transceiver->calls.empty());
    transceiver->calls.clear();
  }
}

// Splitting goes as deep as the recursion count and the split distance take it; a split distance
// that cannot shorten the middle leaves the move whole, whatever the count.
TEST_F(SettingsTest, SplittingDepth) {
  const Json::Value most(Json::UInt64(std::numeric_limits<std::uint64_t>::max()));
  struct Case {
    const char* name;
    double distance;
    Json::Value count;
    float length;
    std::size_t pieces;
  };
  // Each level cuts off a head and a tail, so n levels give 2n pieces plus the middle. 1500 levels
  // of 0.001 mm take 3 mm off 50 and leave a 47 mm middle: 3001 pieces. Floats near 900 are about
  // 0.00006 apart, so taking off 0.000001 changes nothing and the move stays whole.
  const std::vector<Case> cases = {
      // 50 mm shed 0.5 mm heads and tails until the middle is at most 1.5 mm long: 49 levels, then
      // two halves.
      {"count above 1000, ended by the length", 0.5, 100000, 50, 2 * 49 + 2},
      {"count above 1000, ended by the count", 0.001, 1500, 50, 2 * 1500 + 1},
      {"split distance 0", 0, 5, 50, 1},
      {"split distance 0, deepest count", 0, most, 50, 1},
      {"distance below the length's resolution, deepest count", 1e-6, most, 900, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value doc = Minimal();
    doc["acceleration"]["split_move_distance_mm"] = c.distance;
    doc["acceleration"]["split_move_recursion_count"] = c.count;
    ASSERT_EQ(Load(doc), machine::kOk);
    planner.Initialize();
    planner.ToggleExpendBuffer(false);
    // Has to follow Load, which sizes the ring from buffer_size. With room for a single block, the
    // remaining pieces stay raw and can be counted.
    impl().ring.set_capacity(1);  // the pieces wait in the pending queue
    ASSERT_EQ(planner.AddMove({c.length, 0, 0, 0}, 50, 0, 1, 0, {}), machine::kOk);
    std::vector<acceleration::RawMove> pieces(impl().pending.begin(), impl().pending.end());
    ASSERT_EQ(impl().ring.size(), 1u);
    // Only the x distance is filled in for this entry, so the end_of_command check below starts at
    // the second piece.
    pieces.insert(pieces.begin(), acceleration::RawMove(4));  // the piece in the ring
    pieces.front().deltas[0] = impl().ring.back().commanded_distance[0];
    EXPECT_EQ(pieces.size(), c.pieces);
    double sum = 0;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      sum += pieces[p].deltas[0];
      if (p > 0) {
        // Just the last piece may end the command. For a move left whole, the flag is checked on
        // the block in the ring instead.
        EXPECT_EQ(pieces[p].end_of_command, p + 1 == pieces.size()) << p;
      }
    }
    if (c.pieces == 1) {
      EXPECT_TRUE(impl().ring.back().end_of_command);
    }
    // The pieces are floats, so their sum may miss the length slightly; the tolerance still
    // catches a lost 0.5 mm piece.
    EXPECT_NEAR(sum, c.length, 0.01);
  }
}

// Stepper conversions beyond their 32-bit ranges and radices of 64 or more load without a record
// of their own: 100 steps per mm at 200 mm/s with 20,000 ticks a second is 2^32 fsteps per tick.
TEST_F(SettingsTest, WideConversionsLoadWithoutRecords) {
  Json::Value doc = Minimal();
  doc["steps_per_mm"] = PerAxis(4, 100);
  doc["max_speed_mm_per_second"] = PerAxis(4, 200);
  // A tick of 50 us gives the 20,000 ticks a second; 100 · 200 = 20,000 steps a second is then one
  // whole step per tick.
  doc["libstepper"]["tickrate_us"] = 50;
  log.clear();
  EXPECT_EQ(Load(doc), machine::kOk);
  doc["steps_per_mm"]["x"] = 1e9;
  // 63 and 64 lie on either side of the radix limit named above. The 64 must come back unchanged,
  // neither clamped nor refused.
  doc["acceleration"]["step_radices"]["y"] = 63;
  doc["acceleration"]["step_radices"]["z"] = 64;
  EXPECT_EQ(Load(doc), machine::kOk);
  EXPECT_EQ(defaults().step_radices[2], 64);
  EXPECT_TRUE(log.messages(error).empty());
  for (const auto& w : log.messages(warning))
    EXPECT_NE(w.find(" missing key "), std::string::npos) << w;
}
