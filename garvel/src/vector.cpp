// Out-of-line parts of the vectors: the Eigen conversions, angles and text output.
#include "garvel/vector.h"

#include <Eigen/Core>
#include <algorithm>
#include <ostream>
#include <type_traits>

namespace garvel {

// The build stops here if the header's names no longer match Eigen's own types, on which the
// conversions below rely.
static_assert(std::is_same<EigenVector2, Eigen::Matrix<double, 2, 1>>::value,
              "EigenVector2 must name Eigen's 2-vector of doubles");
static_assert(std::is_same<EigenVector3, Eigen::Matrix<double, 3, 1>>::value,
              "EigenVector3 must name Eigen's 3-vector of doubles");

namespace {
constexpr double kPi = 3.141592653589793;

double jointAngle(Vector2 const& u, Vector2 const& v) {
  // A zero-length vector makes this 0 / 0, and the not-a-number passes through both clamps to the
  // result.
  double c = u.dotProduct(v) / (u.magnitude() * v.magnitude());
  // Rounding can push the cosine just past 1 or -1, where acos has no value.
  c = std::min(c, 1.0);
  c = std::max(c, -1.0);
  // Equal directions give pi and opposite ones 0.
  return kPi - std::acos(c);
}
}  // namespace

Vector2::Vector2(EigenVector2 const& v) : x(v(0)), y(v(1)) {}

Vector3::Vector3(EigenVector3 const& v) : x(v(0)), y(v(1)), z(v(2)) {}

Vector3& Vector3::operator=(EigenVector3 const& v) {
  // The source is this vector's own storage, so there is nothing to copy.
  if (static_cast<void const*>(v.data()) == static_cast<void const*>(&x)) return *this;
  x = v(0);
  y = v(1);
  z = v(2);
  return *this;
}

double Vector2::angleFromVector2s(Vector2 const& u, Vector2 const& v) const {
  return jointAngle(u, v);
}

double Vector2::angleFromPoint2s(Vector2 const& p1, Vector2 const& p2, Vector2 const& p3) const {
  // Both differences point backwards along the path, so the result is the angle at p2: (0, 0), (1,
  // 0), (1, 1) gives pi / 2.
  return jointAngle(p1 - p2, p2 - p3);
}

std::ostream& operator<<(std::ostream& os, Vector2 const& v) {
  return os << "[" << v.x << ", " << v.y << "]";
}

std::ostream& operator<<(std::ostream& os, Vector3 const& v) {
  return os << "[" << v.x << ", " << v.y << ", " << v.z << "]";
}

}  // namespace garvel
