/*
 * Checks how the JSON metadata of a print file becomes a record, a slice profile and a verdict on
 * a given printer. Most tests take one path: the fixture writes an archive around a JSON text,
 * opens a reader on it and unzips the metadata, and the test then queries that reader. The version
 * member decides which JSON names are read, so the layouts are tested one after another, followed
 * by refused versions, text limits, wrong types and broken JSON. Record fields are often preset to
 * odd values, which shows whether a call wrote them or left them alone.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "podlinket/podlinket_reader.h"
#include "test_util.h"

using namespace podlinket_test;
using LibPodlinket::CInterfaceMetadata;
using LibPodlinket::Metadata;
using LibPodlinket::MetadataVersion;
using LibPodlinket::PodlinketReader;
using LibPodlinket::VerificationData;

namespace {

class MetadataTest : public ::testing::Test {
 protected:
  // A reader over a print file whose meta.json is `json`.
  PodlinketReader& load(std::string const& json, bool expectLoaded = true) {
    // The false stores the JSON uncompressed. Highly repetitive texts, such as the 100000 brackets
    // in BadJson, would otherwise deflate so well that the reader could refuse them for their
    // compression ratio before the parser saw them.
    makeZip(path, {{"print.gcode", "G28\n"}, {"meta.json", json, false}});
    // Replacing the reader destroys the previous one, so a reference returned by an earlier load,
    // or a profile pointer obtained through it, is dead after this line.
    reader.reset(new PodlinketReader(path, 0));
    EXPECT_EQ(expectLoaded, reader->unzipMetadataFile()) << json;
    return *reader;
  }

  // Declaration order matters: path is initialised from dir, and on teardown the reader is
  // destroyed before the directory object.
  TempDir dir;
  std::string path = dir.file("m.palvorin");
  std::unique_ptr<PodlinketReader> reader;
};

TEST(MetadataVersionTest, ComparesLexicographically) {
  // The first differing part decides: 2.9.9 is below 3.0.0 although its later parts are larger.
  MetadataVersion a{2, 9, 9}, b{3, 0, 0}, c{3, 0, 1};
  EXPECT_TRUE(a < b && b < c && a <= a && c > b && c >= c && a != b &&
              (b == MetadataVersion{3, 0, 0}));
  EXPECT_FALSE(b < a || c <= b);
}

TEST_F(MetadataTest, NotLoadedYet) {
  makeZip(path, {{"print.gcode", "G28\n"}});
  PodlinketReader r(path, 0);
  Metadata m;
  // A query without metadata must leave the record alone, so the 77 has to survive. The profile
  // pointer behaves differently: it is reset to null, which keeps a caller from using a stale
  // text.
  m.shells = 77;
  EXPECT_EQ(PodlinketReader::kNoMetadata, r.getMetadata(&m));
  EXPECT_EQ(77, m.shells);
  const char* profile = "x";
  EXPECT_EQ(PodlinketReader::kNoMetadata, r.getSliceProfile(&profile));
  EXPECT_EQ(nullptr, profile);
  EXPECT_FALSE(r.unzipMetadataFile()) << "no meta.json";
  EXPECT_EQ(PodlinketReader::kNoMetadata,
            r.doesMetadataFileMatchConfig(VerificationData{1, {1, 0}, 1}));
}

// A JSON without a version member is read as 0.0.0. This layout has separate a and b masses but
// one slot for the result, so 10.5 + 2 gives 12.5 in slot 0 and slot 1 stays 0. Raft, material,
// shells and the other slicing values come from printer_settings, where infill feeds
// infill_density.
TEST_F(MetadataTest, VersionZeroLayout) {
  auto& r = load(R"({"extrusion_mass_a_grams": 10.5, "extrusion_mass_b_grams": 2,
      "extrusion_distance_a_mm": 100, "duration_s": 3600.5, "toolhead_0_temperature": 215,
      "chamber_temperature": 40, "bot_type": "x_b", "bounding_box_x_min": -5, "thing_id": 42,
      "uuid": "abc", "printer_settings": {"raft": true, "materials": ["PLA"], "shells": 3,
      "layer_height": 0.2, "infill": 0.15, "support": true, "slicer": "OLD"}})");
  Metadata m;
  // Tells an untouched field from one reset to 0: this version has no bounding box, so 123 must
  // remain.
  m.bounding_box_x_min = 123;
  ASSERT_EQ(PodlinketReader::kNoError, r.getMetadata(&m));
  EXPECT_FLOAT_EQ(12.5f, m.extrusion_mass_g[0]);
  EXPECT_EQ(0.0f, m.extrusion_mass_g[1]);
  EXPECT_FLOAT_EQ(100.0f, m.extrusion_distance_mm[0]);
  EXPECT_FLOAT_EQ(3600.5f, m.duration_s);
  EXPECT_EQ(215, m.extruder_temperature[0]);
  EXPECT_EQ(40, m.chamber_temperature);
  EXPECT_TRUE(m.raft);
  EXPECT_EQ(1, m.tool_count);
  EXPECT_EQ(9999u, m.bot_type) << "0.0.0 does not consult bot_type";
  EXPECT_EQ(0u, m.tool_type[0]);
  EXPECT_EQ(0u, m.tool_type[1]);
  EXPECT_EQ(123.0f, m.bounding_box_x_min) << "no bounding box in 0.0.0";
  EXPECT_STREQ("PLA", m.material[0]);
  EXPECT_STREQ("", m.material[1]);
  EXPECT_EQ(42u, m.thing_id);
  EXPECT_STREQ("abc", m.uuid);
  EXPECT_EQ(3, m.shells);
  EXPECT_FLOAT_EQ(0.2f, m.layer_height);
  EXPECT_FLOAT_EQ(0.15f, m.infill_density);
  EXPECT_TRUE(m.support);
  EXPECT_EQ("OLD", m.slicer);
  EXPECT_EQ(0.0f, m.max_flow_rate[0]);
  // The size reported is that of the whole archive on disk, not of meta.json.
  EXPECT_EQ(static_cast<uint32_t>(readFile(path).size()), m.file_size);
}

// Version 2.0.0 uses single values, which land in slot 0, and takes the slicing values from
// vantoli_config under other names than 0.0.0 does, such as numberOfShells for shells. The flow
// rate appears in both places, with 12.5 outside and 99 inside, to prove which one is read.
TEST_F(MetadataTest, VersionTwoLayout) {
  auto& r = load(R"({"version": "2.0.0", "extrusion_mass_g": 7.25, "extrusion_distance_mm": 2400,
      "extruder_temperature": 230, "material": "TOUGH", "tool_type": "tk30_tuf", "duration_s": 60,
      "chamber_temperature": 45, "bot_type": "model_1f", "max_flow_rate": 12.5,
      "bounding_box_x_min": -1, "bounding_box_x_max": 1, "bounding_box_y_min": -2,
      "bounding_box_y_max": 2, "bounding_box_z_min": 0, "bounding_box_z_max": 9,
      "vantoli_config": {"doRaft": true, "numberOfShells": 2, "layerHeight": 0.1,
      "infillDensity": 0.3, "doSupport": true, "slicer": "NEW", "max_flow_rate": 99}})");
  Metadata m;
  ASSERT_EQ(PodlinketReader::kNoError, r.getMetadata(&m));
  EXPECT_EQ(1, m.tool_count);
  EXPECT_FLOAT_EQ(7.25f, m.extrusion_mass_g[0]);
  EXPECT_FLOAT_EQ(2400.0f, m.extrusion_distance_mm[0]);
  EXPECT_EQ(230, m.extruder_temperature[0]);
  EXPECT_STREQ("TOUGH", m.material[0]);
  // Type names become numbers in the record: tk30_tuf reads as 3 and model_1f as 31.
  EXPECT_EQ(3u, m.tool_type[0]);
  EXPECT_EQ(31u, m.bot_type);
  EXPECT_TRUE(m.raft);
  EXPECT_EQ(-2.0f, m.bounding_box_y_min);
  EXPECT_EQ(9.0f, m.bounding_box_z_max);
  EXPECT_EQ(2, m.shells);
  EXPECT_EQ("NEW", m.slicer);
  EXPECT_FLOAT_EQ(12.5f, m.max_flow_rate[0]) << "from the top level, not vantoli_config";
  EXPECT_EQ(0.0f, m.max_flow_rate[1]);

  CInterfaceMetadata c;
  // Filling the C record with a nonzero pattern keeps fields that were not written from passing as
  // zeros or empty texts.
  std::memset(&c, 0x5A, sizeof c);
  ASSERT_EQ(PodlinketReader::kNoError, r.getMetadata(&c));
  EXPECT_EQ(1, c.tool_count);
  EXPECT_EQ(230, c.extruder_temperature[0]);
  EXPECT_STREQ("TOUGH", c.material[0]);
  EXPECT_EQ(31u, c.bot_type);
  EXPECT_EQ(9.0f, c.bounding_box_z_max);
}

// Version 3.0.0 uses arrays, one element per tool, and a nested bounding box. The arrays here hold
// one element while tool_count is 2, so the second slot must come out as zeros and an empty
// material. The flat bounding_box_x_min of 77 and the max_flow_rate of 5 are decoys that this
// version must ignore.
TEST_F(MetadataTest, VersionThreeLayout) {
  auto& r = load(R"({"version": "3.0.0", "extruder_temperatures": [215],
      "extrusion_masses_g": [5.5], "extrusion_distances_mm": [1000], "materials": ["PLA"],
      "tool_types": ["tk40_hi"], "bot_type": "x_b", "bounding_box": {"x_min": -3, "z_max": 8},
      "bounding_box_x_min": 77, "max_flow_rate": 5})");
  Metadata m;
  ASSERT_EQ(PodlinketReader::kNoError, r.getMetadata(&m));
  EXPECT_EQ(2, m.tool_count);
  EXPECT_FLOAT_EQ(5.5f, m.extrusion_mass_g[0]);
  EXPECT_EQ(215, m.extruder_temperature[0]);
  EXPECT_EQ(6u, m.tool_type[0]);
  EXPECT_STREQ("PLA", m.material[0]);
  EXPECT_EQ(0.0f, m.extrusion_mass_g[1]);
  EXPECT_EQ(0.0f, m.extrusion_distance_mm[1]);
  EXPECT_EQ(0, m.extruder_temperature[1]);
  EXPECT_STREQ("", m.material[1]);
  EXPECT_EQ(0u, m.tool_type[1]);
  EXPECT_EQ(-3.0f, m.bounding_box_x_min) << "3.0.0 reads the nested box";
  EXPECT_EQ(8.0f, m.bounding_box_z_max);
  EXPECT_EQ(0.0f, m.max_flow_rate[0]);
  EXPECT_EQ(11u, m.bot_type);
}

// The record has two slots per field, and further elements must be dropped rather than written on.
// In the C record a third temperature would land at offset 12 + 2 * 4 = 20, on top of
// extrusion_mass_g.
TEST_F(MetadataTest, MoreThanTwoToolsStayInTheirSlots) {
  auto& r = load(R"({"version": "3.0.0", "extruder_temperatures": [1, 2, 3, 4],
      "materials": ["a", "b", "c", "d"], "tool_types": ["tk20", "tk30", "tk40", "tk40_s"],
      "extrusion_distances_mm": [1, 1, 1, 1], "bot_type": "x_1"})");
  CInterfaceMetadata c{};
  ASSERT_EQ(PodlinketReader::kNoError, r.getMetadata(&c));
  EXPECT_EQ(2, c.tool_count);
  EXPECT_EQ(2, c.extruder_temperature[1]);
  EXPECT_STREQ("b", c.material[1]);
  EXPECT_EQ(1u, c.tool_type[0]);
  // Both sides name four tools here, yet the check must still answer with a mismatch.
  VerificationData four{4, {1, 8}, 1};
  EXPECT_EQ(PodlinketReader::kToolTypeMismatch, r.doesMetadataFileMatchConfig(four));
}

// The preset of 100 separates three outcomes: 100 means the version does not read a box, 0 means
// it looked and found no key of its own layout, and 4 means the value was read. The flat keys are
// not read at 1.0.0 but are at 1.0.1, and 3.0.0 wants the nested object only. The suffix in
// 2.1.5-rc does not stop it from being read as a 2.x version.
TEST_F(MetadataTest, BoundingBoxByVersion) {
  struct Case {
    const char* json;
    float xMin;
  } cases[] = {
      {R"({"version": "1.0.0", "bounding_box_x_min": 4})", 100},
      {R"({"version": "1.0.1", "bounding_box_x_min": 4})", 4},
      {R"({"version": "0.2.0", "bounding_box_x_min": 4})", 100},
      {R"({"version": "2.0.0", "bounding_box": {"x_min": 4}})", 0},  // flat keys absent: defaults
      {R"({"version": "3.0.0", "bounding_box_x_min": 4})", 0},
      {R"({"version": "2.1.5-rc", "bounding_box_x_min": 4})", 4},
  };
  for (Case const& c : cases) {
    auto& r = load(c.json);
    Metadata m;
    m.bounding_box_x_min = 100;
    EXPECT_EQ(PodlinketReader::kNoError, r.getMetadata(&m)) << c.json;
    EXPECT_EQ(c.xMin, m.bounding_box_x_min) << c.json;
  }
}

TEST_F(MetadataTest, VersionsRefused) {
  // Versions above 3.0.0 and texts that do not parse as three numbers share one error. The last
  // one has a part too large for an integer.
  for (const char* version :
       {"3.0.1", "3.1.0", "4.0.0", "abc", "3", "2.1", "1..0", "99999999999999999999.0.0"}) {
    auto& r = load(std::string(R"({"version": ")") + version + R"(", "material": "PLA"})");
    Metadata m;
    m.shells = 5;
    // Refusal comes before any material is copied, so this text must still be there afterwards.
    std::strcpy(m.material[0], "keep");
    EXPECT_EQ(PodlinketReader::kVersionTooNew, r.getMetadata(&m)) << version;
    EXPECT_STREQ("keep", m.material[0]) << version;
    CInterfaceMetadata c{};
    EXPECT_EQ(PodlinketReader::kVersionTooNew, r.getMetadata(&c)) << version;
    EXPECT_EQ(PodlinketReader::kVersionTooNew, r.doesMetadataFileMatchConfig(VerificationData{}))
        << version;
  }
  auto& r = load(R"({"version": 3})");
  // A version of the wrong type is refused, unlike an absent one, which means 0.0.0.
  Metadata m;
  EXPECT_EQ(PodlinketReader::kVersionTooNew, r.getMetadata(&m)) << "a number is not a version text";
}

TEST_F(MetadataTest, TextLimits) {
  // The longest accepted texts are 49 characters for a material and 100 for a uuid. One more
  // character is an error rather than a silent cut.
  std::string m49(49, 'm'), m50(50, 'm'), u100(100, 'u'), u101(101, 'u');
  Metadata m;
  load(R"({"version": "2.0.0", "material": ")" + m49 + R"(", "uuid": ")" + u100 + "\"}");
  EXPECT_EQ(PodlinketReader::kNoError, reader->getMetadata(&m));
  EXPECT_EQ(m49, m.material[0]);
  EXPECT_EQ(u100, m.uuid);

  load(R"({"version": "2.0.0", "material": ")" + m50 + "\"}");
  EXPECT_EQ(PodlinketReader::kTextTooLong, reader->getMetadata(&m));

  // A new record is needed because the first one already holds values. It shows that this error,
  // unlike a refused version, can leave a partly filled record: duration and thing_id are written
  // before the uuid fails, while the slicer keeps its default.
  Metadata fresh;
  load(R"({"version": "2.0.0", "duration_s": 9, "thing_id": 7, "uuid": ")" + u101 + "\"}");
  EXPECT_EQ(PodlinketReader::kTextTooLong, reader->getMetadata(&fresh));
  EXPECT_EQ(9.0f, fresh.duration_s) << "fields before the uuid are written";
  EXPECT_EQ(7u, fresh.thing_id);
  EXPECT_EQ("UNKNOWN", fresh.slicer) << "the settings step did not run";
}

// A member of the wrong type or range counts as absent instead of failing the call. The negative
// id and the 1e300 temperature do not fit their integer fields and become 0, whereas a mass of
// 1e300 goes to a float and becomes infinity.
TEST_F(MetadataTest, MistypedMembersTakeDefaults) {
  auto& r = load(R"({"version": "2.0.0", "thing_id": -5, "duration_s": "long",
      "extruder_temperature": 1e300, "extrusion_mass_g": 1e300, "material": null,
      "chamber_temperature": [1], "vantoli_config": 5})");
  Metadata m;
  ASSERT_EQ(PodlinketReader::kNoError, r.getMetadata(&m));
  EXPECT_EQ(0u, m.thing_id);
  EXPECT_EQ(0.0f, m.duration_s);
  EXPECT_EQ(0, m.extruder_temperature[0]);
  EXPECT_TRUE(std::isinf(m.extrusion_mass_g[0]));
  EXPECT_STREQ("UNKNOWN", m.material[0]);
  EXPECT_EQ(0, m.chamber_temperature);
  const char* profile = nullptr;
  ASSERT_EQ(PodlinketReader::kNoError, r.getSliceProfile(&profile));
  // Settings that are not an object yield an empty one, so the caller still gets valid JSON.
  EXPECT_STREQ("{}\n", profile);
}

// Covers an object cut short, plain text, and 100000 nested arrays, which would exhaust the stack
// of a recursive parser without a depth limit. The final text is well-formed but pads its object
// to over 17 MiB, and being stored uncompressed it is refused for its size, not its ratio.
TEST_F(MetadataTest, BadJson) {
  for (std::string text : {std::string("{\"version\": \"2.0.0\", "), std::string("not json"),
                           std::string(100000, '[')}) {
    load(text, false);
    Metadata m;
    EXPECT_EQ(PodlinketReader::kNoMetadata, reader->getMetadata(&m));
    EXPECT_EQ(PodlinketReader::kNoMetadata,
              reader->doesMetadataFileMatchConfig(VerificationData{}));
    // The raw text stays readable even though parsing failed and the queries report no metadata.
    EXPECT_EQ(text, reader->getMetadataFileContents());
  }
  // A root that is not an object reads as defaults.
  auto& r = load("[1, 2, 3]");
  Metadata m;
  EXPECT_EQ(PodlinketReader::kNoError, r.getMetadata(&m));
  // With no version to find, the array root counts as 0.0.0, which the printer check accepts.
  EXPECT_EQ(PodlinketReader::kNoError, r.doesMetadataFileMatchConfig(VerificationData{}));
  // Oversized metadata is refused.
  load("{\"pad\": \"" + std::string(17 << 20, ' ') + "\"}", false);
}

TEST_F(MetadataTest, SliceProfile) {
  auto& r = load(R"({"version": "2.0.0", "vantoli_config": {"b": [1, 2.5], /* note */ "a": "x"}})");
  const char* profile = nullptr;
  ASSERT_EQ(PodlinketReader::kNoError, r.getSliceProfile(&profile));
  // The profile is written anew, not copied from the file: keys are sorted, the comment and spaces
  // are gone, and a newline ends the text.
  EXPECT_STREQ("{\"a\":\"x\",\"b\":[1,2.5]}\n", profile);
  const char* again = nullptr;
  r.getSliceProfile(&again);
  EXPECT_EQ(profile, again) << "the same text while the reader lives";
  load(R"({"version": "2.0.0"})");
  // The earlier pointer belonged to the reader that load has just replaced, so the text has to be
  // fetched again.
  ASSERT_EQ(PodlinketReader::kNoError, reader->getSliceProfile(&profile));
  EXPECT_STREQ("{}\n", profile);
}

