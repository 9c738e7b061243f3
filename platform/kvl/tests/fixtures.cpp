/*
 * Builds small closed solids, plus one loose triangle soup, as triangle lists in memory and saves
 * them as binary STL. The write functions append to a local vector through the helpers, turn the
 * corners where a pose is asked for, and hand the list to writeStl last. The order of a triangle's
 * three corners is the only record of which side is outside, since the stored normals are zero, so
 * a change to the index order changes the solid. turnStl goes the other way: it loads a file that
 * must already exist, turns it and overwrites it. TempDir owns a folder for such files and deletes
 * it when it goes out of scope.
 */
#include "fixtures.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kvltest {

namespace {

using V = std::array<float, 3>;
using Tri = std::array<V, 3>;

// Layout: 80 header bytes, a 4-byte count, then 50 bytes per triangle (12 for the normal, 36 for
// the corners, 2 for the attribute). A box of 12 triangles therefore takes 84 + 600 = 684 bytes.
// Numbers are written in the machine's own byte order, which matches STL on little-endian hosts.
void writeStl(std::string const& path, std::vector<Tri> const& tris) {
  std::ofstream out(path, std::ios::binary);
  char header[80] = {};
  out.write(header, 80);
  std::uint32_t const n = static_cast<std::uint32_t>(tris.size());
  out.write(reinterpret_cast<char const*>(&n), 4);
  for (Tri const& t : tris) {
    // A zero normal leaves it to the reader to derive the direction from the corner order.
    float normal[3] = {0, 0, 0};
    out.write(reinterpret_cast<char const*>(normal), 12);
    for (V const& v : t) out.write(reinterpret_cast<char const*>(v.data()), 12);
    std::uint16_t attr = 0;
    out.write(reinterpret_cast<char const*>(&attr), 2);
  }
  // A failed open or write leaves the stream in its failed state and later writes do nothing, so
  // one test after the loop also notices an earlier failure.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Twelve outward triangles of the box [x0, x1] x [y0, y1] x [z0, z1].
void addBox(std::vector<Tri>& tris, float x0, float y0, float z0, float x1, float y1, float z1) {
  // Corners 0 to 3 run counter-clockwise around the bottom as seen from above, and 4 to 7 sit
  // directly over them. The table below relies on this numbering.
  V const p[8] = {{x0, y0, z0}, {x1, y0, z0}, {x1, y1, z0}, {x0, y1, z0},
                  {x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}};
  // Each row lists a face counter-clockwise as seen from outside. The bottom is 0, 3, 2, 1 rather
  // than 0, 1, 2, 3 because it is seen from below.
  int const quads[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4},
                           {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};
  for (auto const& q : quads) {
    tris.push_back(Tri{p[q[0]], p[q[1]], p[q[2]]});
    tris.push_back(Tri{p[q[0]], p[q[2]], p[q[3]]});
  }
}

// The same box facing inward: a cavity inside a closed shell.
void addCavity(std::vector<Tri>& tris, float x0, float y0, float z0, float x1, float y1, float z1) {
  // Remembers where the new triangles begin, so that shells already in the list keep their
  // orientation.
  std::size_t const from = tris.size();
  addBox(tris, x0, y0, z0, x1, y1, z1);
  // Exchanging two corners reverses the winding and so the normal, without moving the surface.
  for (std::size_t i = from; i < tris.size(); ++i) std::swap(tris[i][1], tris[i][2]);
}

// A prism over the counter-clockwise polygon `outline` (at z = 0), its top at z = height shifted by
// `shift` along x, with end caps made of the triangles `cap` (indices into `outline`,
// counter-clockwise seen from above).
void addShearedPrism(std::vector<Tri>& tris, std::vector<std::array<float, 2>> const& outline,
                     std::vector<std::array<int, 3>> const& cap, float height, float shift) {
  auto bottom = [&](std::size_t i) { return V{outline[i][0], outline[i][1], 0}; };
  auto top = [&](std::size_t i) { return V{outline[i][0] + shift, outline[i][1], height}; };
  for (auto const& t : cap) {
    auto const a = static_cast<std::size_t>(t[0]), b = static_cast<std::size_t>(t[1]),
               c = static_cast<std::size_t>(t[2]);
    // The bottom cap takes the corners in reverse so that it faces down, while the top keeps the
    // order given and faces up.
    tris.push_back(Tri{bottom(a), bottom(c), bottom(b)});
    tris.push_back(Tri{top(a), top(b), top(c)});
  }
  for (std::size_t i = 0; i < outline.size(); ++i) {
    // The last side runs from the final outline point back to point 0. With a counter-clockwise
    // outline, bottom(i), bottom(j), top(j) faces outward; a clockwise one would turn the sides
    // and caps inside out.
    std::size_t const j = (i + 1) % outline.size();
    tris.push_back(Tri{bottom(i), bottom(j), top(j)});
    tris.push_back(Tri{bottom(i), top(j), top(i)});
  }
}

// Double-precision corners for the curved fixtures, written as floats.
using D = std::array<double, 3>;

D sub(D const& a, D const& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
D add(D const& a, D const& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
D scale(D const& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dot(D const& a, D const& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
D cross(D const& a, D const& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// Needs a vector of non-zero length, since it divides by the length.
D unit(D const& a) { return scale(a, 1 / std::sqrt(dot(a, a))); }
V toFloat(D const& a) {
  return V{static_cast<float>(a[0]), static_cast<float>(a[1]), static_cast<float>(a[2])};
}

// The triangle a b c, wound so that its normal points along `outward`.
void addFacing(std::vector<Tri>& tris, D const& a, D const& b, D const& c, D const& outward) {
  // Only the sign of the product counts, so `outward` may have any length and need only lie on the
  // right side of the triangle's plane. The test runs on the doubles, before rounding to float.
  if (dot(cross(sub(b, a), sub(c, a)), outward) >= 0)
    tris.push_back(Tri{toFloat(a), toFloat(b), toFloat(c)});
  else
    tris.push_back(Tri{toFloat(a), toFloat(c), toFloat(b)});
}

// A closed round rod of `sides` flat faces along the smooth polyline `path`, its ends capped flat.
// `phase` turns the faces about the rod's axis (in steps of a full face).
void addRod(std::vector<Tri>& tris, std::vector<D> const& path, double radius, int sides,
            double phase) {
  // The path needs at least two points, and the neighbours used for each tangent must differ, or
  // unit would divide by zero.
  std::size_t const n = path.size();
  std::vector<D> tangent(n);
  // Inner points take the direction from the previous to the next point, which bisects the bend.
  // The clamped indices make the two ends use their single segment.
  for (std::size_t i = 0; i < n; ++i)
    tangent[i] = unit(sub(path[std::min(i + 1, n - 1)], path[i == 0 ? 0 : i - 1]));
  // Frames carried along the path without twist.
  D normal = std::fabs(tangent[0][2]) < 0.9 ? D{0, 0, 1} : D{1, 0, 0};
  std::vector<std::vector<D>> rings(n);
  double const step = 2 * std::acos(-1.0) / sides;
  for (std::size_t i = 0; i < n; ++i) {
    // Starts from the previous ring's normal and removes its part along the new tangent, so face j
    // of one ring lines up with face j of the next. A normal parallel to the tangent would leave
    // nothing to normalise, which is why a path starting near the z axis begins with x instead.
    normal = unit(sub(normal, scale(tangent[i], dot(normal, tangent[i]))));
    D const binormal = cross(tangent[i], normal);
    for (int j = 0; j < sides; ++j) {
      // With 16 sides a face spans 22.5 degrees. Phase 0 puts a corner on the normal, and phase
      // 0.5 puts the first corner at 11.25 degrees, so a flat face is centred on the normal.
      double const a = (j + phase) * step;
      rings[i].push_back(add(path[i], add(scale(normal, radius * std::cos(a)),
                                          scale(binormal, radius * std::sin(a)))));
    }
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    D const mid = scale(add(path[i], path[i + 1]), 0.5);
    for (std::size_t j = 0; j < static_cast<std::size_t>(sides); ++j) {
      std::size_t const k = (j + 1) % static_cast<std::size_t>(sides);
      // Points from the middle of the path segment to the middle of the quad's diagonal, thus away
      // from the axis. Both triangles share that diagonal and this direction.
      D const out = sub(scale(add(rings[i][j], rings[i + 1][k]), 0.5), mid);
      addFacing(tris, rings[i][j], rings[i][k], rings[i + 1][k], out);
      addFacing(tris, rings[i][j], rings[i + 1][k], rings[i + 1][j], out);
    }
  }
  for (std::size_t j = 0; j < static_cast<std::size_t>(sides); ++j) {
    std::size_t const k = (j + 1) % static_cast<std::size_t>(sides);
    // Each end is a fan around the path's end point, facing backwards along the path at the start
    // and forwards at the finish.
    addFacing(tris, path[0], rings[0][j], rings[0][k], scale(tangent[0], -1));
    addFacing(tris, path[n - 1], rings[n - 1][j], rings[n - 1][k], tangent[n - 1]);
  }
}

// Turns every corner about the x axis by `ax`, then about the y axis by `ay` (radians).
void turn(std::vector<Tri>& tris, double ax, double ay) {
  double const cx = std::cos(ax), sx = std::sin(ax), cy = std::cos(ay), sy = std::sin(ay);
  for (Tri& t : tris)
    for (V& v : t) {
      // The three values are taken from the old corner before it is overwritten. The turn about x
      // leaves x alone, and the turn about y then works on the already turned z, so swapping the
      // two gives another pose.
      double const x = v[0], y = cx * v[1] - sx * v[2], z = sx * v[1] + cx * v[2];
      v = toFloat(D{cy * x + sy * z, y, -sy * x + cy * z});
    }
}

}  // namespace

// `lean` is in radians from the vertical: a height of 40 at pi / 4 shifts the top by 40.
void writeLeaningBeam(std::string const& path, double height, double lean) {
  // Flanges 20 x 2 at y 0 to 2 and 18 to 20, the web 2 wide at x 9 to 11.
  std::vector<std::array<float, 2>> const outline = {{0, 0},   {20, 0},  {20, 2},  {11, 2},
                                                     {11, 18}, {20, 18}, {20, 20}, {0, 20},
                                                     {0, 18},  {9, 18},  {9, 2},   {0, 2}};
  // Ten triangles fill the twelve-point outline: four for the lower flange, two for the web and
  // four for the upper flange. Points 3, 10, 4 and 9, where the web meets the flanges, are corners
  // on both sides of the joint, so no corner lies in the middle of another triangle's edge.
  std::vector<std::array<int, 3>> const cap = {{0, 1, 2},  {0, 2, 3},  {0, 3, 10}, {0, 10, 11},
                                               {10, 3, 4}, {10, 4, 9}, {7, 8, 9},  {7, 9, 4},
                                               {7, 4, 5},  {7, 5, 6}};
  std::vector<Tri> tris;
  addShearedPrism(tris, outline, cap, static_cast<float>(height),
                  static_cast<float>(height * std::tan(lean)));
  writeStl(path, tris);
}

// The top and bottom have 2 n^2 triangles each and the four sides 2 n each, the sides being a
// single quad high. For n = 10 that is 400 + 80 = 480.
void writeGridPlate(std::string const& path, double sx, double sy, double sz, int n) {
  std::vector<Tri> tris;
  auto at = [&](int i, int j, double z) {
    return V{static_cast<float>(sx * i / n), static_cast<float>(sy * j / n), static_cast<float>(z)};
  };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      // The bottom goes around clockwise as seen from above and the top counter-clockwise, so both
      // face outward.
      tris.push_back(Tri{at(i, j, 0), at(i, j + 1, 0), at(i + 1, j + 1, 0)});
      tris.push_back(Tri{at(i, j, 0), at(i + 1, j + 1, 0), at(i + 1, j, 0)});
      tris.push_back(Tri{at(i, j, sz), at(i + 1, j, sz), at(i + 1, j + 1, sz)});
      tris.push_back(Tri{at(i, j, sz), at(i + 1, j + 1, sz), at(i, j + 1, sz)});
    }
  // The sides, one quad per grid step so that their corners meet the grid's.
  for (int k = 0; k < n; ++k) {
    auto side = [&](V a, V b) {
      V const at{a[0], a[1], static_cast<float>(sz)}, bt{b[0], b[1], static_cast<float>(sz)};
      tris.push_back(Tri{a, b, bt});
      tris.push_back(Tri{a, bt, at});
    };
    // The four calls walk the base counter-clockwise as seen from above, which makes each wall
    // face outward. They take their corners from the same formula as the grid, so the coordinates
    // agree to the last bit.
    side(at(k, 0, 0), at(k + 1, 0, 0));
    side(at(n, k, 0), at(n, k + 1, 0));
    side(at(k + 1, n, 0), at(k, n, 0));
    side(at(0, k + 1, 0), at(0, k, 0));
  }
  writeStl(path, tris);
}

void writeCone(std::string const& path, double radius, double height, int sides) {
  std::vector<Tri> tris;
  double const step = 2 * std::acos(-1.0) / sides;
  V const apex{0, 0, static_cast<float>(height)}, centre{0, 0, 0};
  for (int i = 0; i < sides; ++i) {
    V const a{static_cast<float>(radius * std::cos(i * step)),
              static_cast<float>(radius * std::sin(i * step)), 0};
    V const b{static_cast<float>(radius * std::cos((i + 1) * step)),
              static_cast<float>(radius * std::sin((i + 1) * step)), 0};
    // The base triangle runs from b to a so that it faces down; the flank runs from a to b and
    // faces out.
    tris.push_back(Tri{centre, b, a});
    tris.push_back(Tri{a, b, apex});
  }
  writeStl(path, tris);
}

void writeCutSphere(std::string const& path, double radius, double cutRadius, int sectors,
                    int rings, double turnX) {
  double const pi = std::acos(-1.0);
  // Distance of the cut below the centre. Radius 10 and cut radius 6 give a depth of 8 and a last
  // polar angle of about 143.1 degrees, where the cosine is -0.8, so the rim also lies at z = -8.
  // The cut radius must not exceed the radius.
  double const depth = std::sqrt(radius * radius - cutRadius * cutRadius);
  double const last = pi - std::asin(cutRadius / radius);  // polar angle of the cut's rim
  auto at = [&](int ring, int sector) {
    double const polar = last * ring / rings, a = 2 * pi * (sector % sectors) / sectors;
    return D{radius * std::sin(polar) * std::cos(a), radius * std::sin(polar) * std::sin(a),
             radius * std::cos(polar)};
  };
  std::vector<Tri> tris;
  D const centre{0, 0, 0}, cut{0, 0, -depth};
  for (int i = 0; i < rings; ++i)
    for (int j = 0; j < sectors; ++j) {
      D const a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
      // On ring 0 the corners a and d are both the pole, so this triangle would have no area.
      // Counting the cut's fan, the mesh has 2 x rings x sectors triangles.
      if (i > 0) addFacing(tris, a, b, d, sub(a, centre));
      addFacing(tris, b, c, d, sub(b, centre));
    }
  for (int j = 0; j < sectors; ++j)
    addFacing(tris, cut, at(rings, j), at(rings, j + 1), D{0, 0, -1});
  turn(tris, turnX, 0);
  writeStl(path, tris);
}

void writeArchOnFeet(std::string const& path, double turnX, double turnY) {
  double const pi = std::acos(-1.0);
  std::vector<Tri> tris;
  addBox(tris, 0, -4, 0, 8, 4, 2);
  addBox(tris, 40, -4, 0, 48, 4, 2);
  std::vector<D> rod;
  // The left leg climbs from the foot's top at z = 2 to z = 14, where the half circle around (24,
  // 14) with radius 20 takes over.
  for (int i = 0; i <= 12; ++i) rod.push_back(D{4, 0, 2.0 + i});
  // Steps 0 and 48 are left out because they coincide with the tops of the legs; a repeated point
  // would add a band of zero length to the rod.
  for (int i = 1; i < 48; ++i) {
    double const a = pi * i / 48;
    rod.push_back(D{24 - 20 * std::cos(a), 0, 14 + 20 * std::sin(a)});
  }
  for (int i = 12; i >= 0; --i) rod.push_back(D{44, 0, 2.0 + i});
  // The half-face phase gives the rod flat faces towards +y and -y before the turn, instead of
  // edges.
  addRod(tris, rod, 3, 16, 0.5);
  turn(tris, turnX, turnY);
  writeStl(path, tris);
}

void writeSHook(std::string const& path, double turnX, double turnY) {
  double const pi = std::acos(-1.0);
  std::vector<D> rod;
  // The upper lobe counter-clockwise from its right end down to the middle, then the lower lobe
  // clockwise to its left end: two arcs of 270 degrees meeting at the origin.
  for (int i = 0; i <= 54; ++i) {
    double const a = 1.5 * pi * i / 54;
    rod.push_back(D{12 * std::cos(a), 12 + 12 * std::sin(a), 0});
  }
  // Starts at 1 because the first arc already ends at the origin. Both arcs run along +x there, so
  // the rod passes through without a kink. Each step is 5 degrees.
  for (int i = 1; i <= 54; ++i) {
    double const a = pi / 2 - 1.5 * pi * i / 54;
    rod.push_back(D{12 * std::cos(a), -12 + 12 * std::sin(a), 0});
  }
  std::vector<Tri> tris;
  // The path lies in the xy plane, so the carried normal stays on z, and phase 0 puts a corner of
  // each ring straight above and below the path.
  addRod(tris, rod, 3, 16, 0);
  turn(tris, turnX, turnY);
  writeStl(path, tris);
}

// The bars are not merged, so the 6 x 6 x 6 core is covered three times: the shells' volumes add
// up to 4320, while the solid they cover has 3888.
void writeJack(std::string const& path) {
  std::vector<Tri> tris;
  addBox(tris, -20, -3, -3, 20, 3, 3);
  addBox(tris, -3, -20, -3, 3, 20, 3);
  addBox(tris, -3, -3, -20, 3, 3, 20);
  writeStl(path, tris);
}

void writeDomedMushroom(std::string const& path, int sides) {
  double const pi = std::acos(-1.0);
  double const stemRadius = 4, stemHeight = 20, capRadius = 12, domeHeight = 9;
  std::vector<Tri> tris;
  auto rim = [&](int i, double z) {
    double const a = 2 * pi * (i % sides) / sides;
    return D{stemRadius * std::cos(a), stemRadius * std::sin(a), z};
  };
  for (int i = 0; i < sides; ++i) {
    D const a = rim(i, 0), b = rim(i + 1, 0), c = rim(i + 1, stemHeight), d = rim(i, stemHeight);
    // The corners a and c average to half the stem's height, so subtracting the axis point at that
    // height leaves a purely radial direction.
    D const out = sub(scale(add(a, c), 0.5), D{0, 0, stemHeight / 2});
    addFacing(tris, a, b, c, out);
    addFacing(tris, a, c, d, out);
    addFacing(tris, D{0, 0, 0}, a, b, D{0, 0, -1});
    addFacing(tris, D{0, 0, stemHeight}, c, d, D{0, 0, 1});
  }
  // The dome: rings of the sphere through its rim and its top, a fan at the top.
  double const sphere = (capRadius * capRadius + domeHeight * domeHeight) / (2 * domeHeight);
  D const centre{0, 0, stemHeight + domeHeight - sphere};
  double const rimAngle = std::asin(capRadius / sphere);
  int const rings = 12;
  auto dome = [&](int ring, int i) {
    double const polar = rimAngle * ring / rings, a = 2 * pi * (i % sides) / sides;
    return add(centre, D{sphere * std::sin(polar) * std::cos(a),
                         sphere * std::sin(polar) * std::sin(a), sphere * std::cos(polar)});
  };
  for (int ring = 0; ring < rings; ++ring)
    for (int i = 0; i < sides; ++i) {
      D const a = dome(ring, i), b = dome(ring + 1, i), c = dome(ring + 1, i + 1);
      D const d = dome(ring, i + 1);
      // Ring 0 is the dome's top point, where a and d coincide, so only the second triangle is
      // added there.
      if (ring > 0) addFacing(tris, a, b, d, sub(a, centre));
      addFacing(tris, b, c, d, sub(b, centre));
    }
  // The underside is a full disc that also covers the stem's top, which keeps dome and stem closed
  // as separate shells.
  for (int i = 0; i < sides; ++i)
    addFacing(tris, D{0, 0, stemHeight}, dome(rings, i), dome(rings, i + 1), D{0, 0, -1});
  writeStl(path, tris);
}

void writeTable(std::string const& path) {
  std::vector<Tri> tris;
  // The legs start at 0 or 36 in x and 0 or 26 in y, so being 4 wide they end flush with the 40 x
  // 30 top.
  for (float x : {0.0f, 36.0f})
    for (float y : {0.0f, 26.0f}) addBox(tris, x, y, 0, x + 4, y + 4, 20);
  addBox(tris, 0, 0, 20, 40, 30, 23);
  writeStl(path, tris);
}

void writePrism(std::string const& path) {
  std::vector<Tri> tris;
  D const corners[3] = {{0, 0, 0}, {0, 20, 0}, {0, 0, 10}};
  D const along{30, 0, 0}, centre{15, 20.0 / 3, 10.0 / 3};
  for (int i = 0; i < 3; ++i) {
    D const& a = corners[i];
    D const& b = corners[(i + 1) % 3];
    // From the triangle's centroid to the middle of the edge, within the yz plane, which points
    // out of the prism for each of the three long faces.
    D const out = sub(scale(add(a, b), 0.5), D{0, centre[1], centre[2]});
    addFacing(tris, a, b, add(b, along), out);
    addFacing(tris, a, add(b, along), add(a, along), out);
  }
  addFacing(tris, corners[0], corners[1], corners[2], D{-1, 0, 0});
  addFacing(tris, add(corners[0], along), add(corners[1], along), add(corners[2], along),
            D{1, 0, 0});
  writeStl(path, tris);
}

// Keeps only the corners: the header, normals and attributes of the file come back as zeros. Each
// call rounds the corners to float again.
void turnStl(std::string const& path, double turnX, double turnY) {
  std::string bytes = readFile(path);
  // This test must come before the count at byte 80 is read. readFile returns an empty string for
  // a file it cannot open, so a missing file also ends here.
  if (bytes.size() < 84) throw std::runtime_error("not a binary STL file: " + path);
  std::uint32_t n = 0;
  std::memcpy(&n, bytes.data() + 80, 4);
  // The exact size match ties the count to the data present, before the count decides how much
  // memory to reserve and how far to read.
  if (bytes.size() != 84 + 50 * static_cast<std::size_t>(n))
    throw std::runtime_error("not a binary STL file: " + path);
  std::vector<Tri> tris(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < 3; ++k)
      std::memcpy(tris[i][k].data(), bytes.data() + 84 + 50 * i + 12 + 12 * k, 12);
  turn(tris, turnX, turnY);
  writeStl(path, tris);
}

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the string holds the real folder name only
  // after the call has succeeded.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kvl_test_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code reports a failed removal there instead of throwing, since an
  // exception leaving a destructor would end the program.
  std::filesystem::remove_all(path_, ec);
}

void writeBox(std::string const& path, double sx, double sy, double sz) {
  std::vector<Tri> tris;
  addBox(tris, 0, 0, 0, static_cast<float>(sx), static_cast<float>(sy), static_cast<float>(sz));
  writeStl(path, tris);
}

void writeTiltedBox(std::string const& path, double sx, double sy, double sz, double angle) {
  std::vector<Tri> tris;
  addBox(tris, 0, 0, 0, static_cast<float>(sx), static_cast<float>(sy), static_cast<float>(sz));
  // A positive angle lifts the +y side. The edge along the x axis stays put, and up to a quarter
  // turn no corner drops below z = 0.
  float const c = static_cast<float>(std::cos(angle)), s = static_cast<float>(std::sin(angle));
  for (Tri& t : tris)
    for (V& v : t) v = V{v[0], c * v[1] - s * v[2], s * v[1] + c * v[2]};
  writeStl(path, tris);
}

void writeTorus(std::string const& path, double R, double r, int nu, int nv) {
  double const pi = std::acos(-1.0);
  auto at = [&](int i, int j) {
    // The indices wrap, so the last row and column reuse the very angle of the first. Computing
    // sin(2 pi) instead gives about -2.4e-16 rather than 0, and the seam's corners would no longer
    // be equal.
    double const u = 2 * pi * (i % nu) / nu, v = 2 * pi * (j % nv) / nv;
    return V{static_cast<float>((R + r * std::cos(v)) * std::cos(u)),
             static_cast<float>((R + r * std::cos(v)) * std::sin(u)),
             static_cast<float>(r * std::sin(v))};
  };
  std::vector<Tri> tris;
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j) {
      V const a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
      tris.push_back(Tri{a, b, c});
      tris.push_back(Tri{a, c, d});
    }
  writeStl(path, tris);
}

void writeSoup(std::string const& path, long n) {
  // The smallest square grid that holds n facets, and at least 1. Ten facets give a side of 4,
  // filled as rows of 4, 4 and 2.
  long const side = std::max(1L, static_cast<long>(std::ceil(std::sqrt(static_cast<double>(n)))));
  std::vector<Tri> tris;
  tris.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) {
    float const x = static_cast<float>(i % side), y = static_cast<float>(i / side);
    // A facet covers half of its unit cell in x and y, which leaves a gap of 0.5 to the next one.
    tris.push_back(Tri{V{x, y, 0}, V{x + 0.5f, y, 0}, V{x, y + 0.5f, 0.25f}});
  }
  writeStl(path, tris);
}

// The corners lie on the circle and the flat faces inside it, so the volume is below that of a
// true cylinder: four sides at radius 1 give a base area of 2, not pi.
void writeCylinder(std::string const& path, double r, double h, int sides) {
  double const pi = std::acos(-1.0);
  auto rim = [&](int i, float z) {
    double const a = 2 * pi * (i % sides) / sides;
    return V{static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a)), z};
  };
  float const top = static_cast<float>(h);
  V const bottomCentre{0, 0, 0}, topCentre{0, 0, top};
  std::vector<Tri> tris;
  for (int i = 0; i < sides; ++i) {
    V const a = rim(i, 0), b = rim(i + 1, 0), c = rim(i + 1, top), d = rim(i, top);
    tris.push_back(Tri{a, b, c});
    tris.push_back(Tri{a, c, d});
    tris.push_back(Tri{bottomCentre, b, a});
    tris.push_back(Tri{topCentre, d, c});
  }
  writeStl(path, tris);
}

