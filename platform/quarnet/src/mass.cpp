// Centres of the enclosed solid and of the surface.
#include "internal.h"
#include "quarnet/quarnet.h"

namespace LibWrenna {

using namespace quarnet::detail;

namespace {
// A point of the shell, subtracted before summing so large offsets do not eat the precision.
Mesh::Point reference(Mesh const& m) {
  for (auto v : m.vertices()) return m.point(v);
  return Mesh::Point(0, 0, 0);
}
garvel::Vector3 toVector(Mesh::Point const& p) { return garvel::Vector3(p[0], p[1], p[2]); }
}  // namespace

garvel::Vector3 ConnectedMesh::getCenterOfMass(double* weight) const {
  Point const r = reference(*this);
  double volume = 0;
  Point sum(0, 0, 0);
  for (auto f : faces()) {
    VH c[3];
    corners(*this, f, c);
    Point const a = point(c[0]) - r, b = point(c[1]) - r, d = point(c[2]) - r;
    double const v = (a | (b % d)) / 6.0;
    volume += v;
    sum += (a + b + d) * (v / 4.0);
  }
  if (weight) *weight = volume;
  if (volume == 0) {
    double area = 0;
    return getShellCenterOfMass(&area);
  }
  return toVector(r + sum / volume);
}

garvel::Vector3 ConnectedMesh::getShellCenterOfMass(double* weight) const {
  Point const r = reference(*this);
  double area = 0;
  Point sum(0, 0, 0);
  for (auto f : faces()) {
    VH c[3];
    corners(*this, f, c);
    Point const a = point(c[0]) - r, b = point(c[1]) - r, d = point(c[2]) - r;
    double const s = ((b - a) % (d - a)).norm() / 2;
    area += s;
    sum += (a + b + d) * (s / 3.0);
  }
  if (weight) *weight = area;
  if (area == 0) {
    // No area: the mean of the corners.
    Point mean(0, 0, 0);
    std::size_t n = 0;
    for (auto v : vertices()) {
      mean += point(v) - r;
      ++n;
    }
    return toVector(n ? r + mean / static_cast<double>(n) : r);
  }
  return toVector(r + sum / area);
}

}  // namespace LibWrenna

namespace quarnet {

double signedVolume(LibWrenna::ConnectedMesh const& m) {
  double volume = 0;
  m.getCenterOfMass(&volume);
  return volume;
}

}  // namespace quarnet
