// The move feeding: distances, H-bot mixing, refused moves, the stored-move ring and the callbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "durando/management_accelerator.h"
#include "durando/transceivers.h"
#include "test_util.h"
#include "tracklet/json_toolpath_parser.h"

namespace {

using durando_test::Fixture;

// A planner with a timing sink, ready to take moves. The sink prints its duration on destruction,
// so it gets a string stream to keep that off the console. Expending starts switched off, which
// lets the planner hold commands back until a test asks for them to be drained.
struct Feeding {
  explicit Feeding(const Json::Value& config, int capacity = 1024) : ma(capacity) {
    transceiver = std::make_shared<TimingTransceiver>(1.0);
    transceiver->SetOutputStream(std::make_shared<std::ostringstream>());
    ma.SetTransceiver(transceiver);
    EXPECT_EQ(ma.LoadSettings(config), machine::kOk);
    ma.Initialize();
    ma.ToggleExpendBuffer(false);
  }
  std::shared_ptr<TimingTransceiver> transceiver;
  ManagementAccelerator ma;
};

// One flag per axis; false makes the target a position, true a distance from the current one.
const std::vector<bool> kAbsolute(4, false);

// Only the text "xy" among these cases turns the mixing off; an absent or non-text gantry falls
// back to H-bot.
TEST(ManagementAccelerator, GantryKindDecidesTheMixing) {
  struct Case {
    const char* gantry;  // nullptr: absent
    bool number;         // a non-text member
    bool hbot;
  } cases[] = {
      {nullptr, false, true}, {"hbot", false, true}, {"xy", false, false}, {nullptr, true, true}};
  for (const Case& c : cases) {
    Json::Value config = Fixture("hbot");
    config.removeMember("gantry");
    if (c.gantry) config["gantry"] = c.gantry;
    if (c.number) config["gantry"] = 3;
    ManagementAccelerator ma(16);
    ma.SetTransceiver(std::make_shared<TimingTransceiver>(1.0));
    ma.LoadSettings(config);
    EXPECT_EQ(ma.IsHbot(), c.hbot);
    EXPECT_EQ(ma.AxisCount(), 4u);
    if (ma.IsHbot() == false) continue;
    ASSERT_EQ(ma.AddMove({10, 0, 0, 0}, kAbsolute, 0, 50), machine::kParseMore);
    ASSERT_EQ(ma.AddMove({20, 5, 0, 0}, kAbsolute, 1, 50), machine::kParseMore);
    // The move is +10 in x and +5 in y. Mixing puts x + y = 15 on the first axis and leaves 5 on
    // the second, while the stored position stays unmixed.
    EXPECT_EQ(ma.FindStoredMove(1).deltas, (std::vector<float>{15, 5, 0, 0}));
    EXPECT_EQ(ma.FindStoredMove(1).position, (std::vector<float>{20, 5, 0, 0}));
  }
}

TEST(ManagementAccelerator, RelativeAxesAndRefusedMoves) {
  Feeding f(Fixture("xy_4axis"));
  ManagementAccelerator& ma = f.ma;
  EXPECT_EQ(ma.AddMove({10, 10, 0.2f, 0}, kAbsolute, 0, 50), machine::kParseMore);
  // From (10, 10, 0.2, 0), x, y and a are relative and z is absolute, so z travels 0 - 0.2 and the
  // position becomes (12, 13, 0, 0.5).
  EXPECT_EQ(ma.AddMove({2, 3, 0, 0.5f}, {true, true, false, true}, 1, 50), machine::kParseMore);
  EXPECT_EQ(ma.FindStoredMove(1).deltas, (std::vector<float>{2, 3, -0.2f, 0.5f}));
  // A refused move (not finite) is still stored, and the position stays where it was.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(ma.AddMove({nan, 0, 0, 0}, kAbsolute, 2, 50), machine::kJsonToolpathParseError);
  EXPECT_EQ(ma.FindStoredMove(2).index, 2);
  EXPECT_EQ(ma.AddMove({13, 13, 0, 0}, kAbsolute, 3, 50), machine::kParseMore);
  // The distances are measured from (12, 13, 0, 0.5), which shows that the refused move left no
  // trace in the position; a NaN taken over would have spoilt every later x distance.
  EXPECT_EQ(ma.FindStoredMove(3).deltas, (std::vector<float>{1, 0, 0, -0.5f}));
  // Lists of the wrong length.
  EXPECT_EQ(ma.AddMove({1, 2}, {false, false}, 4, 50), machine::kJsonToolpathParseError);
}

// Stores more moves than the ring holds and looks them up by index, including indexes that were
// pushed out or not stored yet.
TEST(ManagementAccelerator, StoredMoveRing) {
  Feeding f(Fixture("xy_4axis"));
  ManagementAccelerator& ma = f.ma;
  EXPECT_THROW(ma.FindStoredMove(0), std::runtime_error);  // empty ring
  for (int i = 0; i < 1500; ++i) {
    // The target alternates between 0 and 1 mm, so every move after the first has a length.
    machine::Error e = ma.AddMove({static_cast<float>(i % 2), 0, 0, 0}, kAbsolute, i, 50);
    while (e == machine::kNotReady) {  // the planner's ring is full: iterate and offer again
      ma.Iterate();
      e = ma.AddMove({static_cast<float>(i % 2), 0, 0, 0}, kAbsolute, i, 50);
    }
    ASSERT_EQ(e, machine::kParseMore);
    ma.Iterate();
  }
  EXPECT_EQ(ma.StoredMoveCount(), 1024u);      // re-offers replaced their record
  // 1500 - 1024 = 476. An index older than the ring answers with the oldest record instead of
  // throwing; had re-offers added records of their own, that oldest index would be higher.
  EXPECT_EQ(ma.FindStoredMove(0).index, 476);  // the oldest 476 are gone
  EXPECT_EQ(ma.FindStoredMove(1000).index, 1000);
  try {
    // The last stored index is 1499, so 1500 lies past the newest record, and that side does
    // throw.
    ma.FindStoredMove(1500);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No matching stored move");
  }
  // With no room for a record, the lookup has to throw as it does for an empty ring.
  ManagementAccelerator none(0);
  EXPECT_THROW(none.FindStoredMove(0), std::runtime_error);
}

// Drives the planner through the function table alone, passing the context back as the first
// argument of each call.
TEST(ManagementAccelerator, CallbackTable) {
  Feeding f(Fixture("xy_4axis"));
  Quilthaw::ParserInterface table;
  f.ma.FillParserInterface(table);
  EXPECT_EQ(table.context, &f.ma);
  EXPECT_EQ(table.reserved3, nullptr);
  EXPECT_EQ(table.reserved14, nullptr);
  // Starts as true so that the false below must have been written by the callback.
  bool flag = true;
  EXPECT_EQ(table.query_stop(table.context, &flag), machine::kOk);
  EXPECT_FALSE(flag);
  EXPECT_EQ(table.query_resume_index(table.context), 0xffffffffu);
  EXPECT_EQ(table.buffer_size(table.context), 32);
  EXPECT_EQ(table.iterate(table.context), machine::kLocalEmpty);
  // Temperature waits of any tool are 14-second dwells at their index.
  EXPECT_EQ(table.wait_for_temperature(table.context, 3, 7), machine::kParseMore);
  EXPECT_EQ(f.ma.FindStoredMove(7).index, 7);
  EXPECT_EQ(table.delay(table.context, 8, 1.0f), machine::kParseMore);
  // Until now the waits were held for look-ahead. Expending lets Iterate send them on, and the
  // loop runs until the planner reports its buffer empty.
  f.ma.ToggleExpendBuffer(true);
  bool empty = false;
  while (!empty) {
    f.ma.BufferIsEmpty(empty);
    f.ma.Iterate();
  }
  // 14 s for the temperature wait plus 1 s for the delay.
  EXPECT_NEAR(f.transceiver->Seconds(), 15.0, 1e-3);
}

}  // namespace
