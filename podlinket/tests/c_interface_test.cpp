/*
 * Exercises the C interface from three sides: a smoke routine with C linkage runs against a
 * temporary directory and its printed output is compared exactly, the record shared with C callers
 * is pinned byte by byte, and handle functions are called with null pointers. The three tests
 * share no state.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "podlinket/podlinket_c.h"
#include "podlinket/podlinket_reader.h"
#include "test_util.h"

extern "C" int podlinket_c_smoke(const char* dir);

using namespace podlinket_test;

TEST(CInterfaceTest, FromC) {
  TempDir dir;
  ::testing::internal::CaptureStdout();
  // The result is 0 on success, otherwise the line of the C source that failed, which the message
  // below passes on.
  int failedLine = podlinket_c_smoke(dir.path().c_str());
  // Capturing ends before the first expectation, because a failure report printed while stdout is
  // captured would be swallowed with it.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, failedLine) << "c_interface_smoke.c line " << failedLine;
  EXPECT_EQ(
      "ERROR: No toolpath file\nERROR: No toolpath file\n"
      "Adding small thumbnail\nAdding medium thumbnail\nAdding large thumbnail\n"
      "Adding small thumbnail\nAdding medium thumbnail\nAdding large thumbnail\n",
      out);
}

TEST(CInterfaceTest, RecordLayout) {
  using LibPodlinket::CInterfaceMetadata;
  // C callers find fields by position, so a reordered or resized field breaks them without a
  // compile error. The uuid, for example, spans 41 to 142: 101 bytes, enough for 100 characters
  // and a terminator.
  EXPECT_EQ(0u, offsetof(CInterfaceMetadata, tool_count));
  EXPECT_EQ(4u, offsetof(CInterfaceMetadata, extrusion_distance_mm));
  EXPECT_EQ(12u, offsetof(CInterfaceMetadata, extruder_temperature));
  EXPECT_EQ(20u, offsetof(CInterfaceMetadata, extrusion_mass_g));
  EXPECT_EQ(28u, offsetof(CInterfaceMetadata, chamber_temperature));
  EXPECT_EQ(32u, offsetof(CInterfaceMetadata, thing_id));
  EXPECT_EQ(36u, offsetof(CInterfaceMetadata, duration_s));
  EXPECT_EQ(40u, offsetof(CInterfaceMetadata, raft));
  EXPECT_EQ(41u, offsetof(CInterfaceMetadata, uuid));
  EXPECT_EQ(142u, offsetof(CInterfaceMetadata, material));
  EXPECT_EQ(244u, offsetof(CInterfaceMetadata, tool_type));
  EXPECT_EQ(252u, offsetof(CInterfaceMetadata, bot_type));
  EXPECT_EQ(256u, offsetof(CInterfaceMetadata, bounding_box_x_min));
  EXPECT_EQ(276u, offsetof(CInterfaceMetadata, bounding_box_z_max));
  EXPECT_EQ(280u, offsetof(CInterfaceMetadata, file_size));
  EXPECT_EQ(284u, sizeof(CInterfaceMetadata));
  EXPECT_EQ(1u, sizeof(bool));
  EXPECT_EQ(4u, sizeof(LibPodlinket::PodlinketReader::Error));
}

TEST(CInterfaceTest, NullArgumentsAreHarmless) {
  using namespace LibPodlinket;
  EXPECT_FALSE(UnzipMetadata(nullptr));
  EXPECT_FALSE(IsValid(nullptr));
  EXPECT_FALSE(Zip(nullptr));
  EXPECT_EQ(PODLINKET_NO_METADATA, GetMetadata(nullptr, nullptr));
  EXPECT_EQ(PODLINKET_NO_METADATA, DoesMetadataMatch(nullptr, nullptr));
  EXPECT_EQ(PODLINKET_NO_METADATA, GetSliceProfile(nullptr, nullptr));
  // The void calls pass simply by returning.
  SetToolpathFile(nullptr, "x");
  PodlinketWriterHandle* w = NewPodlinketWriter(nullptr);
  ASSERT_NE(nullptr, w);
  SetMetadataFile(w, nullptr);
  SetThumbnailDirectory(w, nullptr);
  DestroyPodlinketWriter(w);
}
