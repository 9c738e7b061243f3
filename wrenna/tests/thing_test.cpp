#include "wrenna/thing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>

#include "project_fixture.h"
#include "thing_zip.h"
#include "wrenna/io_error.h"
#include "zip_bomb.h"

using namespace LibWrenna;

namespace {

Transform placed(float x, float y, float z, float angle = 0, float scale = 1) {
  return Transform(Eigen::Vector3f(x, y, z),
                   Eigen::Quaternionf(Eigen::AngleAxisf(angle, Eigen::Vector3f::UnitZ())),
                   Eigen::Vector3f(scale, scale, scale));
}

Json::Value manifestOf(std::string const& path) {
  std::map<std::string, std::vector<char>> entries;
  readZipFile(entries, path.c_str());
  Json::Value root;
  std::string const text(entries.at("manifest.json").begin(), entries.at("manifest.json").end());
  std::istringstream in(text);
  in >> root;
  return root;
}

std::string manifest(std::string const& version, std::string const& instances,
                     std::string const& transformations = "null") {
  return "{\"namespace\": \"http://x.example/ns/thing." + version +
         "\", \"instances\": " + instances + ", \"transformations\": " + transformations + "}";
}

std::vector<std::string> keysOf(Thing const& thing) {
  std::vector<std::string> keys;
  for (auto const& row : thing.meshes()) keys.push_back(row.first);
  return keys;
}

IOError::Type readFailure(std::string const& path) {
  Thing thing;
  try {
    thing.read(path);
  } catch (IOError const& e) {
    return e.type();
  }
  ADD_FAILURE() << "read succeeded: " << path;
  return IOError::Type(-1);
}

}  // namespace

TEST_F(ProjectFiles, TwoGagglesThreeInstancesRoundTrip) {
  // Released before the file is read back, so the meshes read get the same names again.
  auto owner = std::make_unique<Thing>();
  Thing& thing = *owner;
  std::string const cube = cubeStl("cube.stl"), small = cubeStl("small.stl", 2);
  thing.addInstance("first", cube, placed(1, 2, 3, 0.5f, 2), "rightExtruder");
  thing.addInstance("second", cube, placed(-5, 0, 0), "leftExtruder");
  thing.addInstance("second", small, placed(0, 0, 7, 1.25f), "unset");
  // A mirroring transform survives the matrix in the manifest.
  Transform mirror;
  mirror.scale = Eigen::Vector3f(1, -1, 1);
  thing.addInstance("first", small, mirror, "leftExtruder");
  EXPECT_EQ(thing.meshes().size(), 2u);
  std::string const file = path("two.thing");
  thing.write(file, kFileFormatThing);

  Json::Value const m = manifestOf(file);
  EXPECT_EQ(m["instances"]["instance1"]["gaggle"].asString(), "first");
  EXPECT_EQ(m["instances"]["instance2"]["gaggle"].asString(), "first");
  EXPECT_EQ(m["instances"]["instance3"]["transform"].asString(), "transform3");
  EXPECT_EQ(m["instances"]["instance3"]["scale"].asString(), "mm");
  EXPECT_EQ(m["transformations"]["transform1"]["matrix"][0][3].asDouble(), 1.0);
  EXPECT_EQ(m["transformations"]["transform1"]["matrix"][3][3].asDouble(), 1.0);
  EXPECT_TRUE(m["objects"].isMember("cube.stl"));

  struct Expected {
    std::string material;
    Eigen::Matrix4f matrix;
    std::uint32_t faces;
  };
  std::vector<std::vector<Expected>> expected;
  for (auto const& g : thing.gaggles()) {
    expected.emplace_back();
    for (auto const& i : g->instances())
      expected.back().push_back(
          {i.materialString(), i.transform().asAffine3f().matrix(), i.numberFaces()});
  }
  owner.reset();

  Thing back;
  ASSERT_TRUE(back.loadLayout(file));
  ASSERT_EQ(back.gaggles().size(), 2u);
  EXPECT_EQ(back.gaggles()[0]->name(), "first");
  EXPECT_EQ(back.gaggles()[1]->name(), "second");
  EXPECT_EQ(back.meshes().size(), 2u);
  for (std::size_t g = 0; g < 2; ++g) {
    auto const& a = expected[g];
    auto const& b = back.gaggles()[g]->instances();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].material, b[i].materialString());
      EXPECT_TRUE(a[i].matrix.isApprox(b[i].transform().asAffine3f().matrix(), 1e-5f))
          << g << " " << i;
      EXPECT_EQ(a[i].faces, b[i].numberFaces());
    }
  }
  // Instances that shared a mesh still share it.
  EXPECT_EQ(back.gaggles()[0]->instances()[0].mesh(), back.gaggles()[1]->instances()[0].mesh());

  // What was read, written again, holds the same mesh bytes and the same manifest up to the
  // rounding of the matrix decomposition; the same layout written twice is the same entry for
  // entry (only the entries' time stamps can differ).
  std::string const again = path("again.thing"), twice = path("twice.thing");
  back.write(again, kFileFormatThing);
  back.write(twice, kFileFormatThing);
  std::map<std::string, std::vector<char>> first, second, third;
  readZipFile(first, file.c_str());
  readZipFile(second, again.c_str());
  readZipFile(third, twice.c_str());
  EXPECT_EQ(second, third);
  EXPECT_EQ(first.at("cube.stl"), second.at("cube.stl"));
  EXPECT_EQ(first.at("small.stl"), second.at("small.stl"));
  Json::Value const ma = manifestOf(file), mb = manifestOf(again);
  EXPECT_EQ(ma["instances"], mb["instances"]);
  EXPECT_EQ(ma["objects"], mb["objects"]);
  for (auto const& name : ma["transformations"].getMemberNames())
    for (Json::ArrayIndex r = 0; r < 4; ++r)
      for (Json::ArrayIndex c = 0; c < 4; ++c)
        EXPECT_NEAR(ma["transformations"][name]["matrix"][r][c].asDouble(),
                    mb["transformations"][name]["matrix"][r][c].asDouble(), 1e-6)
            << name;
  std::string const entry(second.at("cube.stl").begin(), second.at("cube.stl").end());
  EXPECT_EQ(entry.size(), 84u + 12 * 50);
  EXPECT_EQ(entry.substr(0, 80), std::string("libwrenna_export") + std::string(64, '\0'));
}

