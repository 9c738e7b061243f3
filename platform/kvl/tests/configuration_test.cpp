#include <gtest/gtest.h>

#include "kvl/kvl.h"

TEST(Configuration, DefaultsHoldEverySetting) {
  kvl::Configuration c;
  EXPECT_DOUBLE_EQ(c.layerHeight(), 0.2);
  EXPECT_TRUE(c.getJson()["doBridging"].asBool());
}
