/*
 * Runs the slicer end to end on generated models and checks the resulting layers against values
 * worked out by hand. Each slicing test writes an STL into its own temporary directory, passes the
 * path, a configuration string and a cancel flag to a slicing function, then reads the returned
 * stack's positions, extents and regions. The metadata tests follow the same path but read a JSON
 * value. Model sizes and layer heights divide evenly, so layer counts can be compared exactly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "fixtures.h"
#include "garvel/containment.h"
#include "kvl/kvl.h"

namespace {

TEST(SliceStack, TenMillimetreCubeGivesFiftySquareLayers) {
  kvltest::TempDir dir;
  std::string const cube = dir.file("cube.stl");
  kvltest::writeBox(cube, 10, 10, 10);
  std::atomic<bool> cancel{false};
  kvl::ChunkStack const stack = kvl::createRegionedSlice(cube, "{\"layerHeight\": 0.2}", cancel);

  auto const chunks = stack.getAllChunks();
  // A height of 10 over 0.2 gives 50 layers.
  ASSERT_EQ(chunks.size(), 50u);
  EXPECT_DOUBLE_EQ(stack.getMinX(), 0);
  EXPECT_DOUBLE_EQ(stack.getMaxX(), 10);
  EXPECT_DOUBLE_EQ(stack.getMaxY(), 10);
  EXPECT_DOUBLE_EQ(stack.getLowerZ(), 0);
  EXPECT_NEAR(stack.getUpperZ(), 10, 1e-9);
  // Layers are contiguous and run upwards from zero: the last, k = 49, spans 9.8 to 10.
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    SCOPED_TRACE(k);
    kvl::ChunkPosition const& p = chunks[k]->getPosition();
    EXPECT_NEAR(p.lower_z, 0.2 * k, 1e-9);
    EXPECT_NEAR(p.upper_z, 0.2 * (k + 1), 1e-9);
    EXPECT_EQ(p.nozzle_offset, 0);
    garvel::Region const& r = chunks[k]->getRegion();
    ASSERT_EQ(r.size(), 1u);
    // Each wall is two triangles, so a cut also crosses their shared diagonal. Four points means
    // that extra collinear point is not kept.
    EXPECT_EQ(r.getLoops().front().size(), 4u);
    EXPECT_NEAR(r.area(), 100, 1e-3);
    garvel::Limits box;
    box.grow(r);
    EXPECT_NEAR(box.xmin, 0, 1e-4);
    EXPECT_NEAR(box.xmax, 10, 1e-4);
    EXPECT_NEAR(box.ymin, 0, 1e-4);
    EXPECT_NEAR(box.ymax, 10, 1e-4);
  }
}

TEST(SliceStack, TorusLayersHaveHolesExceptInTheBasicStack) {
  kvltest::TempDir dir;
  std::string const torus = dir.file("torus.stl");
  kvltest::writeTorus(torus, 20, 5, 96, 48);
  std::atomic<bool> cancel{false};
  std::string const config = "{\"layerHeight\": 0.5, \"shells\": 2, \"nozzleDiameter\": 0.4}";
  kvl::ChunkStack const regioned = kvl::createRegionedSlice(torus, config, cancel);
  kvl::ChunkStack const basic = kvl::createBasicSlice(torus, config, cancel);
  kvl::ChunkStack const filled = kvl::createFilledSlice(torus, config, cancel);
  // The tube radius of 5 makes the torus 10 high, hence 20 layers of 0.5. Its width is 2 * (20 +
  // 5) = 50.
  ASSERT_EQ(regioned.size(), 20u);
  ASSERT_EQ(basic.size(), 20u);
  ASSERT_EQ(filled.size(), 20u);
  EXPECT_NEAR(regioned.getMaxX() - regioned.getMinX(), 50, 0.1);

  // The middle layer: an outline of radius about 25 around a hole of radius about 15.
  std::size_t const mid = 10;
  // This layer touches the middle plane and is 0.5 thick, so the tube's half-width in it is at
  // least sqrt(25 - 0.25), about 4.97. That and the faceted circles fit within the 2% allowed
  // below.
  garvel::Region const& withHole = regioned[mid].getRegion();
  auto const islands = garvel::Region::discreteIslands(withHole);
  ASSERT_EQ(islands.size(), 1u);
  EXPECT_EQ(islands[0].numHoles(), 1u);
  double const pi = std::acos(-1.0);
  EXPECT_NEAR(withHole.area(), pi * (25 * 25 - 15 * 15), 0.02 * pi * (25 * 25 - 15 * 15));
  // The origin lies in the hole, while (20, 0) lies on the tube's centre circle.
  EXPECT_FALSE(withHole.contains(garvel::Vector2(0, 0)));
  EXPECT_TRUE(withHole.contains(garvel::Vector2(20, 0)));

  garvel::Region const& outline = basic[mid].getRegion();
  ASSERT_EQ(outline.size(), 1u);
  EXPECT_TRUE(outline.contains(garvel::Vector2(0, 0)));

  // Filled: the region inside two 0.4 mm shells, 0.8 mm in from both walls.
  double const inner = filled[mid].getRegion().area();
  // About 1056, against about 1257 for the full ring, so a region without the shells taken off
  // would fail.
  EXPECT_NEAR(inner, pi * (24.2 * 24.2 - 15.8 * 15.8), 0.02 * inner);
}

TEST(SliceStack, ChunksStayValidWhenTheStackMoves) {
  kvltest::TempDir dir;
  std::string const cube = dir.file("cube.stl");
  kvltest::writeBox(cube, 4, 4, 1);
  std::atomic<bool> cancel{false};
  kvl::ChunkStack first = kvl::createRegionedSlice(cube, "", cancel);
  // Taken before the moves, so the comparison below shows that moving a stack neither copies nor
  // relocates its chunks.
  auto const chunks = first.getAllChunks();
  // With an empty configuration the layer height is 0.2: a height of 1 gives 5 layers.
  ASSERT_EQ(chunks.size(), 5u);
  kvl::ChunkStack moved(std::move(first));
  kvl::ChunkStack assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.getAllChunks(), chunks);
  EXPECT_NEAR(chunks[4]->getRegion().area(), 16, 1e-3);
  // Reading a moved-from stack is deliberate: it must be empty, with its extents back at zero.
  EXPECT_TRUE(first.getAllChunks().empty());
  EXPECT_EQ(first.getUpperZ(), 0);
}

TEST(SliceStack, EmptyStackAndRaftOffset) {
  kvl::ChunkStack const empty;
  EXPECT_TRUE(empty.getAllChunks().empty());
  EXPECT_EQ(empty.getMinX(), 0);
  EXPECT_EQ(empty.getUpperZ(), 0);

  kvltest::TempDir dir;
  std::string const cube = dir.file("cube.stl");
  kvltest::writeBox(cube, 4, 4, 1);
  std::atomic<bool> cancel{false};
  kvl::ChunkStack const rafted = kvl::createRegionedSlice(
      cube, "{\"doRaft\": true, \"raftLayers\": 3, \"layerHeight\": 0.25}", cancel);
  // The raft adds no chunks: 1 / 0.25 is still 4. It shows up only as the offset, 3 * 0.25 = 0.75.
  ASSERT_EQ(rafted.size(), 4u);
  EXPECT_NEAR(rafted[0].getPosition().nozzle_offset, 0.75, 1e-12);
}

TEST(SliceStack, CancelledBeforehandGivesAnEmptyStack) {
  kvltest::TempDir dir;
  std::string const cube = dir.file("cube.stl");
  kvltest::writeBox(cube, 4, 4, 4);
  std::atomic<bool> cancel{true};
  // Cancelling is reported by an empty result, not by an exception.
  EXPECT_EQ(kvl::createFilledSlice(cube, "", cancel).size(), 0u);
}

TEST(SliceStack, UnreadableModelIsASlicerError) {
  kvltest::TempDir dir;
  std::atomic<bool> cancel{false};
  // A header without a single facet, so the file opens but holds no model.
  kvltest::writeFile(dir.file("bad.stl"), "solid nothing\n");
  for (std::string const& path : {dir.file("missing.stl"), dir.file("bad.stl")}) {
    SCOPED_TRACE(path);
    try {
      kvl::createBasicSlice(path, "", cancel);
      // Not fatal, so the loop still tries the other path.
      ADD_FAILURE() << "no exception";
    } catch (kvl::Exception const& e) {
      // Only the prefix is fixed; the reason after the colon may differ between the two cases.
      EXPECT_NE(std::string(e.message()).find("cannot load model \"" + path + "\": "),
                std::string::npos)
          << e.message();
    }
  }
}

TEST(Metadata, DescribesTheModelAndItsLayers) {
  kvltest::TempDir dir;
  std::string const box = dir.file("box.stl");
  kvltest::writeBox(box, 10, 20, 5);
  std::atomic<bool> cancel{false};
  Json::Value const m = kvl::getMetadata(box, "{\"layerHeight\": 0.25}", cancel);
  EXPECT_EQ(m["kolvVersion"].asString(), kvl::KOLV_VERSION);
  EXPECT_EQ(m["triangles"].asUInt(), 12u);
  EXPECT_TRUE(m["isWatertight"].asBool());
  EXPECT_NEAR(m["volume"].asDouble(), 1000, 1e-6);
  // Twice the sum of the three face areas: 10 * 20, 10 * 5 and 20 * 5.
  EXPECT_NEAR(m["surfaceArea"].asDouble(), 2 * (200 + 50 + 100), 1e-6);
  EXPECT_EQ(m["layerCount"].asUInt(), 20u);
  EXPECT_EQ(m["bounds"]["y"][1].asDouble(), 20);
  EXPECT_EQ(m["configuration"]["layerHeight"].asDouble(), 0.25);
}

// The stop form, for a caller that can tell only on its own thread whether to stop.
TEST(Metadata, TheStopIsAskedOnTheCallingThreadAndAnyYesEndsItWithNull) {
  kvltest::TempDir dir;
  std::string const soup = dir.file("soup.stl");
  kvltest::writeSoup(soup, 5000);
  std::string const configuration = dir.file("configuration.json");
  // Here the configuration is passed as a file path, where the test above passes the JSON itself.
  kvltest::writeFile(configuration, "{\"layerHeight\": 0.25}");
  std::thread::id const caller = std::this_thread::get_id();
  std::atomic<int> here{0};
  Json::Value const m = kvl::getMetadata(soup, configuration, [&] {
    // Counts only questions asked on the calling thread; any asked elsewhere would leave the count
    // short.
    if (std::this_thread::get_id() == caller) ++here;
    return false;
  });
  std::atomic<bool> cancel{false};
  // Both forms must agree when nothing stops them.
  EXPECT_EQ(m, kvl::getMetadata(soup, configuration, cancel));
  EXPECT_EQ(m["triangles"].asUInt(), 5000u);
  EXPECT_GT(here.load(), 2) << here.load();
  // Stops at the first, second, middle and last question counted above, so even a yes at the very
  // end must discard the finished work. With 10 questions these are 1, 2, 5 and 10.
  for (int const yesAt : {1, 2, here.load() / 2, here.load()}) {
    std::atomic<int> asked{0};
    EXPECT_TRUE(kvl::getMetadata(soup, configuration, [&] { return ++asked >= yesAt; }).isNull())
        << yesAt;
  }
}

}  // namespace
