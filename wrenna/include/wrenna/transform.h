// Where and how one copy of a mesh stands: translation, rotation and two per-axis scales.
// A plain value of public fields; stored at 16-byte alignment (the quaternion is aligned), so
// containers of records holding one need an aligned allocator.
#ifndef WRENNA_TRANSFORM_H
#define WRENNA_TRANSFORM_H

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "wrenna/export.h"

namespace LibWrenna {

struct WRENNA_EXPORT Transform {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  Eigen::Vector3f translation;
  // Stored x, y, z, w; used as stored, never normalised.
  Eigen::Quaternionf rotation;
  // Applied before the rotation.
  Eigen::Vector3f scale;
  // Applied after the translation, about the origin; set by updateScale.
  Eigen::Vector3f postScale;

  Transform();
  Transform(Eigen::Vector3f const& translation, Eigen::Quaternionf const& rotation,
            Eigen::Vector3f const& scale);
  // Decomposes a 4x4 matrix (convertMatrix4x4ToAffine3f). Throws MeshError of type 2 when the
  // matrix is degenerate.
  explicit Transform(Eigen::Matrix4f const& matrix);

  void updateScale(float x, float y, float z);
  // diag(postScale) * R * diag(scale) with translation diag(postScale) * translation, all in
  // single precision; R from the quaternion as stored.
  Eigen::Affine3f asAffine3f() const;
  // Whether the transform mirrors (its linear part has a negative determinant).
  bool mirrors() const;
};

// Translation, Gram-Schmidt scale and rotation quaternion of a 4x4 matrix (its fourth row is
// ignored). A scale below the double epsilon, or not a number, is degenerate: the message goes to
// the standard error stream and MeshError of type 2 is thrown.
WRENNA_EXPORT Transform convertMatrix4x4ToAffine3f(Eigen::Matrix4f const& matrix);

}  // namespace LibWrenna

#endif
