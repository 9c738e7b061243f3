// Ray picking: where a ray first meets a mesh's surface. A ray is an origin o and a direction d;
// a hit's parameter t counts in lengths of d (the point is o + t d). Only hits at t >= 0, in
// front of the origin, count.
//
// Mesh::intersectRay tests every face; RayPicker builds a bounding-volume tree of a mesh once
// and answers each later pick in about logarithmic time.
#ifndef WRENNA_RAY_PICK_H
#define WRENNA_RAY_PICK_H

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "wrenna/export.h"
#include "wrenna/mesh.h"
#include "wrenna/scene.h"

namespace LibWrenna {

// Woo's test of a ray against a box (min, max); *hit receives where the ray enters it, or the
// origin when it starts inside.
template <typename T>
bool intersectRayAabb(Eigen::Matrix<T, 3, 1> const& o, Eigen::Matrix<T, 3, 1> const& d,
                      Eigen::Matrix<T, 3, 1> const& min, Eigen::Matrix<T, 3, 1> const& max,
                      Eigen::Matrix<T, 3, 1>* hit) {
  enum { kBelow, kAbove, kWithin };
  int side[3];
  T candidate[3] = {0, 0, 0};
  bool inside = true;
  for (int i = 0; i < 3; ++i) {
    if (o[i] < min[i]) {
      side[i] = kBelow;
      candidate[i] = min[i];
      inside = false;
    } else if (o[i] > max[i]) {
      side[i] = kAbove;
      candidate[i] = max[i];
      inside = false;
    } else {
      side[i] = kWithin;
    }
  }
  if (inside) {
    *hit = o;
    return true;
  }
  double distance[3];
  for (int i = 0; i < 3; ++i)
    distance[i] = (side[i] != kWithin && d[i] != 0)
                      ? (static_cast<double>(candidate[i]) - o[i]) / static_cast<double>(d[i])
                      : -1.0;
  int axis = 0;
  if (distance[1] > distance[axis]) axis = 1;
  if (distance[2] > distance[axis]) axis = 2;
  if (distance[axis] < 0) return false;
  for (int i = 0; i < 3; ++i) {
    if (i == axis) {
      (*hit)[i] = candidate[i];
    } else {
      (*hit)[i] = static_cast<T>(o[i] + distance[axis] * d[i]);
      if ((*hit)[i] < min[i] || (*hit)[i] > max[i]) return false;
    }
  }
  return true;
}

// Moeller and Trumbore's test of a ray against the triangle a, b, c (both faces); *t, *u and *v
// receive the ray parameter and the barycentric coordinates of b and c. The sign of t is not
// tested here; the bounds u, v >= 0 and u + v <= 1 are inclusive.
template <typename T>
bool intersectRayTriangle(Eigen::Matrix<T, 3, 1> const& o, Eigen::Matrix<T, 3, 1> const& d,
                          Eigen::Matrix<T, 3, 1> const& a, Eigen::Matrix<T, 3, 1> const& b,
                          Eigen::Matrix<T, 3, 1> const& c, T* t, T* u, T* v) {
  Eigen::Matrix<T, 3, 1> const e1 = b - a, e2 = c - a;
  Eigen::Matrix<T, 3, 1> const p = d.cross(e2);
  T const det = e1.dot(p);
  if (det > T(-1e-6) && det < T(1e-6)) return false;
  T const inv = T(1) / det;
  Eigen::Matrix<T, 3, 1> const s = o - a;
  *u = s.dot(p) * inv;
  if (*u < 0 || *u > 1) return false;
  Eigen::Matrix<T, 3, 1> const q = s.cross(e1);
  *v = d.dot(q) * inv;
  if (*v < 0 || *u + *v > 1) return false;
  *t = e2.dot(q) * inv;
  return true;
}

// The nearest hit of the ray, in world coordinates, on any instance (each mesh under its
// transform). *which receives the instance's index. False (t and which untouched) on a miss.
WRENNA_EXPORT bool intersectRayInstances(InstanceVector const& instances, Eigen::Vector3f const& o,
                                         Eigen::Vector3f const& d, float* t, std::size_t* which);

// A bounding-volume tree over the faces of one mesh, in the mesh's coordinates. A snapshot:
// later changes of the mesh are not seen.
class WRENNA_EXPORT RayPicker {
 public:
  explicit RayPicker(Mesh const& mesh);
  ~RayPicker();
  RayPicker(RayPicker&&) noexcept;
  RayPicker& operator=(RayPicker&&) noexcept;

  // As Mesh::intersectRay: true with the nearest t >= 0; t = -1 when the ray meets the box but no
  // face; t untouched when it misses the box. *face, when given, receives the index of the face
  // hit, counting the faces of all shells in order.
  bool intersectRay(Eigen::Vector3f const& o, Eigen::Vector3f const& d, float* t,
                    std::uint32_t* face = nullptr) const;
  std::size_t faceCount() const;

 private:
  struct WRENNA_HIDDEN Tree;
  std::unique_ptr<Tree> tree_;
};

}  // namespace LibWrenna

#endif
