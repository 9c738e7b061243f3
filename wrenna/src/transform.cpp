/*
 * Converts between a 4x4 matrix and a transform held as separate translation, rotation, scale and
 * post-scale. convertMatrix4x4ToAffine3f takes a matrix apart and asAffine3f composes one again;
 * the matrix constructor relies on the first, and mirrors judges the result of the second. A
 * composed transform scales a point, rotates it, moves it and last multiplies it by postScale,
 * which the constructors leave at 1.
 */
#include "wrenna/transform.h"

#include <Eigen/LU>
#include <boost/throw_exception.hpp>
#include <cfloat>
#include <cmath>
#include <iostream>

#include "wrenna/connected_mesh.h"

namespace LibWrenna {

Transform::Transform()
    : translation(0, 0, 0), rotation(1, 0, 0, 0), scale(1, 1, 1), postScale(1, 1, 1) {}

Transform::Transform(Eigen::Vector3f const& t, Eigen::Quaternionf const& r,
                     Eigen::Vector3f const& s)
    : translation(t), rotation(r), scale(s), postScale(1, 1, 1) {}

Transform::Transform(Eigen::Matrix4f const& matrix)
    : Transform(convertMatrix4x4ToAffine3f(matrix)) {}

// Replaces the earlier post-scale instead of multiplying into it: calling this twice with 2 still
// only doubles.
void Transform::updateScale(float x, float y, float z) { postScale = Eigen::Vector3f(x, y, z); }

Eigen::Affine3f Transform::asAffine3f() const {
  // The formulas below give a pure rotation only for a unit quaternion; nothing here normalizes
  // it.
  float const x = rotation.x(), y = rotation.y(), z = rotation.z(), w = rotation.w();
  Eigen::Matrix3f r;
  r(0, 0) = 1 - 2 * (y * y + z * z);
  r(0, 1) = 2 * (x * y - w * z);
  r(0, 2) = 2 * (x * z + w * y);
  r(1, 0) = 2 * (x * y + w * z);
  r(1, 1) = 1 - 2 * (x * x + z * z);
  r(1, 2) = 2 * (y * z - w * x);
  r(2, 0) = 2 * (x * z - w * y);
  r(2, 1) = 2 * (y * z + w * x);
  r(2, 2) = 1 - 2 * (x * x + y * y);
  Eigen::Affine3f a = Eigen::Affine3f::Identity();
  for (int i = 0; i < 3; ++i) {
    // scale multiplies columns and so acts before the rotation; postScale multiplies rows and so
    // acts after it, on the translation too: an offset of 10 with a postScale of 2 becomes 20.
    for (int j = 0; j < 3; ++j) a.matrix()(i, j) = postScale[i] * r(i, j) * scale[j];
    a.matrix()(i, 3) = postScale[i] * translation[i];
  }
  return a;
}

// The sign covers scale and postScale together: two negative factors cancel out, and a zero factor
// counts as not mirroring.
bool Transform::mirrors() const { return asAffine3f().linear().determinant() < 0; }

Transform convertMatrix4x4ToAffine3f(Eigen::Matrix4f const& m) {
  Transform t;
  t.translation = Eigen::Vector3f(m(0, 3), m(1, 3), m(2, 3));
  Eigen::Vector3f const c0 = m.block<3, 1>(0, 0), c1 = m.block<3, 1>(0, 1),
                        c2 = m.block<3, 1>(0, 2);
  float const sx = c0.norm();
  // Removes from the second column its part along the first, so that shear is dropped: (1,0,0) and
  // (1,1,0) leave (0,1,0).
  Eigen::Vector3f const c1p = c1 - (c0.dot(c1) / c0.squaredNorm()) * c0;
  float const sy = c1p.norm();
  Eigen::Vector3f const c2p = c2 - (c1p.dot(c2) / c1p.squaredNorm()) * c1p;
  float const sz = c2p.norm();
  float const eps = static_cast<float>(DBL_EPSILON);
  // Written as negated comparisons so that NaN is refused too; a zero first column produces it
  // through the division by its squared norm.
  if (!(sx >= eps) || !(sy >= eps) || !(sz >= eps)) {
    std::cerr << "Transform convertMatrix4x4ToAffine3f: "
              << "Degenerate rotation matrix" << std::endl;
    boost::throw_exception(MeshError(MeshError::kDegenerateTransform));
  }
  // A mirroring matrix has no rotation quaternion: keep the mirror as a negative z scale.
  float const handed = m.block<3, 3>(0, 0).determinant() < 0 ? -1.0f : 1.0f;
  t.scale = Eigen::Vector3f(sx, sy, handed * sz);
  Eigen::Matrix3f r;
  // For the diagonal (1,1,-2), handed is -1 and sz is 2: the scale becomes (1,1,-2), the third
  // column (0,0,1), and the rotation is the identity.
  r.col(0) = c0 / sx;
  r.col(1) = c1p / sy;
  r.col(2) = c2p / (handed * sz);
  // The branches pick a quaternion component that is not near zero, take it from the diagonal and
  // divide by four times its value, so s stays well away from zero.
  float const trace = r(0, 0) + r(1, 1) + r(2, 2);
  float x, y, z, w;
  if (trace > 0) {
    float const s = 2 * std::sqrt(trace + 1);
    w = s / 4;
    x = (r(2, 1) - r(1, 2)) / s;
    y = (r(0, 2) - r(2, 0)) / s;
    z = (r(1, 0) - r(0, 1)) / s;
  } else if (r(0, 0) > r(1, 1) && r(0, 0) > r(2, 2)) {
    float const s = 2 * std::sqrt(1 + r(0, 0) - r(1, 1) - r(2, 2));
    x = s / 4;
    y = (r(0, 1) + r(1, 0)) / s;
    z = (r(0, 2) + r(2, 0)) / s;
    w = (r(2, 1) - r(1, 2)) / s;
  } else if (r(1, 1) > r(2, 2)) {
    float const s = 2 * std::sqrt(1 + r(1, 1) - r(0, 0) - r(2, 2));
    y = s / 4;
    x = (r(0, 1) + r(1, 0)) / s;
    z = (r(1, 2) + r(2, 1)) / s;
    w = (r(0, 2) - r(2, 0)) / s;
  } else {
    float const s = 2 * std::sqrt(1 + r(2, 2) - r(0, 0) - r(1, 1));
    z = s / 4;
    x = (r(0, 2) + r(2, 0)) / s;
    y = (r(1, 2) + r(2, 1)) / s;
    w = (r(1, 0) - r(0, 1)) / s;
  }
  t.rotation = Eigen::Quaternionf(w, x, y, z);
  return t;
}

}  // namespace LibWrenna
