/*
 * Intersects triangles with horizontal planes and reports the two ends of the cut segment. There
 * are two slicers: a strict one, which accepts only edges that truly cross the plane and which
 * cut() runs a second time slightly higher, and a tolerant one, which snaps corners close to the
 * plane onto it. Both return false without writing their outputs when there is no segment.
 */
#include "garvel/triangle.h"

#include <boost/throw_exception.hpp>
#include <stdexcept>

namespace garvel {

namespace {
// Heights closer than this to the cutting plane count as on it in sliceTriangle.
constexpr double kOnPlane = 0.000001;
// cut() retries this much higher when the plane meets a vertex or an edge exactly.
constexpr double kCutRetry = 0.0001;

Vector3 unitNormal(Vector3 const& p0, Vector3 const& p1, Vector3 const& p2) {
  Vector3 n = (p1 - p0).crossProduct(p2 - p0);
  n.normalise();
  return n;
}

// The point of the edge from a to b at height z (x and y interpolated, z set exactly).
Vector3 atHeight(Vector3 const& a, Vector3 const& b, double z) {
  // The ends must differ in height, or this divides by zero; sliceTriangle passes only ends on
  // opposite sides of the plane.
  double const t = (z - a.z) / (b.z - a.z);
  return Vector3(a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), z);
}
}  // namespace

Triangle3::Triangle3(Vector3 const& a, Vector3 const& b, Vector3 const& c) : v_{a, b, c} {
  Vector3 const n = unitNormal(a, b, c);
  // The product with the z axis is (n.y, -n.x, 0), a horizontal vector lying in the triangle's
  // plane, so it runs parallel to each horizontal cut. A normal of (0, -1, 0) gives (-1, 0, 0); a
  // horizontal triangle gives the zero vector.
  cut_direction_ = n.crossProduct(Vector3(0, 0, 1));
}

Vector3 Triangle3::normal() const { return unitNormal(v_[0], v_[1], v_[2]); }

// Corners are compared in stored order, so the same triangle starting from another corner is not
// equal.
bool Triangle3::tequals(Triangle3 const& o, double tol) const {
  return v_[0].tequals(o.v_[0], tol) && v_[1].tequals(o.v_[1], tol) && v_[2].tequals(o.v_[2], tol);
}

// Equal heights still select three different corners: for heights 2, 2, 1 the fifth branch gives
// p2, p1, p0.
void Triangle3::zSort(Vector3& lowest, Vector3& middle, Vector3& highest) const {
  Vector3 const& p0 = v_[0];
  Vector3 const& p1 = v_[1];
  Vector3 const& p2 = v_[2];
  Vector3 const *lo, *mid, *hi;
  if (p0.z < p1.z && p1.z < p2.z) {
    lo = &p0, mid = &p1, hi = &p2;
  } else if (p0.z < p1.z && p0.z < p2.z) {
    lo = &p0, mid = &p2, hi = &p1;
  } else if (p0.z < p1.z) {
    lo = &p2, mid = &p0, hi = &p1;
  } else if (p0.z < p2.z) {
    lo = &p1, mid = &p0, hi = &p2;
  } else if (p2.z < p1.z) {
    lo = &p2, mid = &p1, hi = &p0;
  } else {
    lo = &p1, mid = &p2, hi = &p0;
  }
  // Copied before the outputs are written, so an output that refers to a corner cannot spoil a
  // value still to be read.
  Vector3 const l = *lo, m = *mid, h = *hi;
  lowest = l;
  middle = m;
  highest = h;
}

bool Triangle3::cut(double z, Vector3& first, Vector3& second) const {
  // For heights 0, 1, 2 and z = 1 only the edge from 2 to 0 crosses strictly, so this fails; at
  // 1.0001 the edge from 1 to 2 rises through the plane and the retry succeeds. The points then
  // lie at the raised height.
  if (sliceTriangleAlternate(z, first, second)) return true;
  return sliceTriangleAlternate(z + kCutRetry, first, second);
}

bool Triangle3::sliceTriangleAlternate(double z, Vector3& first, Vector3& second) const {
  int rising = -1, falling = -1;
  for (int i = 0; i < 3; ++i) {
    Vector3 const& s = v_[i];
    Vector3 const& e = v_[(i + 1) % 3];
    if (s.z < z && z < e.z) rising = i;
    if (s.z > z && z > e.z) falling = i;
  }
  if (rising < 0 || falling < 0) return false;
  {
    Vector3 const& s = v_[rising];
    Vector3 const& e = v_[(rising + 1) % 3];
    double const t = (z - s.z) / (e.z - s.z);
    first = e * t + s * (1 - t);
  }
  {
    Vector3 const& s = v_[falling];
    Vector3 const& e = v_[(falling + 1) % 3];
    // Measured from the lower end, as for the rising edge. An edge shared by two triangles rises
    // in one and falls in the other, and both then compute the same point from the same
    // operations.
    double const t = (z - e.z) / (s.z - e.z);
    second = s * t + e * (1 - t);
  }
  return true;
}

bool Triangle3::sliceTriangle(double& z, Vector3& first, Vector3& second) const {
  Vector3 const& p0 = v_[0];
  Vector3 const& p1 = v_[1];
  Vector3 const& p2 = v_[2];
  // These exits compare without the tolerance: a triangle wholly above the plane is rejected even
  // if two corners are within kOnPlane of it.
  if (p0.z > z && p1.z > z && p2.z > z) return false;
  if (p0.z < z && p1.z < z && p2.z < z) return false;

  bool const on[3] = {garvel::tequals(p0.z, z, kOnPlane), garvel::tequals(p1.z, z, kOnPlane),
                      garvel::tequals(p2.z, z, kOnPlane)};
  int const count = int(on[0]) + int(on[1]) + int(on[2]);
  if (count == 3) return false;
  if (count == 2) {
    int const a = on[0] ? 0 : 1;
    int const b = on[2] ? 2 : 1;
    first = Vector3(v_[a].x, v_[a].y, z);
    second = Vector3(v_[b].x, v_[b].y, z);
    return true;
  }
  if (count == 1) {
    int const k = on[0] ? 0 : (on[1] ? 1 : 2);
    Vector3 const& a = v_[k == 0 ? 1 : 0];
    Vector3 const& b = v_[k == 2 ? 1 : 2];
    // Touching the plane with one corner only gives a point, not a segment.
    if ((a.z > z && b.z > z) || (a.z < z && b.z < z)) return false;
    first = Vector3(v_[k].x, v_[k].y, z);
    second = atHeight(a, b, z);
    return true;
  }
  auto sameSide = [z](Vector3 const& a, Vector3 const& b) {
    return (a.z > z && b.z > z) || (a.z < z && b.z < z);
  };
  Vector3 const *lone, *o1, *o2;
  if (sameSide(p0, p1)) {
    lone = &p2, o1 = &p0, o2 = &p1;
  } else if (sameSide(p0, p2)) {
    lone = &p1, o1 = &p0, o2 = &p2;
  } else if (sameSide(p1, p2)) {
    lone = &p0, o1 = &p1, o2 = &p2;
  } else {
    // Three comparable heights off the plane always have two on one side, so only a height that is
    // not a number leads here.
    return false;
  }
  first = atHeight(*lone, *o1, z);
  second = atHeight(*lone, *o2, z);
  return true;
}

void VertexNormTriangle3::setVertexNormal(unsigned int index, Vector3& normal) {
  if (index > 2) boost::throw_exception(std::out_of_range("setVertexNormal out of range"));
  normals_[index] = normal;
}

}  // namespace garvel
