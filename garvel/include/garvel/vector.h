// Plane and space vectors of the geometry library, and the tolerance and orientation helpers that
// every other geometry operation builds on.
//
// Plain values on doubles: no state, no allocation, nothing validated, nothing thrown. Tolerances
// are absolute and always given by the caller. Safe to use from any thread.
#ifndef GARVEL_VECTOR_H
#define GARVEL_VECTOR_H

#include <cmath>
#include <iosfwd>

#include "garvel/export.h"

// Only the column vector types are named here; their full definition stays in the sources.
namespace Eigen {
template <typename Scalar, int Rows, int Cols, int Options, int MaxRows, int MaxCols>
class Matrix;
}

namespace garvel {

// Eigen::Matrix<double, 2, 1> and Eigen::Matrix<double, 3, 1> spelled with all their arguments.
using EigenVector2 = Eigen::Matrix<double, 2, 1, 0, 2, 1>;
using EigenVector3 = Eigen::Matrix<double, 3, 1, 0, 3, 1>;

// True when |a - b| < tol (strict); false when any argument is not a number.
inline bool tequals(double const& a, double const& b, double const& tol) {
  return tol > std::fabs(a - b);
}

// True when a lies below b by more than tol.
inline bool tlower(double const& a, double const& b, double const& tol) { return (a - b) < -tol; }

// -1, +1 or 0 (also for -0.0 and not-a-number).
inline double scalarSign(double const& v) {
  if (v < 0) return -1.0;
  if (v > 0) return 1.0;
  return 0.0;
}

// A point or vector in the plane. Aligned to 16 bytes so both components move as one pair (the GNU
// form of alignas(16), which cannot follow the export attribute).
struct GARVEL_EXPORT __attribute__((aligned(16))) Vector2 {
  double x;
  double y;

  Vector2() : x(0), y(0) {}
  Vector2(double x_, double y_) : x(x_), y(y_) {}
  Vector2(Vector2 const&) = default;
  Vector2& operator=(Vector2 const&) = default;
  Vector2(EigenVector2 const& v);

  Vector2 operator+(Vector2 const& o) const { return Vector2(x + o.x, y + o.y); }
  Vector2 operator-(Vector2 const& o) const { return Vector2(x - o.x, y - o.y); }
  Vector2 operator*(double const& s) const { return Vector2(s * x, s * y); }
  // Component-wise product, not the dot product.
  Vector2 operator*(Vector2 const& o) const { return Vector2(x * o.x, y * o.y); }

  // Compares the squared distance (not the distance) with tol.
  bool tequals(Vector2 const& o, double tol) const {
    double const dx = o.x - x, dy = o.y - y;
    return garvel::tequals(0, dx * dx + dy * dy, tol);
  }

  double magnitude() const { return std::sqrt(x * x + y * y); }
  double squaredMagnitude() const { return x * x + y * y; }
  double dotProduct(Vector2 const& o) const { return x * o.x + y * o.y; }
  double crossProduct(Vector2 const& o) const { return x * o.y - y * o.x; }

  // A zero vector gives not-a-number components.
  void normalise() {
    double const f = 1 / magnitude();
    x *= f;
    y *= f;
  }
  Vector2 unit() const {
    Vector2 v(*this);
    v.normalise();
    return v;
  }

  // The angle at the joint of two consecutive edges u then v, in [0, pi]: pi when v continues
  // straight on, 0 when it turns straight back. Does not read *this.
  double angleFromVector2s(Vector2 const& u, Vector2 const& v) const;
  // The angle at p2 between the directions to p1 and p3, in [0, pi]. Does not read *this.
  double angleFromPoint2s(Vector2 const& p1, Vector2 const& p2, Vector2 const& p3) const;

