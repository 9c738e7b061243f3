// Solids for the orientation tests: straight extrusions of polygons, made here.
#ifndef WRENNA_TESTS_ORIENT_SHAPES_H
#define WRENNA_TESTS_ORIENT_SHAPES_H

#include <array>
#include <vector>

#include "shapes.h"
#include "wrenna/mesh.h"

namespace orient_shapes {

// The counter-clockwise polygon (star-shaped from its first corner) extruded from z = 0 to
// z = depth, every face wound outward. With `turn` the axes are cycled, (x, y, z) -> (z, x, y),
// so the extrusion runs along x and the polygon stands in the y-z plane.
inline shapes::Shape extrusion(std::vector<std::array<double, 2>> const& poly, double depth,
                               bool turn = false) {
  shapes::Shape s;
  int const n = static_cast<int>(poly.size());
  for (double z : {0.0, depth})
    for (auto const& p : poly) {
      if (turn)
        s.v.push_back({z, p[0], p[1]});
      else
        s.v.push_back({p[0], p[1], z});
    }
  for (int i = 1; i + 1 < n; ++i) {
    s.f.push_back({0, i + 1, i});          // bottom, facing down
    s.f.push_back({n, n + i, n + i + 1});  // top, facing up
  }
  for (int i = 0; i < n; ++i) {
    int const j = (i + 1) % n;
    s.f.push_back({i, j, n + j});
    s.f.push_back({i, n + j, n + i});
  }
  return s;
}

// An L of two arms `arm` thick and `size` long, `depth` deep, its inner corner first.
inline shapes::Shape lShape(double size, double arm, double depth, bool turn = false) {
  return extrusion({{arm, arm}, {arm, size}, {0, size}, {0, 0}, {size, 0}, {size, arm}}, depth,
                   turn);
}

// A horizontal triangular prism along x resting on its lowest edge (y = 0, z = 0), its two lower
// faces at 45 degrees to the vertical.
inline shapes::Shape restingPrism(double length = 40) {
  return extrusion({{0, 0}, {10, 10}, {-10, 10}}, length, true);
}

inline LibWrenna::Mesh::Ptr meshOf(shapes::Shape const& s) {
  LibWrenna::ConnectedMesh m = shapes::toMesh(s);
  return LibWrenna::Mesh::fromConnectedMesh(m);
}

}  // namespace orient_shapes

#endif
