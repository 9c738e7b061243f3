/*
 * Checks the text forms of toolpath tags and axes, including values past the end, and the
 * filtering of log records by channel. The name tests are plain lookups. The logging test sends
 * one record to each channel through a core filter and reads the survivor back from a LogCapture.
 */
#include <gtest/gtest.h>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>

#include "acceleration/acceleration_manager.h"
#include "log_capture.h"
#include "logging.h"
#include "machine/axis_name.h"
#include "palvorin/toolpath_tag.h"

TEST(Names, ToolpathTags) {
  EXPECT_EQ(ToolpathTagToString(0), "Anchor");
  EXPECT_EQ(ToolpathTagToString(13), "Retract");
  EXPECT_EQ(ToolpathTagToString(17), "Long Retract");
  EXPECT_EQ(ToolpathTagToString(20), "BeadMode External Thick");
  EXPECT_EQ(ToolpathTagToString(30), "BeadMode User4");
  EXPECT_EQ(ToolpathTagToString(31), "");
  EXPECT_EQ(sizeof(Palvorin::ToolpathTag), 4u);
}

TEST(Names, Axes) {
  const char* names[] = {"x", "y", "z", "a", "b", "aa", "bb"};
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(AxisNameToString(static_cast<machine::AxisName>(i)), names[i]);
  EXPECT_EQ(AxisNameToString(static_cast<machine::AxisName>(7)), "<invalid axis 7>");
  EXPECT_EQ(AxisNameToString(static_cast<machine::AxisName>(-1)), "<invalid axis -1>");
}

TEST(Logging, ChannelsAndFilter) {
  EXPECT_EQ(AccelerationManager::LogChannelName(), "acceleration");
  EXPECT_EQ(AccelerationManager::TelemetryChannelName(), "telemetry");
  LogCapture capture;
  boost::log::core::get()->set_filter([](const boost::log::attribute_value_set& attrs) {
    auto channel = boost::log::extract<std::string>("Channel", attrs);
    return channel && *channel != "telemetry";
  });
  VLOG(debug) << "kept";
  VTELEM(debug) << "dropped";
  // The filter is global to the process; it is reset before the ASSERT below, which could leave
  // the test early and keep it in force for later tests.
  boost::log::core::get()->reset_filter();
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].channel, "acceleration");
  EXPECT_EQ(records[0].message, "kept");
}
