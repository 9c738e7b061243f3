/*
 * Pins the lookup tables that turn names and numeric ids into type codes, and the rule for which
 * codes fit together. Each test runs a table of inputs and labels a failure with the input.
 * Unmatched input must give a fallback code, 9999 for bots and 0 for tools, not an error.
 */
#include "types.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace LibPodlinket;

// The digits after the last underscore are read as hex up to the first other character: a_b_c
// gives 0xc = 12 and m_ffffg gives 0xFFFF. Zero, a minus sign and values above 0xFFFF fall back to
// 9999.
TEST(TypeTablesTest, BotTypeFromName) {
  struct Case {
    const char* name;
    uint32_t expected;
  } cases[] = {
      {"model_b", 11},    {"model_0x1F", 31},  {"model_1f", 31}, {"model_10000", 9999},
      {"model_zz", 9999}, {"model_-5", 9999},  {"model_", 9999}, {"a_b_c", 12},
      {"scrivel", 229},   {"Scrivel", 9999},   {"", 9999},       {"b", 9999},
      {"m_ 0xff", 255},   {"m_ffffg", 0xFFFF}, {"m_0", 9999},    {"m_ffffffffffffffffffff", 9999},
  };
  for (Case const& c : cases) EXPECT_EQ(c.expected, BotTypeFromName(c.name)) << c.name;
}

TEST(TypeTablesTest, ToolTypeFromName) {
  struct Case {
    const char* name;
    uint32_t expected;
  } cases[] = {
      {"tk40_hi_s", 7},
      {"TK40_HI_S", 0},
      {" tk40_hi_s", 0},
      {"Unknown", 0},
      {"unknown", 0},
      {"Extrudix", 1},
      {"tk30", 2},
      {"Extrudix+", 2},
      {"Tough PLA Extrudix+", 3},
      {"tk40", 4},
      {"Support Q2 Vortane Extruder", 5},
      {"tk40_hi", 6},
      {"Pemrow Experimental Extruder", 8},
      {"", 0},
  };
  for (Case const& c : cases) EXPECT_EQ(c.expected, ToolTypeFromName(c.name)) << c.name;
}

TEST(TypeTablesTest, ToolTypeFromToolId) {
  struct Row {
    int first, last;
    uint32_t type;
  } rows[] = {{0, 0, 0},     {1, 1, 1},     {2, 7, 1},    {8, 8, 2},   {9, 13, 1},    {14, 14, 3},
              {15, 15, 2},   {16, 16, 3},   {17, 17, 2},  {18, 18, 3}, {19, 19, 2},   {20, 20, 3},
              {21, 21, 2},   {22, 22, 3},   {23, 98, 0},  {99, 99, 2}, {100, 100, 4}, {101, 101, 5},
              {102, 102, 6}, {103, 103, 7}, {104, 104, 8}};
  uint32_t expected[105] = {};
  for (Row const& r : rows)
    for (int id = r.first; id <= r.last; ++id) expected[id] = r.type;
  for (int id = 0; id <= 104; ++id) EXPECT_EQ(expected[id], ToolTypeFromToolId(id)) << id;
  // Ids beyond either end of the table must give 0 too.
  for (int id : {-1, 105, 1000, INT32_MIN, INT32_MAX}) EXPECT_EQ(0u, ToolTypeFromToolId(id)) << id;
}

TEST(TypeTablesTest, ToolTypeFits) {
  // The rule is not symmetric: (3, 0) fits but (0, 3) does not.
  for (uint32_t p = 0; p <= 8; ++p) {
    EXPECT_EQ(p <= 2, ToolTypeFits(0, p)) << p;
    EXPECT_EQ(p <= 1, ToolTypeFits(1, p)) << p;
    for (uint32_t f = 2; f <= 8; ++f)
      EXPECT_EQ(p == 0 || p == f, ToolTypeFits(f, p)) << f << " " << p;
  }
}