TEST_F(ProjectFiles, EmptyLayoutWritesNullsAndReadsAsNothing) {
  Thing thing;
  std::string const file = path("empty.thing");
  thing.write(file, kFileFormatThing);
  Json::Value const m = manifestOf(file);
  EXPECT_TRUE(m["objects"].isNull());
  EXPECT_TRUE(m["transformations"].isNull());
  EXPECT_TRUE(m["instances"].isNull());
  EXPECT_EQ(m["attribution"]["author"].asString(), "Unknown");
  Thing back;
  ASSERT_TRUE(back.loadLayout(file));
  EXPECT_TRUE(back.gaggles().empty());
  EXPECT_EQ(listing().size(), 1u);  // no temporary file left beside it
}

TEST_F(ProjectFiles, VersionRulesAndGenerations) {
  std::string const cube = shapes::binaryStl(shapes::cube(1));
  struct Case {
    char const* version;
    bool accepted;
    bool old;
  } const cases[] = {{"0.2.0.1", false, false}, {"1.0.0.0", false, false}, {"0.2.0.0", true, false},
                     {"0.1.1.2", true, false},  {"0.1.1.1", true, true},   {"0.0.0.0", true, true}};
  for (Case const& c : cases) {
    std::string const instances =
        "{\"instance1\": {\"object\": \"c.stl\", \"construction\": \"Plastic A\", \"material\": "
        "\"leftExtruder\", \"gaggle\": \"g\"}}";
    std::string const file = project("v.thing", manifest(c.version, instances), {{"c.stl", cube}});
    Thing thing;
    if (!c.accepted) {
      try {
        thing.read(file);
        ADD_FAILURE() << c.version;
      } catch (VersionError const& e) {
        EXPECT_STREQ(e.what(), "Thing Version Error");
        EXPECT_EQ(e.fileVersion().toString(), c.version);
        EXPECT_EQ(e.currentVersion(), getCurrentThingVersion());
      }
      EXPECT_FALSE(thing.loadLayout(file));
      continue;
    }
    ASSERT_TRUE(thing.loadLayout(file)) << c.version;
    ASSERT_EQ(thing.gaggles().size(), 1u);
    EXPECT_EQ(thing.gaggles()[0]->name(), c.old ? "default" : "g") << c.version;
    EXPECT_EQ(thing.gaggles()[0]->instances()[0].materialString(),
              c.old ? "rightExtruder" : "leftExtruder")
        << c.version;
  }
  EXPECT_EQ(fromNamespace("").toString(), "0.0.0.0");
  EXPECT_EQ(fromNamespace("7").toString(), "0.0.0.7");
  EXPECT_EQ(fromNamespace("a/ns/thing.1.2.3.4").toString(), "1.2.3.4");
}

TEST_F(ProjectFiles, OldGenerationMaterialsAndCurrentDefaults) {
  std::string const cube = shapes::binaryStl(shapes::cube(1));
  std::string const old =
      "{\"i1\": {\"object\": \"c.stl\", \"construction\": \"PLASTIC A\", \"xform\": \"t\"},"
      " \"i2\": {\"object\": \"c.stl\", \"construction\": \"plasticB\"},"
      " \"i3\": {\"object\": \"c.stl\", \"construction\": \"nylon\"},"
      " \"i4\": {\"object\": \"c.stl\"}, \"i5\": {\"construction\": \"plastic a\"}, \"i6\": 7}";
  std::string const matrix = "{\"t\": {\"matrix\": [[1,0,0,5],[0,1,0,6],[0,0,1,7],[0,0,0,1]]}}";
  Thing thing;
  ASSERT_TRUE(
      thing.loadLayout(project("old.THING", manifest("0.1.0.0", old, matrix), {{"c.stl", cube}})));
  ASSERT_EQ(thing.gaggles().size(), 1u);
  auto const& is = thing.gaggles()[0]->instances();
  ASSERT_EQ(is.size(), 4u);  // i5 has no object, i6 is no object at all
  EXPECT_EQ(is[0].materialString(), "rightExtruder");
  EXPECT_EQ(is[1].materialString(), "leftExtruder");
  EXPECT_EQ(is[2].materialString(), "unset");
  EXPECT_EQ(is[3].materialString(), "unset");
  EXPECT_EQ(is[0].transform().translation, Eigen::Vector3f(5, 6, 7));
  EXPECT_EQ(is[1].transform().translation, Eigen::Vector3f(0, 0, 0));
  EXPECT_EQ(is[0].mesh(), is[3].mesh());

  Thing current;
  ASSERT_TRUE(current.loadLayout(
      project("cur.thing", manifest("0.2.0.0", "{\"instance1\": {\"object\": \"c.stl\"}}"),
              {{"c.stl", cube}})));
  EXPECT_EQ(current.gaggles()[0]->name(), "default");
  EXPECT_EQ(current.gaggles()[0]->instances()[0].materialString(), "unset");
}