  // Rotations, radians, counter-clockwise with x right and y up.
  Vector2 rotate2d(double angle) const {
    double const c = std::cos(angle), s = std::sin(angle);
    return Vector2(c * x - s * y, s * x + c * y);
  }
  Vector2 rotate2d(Vector2 const& center, double angle) const {
    double const c = std::cos(angle), s = std::sin(angle);
    Vector2 const d = *this - center;
    return center + Vector2(c * d.x - s * d.y, s * d.x + c * d.y);
  }
  // The rotation whose cosine is c and sine is s.
  Vector2 rotate2d(double c, double s) const { return Vector2(x * c - y * s, y * c + x * s); }
  // The rotation whose cosine and sine are r.x and r.y.
  Vector2 rotate2d(Vector2 const& r) const { return Vector2(r.x * x - r.y * y, r.x * y + r.y * x); }
};

inline Vector2 operator*(double s, Vector2 const& v) { return Vector2(s * v.x, s * v.y); }
inline Vector2 operator-(Vector2 const& v) { return Vector2(-v.x, -v.y); }
inline bool operator==(Vector2 const& a, Vector2 const& b) { return a.x == b.x && a.y == b.y; }
inline bool operator!=(Vector2 const& a, Vector2 const& b) { return !(a == b); }

// A point or vector in space.
struct GARVEL_EXPORT Vector3 {
  double x;
  double y;
  double z;

  Vector3() : x(0), y(0), z(0) {}
  Vector3(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}
  Vector3(Vector3 const&) = default;
  Vector3& operator=(Vector3 const&) = default;
  Vector3(Vector2 const& v, double z_) : x(v.x), y(v.y), z(z_) {}
  Vector3(EigenVector3 const& v);
  Vector3& operator=(EigenVector3 const& v);

  Vector3 operator+(Vector3 const& o) const { return Vector3(x + o.x, y + o.y, z + o.z); }
  Vector3 operator-(Vector3 const& o) const { return Vector3(x - o.x, y - o.y, z - o.z); }
  Vector3 operator*(double const& s) const { return Vector3(s * x, s * y, s * z); }
  bool operator==(Vector3 const& o) const { return x == o.x && y == o.y && z == o.z; }
  bool operator!=(Vector3 const& o) const { return !(*this == o); }

  // Each component's difference is compared with tol.
  bool tequals(Vector3 const& o, double tol) const {
    return garvel::tequals(x, o.x, tol) && garvel::tequals(y, o.y, tol) &&
           garvel::tequals(z, o.z, tol);
  }

  double dotProduct(Vector3 const& o) const { return x * o.x + y * o.y + z * o.z; }
  Vector3 crossProduct(Vector3 const& o) const {
    return Vector3(y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x);
  }
  void crossProductUpdate(Vector3 const& o) { *this = crossProduct(o); }
  double magnitude() const { return std::sqrt(x * x + y * y + z * z); }
  double squaredMagnitude() const { return x * x + y * y + z * z; }
  Vector2 toVector2() const { return Vector2(x, y); }

  // A zero vector gives not-a-number components.
  void normalise() {
    double const f = 1 / magnitude();
    x *= f;
    y *= f;
    z *= f;
  }
  Vector3 unit() const {
    Vector3 v(*this);
    v.normalise();
    return v;
  }
  // As unit(), but the zero vector stays (0, 0, 0).
  Vector3 getNormal() const {
    if (magnitude() == 0) return Vector3();
    return unit();
  }
};

inline Vector3 operator*(double s, Vector3 const& v) { return Vector3(s * v.x, s * v.y, s * v.z); }

// Twice the signed area of the triangle a, b, c: positive when they turn counter-clockwise.
inline double AreaSign(Vector2 const& a, Vector2 const& b, Vector2 const& c) {
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

// True when a, b, c turn clockwise (strictly).
inline bool convexVertex(Vector2 const& a, Vector2 const& b, Vector2 const& c) {
  return AreaSign(a, b, c) < 0;
}

// "[x, y]" and "[x, y, z]" in the stream's own number format.
GARVEL_EXPORT std::ostream& operator<<(std::ostream& os, Vector2 const& v);
GARVEL_EXPORT std::ostream& operator<<(std::ostream& os, Vector3 const& v);

}  // namespace garvel

#endif