TEST_F(MetadataTest, DescriptorReaderHasNoFileSize) {
  makeZip(path, {{"print.gcode", "G28\n"}, {"meta.json", "{\"version\": \"2.0.0\"}"}});
  int fd = ::open(path.c_str(), O_RDONLY);
  PodlinketReader r(path, fd);
  ASSERT_TRUE(r.unzipMetadataFile());
  Metadata m;
  // The 5 must be overwritten: through a descriptor the size is reported as 0, not left as the
  // caller had it.
  m.file_size = 5;
  EXPECT_EQ(PodlinketReader::kNoError, r.getMetadata(&m));
  EXPECT_EQ(0u, m.file_size);
  ::close(fd);
}

// Each printer is given as tool count, two tool types and printer type. Files below 1.0.0 pass
// even with tool 999. For 3.0.0 the number of tool_types entries has to agree with the count: two
// entries against 1 is a mismatch, none against 0 passes. A tool that extrudes next to nothing is
// not compared, so tk20 and tk40 on a printer with tools 1 and 1 pass with distances 1 and 0.4, or
// with the second one absent, but fail with 1 and 1.
TEST_F(MetadataTest, PrinterCheck) {
  using E = PodlinketReader;
  struct Case {
    const char* json;
    // Printer tool numbers are not the record's: tk20 is 1 in a record, yet the printer's 3
    // accepts it too, and tk40_x goes with 0, 23 and 98.
    VerificationData printer;
    PodlinketReader::Error expected;
  } cases[] = {
      {R"({"version": "0.0.0", "tool_type": "tk40"})", {1, {1, 0}, 200}, E::kNoError},
      {R"({"version": "0.2.0"})", {0, {0, 0}, 0}, E::kNoError},
      {R"({"bot_type": "a_5"})", {1, {999, 0}, 77}, E::kNoError},  // no version: 0.0.0
      {R"({"version": "2.0.0", "bot_type": "p_5", "tool_type": null})",
       {1, {104, 0}, 5},
       E::kNoError},
      {R"({"version": "2.0.0", "bot_type": "p_5", "tool_type": null})",
       {1, {104, 0}, 6},
       E::kBotTypeMismatch},
      {R"({"version": "2.0.0", "bot_type": "p_5"})", {1, {8, 0}, 5}, E::kNoError},
      {R"({"version": "2.0.0", "bot_type": "p_5"})", {1, {14, 0}, 5}, E::kToolTypeMismatch},
      {R"({"version": "2.0.0"})", {1, {1, 0}, 15}, E::kBotTypeMismatch},  // 9999 never matches
      {R"({"version": "1.0.0", "bot_type": "p_5", "tool_type": "tk20"})",
       {1, {8, 0}, 5},
       E::kToolTypeMismatch},
      {R"({"version": "1.0.0", "bot_type": "p_5", "tool_type": "tk20"})",
       {1, {3, 0}, 5},
       E::kNoError},
      {R"({"version": "2.0.0", "bot_type": "p_5", "tool_type": "tk40_x"})",
       {1, {0, 0}, 5},
       E::kNoError},
      {R"({"version": "2.0.0", "bot_type": "p_5", "tool_type": "tk40_x"})",
       {1, {23, 0}, 5},
       E::kNoError},
      {R"({"version": "2.0.0", "bot_type": "p_5", "tool_type": "tk40_x"})",
       {1, {98, 0}, 5},
       E::kNoError},
      {R"({"version": "3.0.0", "bot_type": "p_5", "tool_types": ["tk20", "tk20"],
          "extrusion_distances_mm": [1, 1]})",
       {1, {1, 1}, 5},
       E::kToolTypeMismatch},
      {R"({"version": "3.0.0", "bot_type": "p_5", "tool_types": ["tk20", "tk40"],
          "extrusion_distances_mm": [1, 0.4]})",
       {2, {1, 1}, 5},
       E::kNoError},
      {R"({"version": "3.0.0", "bot_type": "p_5", "tool_types": ["tk20", "tk40"],
          "extrusion_distances_mm": [1, 1]})",
       {2, {1, 1}, 5},
       E::kToolTypeMismatch},
      {R"({"version": "3.0.0", "bot_type": "p_5", "tool_types": ["tk20", "tk40"],
          "extrusion_distances_mm": [1]})",
       {2, {1, 1}, 5},
       E::kNoError},
      {R"({"version": "3.0.0", "bot_type": "p_5", "tool_types": [null, "tk40"],
          "extrusion_distances_mm": [1, 1]})",
       {2, {1, 100}, 5},
       E::kNoError},
      {R"({"version": "3.0.0", "bot_type": "p_5", "tool_types": []})", {0, {1, 1}, 5}, E::kNoError},
      {R"({"version": "3.0.1", "bot_type": "p_5"})", {1, {1, 1}, 5}, E::kVersionTooNew},
  };
  int number = 0;
  for (Case const& c : cases) {
    // Counted from 1, so a failure message can be matched to its row even where the JSON texts are
    // identical.
    ++number;
    auto& r = load(c.json);
    EXPECT_EQ(c.expected, r.doesMetadataFileMatchConfig(c.printer))
        << "case " << number << ": " << c.json;
  }
}

}  // namespace
