#include <gtest/gtest.h>
#include <json/reader.h>

#include "fixtures.h"
#include "kvl/kvl.h"

namespace {

Json::Value json(std::string const& text) {
  Json::Value v;
  std::istringstream in(text);
  Json::CharReaderBuilder b;
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << errors;
  return v;
}

TEST(Configuration, DefaultsFillEveryMissingSetting) {
  kvl::Configuration c;
  c.readFromJson(json(R"({"layerHeight": 0.1, "doSupport": false, "shells": 3})"));
  EXPECT_DOUBLE_EQ(c.layerHeight(), 0.1);
  EXPECT_FALSE(c.getJson()["doSupport"].asBool());
  EXPECT_TRUE(c.getJson()["doBridging"].asBool());
  EXPECT_EQ(c.shells(), 3);
  EXPECT_DOUBLE_EQ(c.nozzleDiameter(), 0.4);
  // The full settings read back as they are (the addon hands them around as objects).
  kvl::Configuration again;
  again.readFromJson(c.getJson());
  EXPECT_EQ(again.getJson(), c.getJson());
  // null is the default configuration (what the addon hands over for text that is not JSON).
  c.readFromJson(Json::Value());
  EXPECT_EQ(c.getJson(), kvl::Configuration().getJson());
}

TEST(Configuration, FileAndTextAndObjectGiveTheSameSettings) {
  kvltest::TempDir dir;
  std::string const text = "// a comment\n{\"layerHeight\": 0.3, \"doRaft\": true}";
  kvltest::writeFile(dir.file("c.json"), text);
  kvl::Configuration fromFile;
  fromFile.readFromFile(dir.file("c.json"));
  EXPECT_EQ(fromFile.getJson(), kvl::Configuration::fromText(dir.file("c.json")).getJson());
  EXPECT_EQ(fromFile.getJson(), kvl::Configuration::fromText("  " + text.substr(13)).getJson());
  EXPECT_EQ(fromFile.getJson(),
            kvl::SliceEstimate::getBasicConfiguration(0.3, 0.4, true, true, true).getJson());
  EXPECT_DOUBLE_EQ(fromFile.raftThickness(), 0.6);
  EXPECT_EQ(kvl::Configuration::fromText(" \n").getJson(), kvl::Configuration().getJson());
}

TEST(Configuration, BadSettingsAreRefusedByName) {
  struct Case {
    char const* json;
    char const* message;
  };
  Case const cases[] = {
      {R"([1, 2])", "the configuration must be a JSON object of settings"},
      {R"({"layerHieght": 0.2})", "unknown setting \"layerHieght\""},
      {R"({"layerHeight": "0.2"})", "setting \"layerHeight\" must be a number"},
      {R"({"layerHeight": 0})", "setting \"layerHeight\" must be at least 0.01 and at most 10"},
      {R"({"layerHeight": -1})", "setting \"layerHeight\" must be at least 0.01 and at most 10"},
      {R"({"nozzleDiameter": 11})", "setting \"nozzleDiameter\" must be at least 0.01 and at most"},
      {R"({"infillDensity": 1.5})", "setting \"infillDensity\" must be at least 0 and at most 1"},
      {R"({"shells": 2.5})", "setting \"shells\" must be a whole number"},
      {R"({"shells": 1e30})", "setting \"shells\" must be a whole number"},
      {R"({"doRaft": 1})", "setting \"doRaft\" must be true or false"},
      {R"({"retractSpeed": 0})", "setting \"retractSpeed\" must be above 0"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.json);
    kvl::Configuration config;
    Json::Value const before = config.getJson();
    try {
      config.readFromJson(json(c.json));
      ADD_FAILURE() << "accepted";
    } catch (kvl::ConfigException const& e) {
      EXPECT_EQ(std::string(e.message()).rfind(c.message, 0), 0u) << e.message();
    }
    EXPECT_EQ(config.getJson(), before);  // unchanged
  }
}

TEST(Configuration, UnreadableFilesAndTextsAreConfigErrors) {
  kvltest::TempDir dir;
  kvltest::writeFile(dir.file("broken.json"), "{\"layerHeight\": ");
  kvltest::writeFile(dir.file("bad.json"), "{\"shells\": -1}");
  struct Case {
    std::string text;
    std::string message;
  };
  Case const cases[] = {
      {dir.file("none.json"), "cannot read the configuration file \"" + dir.file("none.json")},
      {dir.file("broken.json"),
       "the configuration file \"" + dir.file("broken.json") + "\" is not valid JSON: "},
      {dir.file("bad.json"), "in \"" + dir.file("bad.json") + "\": setting \"shells\" must be"},
      {"{\"layerHeight\": ", "the configuration text is not valid JSON: "},
      // Nesting deeper than the reader's limit: the JSON library throws rather than fails.
      {"{\"layerHeight\": " + std::string(100, '[') + "0.3" + std::string(100, ']') + "}",
       "the configuration text is not valid JSON: "},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      kvl::Configuration::fromText(c.text);
      ADD_FAILURE() << "accepted";
    } catch (kvl::ConfigException const& e) {
      EXPECT_EQ(std::string(e.message()).rfind(c.message, 0), 0u) << e.message();
    }
  }
}

}  // namespace
