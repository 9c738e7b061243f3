/*
 * Pins the machine error codes from three sides: the table of numbers and names, the enum
 * constants, and the text that MachineErrorToString returns. The table tests walk kErrorTable and
 * collect its entries into sets, so duplicates and gaps show up as differences in size or content.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>

#include "machine/error.h"

TEST(MachineErrorTable, CountsAndUniqueness) {
  EXPECT_EQ(machine::kErrorCount, 190u);
  std::size_t below = 0, above = 0;
  std::set<std::int32_t> numbers;
  std::set<std::string> names;
  for (const auto& e : machine::kErrorTable) {
    (e.number < 256 ? below : above)++;
    numbers.insert(e.number);
    names.insert(e.name);
  }
  EXPECT_EQ(below, 75u);
  EXPECT_EQ(above, 115u);
  // A set drops duplicates, so a size equal to the table's count proves that no number or name
  // occurs twice.
  EXPECT_EQ(numbers.size(), 190u);
  EXPECT_EQ(names.size(), 190u);
  // The table carries the name spelled kDiagnostisUknownTestError; this spelling must stay absent.
  EXPECT_EQ(names.count("kDiagnosticsUnknownTestError"), 0u);
}

TEST(MachineErrorTable, NamedRangesFromOkUp) {
  // The codes from 256 up, as ranges: every number in them is named, and nothing else from 256 up.
  const std::vector<std::pair<int, int>> ranges = {
      {256, 284},   {287, 290},   {295, 301},   {500, 501},   {504, 504},
      {900, 905},   {1001, 1001}, {1003, 1006}, {1008, 1046}, {1048, 1061},
      {1070, 1070}, {1100, 1100}, {1496, 1501}};
  // The ranges are inclusive and add up to 115 numbers, the count the first test expects from 256
  // up; a new code there changes both.
  std::set<int> expected;
  for (auto [lo, hi] : ranges)
    for (int n = lo; n <= hi; ++n) expected.insert(n);
  std::set<int> actual;
  for (const auto& e : machine::kErrorTable)
    if (e.number >= 256) actual.insert(e.number);
  EXPECT_EQ(actual, expected);
}

TEST(MachineErrorTable, EnumValues) {
  EXPECT_EQ(machine::kNone, 0);
  EXPECT_EQ(machine::kOk, 256);
  EXPECT_EQ(machine::kMorvelError, 500);
  EXPECT_EQ(machine::kZPause, 501);
  EXPECT_EQ(machine::kCriticalMorvelError, 1500);
  EXPECT_EQ(machine::kDiagnostisUknownTestError, 298);
  EXPECT_EQ(machine::kWifiPasswordInvalid, 902);
  EXPECT_EQ(machine::kThermocoupleOutOfRange, 66);
  EXPECT_EQ(machine::kPrintRaftDisabled, 1052);
  EXPECT_EQ(machine::kInsufficientUsbSpace, 1051);
  EXPECT_EQ(sizeof(machine::Error), 4u);
  EXPECT_EQ(machine::Worst(machine::kOk, machine::kInvalidAccelerationBufferSize),
            machine::kInvalidAccelerationBufferSize);
}

TEST(MachineErrorToString, Table) {
  // 0 is kNone in the enum and still gets the fallback text, as do numbers in gaps, such as 1047
  // between 1046 and 1048.
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {256, "machine::kOk"},
      {264, "machine::kJsonToolpathNothingParsed"},
      {276, "machine::kLocalEmpty"},
      {280, "machine::kParseMore"},
      {1011, "machine::kJsonToolpathParseError"},
      {298, "machine::kDiagnostisUknownTestError"},
      {1501, "machine::kMachineDriverFailure"},
      {261, "machine::kInvalidAccelerationBufferSize"},
      {0, "machine::Unknown or not implemented"},
      {149, "machine::Unknown or not implemented"},
      {255, "machine::Unknown or not implemented"},
      {285, "machine::Unknown or not implemented"},
      {1047, "machine::Unknown or not implemented"},
      {0xFFFFFFFFu, "machine::Unknown or not implemented"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(MachineErrorToString(code), text) << code;
}
