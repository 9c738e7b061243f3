// The extruder profile merge.
#include <gtest/gtest.h>
#include <json/json.h>

#include "machine_config_merge.h"

namespace {

// Malformed text is recorded as a test failure, but the function still returns whatever value it
// has, since EXPECT_TRUE does not stop the test.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors;
  return v;
}

// The values make a wrong pick visible. The first attached id, 7, leads to "smart", while "tough"
// is empty and would fail on its first lookup. "pla" is written before "abs" and holds only 1s, so
// taking materials in text order would show up as 1 instead of 20 to 3000.
const char* const kConfig = R"({
  "max_speed_mm_per_second": {"x": 200, "a": 40},
  "steps_per_mm": {"x": 88, "z": 400},
  "acceleration": {
    "impulse_speed_limit_mm_per_s": {"x": 80}, "max_speed_change_mm_per_s": {"x": 15},
    "min_speed_change_mm_per_s": {"x": 5}, "rate_mm_per_s_sq": {"x": 2000, "a": 4000}},
  "extruder_profiles": {
    "attached_extruders": [{"id": 7}, {"id": 8}],
    "supported_extruders": {"7": "smart", "8": "tough"},
    "smart": {
      "max_speed_mm_per_second": {"a": 30},
      "steps_per_mm": {"a": 96.3},
      "materials": {
        "pla": {"acceleration": {"impulse_speed_limit_mm_per_s": {"a": 1}, "max_speed_change_mm_per_s": {"a": 1},
                                  "min_speed_change_mm_per_s": {"a": 1}, "rate_mm_per_s_sq": {"a": 1},
                                  "slip_compensation_table": {"a": [[0, 0]]}}},
        "abs": {"acceleration": {"impulse_speed_limit_mm_per_s": {"a": 20}, "max_speed_change_mm_per_s": {"a": 21},
                                  "min_speed_change_mm_per_s": {"a": 22}, "rate_mm_per_s_sq": {"a": 3000},
                                  "slip_compensation_table": {"a": [[0, 0], [10, 11]]}}}}},
    "tough": {}}
})";

TEST(MachineConfigMerge, AttachedProfileAndFirstMaterial) {
  Json::Value c = Parse(kConfig);
  munge_machine_config(c);
  // "a" goes from 40 to the profile's 30, and "x" stays because the profile does not name it.
  EXPECT_EQ(c["max_speed_mm_per_second"], Parse(R"({"x": 200, "a": 30})"));
  EXPECT_EQ(c["steps_per_mm"],
            Parse(R"({"x": 88, "z": 400, "a": 96.3})"));  // "a" joins, others stay
  // "abs" sorts before "pla".
  EXPECT_EQ(c["acceleration"]["rate_mm_per_s_sq"], Parse(R"({"x": 2000, "a": 3000})"));
  EXPECT_EQ(c["acceleration"]["min_speed_change_mm_per_s"]["a"], 22);
  // The slip table is assigned whole rather than member by member; this configuration has none, so
  // the merge creates it.
  EXPECT_EQ(c["acceleration"]["slip_compensation_table"], Parse(R"({"a": [[0, 0], [10, 11]]})"));
}

// Takes its own copy, because a merge that throws midway leaves the value partly rewritten. An
// empty result means that nothing was thrown.
std::string Failure(Json::Value c) {
  try {
    munge_machine_config(c);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(MachineConfigMerge, Failures) {
  Json::Value c = Parse(kConfig);
  c["extruder_profiles"]["attached_extruders"] = Json::Value(Json::arrayValue);
  // Element 0 of an empty array reads as null, and a null value counts as an object without
  // members, so the lookup of "id" is what fails.
  EXPECT_EQ(Failure(c), "Missing key: id");

  c = Parse(kConfig);
  c.removeMember("extruder_profiles");
  EXPECT_EQ(Failure(c), "Missing key: extruder_profiles");

  c = Parse(kConfig);
  c["extruder_profiles"]["attached_extruders"][0]["id"] = 9;
  // The id becomes the text key "9", which "supported_extruders" lacks.
  EXPECT_EQ(Failure(c), "Missing key: 9");

  c = Parse(kConfig);
  c["extruder_profiles"]["smart"].removeMember("steps_per_mm");
  // The configuration still has its own "steps_per_mm"; the one missing is the profile's.
  EXPECT_EQ(Failure(c), "Missing key: steps_per_mm");

  c = Parse(kConfig);
  c["extruder_profiles"]["smart"]["materials"] = Json::Value(Json::objectValue);
  EXPECT_EQ(Failure(c), "no materials!!!");

  c = Parse(kConfig);
  c.removeMember("acceleration");
  EXPECT_EQ(Failure(c), "Missing key: acceleration");

  c = Parse(kConfig);
  c["extruder_profiles"]["attached_extruders"][0]["id"] = "seven";
  EXPECT_NE(Failure(c), "");  // the JSON library's type error

  // A per-axis group that is not an object: the library's own text for listing its members.
  c = Parse(kConfig);
  c["extruder_profiles"]["smart"]["steps_per_mm"] = 80;
  std::string library_text;
  try {
    (void)Json::Value(80).getMemberNames();
  } catch (const Json::LogicError& e) {
    library_text = e.what();
  }
  // Without this check, a library that did not throw would leave both texts empty and the
  // comparison below would pass for nothing.
  EXPECT_FALSE(library_text.empty());
  EXPECT_EQ(Failure(c), library_text);

  c = Parse(kConfig);
  c["acceleration"].removeMember("slip_compensation_table");
  EXPECT_EQ(Failure(c), "");
}

}  // namespace
