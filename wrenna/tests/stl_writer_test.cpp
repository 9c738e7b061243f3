/*
 * Compares the facets a mesh writes, as text and as binary records, with exact expected output.
 * The writers emit facets only, so a caller that needs a complete STL file has to add what goes
 * around them. The cases also cover transforms applied while writing, degenerate normals and
 * streams that fail.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "shapes.h"
#include "wrenna/io_error.h"
#include "wrenna/mesh.h"

using namespace LibWrenna;

namespace {

// Counterclockwise seen from above, so its normal is +z.
Mesh::Ptr triangle() {
  shapes::Shape s;
  s.v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  s.f = {{0, 1, 2}};
  ConnectedMesh m = shapes::toMesh(s);
  return Mesh::fromConnectedMesh(m);
}

std::string ascii(Mesh const& m, Transform const* t = nullptr) {
  std::ostringstream os;
  m.writeStlAscii(&os, t);
  return os.str();
}

}  // namespace

TEST(StlWriter, AsciiFacetByteForByte) {
  EXPECT_EQ(ascii(*triangle()),
            " facet normal 0.00000000 0.00000000 1.00000000\n"
            "  outer loop\n"
            "    vertex 0.00000000 0.00000000 0.00000000\n"
            "    vertex 1.00000000 0.00000000 0.00000000\n"
            "    vertex 0.00000000 1.00000000 0.00000000\n"
            "  endloop\n"
            " endfacet\n");
  // A translation moves the corners and leaves the normal alone.
  Transform move;
  move.translation = Eigen::Vector3f(1, 2, 3);
  EXPECT_EQ(ascii(*triangle(), &move),
            " facet normal 0.00000000 0.00000000 1.00000000\n"
            "  outer loop\n"
            "    vertex 1.00000000 2.00000000 3.00000000\n"
            "    vertex 2.00000000 2.00000000 3.00000000\n"
            "    vertex 1.00000000 3.00000000 3.00000000\n"
            "  endloop\n"
            " endfacet\n");
  EXPECT_EQ(ascii(*Mesh::emptyMesh("writer-empty", false)), "");
}

TEST(StlWriter, MirroredFacetsStillFaceOutward) {
  Transform mirror(Eigen::Vector3f::Zero(), Eigen::Quaternionf::Identity(),
                   Eigen::Vector3f(-1, 1, 1));
  // Mirrored in x, the corners in their old order would give a normal of -z. The writer has to
  // reverse the order, which puts the corner at x = -1 last, just before endloop.
  std::string const s = ascii(*triangle(), &mirror);
  EXPECT_EQ(s.substr(0, s.find('\n')), " facet normal 0.00000000 -0.00000000 1.00000000");
  EXPECT_NE(s.find("    vertex -1.00000000 0.00000000 0.00000000\n  endloop"), std::string::npos);
}

TEST(StlWriter, BinaryRecords) {
  ConnectedMesh c = shapes::toMesh(shapes::cube(2));
  Mesh::Ptr m = Mesh::fromConnectedMesh(c);
  std::ostringstream os;
  m->writeStlBinary(&os, nullptr);
  std::string const b = os.str();
  // Twelve triangles of 50 bytes each: 12 floats take 48, and two zero bytes follow.
  ASSERT_EQ(b.size(), 50u * 12);
  for (std::size_t r = 0; r < 12; ++r) {
    EXPECT_EQ(b[r * 50 + 48], 0);
    EXPECT_EQ(b[r * 50 + 49], 0);
  }
  // The first record: normal then the three corners of the first face, as 32-bit floats.
  float rec[12];
  std::memcpy(rec, b.data(), 48);
  // The edges (2, 2, 0) and (2, 0, 0) have the cross product (0, 0, -4), which is written at unit
  // length.
  float const expected[12] = {0, 0, -1, 0, 0, 0, 2, 2, 0, 2, 0, 0};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(rec[i], expected[i]) << i;
  std::ostringstream one;
  writeBinVector(&one, Eigen::Vector3f(1.5f, -2, 0));
  float v[3];
  std::memcpy(v, one.str().data(), 12);
  EXPECT_EQ(v[0], 1.5f);
  EXPECT_EQ(v[1], -2.0f);
}

TEST(StlWriter, NormalsAndFailedStreams) {
  EXPECT_EQ(calculateNormal({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), Eigen::Vector3f(0, 0, 1));
  // Equal corners span no area; dividing by that zero length would give NaN.
  EXPECT_EQ(calculateNormal({1, 1, 1}, {1, 1, 1}, {1, 1, 1}), Eigen::Vector3f(0, 0, 0));
  // A tiny facet's normal is left as computed.
  Eigen::Vector3f const tiny = calculateNormal({0, 0, 0}, {1e-4f, 0, 0}, {0, 1e-4f, 0});
  // The cross product is 1e-4 * 1e-4 = 1e-8; scaled to unit length it would be 1.
  EXPECT_FLOAT_EQ(tiny.z(), 1e-8f);
  // A stream that fails (a full disk) is reported, not taken for success.
  std::ostringstream bad;
  // The bit stays set, so both formats meet a stream that has already failed.
  bad.setstate(std::ios::badbit);
  for (bool binary : {false, true}) {
    try {
      if (binary)
        triangle()->writeStlBinary(&bad, nullptr);
      else
        triangle()->writeStlAscii(&bad, nullptr);
      ADD_FAILURE() << binary;
    } catch (IOError const& e) {
      EXPECT_EQ(e.type(), IOError::kOpenForWriteFailed);
    }
  }
}
