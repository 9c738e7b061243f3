/*
 * Pins the value semantics of MachineName: a default-built one is invalid, distinct from a valid
 * one that holds empty text, and comparison works on exact bytes. Equality, copying and ordering
 * are each tried with both states.
 */
#include "tressolin/machine_name.h"

#include <gtest/gtest.h>

using tressolin::MachineName;

TEST(MachineNameTest, ValidityAndEquality) {
  MachineName none, other;
  MachineName empty(std::string(""));
  EXPECT_FALSE(none.valid());
  EXPECT_TRUE(none.name().empty());
  EXPECT_TRUE(empty.valid());
  EXPECT_TRUE(none == other);
  EXPECT_FALSE(none == empty);
  EXPECT_TRUE(MachineName("Printer") == MachineName("Printer"));
  EXPECT_FALSE(MachineName("Printer") == MachineName("printer"));
}

TEST(MachineNameTest, CopyAndAssign) {
  MachineName a("alpha");
  MachineName copy(a);
  EXPECT_TRUE(copy.valid());
  EXPECT_EQ("alpha", copy.name());
  copy = MachineName();
  EXPECT_FALSE(copy.valid());
  EXPECT_TRUE(copy.name().empty());
  EXPECT_EQ("alpha", a.name());  // copies share nothing
  // Self-assignment must leave the invalid state as it was.
  copy = copy;
  EXPECT_FALSE(copy.valid());
}

TEST(MachineNameTest, Order) {
  MachineName none;
  struct {
    std::string smaller, larger;
  } const cases[] = {
      {"abc", "abd"},                 // last byte differs
      {"ab", "abc"},                  // a prefix first
      {"", "a"},                      // the empty name is valid and smallest
      {"z", std::string("\x80", 1)},  // bytes compare as unsigned
      {std::string("a\0", 2), "a\x01"},
  };
  for (auto const& c : cases) {
    EXPECT_TRUE(MachineName(c.smaller) < MachineName(c.larger)) << c.smaller << " < " << c.larger;
    // The reverse check keeps the order strict: a comparison that answered true both ways would
    // pass the line above and break sorted containers.
    EXPECT_FALSE(MachineName(c.larger) < MachineName(c.smaller)) << c.larger;
  }
  EXPECT_TRUE(none < MachineName(""));
  EXPECT_FALSE(MachineName("") < none);
  // Two invalid names are equivalent, neither being smaller.
  EXPECT_FALSE(none < MachineName());
  EXPECT_FALSE(MachineName("a") < MachineName("a"));
}