void writeMushroom(std::string const& path) {
  // Stalk 4 x 4 x 6 under a 20 x 20 x 4 cap; two touching boxes (one shell each).
  std::vector<Tri> tris;
  addBox(tris, 8, 8, 0, 12, 12, 6);
  addBox(tris, 0, 0, 6, 20, 20, 10);
  writeStl(path, tris);
}

void writeCornerCube(std::string const& path, double size) {
  std::vector<Tri> tris;
  float const s = static_cast<float>(size);
  addBox(tris, 0, 0, 0, s, s, s);
  // The rotation that turns the diagonal (1, 1, 1) onto the z axis: about the axis (1, -1, 0) by
  // the angle between the diagonal and z.
  double const c = 1 / std::sqrt(3.0), sn = std::sqrt(2.0 / 3.0);
  double const ax = 1 / std::sqrt(2.0), ay = -1 / std::sqrt(2.0);
  // The axis has no z part, so the terms with k[2] are dropped from the products below.
  double const k[3] = {ax, ay, 0};
  for (Tri& t : tris)
    for (V& v : t) {
      // A copy, because the loop overwrites v one coordinate at a time while each result needs all
      // three old ones. The far corner (s, s, s) ends at (0, 0, s x sqrt(3)), about 17.32 high for
      // size 10.
      double const p[3] = {v[0], v[1], v[2]};
      double const dot = k[0] * p[0] + k[1] * p[1];
      double const cross[3] = {k[1] * p[2], -k[0] * p[2], k[0] * p[1] - k[1] * p[0]};
      for (int i = 0; i < 3; ++i)
        v[static_cast<std::size_t>(i)] =
            static_cast<float>(p[i] * c + cross[i] * sn + k[i] * dot * (1 - c));
    }
  writeStl(path, tris);
}

