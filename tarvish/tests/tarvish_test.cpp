/*
 * Runs widen over a table of good and broken UTF-8, then tries hacked_fopen on a path that must
 * fail and on a non-ASCII one that is written, reopened and removed.
 */
#include "tarvish/tarvish.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

TEST(WidenTest, Conversions) {
  // One input literal is split after \xFF because the b that follows is a hex digit and would join
  // the escape; explicit lengths keep the embedded zero.
  struct Case {
    std::string in;
    std::wstring out;
  } const cases[] = {
      {"", L""},
      {"abc", L"abc"},
      {"\xC3\xA9", L"\u00E9"},
      {"a\xFF"
       "b",
       L"ab"},
      {"x\xC3", L"x"},                                       // cut off by the end
      {"\xF0\x9F\x98\x80", std::wstring(1, L'\U0001F600')},  // one code point above the BMP
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  int i = 0;
  for (auto const& c : cases) EXPECT_EQ(widen(c.in), c.out) << "case " << i++;
}

TEST(HackedFopenTest, MissingFileGivesNullAndErrno) {
  errno = 0;
  EXPECT_EQ(hacked_fopen("/nonexistent-dir-for-tarvish/none.stl", "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(HackedFopenTest, OpensUtf8PathForWritingAndReading) {
  std::string const path = testing::TempDir() + "tarvish-\xC3\xA9t\xC3\xA9-\xE6\xB8\xAC.bin";
  FILE* out = hacked_fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite("solid", 1, 5, out), 5u);
  std::fclose(out);
  FILE* in = hacked_fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  // Zero-filled, so the five bytes read are followed by a terminator for the string comparison.
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, in), 5u);
  EXPECT_STREQ(buf, "solid");
  std::fclose(in);
  std::remove(path.c_str());
}

}  // namespace
