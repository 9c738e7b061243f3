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
  // Plain doubles in the order of the vector expression (a | (b % d)) / 6 and
  // sum += (a + b + d) * (v / 4): the same sums to the last bit, without the vector temporaries
  // (this runs over every face of every shell read).
  double volume = 0, sx = 0, sy = 0, sz = 0;
  std::size_t const nf = n_faces();
  for (std::size_t i = 0; i < nf; ++i) {
    FH const f(static_cast<int>(i));
    if (status(f).deleted()) continue;
    VH c[3];
    corners(*this, f, c);
    Point const& pa = point(c[0]);
    Point const& pb = point(c[1]);
    Point const& pd = point(c[2]);
    double const ax = pa[0] - r[0], ay = pa[1] - r[1], az = pa[2] - r[2];
    double const bx = pb[0] - r[0], by = pb[1] - r[1], bz = pb[2] - r[2];
    double const dx = pd[0] - r[0], dy = pd[1] - r[1], dz = pd[2] - r[2];
    double const cx = by * dz - bz * dy, cy = bz * dx - bx * dz, cz = bx * dy - by * dx;
    double const v = (ax * cx + ay * cy + az * cz) / 6.0;
    volume += v;
    double const w = v / 4.0;
    sx += (ax + bx + dx) * w;
    sy += (ay + by + dy) * w;
    sz += (az + bz + dz) * w;
  }
  if (weight) *weight = volume;
  if (volume == 0) {
    double area = 0;
    return getShellCenterOfMass(&area);
  }
  return toVector(r + Point(sx, sy, sz) / volume);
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
