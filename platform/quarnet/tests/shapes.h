// Small test meshes, made here rather than checked in: a cube, two bodies, a triangle soup, a cube
// with one face flipped, an open box, three faces on one edge and a torus; and their STL and OBJ
// forms.
#ifndef QUARNET_TESTS_SHAPES_H
#define QUARNET_TESTS_SHAPES_H

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "wrenna/connected_mesh.h"

namespace shapes {

struct Shape {
  std::vector<std::array<double, 3>> v;
  std::vector<std::array<int, 3>> f;
};

// The cube [x, x+s] x [y, y+s] x [z, z+s], every face wound outward.
inline Shape cube(double s = 1, double x = 0, double y = 0, double z = 0) {
  Shape c;
  for (int i = 0; i < 8; ++i) {
    static int const corner[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                     {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    c.v.push_back({x + s * corner[i][0], y + s * corner[i][1], z + s * corner[i][2]});
  }
  c.f = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
         {2, 3, 7}, {2, 7, 6}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}};
  return c;
}

inline Shape join(Shape a, Shape const& b) {
  int const base = static_cast<int>(a.v.size());
  a.v.insert(a.v.end(), b.v.begin(), b.v.end());
  for (auto t : b.f) a.f.push_back({t[0] + base, t[1] + base, t[2] + base});
  return a;
}

inline Shape twoBodies() { return join(cube(), cube(1, 3, 0, 0)); }

// n facets on a grid `perRow` wide, no two sharing a corner (a shell each), 0.25 high: a cut at
// or below 0.25 gives each an open piece.
inline Shape soup(int n, int perRow) {
  Shape s;
  for (int i = 0; i < n; ++i) {
    int const base = static_cast<int>(s.v.size());
    double const x = i % perRow, y = i / perRow;
    s.v.push_back({x, y, 0});
    s.v.push_back({x + 0.5, y, 0});
    s.v.push_back({x, y + 0.5, 0.25});
    s.f.push_back({base, base + 1, base + 2});
  }
  return s;
}

// Face `index` wound the wrong way.
inline Shape flipped(int index = 10) {
  Shape c = cube();
  std::swap(c.f[index][1], c.f[index][2]);
  return c;
}

inline Shape insideOut() {
  Shape c = cube();
  for (auto& t : c.f) std::swap(t[1], t[2]);
  return c;
}

// The cube without its top.
inline Shape openBox() {
  Shape c = cube();
  c.f.erase(c.f.begin() + 2, c.f.begin() + 4);
  return c;
}

// The cube with a fin on its bottom front edge: three faces on one edge.
inline Shape threeOnEdge() {
  Shape c = cube();
  c.v.push_back({0.5, -1, -1});
  c.f.push_back({1, 0, 8});
  return c;
}

// A ring around the z axis: centre radius R, tube radius r, faces wound outward.
inline Shape torus(double R = 2, double r = 1, int nu = 32, int nv = 16) {
  Shape t;
  double const pi = std::acos(-1.0);
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j) {
      double const u = 2 * pi * i / nu, w = 2 * pi * (j + 0.5) / nv;
      t.v.push_back({(R + r * std::cos(w)) * std::cos(u), (R + r * std::cos(w)) * std::sin(u),
                     r * std::sin(w)});
    }
  auto at = [&](int i, int j) { return ((i % nu) * nv) + (j % nv); };
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j) {
      int const a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
      t.f.push_back({a, b, c});
      t.f.push_back({a, c, d});
    }
  return t;
}

// Into a shell face by face; faces the kernel refuses go onto corners of their own.
inline LibWrenna::ConnectedMesh toMesh(Shape const& s) {
  LibWrenna::ConnectedMesh m;
  for (auto const& p : s.v) m.add_vertex(LibWrenna::MeshKernel::Point(p[0], p[1], p[2]));
  for (auto const& t : s.f) {
    std::vector<OpenMesh::VertexHandle> c{
        OpenMesh::VertexHandle(t[0]), OpenMesh::VertexHandle(t[1]), OpenMesh::VertexHandle(t[2])};
    if (!m.add_face(c).is_valid()) m.addDisconnectedFace(c);
  }
  return m;
}

inline void putFloat(std::string& out, float x) {
  char b[4];
  std::memcpy(b, &x, 4);
  out.append(b, 4);
}

// Binary STL; the header starts with `header` (padded with NULs to 80 bytes).
inline std::string binaryStl(Shape const& s, std::string const& header = "test binary") {
  std::string out = header;
  out.resize(80, '\0');
  std::uint32_t n = static_cast<std::uint32_t>(s.f.size());
  char b[4];
  std::memcpy(b, &n, 4);
  out.append(b, 4);
  for (auto const& t : s.f) {
    for (int k = 0; k < 3; ++k) putFloat(out, 0);
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) putFloat(out, static_cast<float>(s.v[t[c]][k]));
    out.append(2, '\0');
  }
  return out;
}

inline std::string asciiStl(Shape const& s, std::string const& name = "test") {
  std::ostringstream os;
  os << "solid " << name << "\n";
  for (auto const& t : s.f) {
    os << "  facet normal 0 0 0\n    outer loop\n";
    for (int c = 0; c < 3; ++c)
      os << "      vertex " << s.v[t[c]][0] << " " << s.v[t[c]][1] << " " << s.v[t[c]][2] << "\n";
    os << "    endloop\n  endfacet\n";
  }
  os << "endsolid " << name << "\n";
  return os.str();
}

inline std::string obj(Shape const& s) {
  std::ostringstream os;
  os << "# test\no shape\n";
  for (auto const& p : s.v) os << "v " << p[0] << " " << p[1] << " " << p[2] << "\n";
  for (auto const& t : s.f) os << "f " << t[0] + 1 << " " << t[1] + 1 << " " << t[2] + 1 << "\n";
  return os.str();
}

}  // namespace shapes

#endif
