/*
 * Pins down how a transform composes its parts and comes back out of a matrix, the texts and
 * numbers of the error types, and the table of file formats. Each test builds its own values; only
 * the format table is shared, through a reference to one object.
 */
#include <gtest/gtest.h>

#include "wrenna/connected_mesh.h"
#include "wrenna/file_format.h"
#include "wrenna/io_error.h"
#include "wrenna/transform.h"

using namespace LibWrenna;

TEST(TransformTest, AffineMatrix) {
  Transform const id;
  EXPECT_TRUE(id.asAffine3f().matrix().isApprox(Eigen::Matrix4f::Identity()));
  Eigen::Vector3f const p(1.5f, -2, 7);
  EXPECT_EQ(id.asAffine3f() * p, p);

  Transform t;
  t.translation = Eigen::Vector3f(1, 0, 0);
  t.updateScale(2, 2, 2);
  // The scale also multiplies the translation: the origin moves to 1, then doubles to 2.
  EXPECT_EQ(t.asAffine3f() * Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(2, 0, 0));

  // The quaternion is used as stored, not normalised.
  Transform q(Eigen::Vector3f(0, 0, 0), Eigen::Quaternionf(1, 0, 0, 1), Eigen::Vector3f(1, 1, 1));
  // With w = z = 1 the diagonal is 1 - 2z² = -1 and the off-diagonal 2wz = 2; a normalised
  // quaternion would give 0 and 1.
  Eigen::Matrix4f expected;
  expected << -1, -2, 0, 0, 2, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1;
  EXPECT_EQ(q.asAffine3f().matrix(), expected);

  // Scale before rotation, post-scale after translation.
  Transform s(Eigen::Vector3f(1, 2, 3), Eigen::Quaternionf(std::sqrt(0.5f), 0, 0, std::sqrt(0.5f)),
              Eigen::Vector3f(2, 1, 1));
  s.updateScale(1, 1, 10);
  // (1,0,0) scales to (2,0,0), turns 90° about z to (0,2,0), moves to (1,4,3), and the post-scale
  // makes z 30.
  Eigen::Vector3f const r = s.asAffine3f() * Eigen::Vector3f(1, 0, 0);
  EXPECT_NEAR(r.x(), 1, 1e-6);
  EXPECT_NEAR(r.y(), 4, 1e-6);
  EXPECT_NEAR(r.z(), 30, 1e-5);
  EXPECT_FALSE(s.mirrors());
  EXPECT_TRUE(
      Transform(Eigen::Vector3f::Zero(), Eigen::Quaternionf::Identity(), Eigen::Vector3f(-1, 1, 1))
          .mirrors());
}

TEST(TransformTest, MatrixDecomposition) {
  Transform const t(
      Eigen::Vector3f(1, 2, 3),
      Eigen::Quaternionf(Eigen::AngleAxisf(0.7f, Eigen::Vector3f(1, 2, 3).normalized())),
      Eigen::Vector3f(2, 3, 4));
  Transform const back(t.asAffine3f().matrix());
  EXPECT_TRUE(back.translation.isApprox(t.translation));
  EXPECT_TRUE(back.scale.isApprox(t.scale, 1e-5f));
  // A quaternion and its negative are the same rotation, so the sign of the dot product is
  // ignored.
  EXPECT_NEAR(std::fabs(back.rotation.dot(t.rotation)), 1.0f, 1e-5f);
  Eigen::Matrix4f bad = Eigen::Matrix4f::Identity();
  bad.col(0).setZero();
  try {
    // Braces are needed: Transform(bad); would declare a new variable named bad.
    Transform{bad};
    FAIL();
  } catch (MeshError const& e) {
    EXPECT_EQ(e.type(), MeshError::kDegenerateTransform);
  }
}

TEST(IOErrorTest, Texts) {
  IOError const e(IOError::kZipFileEmpty, "a.thing");
  EXPECT_EQ(e.formattedString(), "LibWrenna::IOError(kZipFileEmpty, \"a.thing\")");
  EXPECT_STREQ(e.what(), "IOError");
  // Numbers on both sides of the named types must give the fixed text.
  EXPECT_EQ(IOError(static_cast<IOError::Type>(7), "").typeString(), "Invalid IOError::Type");
  EXPECT_EQ(IOError(static_cast<IOError::Type>(-1), "").typeString(), "Invalid IOError::Type");
  EXPECT_EQ(IOError(IOError::kOpenMeshWriteError, "").typeString(), "kOpenMeshWriteError");
  EXPECT_EQ(MeshError(0).type(), MeshError::kVertexIndexOutOfRange);
}

TEST(FileFormatTest, Table) {
  auto const& all = allFileFormats();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all.front()->name, "Wavefront OBJ");
  EXPECT_EQ(all.back()->name, "Thing");
  EXPECT_EQ(&all, &allFileFormats());
  EXPECT_EQ(all[0], kFileFormatObj);
  EXPECT_EQ(all[4], kFileFormatStlBinary);
  EXPECT_EQ(kFileFormatInvalid->name, "<invalid>");
  for (char const* e : {"stl", "obj", "thing"}) EXPECT_TRUE(isExtensionReadable(e)) << e;
  // Matching is exact: lower case, without the dot.
  for (char const* e : {"ply", "STL", ".stl", "<invalid>", ""})
    EXPECT_FALSE(isExtensionReadable(e)) << e;
}
