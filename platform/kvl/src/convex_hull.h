// The convex hull of a point set in 3-D and its flat faces, for the poses in which a model comes to
// rest on the plate.
#ifndef KVL_CONVEX_HULL_H
#define KVL_CONVEX_HULL_H

#include <Eigen/Core>
#include <array>
#include <vector>

namespace kvl {
namespace detail {

// A triangulated convex hull: outward triangles (counter-clockwise seen from outside) over the
// corners in `points`, each with the triangle across its edges k -> k+1.
struct ConvexHull {
  std::vector<Eigen::Vector3d> points;
  std::vector<std::array<int, 3>> triangles;
  std::vector<std::array<int, 3>> neighbours;
  // The points lie within the tolerance of one plane (or line, or point): no triangles. For a flat
  // set, `flatNormal` is that plane's unit normal; zero when the set is thinner still.
  bool flat = false;
  Eigen::Vector3d flatNormal = Eigen::Vector3d::Zero();
};

// Quickhull with a thick plane: a point less than `tolerance` outside the hull found so far counts
// as inside, so every hull face lies within `tolerance` of the exact hull and nearly coplanar
// points (duplicates, flat faces written in single precision) add no corners. Which faces a point
// sees is decided exactly, on the points moved to a fine grid (a 2^30th of their extent), so the
// hull is always a closed convex surface. The result depends only on the points and their order.
ConvexHull convexHull(std::vector<Eigen::Vector3d> const& points, double tolerance);

// A flat face of a hull: adjacent hull triangles whose corners lie within `tolerance` of the
// plane of the largest of them, merged.
struct HullFace {
  Eigen::Vector3d normal;  // outward, unit
  double area = 0;
  std::vector<std::array<Eigen::Vector3d, 3>> triangles;
  // Whether `p`, moved along the normal into the face's plane, lies on the face.
  bool holds(Eigen::Vector3d const& p) const;
};

// The flat faces of `hull`, in the order of their largest triangles, largest first; for a flat
// hull its two sides, each of the triangles of a fan over the set's outline.
std::vector<HullFace> hullFaces(ConvexHull const& hull, double tolerance);

}  // namespace detail
}  // namespace kvl

#endif