TEST_F(ProjectFiles, TwelveInstancesReadInMemberNameOrder) {
  Thing thing;
  std::string const cube = cubeStl("c.stl", 1);
  for (int i = 1; i <= 12; ++i) thing.addInstance("g", cube, placed(float(i), 0, 0), "unset");
  thing.write(path("twelve.thing"), kFileFormatThing);
  Thing back;
  ASSERT_TRUE(back.loadLayout(path("twelve.thing")));
  std::vector<float> xs;
  for (auto const& i : back.gaggles()[0]->instances()) xs.push_back(i.transform().translation.x());
  EXPECT_EQ(xs, (std::vector<float>{1, 10, 11, 12, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(ProjectFiles, BrokenProjectsFailClearly) {
  std::string const cube = shapes::binaryStl(shapes::cube(1));
  std::string const one = "{\"instance1\": {\"object\": \"c.stl\", \"transform\": \"t\"}}";
  auto withMatrix = [&](std::string const& row0) {
    return manifest("0.2.0.0", one,
                    "{\"t\": {\"matrix\": [" + row0 + ",[0,1,0,0],[0,0,1,0],[0,0,0,1]]}}");
  };
  std::string deep;  // numbered, so that it does not deflate like a bomb
  for (int i = 0; i < 5000; ++i) deep += "[" + std::to_string(i) + ",";
  std::map<std::string, std::vector<char>> noManifest{{"c.stl", bytes(cube)}};
  writeZipFile(path("nomanifest.thing").c_str(), noManifest);
  writeZipFile(path("nothing.thing").c_str(), {});

  struct Case {
    std::string file;
    IOError::Type type;
  } const cases[] = {
      {write("junk.thing", "not a zip at all"), IOError::kOpenForReadFailed},
      {path("missing.thing"), IOError::kOpenForReadFailed},
      {path("nothing.thing"), IOError::kZipFileEmpty},
      {path("nomanifest.thing"), IOError::kThingManifestMissing},
      {project("badjson.thing", "{\"instances\": ", {{"c.stl", cube}}),
       IOError::kThingManifestParseFailed},
      {project("deep.thing", deep), IOError::kThingManifestParseFailed},
      {project("dupkey.thing", "{\"instances\": 1, \"instances\": 2}"),
       IOError::kThingManifestParseFailed},
      {project("absent.thing", manifest("0.2.0.0", one)), IOError::kOpenForReadFailed},
      {project("huge.thing", withMatrix("[1e300,0,0,0]"), {{"c.stl", cube}}),
       IOError::kThingManifestParseFailed},
      {project("far.thing", withMatrix("[1,0,0,1e9]"), {{"c.stl", cube}}),
       IOError::kThingManifestParseFailed},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(readFailure(c.file), c.type) << c.file;
    Thing thing;
    EXPECT_FALSE(thing.loadLayout(c.file)) << c.file;
    EXPECT_TRUE(thing.gaggles().empty()) << c.file;
  }

  // A mesh entry the archive lacks reads as no bytes: too small to be a binary STL.
  try {
    Thing().read(path("absent.thing"));
    ADD_FAILURE() << "absent.thing read";
  } catch (IOError const& e) {
    EXPECT_EQ(e.text(), "file too small to be a binary STL");
  }

  // A degenerate matrix is no IOError: it passes loadLayout, and nothing was added before it.
  Thing thing;
  EXPECT_THROW(thing.loadLayout(project("flat.thing", withMatrix("[0,0,0,0]"), {{"c.stl", cube}})),
               MeshError);
  EXPECT_TRUE(thing.gaggles().empty());

  // An object name without a dot is an ordinary name.
  ASSERT_TRUE(thing.loadLayout(
      project("nodot.thing", manifest("0.2.0.0", "{\"instance1\": {\"object\": \"cube\"}}"),
              {{"cube", cube}})));
  EXPECT_EQ(thing.gaggles()[0]->instances()[0].mesh()->name(), "cube");
}

namespace {
using zip_bomb::headers;
using zip_bomb::put32;
}  // namespace

TEST_F(ProjectFiles, HostileZipEntriesAreRefusedOrSkipped) {
  std::map<std::string, std::vector<char>> entries{
      {std::string(3000, 'n') + ".stl", bytes(shapes::binaryStl(shapes::cube(1)))},
      {"manifest.json", bytes(manifest("0.2.0.0", "null"))}};
  writeZipFile(path("good.thing").c_str(), entries);
  std::map<std::string, std::vector<char>> read;
  readZipFile(read, path("good.thing").c_str());
  EXPECT_EQ(read, entries);  // a 3000-byte name is read whole

  std::string const good = ProjectFiles::read(path("good.thing"));
  auto const local = headers(good, "PK\x03\x04"), central = headers(good, "PK\x01\x02");
  ASSERT_EQ(local.size(), 2u);
  ASSERT_EQ(central.size(), 2u);
  // The manifest's headers: its name follows the fixed part of each.
  std::size_t const m = good.compare(local[0] + 30, 13, "manifest.json") == 0 ? 0 : 1;
  ASSERT_EQ(good.compare(central[m] + 46, 13, "manifest.json"), 0);

  // Zip bombs: the manifest declares 4 GB from a few hundred bytes, or a compressed size beyond
  // the archive.
  for (auto [field, refusal] :
       {std::pair<std::size_t, char const*>{24, "times its compressed size"},
        {20, "impossible size"}}) {
    std::string bomb = good;
    put32(bomb, local[m] + field - 2, 0xFFFFFFF0u);
    put32(bomb, central[m] + field, 0xFFFFFFF0u);
    write("bomb.thing", bomb);
    try {
      readZipFile(read, path("bomb.thing").c_str());
      ADD_FAILURE() << "bomb read";
    } catch (IOError const& e) {
      EXPECT_EQ(e.type(), IOError::kOpenForReadFailed);
      EXPECT_NE(e.text().find(refusal), std::string::npos) << e.text();
    }
  }

  // A wrong checksum skips the entry: the manifest is then missing.
  std::string crc = good;
  put32(crc, local[m] + 14, 0x12345678u);
  put32(crc, central[m] + 16, 0x12345678u);
  write("crc.thing", crc);
  testing::internal::CaptureStderr();
  readZipFile(read, path("crc.thing").c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error reading zip entry; skipping");
  EXPECT_EQ(read.size(), 1u);
  EXPECT_EQ(read.count("manifest.json"), 0u);
}

TEST_F(ProjectFiles, LoadingMeshFilesAndUnknownExtensions) {
  std::string const file = cubeStl("upper/CUBE.STL");
  Thing thing;
  ASSERT_TRUE(thing.loadLayout(file));
  ASSERT_EQ(thing.gaggles().size(), 1u);
  EXPECT_EQ(thing.gaggles()[0]->name(), "default");
  ASSERT_EQ(thing.gaggles()[0]->instances().size(), 1u);
  EXPECT_EQ(thing.gaggles()[0]->instances()[0].materialString(), "unset");
  EXPECT_EQ(thing.getModels().size(), 1u);
  // Written as a project, the single mesh is in the archive.
  thing.write(path("single.thing"), kFileFormatThing);
  Thing back;
  ASSERT_TRUE(back.loadLayout(path("single.thing")));
  EXPECT_EQ(back.gaggles()[0]->instances()[0].numberFaces(), 12u);

  EXPECT_FALSE(thing.loadLayout(write("notes.txt", "hello")));
  EXPECT_TRUE(thing.gaggles().empty());
  EXPECT_FALSE(thing.loadLayout(write("fake.ply", "ply\nformat ascii 1.0\n")));
  EXPECT_FALSE(thing.loadLayout(path("absent.stl")));
  EXPECT_TRUE(thing.meshes().empty());
}

TEST_F(ProjectFiles, AddInstanceSharesOnlyTheSameFile) {
  std::string const a = cubeStl("a/cube.stl", 1), b = cubeStl("b/cube.stl", 3);
  Thing thing;
  thing.addInstance("g", a, Transform(), "leftExtruder");
  thing.addInstance("g", dir_.string() + "/a/../a/cube.stl", Transform(), "leftExtruder");
  EXPECT_EQ(thing.meshes().size(), 1u);
  thing.addInstance("h", b, Transform(), "rightExtruder");
  ASSERT_EQ(thing.gaggles().size(), 2u);
  EXPECT_EQ(thing.gaggles()[0]->instances().size(), 2u);
  EXPECT_EQ(thing.gaggles()[0]->instances()[0].mesh(), thing.gaggles()[0]->instances()[1].mesh());
  // Another folder's cube.stl is a mesh of its own, and keeps its own geometry in the project.
  EXPECT_EQ(thing.meshes().size(), 2u);
  thing.write(path("two.thing"), kFileFormatThing);
  Thing back;
  ASSERT_TRUE(back.loadLayout(path("two.thing")));
  EXPECT_FLOAT_EQ(back.gaggles()[1]->instances()[0].mesh()->aabb().max().x(), 3);
  EXPECT_FLOAT_EQ(back.gaggles()[0]->instances()[0].mesh()->aabb().max().x(), 1);

  EXPECT_THROW(thing.addInstance("g", path("none.stl"), Transform(), "unset"), IOError);
  EXPECT_EQ(thing.gaggles()[0]->instances().size(), 2u);

  // A mesh in memory under a name the table holds is replaced by the stored one.
  auto other = Mesh::fromFileName(b, "cube");
  thing.addInstance("g", other, Transform(), "unset");
  EXPECT_EQ(thing.gaggles()[0]->instances().back().mesh(), thing.meshes().at("cube"));
}

// Each mesh's file is the one its path named when it was added: a link to it is the same file, a
// file renamed away is another one, and a path that no longer leads anywhere still names the mesh
// it was added as. Files of one stem take the next key free.
TEST_F(ProjectFiles, AddInstanceKnowsEachFileAsItWasWhenAdded) {
  std::string const a = cubeStl("a/cube.stl", 1), b = cubeStl("b/cube.stl", 2);
  std::filesystem::create_symlink(a, path("link.stl"));
  Thing thing;
  thing.addInstance("g", a, Transform(), "unset");
  thing.addInstance("g", path("link.stl"), Transform(), "unset");
  EXPECT_EQ((std::vector<std::string>{"cube"}), keysOf(thing));

  std::filesystem::rename(a, path("a/moved.stl"));
  thing.addInstance("g", a, Transform(), "unset");  // gone: the mesh it was added as
  thing.addInstance("g", path("a/moved.stl"), Transform(), "unset");
  EXPECT_EQ((std::vector<std::string>{"cube", "moved"}), keysOf(thing));
  cubeStl("a/cube.stl", 5);  // another file in its place is still that mesh's
  thing.addInstance("g", a, Transform(), "unset");
  EXPECT_EQ(2u, thing.meshes().size());

  // A mesh in memory read from a file is that file's mesh, under its own name.
  thing.addInstance("g", Mesh::fromFileName(b, "cube(1)"), Transform(), "unset");
  thing.addInstance("g", b, Transform(), "unset");
  thing.addInstance("g", cubeStl("c/cube.stl", 3), Transform(), "unset");
  EXPECT_EQ((std::vector<std::string>{"cube", "cube(1)", "cube(2)", "moved"}), keysOf(thing));
  auto const& instances = thing.gaggles()[0]->instances();
  ASSERT_EQ(8u, instances.size());
  for (int i : {1, 2, 4}) EXPECT_EQ(instances[0].mesh(), instances[i].mesh()) << i;
  EXPECT_FLOAT_EQ(1, instances[4].mesh()->aabb().max().x());
  EXPECT_EQ(thing.meshes().at("cube(1)"), instances[6].mesh());
  EXPECT_FLOAT_EQ(3, thing.meshes().at("cube(2)")->aabb().max().x());
}

TEST_F(ProjectFiles, ZSlicesCountAndOrder) {
  Thing thing;
  thing.addInstance("left", cubeStl("c.stl"), Transform(), "leftExtruder");
  EXPECT_EQ(thing.getNumZSlices(0.25), 40u);
  auto slices = thing.getZSlices(0.25);
  ASSERT_EQ(slices.size(), 40u);
  EXPECT_EQ(slices[20].at("leftExtruder").size(), 1u);
  EXPECT_EQ(thing.getZSlices(0.3).size(), 33u);

  // A second gaggle, lower: both are cut at the heights of the highest.
  thing.addInstance("right", cubeStl("low.stl", 5), Transform(), "rightExtruder");
  slices = thing.getZSlices(0.3);
  ASSERT_EQ(slices.size(), 66u);
  EXPECT_EQ(slices[32].count("leftExtruder"), 1u);
  EXPECT_EQ(slices[32].at("leftExtruder").size(), 1u);  // z = 9.6
  EXPECT_EQ(slices[33 + 10].at("rightExtruder").size(), 1u);
  EXPECT_TRUE(slices[33 + 20].at("rightExtruder").empty());  // z = 6, above the low cube

  EXPECT_TRUE(thing.getZSlices(-1).empty());
  for (double bad : {0.0, std::nan(""), 1e-9})
    EXPECT_THROW(thing.getZSlices(bad), std::invalid_argument) << bad;
  Thing empty;
  EXPECT_TRUE(empty.getZSlices(0.3).empty());
  EXPECT_TRUE(empty.getLimits().uninitialized());
  Thing below;
  below.addInstance("g", cubeStl("below.stl", 1, 0, 0, -5), Transform(), "unset");
  EXPECT_EQ(below.getNumZSlices(0.1), 0u);
}

TEST_F(ProjectFiles, WritersAndTheirFailures) {
  Thing thing;
  std::string const cube = cubeStl("c.stl", 1);
  thing.addInstance("g", cube, Transform(), "unset");
  thing.addInstance("g", cube, placed(3, 0, 0), "unset");
  std::ostringstream binary;
  thing.writeStlBinary(&binary);
  std::string const b = binary.str();
  ASSERT_EQ(b.size(), 84u + 24 * 50);
  std::uint32_t count;
  std::memcpy(&count, b.data() + 80, 4);
  EXPECT_EQ(count, 24u);
  std::ostringstream ascii;
  thing.writeStlAscii(&ascii);
  EXPECT_EQ(ascii.str().rfind("solid solidname\n", 0), 0u);
  EXPECT_EQ(ascii.str().substr(ascii.str().size() - 19), "endsolid solidname\n");

  auto failure = [&](std::string const& p, FileFormat const* f) {
    try {
      thing.write(p, f);
    } catch (IOError const& e) {
      return e.typeString() + " " + e.text();
    }
    return std::string("written");
  };
  std::string const keep = write("keep.obj", "precious");
  EXPECT_EQ(failure(keep, kFileFormatInvalid), "kInvalidExportFormat " + keep);
  EXPECT_EQ(failure(keep, nullptr), "kInvalidExportFormat " + keep);
  EXPECT_EQ(ProjectFiles::read(keep), "precious");
  for (FileFormat const* f : allFileFormats()) {
    std::string const missing = path("no/such/dir/out." + f->extension);
    EXPECT_EQ(failure(missing, f), "kOpenForWriteFailed " + missing) << f->name;
  }

  // The row, not the path, chooses the format; the old file is replaced whole.
  thing.write(keep, kFileFormatPlyAscii);
  EXPECT_EQ(ProjectFiles::read(keep).rfind("ply\n", 0), 0u);
  std::string const stl = path("out.stl");
  thing.write(stl, kFileFormatStlBinary);
  EXPECT_EQ(ProjectFiles::read(stl), b);
  EXPECT_EQ(listing().size(), 3u);  // c.stl, keep.obj, out.stl: no temporary files
}

TEST_F(ProjectFiles, AdmeshTestFilesLoadAsLayouts) {
  char const* root = std::getenv("TM_SHARED_DATA");
  std::filesystem::path const dir =
      std::filesystem::path(root ? root : "../shared/data") / "meshes" / "admesh-block";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no shared data at " << dir;
  int files = 0;
  for (auto const& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".stl") continue;
    ++files;
    std::string const name = entry.path().filename().string();
    Thing thing;
    ASSERT_TRUE(thing.loadLayout(entry.path().string())) << name;
    ASSERT_EQ(thing.getModels().size(), 1u) << name;
    garvel::Limits const box = thing.getLimits();
    EXPECT_GE(box.zmax - box.zmin, 3.93) << name;  // the cube, with more beside it in some files
    EXPECT_EQ(thing.getZSlices(0.25).size(), static_cast<std::size_t>(std::floor(box.zmax / 0.25)))
        << name;
    // Written as a project and read back, the layout keeps its faces.
    thing.write(path("copy.thing"), kFileFormatThing);
    Thing back;
    ASSERT_TRUE(back.loadLayout(path("copy.thing"))) << name;
    EXPECT_EQ(back.gaggles()[0]->instances()[0].numberFaces(),
              thing.gaggles()[0]->instances()[0].numberFaces())
        << name;
  }
  EXPECT_EQ(files, 14);
}

// Bombs are refused on their declared sizes, before anything is inflated or allocated: nothing
// reaches the standard error stream, which every entry that is read and fails would. An entry may
// declare at most 100 times its compressed size; all entries together less than 2 GiB.
TEST_F(ProjectFiles, ZipBombsAreRefusedBeforeAnythingIsInflated) {
  using zip_bomb::atRatio;
  using zip_bomb::zeros;
  std::string const manifestText = manifest("0.2.0.0", "null");
  struct Case {
    char const* name;
    std::vector<zip_bomb::Entry> entries;
    char const* refusal;
  };
  std::vector<Case> const cases = {
      {"one entry of 2 GiB", {zeros("a.stl", 2048)}, "times its compressed size"},
      {"one entry just under 2 GiB", {zeros("a.stl", 2047)}, "times its compressed size"},
      {"one entry of 64 MiB", {zeros("a.stl", 64)}, "a.stl declares more than 100 times"},
      {"a manifest of 100 MiB", {zeros("manifest.json", 100)}, "times its compressed size"},
      // Entries that the ratio lets through are held by their sum, checked before the first
      // entry: the small one before the bombs stays unread.
      {"two entries of 1.5 GiB at 90:1",
       {atRatio(zeros("a.stl", 1536), 90), atRatio(zeros("b.stl", 1536), 90)},
       "zip entries are too large"},
      {"a manifest, then bombs at 90:1",
       {zip_bomb::text("manifest.json", manifestText), atRatio(zeros("a.stl", 1100), 90),
        atRatio(zeros("b.stl", 1100), 90)},
       "zip entries are too large"},
      {"a manifest of 100 MiB at 90:1",
       {atRatio(zeros("manifest.json", 100), 90)},
       "manifest.json is larger than"},
      // Sizes come before the layout: entries that share their data, then one of 64 MiB.
      {"shared entries, then a bomb",
       {atRatio(zeros("a.stl", 16), 100),
        zip_bomb::sharing("b.stl", atRatio(zeros("a.stl", 16), 100), 0), zeros("c.stl", 64)},
       "c.stl declares more than 100 times"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const file = write("bomb.thing", zip_bomb::archive(c.entries));
    bool const measured = zip_bomb::resetPeakResident();
    std::uint64_t const before = zip_bomb::residentBytes();
    std::map<std::string, std::vector<char>> entries;
    testing::internal::CaptureStderr();
    try {
      readZipFile(entries, file.c_str());
      ADD_FAILURE() << "bomb read";
    } catch (IOError const& e) {
      EXPECT_EQ(e.type(), IOError::kOpenForReadFailed);
      EXPECT_NE(e.text().find(c.refusal), std::string::npos) << e.text();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(entries.empty());
    Thing thing;
    EXPECT_FALSE(thing.loadLayout(file));
    if (measured) {
      EXPECT_LT(zip_bomb::peakResidentBytes() - before, 32u << 20);
    }
  }
  // The same kind of archive within the bounds reads whole, checksum and all.
  std::string const file =
      write("fine.thing", zip_bomb::archive({zip_bomb::text("manifest.json", manifestText),
                                             atRatio(zeros("a.stl", 16), 90)}));
  std::map<std::string, std::vector<char>> entries;
  readZipFile(entries, file.c_str());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries["a.stl"], std::vector<char>(16u << 20, '\0'));
}

// Entries that leave their inflated size to a zip64 field, as Info-ZIP's `zip -fz` writes every
// entry, read with their true sizes, which meet the bounds, and their CRC-32 tested. One that
// leaves its compressed size or its local header's place to the field, or whose field is damaged,
// is refused with the reason; one of flag bit 6 (strong encryption) is skipped as an encrypted one
// is.
TEST_F(ProjectFiles, ZipDashFzEntriesReadWithTheirTrueSizes) {
  using zip_bomb::text;
  auto fz = [](zip_bomb::Entry e, char const* fields = "u") {
    e.zip64 = fields;
    return e;
  };
  std::string const manifestText =
      manifest("0.2.0.0", "{\"instance1\": {\"object\": \"cube.stl\"}}");
  std::string const cube = shapes::binaryStl(shapes::cube(2));
  zip_bomb::Entry const mesh = fz(text("cube.stl", cube));
  zip_bomb::Entry otherCrc = mesh;
  otherCrc.crc ^= 1;
  zip_bomb::Entry cut = mesh;
  cut.zip64Cut = 4;
  zip_bomb::Entry encrypted = text("cube.stl", cube);
  encrypted.flags = 0x40;
  struct Case {
    char const* what;
    zip_bomb::Entry mesh;
    std::string refusal;  // empty: read
    bool skipped;
  } const cases[] = {
      {"as zip -fz writes it", mesh, "", false},
      {"another CRC-32", otherCrc, "", true},
      {"flag bit 6 without bit 0", encrypted, "", true},
      {"64 MiB of zeros", fz(zip_bomb::zeros("cube.stl", 64)),
       "zip entry cube.stl declares more than 100 times its compressed size", false},
      {"its compressed size in the zip64 field", fz(mesh, "uc"),
       "zip entry cube.stl: a compressed size given only in the zip64 extra field is not "
       "supported",
       false},
      {"its local header's place in the zip64 field", fz(mesh, "uo"),
       "zip entry cube.stl: a local header offset given only in the zip64 extra field is not "
       "supported",
       false},
      {"a damaged zip64 field", cut, "zip entry cube.stl has a damaged zip64 extra field", false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    std::string const file =
        write("fz.thing", zip_bomb::archive({c.mesh, fz(text("manifest.json", manifestText))}));
    std::map<std::string, std::vector<char>> entries;
    testing::internal::CaptureStderr();
    try {
      readZipFile(entries, file.c_str());
      EXPECT_EQ(c.refusal, "");
    } catch (IOError const& e) {
      EXPECT_EQ(e.type(), IOError::kOpenForReadFailed);
      EXPECT_EQ(e.text(), file + ": " + c.refusal);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.skipped ? "Error reading zip entry; skipping" : "");
    if (!c.refusal.empty()) continue;
    EXPECT_EQ(entries.count("manifest.json"), 1u);
    if (c.skipped) {
      EXPECT_EQ(entries.count("cube.stl"), 0u);
      continue;
    }
    EXPECT_EQ(entries["cube.stl"], bytes(cube));
    Thing thing;
    EXPECT_TRUE(thing.loadLayout(file));
    EXPECT_EQ(thing.gaggles().size(), 1u);
    if (!thing.gaggles().empty()) {
      EXPECT_EQ(thing.gaggles()[0]->instances()[0].numberFaces(), 12u);
    }
  }
}

// Ten central entries over one local header, each 200 MiB from 2 MiB (100 to 1) and 2000 MiB in
// all: every entry keeps within its bounds, but together they would inflate the same bytes ten
// times. Refused before anything is inflated.
TEST_F(ProjectFiles, ZipEntriesSharingTheirDataAreRefused) {
  zip_bomb::Entry const bomb = zip_bomb::atRatio(zip_bomb::zeros("a0.stl", 200), 100);
  std::vector<zip_bomb::Entry> entries{zip_bomb::text("manifest.json", manifest("0.2.0.0", "null")),
                                       bomb};
  for (int i = 1; i < 10; ++i)
    entries.push_back(zip_bomb::sharing("a" + std::to_string(i) + ".stl", bomb, 1));
  std::string const file = write("shared.thing", zip_bomb::archive(entries));
  EXPECT_LT(ProjectFiles::read(file).size(), 2200000u);

  bool const measured = zip_bomb::resetPeakResident();
  std::uint64_t const before = zip_bomb::residentBytes();
  std::map<std::string, std::vector<char>> read;
  testing::internal::CaptureStderr();
  try {
    readZipFile(read, file.c_str());
    ADD_FAILURE() << "shared entries read";
  } catch (IOError const& e) {
    EXPECT_EQ(e.type(), IOError::kOpenForReadFailed);
    EXPECT_EQ(e.text(), file + ": zip entries a0.stl and a1.stl share their data");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(read.empty());
  Thing thing;
  EXPECT_FALSE(thing.loadLayout(file));
  if (measured) {
    EXPECT_LT(zip_bomb::peakResidentBytes() - before, 32u << 20);
  }
}

// The same entries behind a second directory, of only the entries that own their data, which a
// reading of the file other than minizip's could take for the archive's: named by a zip64 locator
// in the archive comment (minizip takes it), or behind a locator that says "two disks" (minizip
// ignores it). Refused as minizip lists the entries, before anything is inflated.
TEST_F(ProjectFiles, SharedEntriesBehindASecondDirectoryAreRefused) {
  for (zip_bomb::Wrapping const wrapping :
       {zip_bomb::Wrapping::LocatorInComment, zip_bomb::Wrapping::LocatorOfTwoDisks}) {
    SCOPED_TRACE(static_cast<int>(wrapping));
    // Ten entries of 16 MiB over one local header.
    std::string const file =
        write("wrapped.thing",
              zip_bomb::sharedMeshesProject(manifest("0.2.0.0", "null"), 16, 10, wrapping));
    bool const measured = zip_bomb::resetPeakResident();
    std::uint64_t const before = zip_bomb::residentBytes();
    std::map<std::string, std::vector<char>> read;
    try {
      readZipFile(read, file.c_str());
      ADD_FAILURE() << "shared entries read: " << read.size();
    } catch (IOError const& e) {
      EXPECT_EQ(e.type(), IOError::kOpenForReadFailed);
      EXPECT_EQ(e.text(), file + ": zip entries a0.stl and a1.stl share their data");
    }
    if (measured) {
      EXPECT_LT(zip_bomb::peakResidentBytes() - before, 32u << 20);
    }
  }
}

// A project rewritten in place (the same file, the same size) after its check and before its
// entries are read: its entries are read as they were checked, or the read is refused once one
// reads otherwise, before anything of it is inflated or allocated. Ten mesh entries, the first of
// 16 MiB at 100 to 1; the new directory moves the other nine onto its data (160 MiB in all), or
// has one declare 64 MiB from a few bytes. Long entry comments keep the central headers further
// apart than the reader's read-ahead, so that each is read from the file again.
TEST_F(ProjectFiles, AProjectRewrittenAfterItsCheckIsReadAsCheckedOrRefused) {
  std::string const manifestText = manifest("0.2.0.0", "null");
  std::vector<zip_bomb::Entry> list{zip_bomb::text("manifest.json", manifestText),
                                    zip_bomb::atRatio(zip_bomb::zeros("a0.stl", 16), 100)};
  std::map<std::string, std::vector<char>> whole{{"manifest.json", bytes(manifestText)},
                                                 {"a0.stl", std::vector<char>(16u << 20, '\0')}};
  for (int i = 1; i < 10; ++i) {
    std::string const name = "a" + std::to_string(i) + ".stl";
    list.push_back(zip_bomb::text(name, "solid " + name));
    whole[name] = bytes("solid " + name);
  }
  for (zip_bomb::Entry& entry : list) entry.comment = std::string(5000, 'c');
  std::string const original = zip_bomb::archive(list);
  auto const local = headers(original, "PK\x03\x04"), central = headers(original, "PK\x01\x02");
  ASSERT_EQ(local.size(), 11u);
  ASSERT_EQ(central.size(), 11u);
  std::string shared = original;
  for (std::size_t i = 2; i < central.size(); ++i) {
    shared.replace(central[i] + 16, 12, original, central[1] + 16, 12);  // CRC-32 and sizes
    shared.replace(central[i] + 42, 4, original, central[1] + 42, 4);    // the local header
  }
  std::string larger = original;
  put32(larger, local[2] + 22, 64u << 20);
  put32(larger, central[2] + 24, 64u << 20);

  struct Case {
    char const* what;
    std::string const& bytes;
    bool refused;
  } const cases[] = {
      {"the same bytes again", original, false},
      {"nine entries moved onto the data of the first", shared, true},
      {"an entry declaring 64 MiB", larger, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.bytes.size(), original.size());
    std::string const file = write("rewritten.thing", original);
    ProjectZip zip(file.c_str());
    int const fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, c.bytes.data(), c.bytes.size(), 0),
              static_cast<ssize_t>(c.bytes.size()));
    ::close(fd);

    bool const measured = zip_bomb::resetPeakResident();
    std::uint64_t const before = zip_bomb::residentBytes();
    std::map<std::string, std::vector<char>> read{{"held before", bytes("x")}};
    auto const held = read;
    testing::internal::CaptureStderr();
    if (c.refused) {
      try {
        zip.read(read);
        ADD_FAILURE() << "read " << read.size() << " entries";
      } catch (IOError const& e) {
        EXPECT_EQ(e.type(), IOError::kOpenForReadFailed);
        EXPECT_EQ(e.text(), file + ": the zip file changed while it was read");
      }
      EXPECT_EQ(read, held);
      if (measured) {
        EXPECT_LT(zip_bomb::peakResidentBytes() - before, 40u << 20);
      }
    } else {
      zip.read(read);
      EXPECT_EQ(read, whole);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// Projects zipped by Info-ZIP's zip and Python's zipfile, in every layout they write (data
// descriptors, zip64 records, stored entries, folder entries, bytes before the first entry).
TEST_F(ProjectFiles, ProjectsZippedByOtherWritersRead) {
  std::string const dir = path("others");
  std::filesystem::create_directories(dir);
  std::string const manifestFile = write("manifest.json", manifest("0.2.0.0",
                                                                   "{\"instance1\": {\"object\": "
                                                                   "\"cube.stl\"}}"));
  std::string const cube = cubeStl("cube.stl", 2);
  char const* source = std::getenv("TM_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  ASSERT_EQ(std::system(("bash " + std::string(source) + "/testing/zipbomb/other_writers.sh " +
                         dir + " " + manifestFile + " " + cube)
                            .c_str()),
            0);
  std::vector<std::filesystem::path> archives;
  for (auto const& archive : std::filesystem::directory_iterator(dir))
    archives.push_back(archive.path());
  for (std::filesystem::path archive : archives) {
    SCOPED_TRACE(archive.filename().string());
    std::filesystem::path const project =
        std::filesystem::path(archive).replace_extension(".thing");
    std::filesystem::rename(archive, project);
    Thing thing;
    ASSERT_TRUE(thing.loadLayout(project.string()));
    ASSERT_EQ(thing.gaggles().size(), 1u);
    ASSERT_EQ(thing.gaggles()[0]->instances().size(), 1u);
    EXPECT_EQ(thing.gaggles()[0]->instances()[0].numberFaces(), 12u);
  }
  if (archives.empty()) GTEST_SKIP() << "neither zip nor Python is installed (scripts/setup.sh)";
}

// Entries of a method other than stored or deflate (bzip2 and LZMA as Python's zipfile compresses
// them, and plain bytes whose headers say bzip2, LZMA or AES) are skipped as entries that do not
// open: a mesh so skipped reads as no bytes, a manifest so skipped is missing.
TEST_F(ProjectFiles, ZipEntriesOfOtherMethodsAreSkipped) {
  std::string const manifestFile =
      write("manifest.json", manifest("0.2.0.0", "{\"instance1\": {\"object\": \"cube.stl\"}}"));
  std::string const cube = cubeStl("cube.stl", 2);
  std::string const script =
      std::string(std::getenv("TM_SOURCE_DIR") ? std::getenv("TM_SOURCE_DIR") : ".") +
      "/testing/zipbomb/unusual_zips.py methods ";
  std::filesystem::create_directories(path("mesh"));
  std::filesystem::create_directories(path("all"));
  ASSERT_EQ(
      std::system(("python3 " + script + path("mesh") + " " + cube + " --deflated " + manifestFile)
                      .c_str()),
      0);
  ASSERT_EQ(
      std::system(("python3 " + script + path("all") + " " + cube + " " + manifestFile).c_str()),
      0);
  int archives = 0;
  for (char const* kind : {"mesh", "all"}) {
    for (auto const& archive : std::filesystem::directory_iterator(path(kind))) {
      std::string const file = archive.path().string();
      SCOPED_TRACE(file);
      ++archives;
      bool const manifestToo = std::string(kind) == "all";
      std::map<std::string, std::vector<char>> read;
      testing::internal::CaptureStderr();
      readZipFile(read, file.c_str());
      std::string skipped = "Error reading zip entry; skipping";
      if (manifestToo) skipped += skipped;
      EXPECT_EQ(testing::internal::GetCapturedStderr(), skipped);
      EXPECT_EQ(read.size(), manifestToo ? 0u : 1u);
      EXPECT_EQ(read.count("cube.stl"), 0u);
      testing::internal::CaptureStderr();
      try {
        Thing().read(file);
        ADD_FAILURE() << "read";
      } catch (IOError const& e) {
        if (manifestToo) {
          EXPECT_EQ(e.type(), IOError::kThingManifestMissing);
        } else {
          EXPECT_EQ(e.text(), "file too small to be a binary STL");
        }
      }
      testing::internal::GetCapturedStderr();
    }
  }
  EXPECT_EQ(archives, 10);
}

// An end record counts at most 0xffff entries; Python's zipfile adds zip64 records from 65,536
// entries on, other writers (ours among them) cap the count there. Projects of 65,534, 65,535 and
// 65,536 entries read; one of more entries than a project may hold is refused where its count is
// capped too.
TEST_F(ProjectFiles, ProjectsOfAboutSixtyFiveThousandEntriesRead) {
  std::string const manifestText =
      manifest("0.2.0.0", "{\"instance1\": {\"object\": \"cube.stl\"}}");
  std::string const manifestFile = write("manifest.json", manifestText);
  std::string const cube = cubeStl("cube.stl", 2);
  std::filesystem::create_directories(path("python"));
  ASSERT_EQ(
      std::system(("python3 " +
                   std::string(std::getenv("TM_SOURCE_DIR") ? std::getenv("TM_SOURCE_DIR") : ".") +
                   "/testing/zipbomb/unusual_zips.py counts " + path("python") +
                   " 65534 65535 65536 --files " + manifestFile + " " + cube)
                      .c_str()),
      0);
  std::vector<std::string> files;
  for (char const* count : {"65534", "65535", "65536"}) {
    files.push_back(path("entries-" + std::string(count) + ".thing"));
    std::filesystem::rename(path("python/entries-" + std::string(count) + ".zip"), files.back());
  }
  for (std::string const& file : files) {
    SCOPED_TRACE(file);
    Thing thing;
    ASSERT_TRUE(thing.loadLayout(file));
    ASSERT_EQ(thing.gaggles().size(), 1u);
    ASSERT_EQ(thing.gaggles()[0]->instances().size(), 1u);
    EXPECT_EQ(thing.gaggles()[0]->instances()[0].numberFaces(), 12u);
  }

  // Empty entries, each a deflate stream of one empty block, under a count capped at 0xffff.
  std::vector<zip_bomb::Entry> many{zip_bomb::text("manifest.json", manifestText)};
  while (many.size() <= ThingReadLimits::kMaxEntries) {
    many.emplace_back();
    many.back().name = "f" + std::to_string(many.size());
    many.back().deflated = std::string("\x03\x00", 2);
  }
  std::string capped = zip_bomb::archive(many);
  for (std::size_t at = capped.size() - 14; at < capped.size() - 10; ++at) capped[at] = '\xff';
  std::string const tooMany = write("many.thing", capped);
  std::map<std::string, std::vector<char>> read;
  try {
    readZipFile(read, tooMany.c_str());
    ADD_FAILURE() << "read " << tooMany;
  } catch (IOError const& e) {
    EXPECT_EQ(e.text(), tooMany + ": too many zip entries");
  }
}
