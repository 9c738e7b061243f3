/*
 * Checks the two ways of reading JSON settings. SafeJson::Value walks a document, remembers its
 * path and collects problems in a record, as errors or warnings depending on the policy in force;
 * the ReadAxis and ReadPointArray helpers build on it and go on after a bad element. safe_get
 * instead returns an error code for each key and logs a warning.
 */
#include "safe_json.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "test_util.h"

using Palvorin::SafeJson::Value;

TEST(SafeJson, PathsAndPolicies) {
  Value root(ParseJson(R"({"acceleration": {"buffer_size": [7]}})"));
  EXPECT_EQ(root.path(), "root");
  const Value e = root.Get("acceleration").Get("buffer_size").At(0);
  EXPECT_EQ(e.path(), "root[\"acceleration\"][\"buffer_size\"][0]");
  EXPECT_EQ(e.json().asInt(), 7);

  Value empty(Json::Value(Json::objectValue));
  // Optional() turns a missing key into a warning. It acts on the value it returns, so the plain
  // Get("z") further down still records an error.
  empty.Optional().Get("axis_count");
  ASSERT_EQ(empty.record()->warnings.size(), 1u);
  EXPECT_EQ(empty.record()->warnings[0], "root missing key \"axis_count\"");
  EXPECT_TRUE(empty.record()->errors.empty());
  empty.Silent().Get("x");
  empty.Optional().Silent().Get("y");
  EXPECT_EQ(empty.record()->warnings.size(), 1u);
  empty.Get("z");
  ASSERT_EQ(empty.record()->errors.size(), 1u);
  EXPECT_EQ(empty.record()->errors[0], "root missing key \"z\"");
  // Silent survives Optional.
  EXPECT_EQ(empty.Silent().Optional().policy(), Value::kReportNothing);
}

TEST(SafeJson, AbsentValueReportsNothing) {
  // A default-built value has no document behind it: lookups give absent values again, and reading
  // into a list leaves the list as it was.
  const Value absent;
  EXPECT_TRUE(absent.Get("k").absent());
  absent.TypeError("object");
  std::vector<float> target{1, 2};
  ReadAxisFloats(absent, target);
  EXPECT_EQ(target, (std::vector<float>{1, 2}));
}

TEST(SafeJson, PerAxisKeyGivenAsNumber) {
  Value root(ParseJson(R"({"steps_per_mm": 5})"));
  std::vector<float> target(4, 0.0f);
  // The number is not an object to look axis names up in, and this is reported once for each of
  // the four target entries.
  ReadAxisFloats(root.Get("steps_per_mm"), target);
  ASSERT_EQ(root.record()->errors.size(), 4u);
  for (const auto& e : root.record()->errors)
    EXPECT_EQ(e, "root[\"steps_per_mm\"] must be object type");
}

TEST(SafeJson, RadicesAndPoints) {
  Value root(ParseJson(R"({"r": {"x": 300, "y": 12.5, "z": 7},
                           "p": [[1, 2, 3], ["s", 4], [5, 6]]})"));
  std::vector<std::uint8_t> radices(3, 9);
  // 300 does not fit a byte and is passed over silently, 12.5 is an error, and both leave the old
  // 9; only z is stored.
  ReadAxisBytes(root.Get("r"), radices);
  EXPECT_EQ(radices, (std::vector<std::uint8_t>{9, 9, 7}));
  ASSERT_EQ(root.record()->errors.size(), 1u);
  EXPECT_EQ(root.record()->errors[0], "root[\"r\"][\"y\"] must be integral type");
  root.record()->errors.clear();

  std::vector<FloatPoint> points;
  // A bad element still yields a point, so positions in the list are kept. A wrong length gives
  // {0, 0}, while a wrong type zeroes only its own coordinate: ["s", 4] becomes {0, 4}.
  ReadPointArray(root.Get("p"), points);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0], (FloatPoint{0, 0}));
  EXPECT_EQ(points[1], (FloatPoint{0, 4}));
  EXPECT_EQ(points[2], (FloatPoint{5, 6}));
  const std::vector<std::string> expected = {"root[\"p\"][0] must contain 2 elements",
                                             "root[\"p\"][1][0] must be numeric type"};
  EXPECT_EQ(root.record()->errors, expected);
}

TEST(SafeGet, CodesAndMessages) {
  LogCapture log;
  const Json::Value obj = ParseJson(R"({"f": 1.5, "s": "text", "b": true, "n": -3})");
  float f = 0;
  EXPECT_EQ(safe_get::Get(obj, "f", &f), machine::kOk);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(safe_get::Get(obj, "s", &f), machine::kJsonConfigValueError);
  EXPECT_TRUE(log.contains(boost::log::trivial::warning,
                           "safe_get: incorrect key type: s, expected float"));
  EXPECT_EQ(safe_get::Get(Json::Value(Json::objectValue), "f", &f), machine::kJsonConfigKeyError);
  EXPECT_TRUE(log.contains(boost::log::trivial::warning, "safe_get: missing key: f"));
  std::uint32_t u = 7;
  // A negative number is refused for an unsigned target, which keeps its 7; the signed read below
  // accepts the same key.
  EXPECT_EQ(safe_get::Get(obj, "n", &u), machine::kJsonConfigValueError);
  EXPECT_EQ(u, 7u);
  std::int32_t i = 0;
  EXPECT_EQ(safe_get::Get(obj, "n", &i), machine::kOk);
  EXPECT_EQ(i, -3);
  bool b = false;
  EXPECT_EQ(safe_get::Get(obj, "b", &b), machine::kOk);
  EXPECT_TRUE(b);
  const Json::Value* p = &obj;
  // Unlike the failed number read above, a failed lookup of a sub-object overwrites the output
  // pointer with null.
  EXPECT_EQ(safe_get::Get(obj, "missing", &p), machine::kJsonConfigKeyError);
  EXPECT_EQ(p, nullptr);
}