void writeStepBox(std::string const& path) {
  std::vector<Tri> tris;
  addBox(tris, 0, 0, 0, 10, 10, 4);
  // The two boxes meet at x = 10, where the lower one's 10 x 4 face lies against the bottom half
  // of the higher one's 10 x 8 face.
  addBox(tris, 10, 0, 0, 20, 10, 8);
  writeStl(path, tris);
}

void writeHollowBox(std::string const& path) {
  std::vector<Tri> tris;
  addBox(tris, 0, 0, 0, 20, 20, 12);
  // Facing inward, the cavity counts as negative in a signed volume: 4800 - 576 = 4224.
  addCavity(tris, 4, 4, 4, 16, 16, 8);
  writeStl(path, tris);
}

void writeBracket(std::string const& path) {
  // Touching boxes, one shell each: base, wall, the lip in front of the wall's top and the hook
  // behind it (both over the middle half of the length).
  std::vector<Tri> tris;
  addBox(tris, 0, 0, 0, 40, 30, 3);
  addBox(tris, 0, 0, 3, 40, 3, 25);
  addBox(tris, 10, 3, 22, 30, 8, 25);
  // The hook lies at negative y, so the model's smallest corner is at y = -5 and not at the
  // origin.
  addBox(tris, 10, -5, 20, 30, 0, 25);
  writeStl(path, tris);
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string, the
// same as an empty file.
std::string readFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(std::string const& path, std::string const& text) {
  // The stream is a temporary, so the file is flushed and closed by the end of this statement and
  // can be read straight afterwards. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace kvltest
