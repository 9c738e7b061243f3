// Triangles in space and their cuts by horizontal planes, the elementary step of slicing.
// Plain values: nothing allocated; only setVertexNormal throws (std::out_of_range).
#ifndef GARVEL_TRIANGLE_H
#define GARVEL_TRIANGLE_H

#include "garvel/export.h"
#include "garvel/vector.h"

namespace garvel {

class GARVEL_EXPORT Triangle3 {
 public:
  Triangle3() = default;
  // The vertex order fixes the normal: it points to the side from which they run
  // counter-clockwise.
  Triangle3(Vector3 const& a, Vector3 const& b, Vector3 const& c);
  Triangle3(Triangle3 const&) = default;
  Triangle3& operator=(Triangle3 const&) = default;

  // REQUIRES: i is 0, 1 or 2 (not checked).
  Vector3& operator[](unsigned int i) { return v_[i]; }
  Vector3 const& operator[](unsigned int i) const { return v_[i]; }

  // unit((P1 - P0) x (P2 - P0)); not-a-number for a degenerate triangle.
  Vector3 normal() const;
  // Horizontal, along the line where a horizontal plane cuts the triangle.
  Vector3 cutDirection() const { return cut_direction_; }

  // Vertex i against the other's vertex i, for i = 0, 1, 2.
  bool tequals(Triangle3 const& other, double tol) const;

  void zSort(Vector3& lowest, Vector3& middle, Vector3& highest) const;

  // sliceTriangleAlternate at z, and when that fails at z + 0.0001.
  bool cut(double z, Vector3& first, Vector3& second) const;
  // The cut at z from the rising to the falling edge (along the cut direction); false when the
  // plane misses the triangle, passes exactly through a vertex or holds an edge. On false the
  // outputs are not written.
  bool sliceTriangleAlternate(double z, Vector3& first, Vector3& second) const;
  // The cut at z, vertices within 0.000001 of the plane counting as on it. On false the outputs
  // are not written; z is not changed.
  bool sliceTriangle(double& z, Vector3& first, Vector3& second) const;

 private:
  Vector3 v_[3];
  Vector3 cut_direction_;
};

class GARVEL_EXPORT VertexNormTriangle3 : public Triangle3 {
 public:
  VertexNormTriangle3() = default;
  VertexNormTriangle3(Vector3 const& p0, Vector3 const& p1, Vector3 const& p2, Vector3 const& n0,
                      Vector3 const& n1, Vector3 const& n2)
      : Triangle3(p0, p1, p2), normals_{n0, n1, n2} {}

  // Throws std::out_of_range ("setVertexNormal out of range") for an index above 2.
  void setVertexNormal(unsigned int index, Vector3& normal);
  Vector3 const& vertexNormal(unsigned int index) const { return normals_[index]; }

 private:
  Vector3 normals_[3];
};

class GARVEL_EXPORT FaceNormTriangle3 : public Triangle3 {
 public:
  FaceNormTriangle3(Vector3 const& p0, Vector3 const& p1, Vector3 const& p2, Vector3 const& normal)
      : Triangle3(p0, p1, p2), normal_(normal) {}

  // The stored face normal (hides the computed one).
  Vector3 normal() const { return normal_; }

 private:
  Vector3 normal_;
};

}  // namespace garvel

#endif
