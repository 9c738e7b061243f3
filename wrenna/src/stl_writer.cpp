// STL facets of a mesh, ASCII and binary.
#include <boost/throw_exception.hpp>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "wrenna/io_error.h"
#include "wrenna/mesh.h"

namespace LibWrenna {

// The normal is the cross product of the edges a-b and a-c, so corners running counter-clockwise
// to the viewer give a normal toward the viewer: (0,0,0), (1,0,0), (0,1,0) give (0,0,1).
Eigen::Vector3f calculateNormal(Eigen::Vector3f const& a, Eigen::Vector3f const& b,
                                Eigen::Vector3f const& c) {
  Eigen::Vector3f const u = b - a, v = c - a;
  Eigen::Vector3f n(u.y() * v.z() - u.z() * v.y(), u.z() * v.x() - u.x() * v.z(),
                    u.x() * v.y() - u.y() * v.x());
  float const length = std::sqrt(n.x() * n.x() + n.y() * n.y() + n.z() * n.z());
  // Corners that coincide or lie on one line give a length of about zero. Such a normal stays as
  // it is, since scaling it would divide by zero.
  if (length > 1.1920929e-7f) n = n * (1.0f / length);
  return n;
}

// The copy through memcpy writes the float's bytes in the machine's own order, without aliasing
// trouble.
void writeBinFloat(std::ostream* os, float value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  os->write(bytes, 4);
}

void writeBinVector(std::ostream* os, Eigen::Vector3f const& v) {
  writeBinFloat(os, v.x());
  writeBinFloat(os, v.y());
  writeBinFloat(os, v.z());
}

namespace {

// Calls f(a, b, c) with the corners of every facet, transformed, in writing order.
template <typename F>
void forEachFacet(std::vector<ConnectedMesh> const& shells, Transform const* transform, F&& f) {
  // Without a transform the corners pass through untouched and the identity is never applied.
  Eigen::Affine3f const a = transform ? transform->asAffine3f() : Eigen::Affine3f::Identity();
  // A mirror would turn every facet inside out; writing its corners backwards keeps it facing out.
  bool const mirror = transform && a.linear().determinant() < 0;
  Eigen::Vector3f c[3];
  for (ConnectedMesh const& s : shells)
    for (auto fh : s.faces()) {
      // Counts the corners gathered: a face with fewer than three is skipped, and of a larger one
      // only the first three are used.
      int i = 0;
      for (auto v : s.fv_range(fh)) {
        if (i == 3) break;
        auto const& p = s.point(v);
        c[i] = Eigen::Vector3f(static_cast<float>(p[0]), static_cast<float>(p[1]),
                               static_cast<float>(p[2]));
        if (transform) c[i] = a * c[i];
        ++i;
      }
      if (i != 3) continue;
      // The sign of the determinant decides: a scale of (-1,1,1) gives -1 and swaps two corners,
      // while (-1,-1,1) is a half turn, gives +1 and keeps the order.
      if (mirror)
        f(c[0], c[2], c[1]);
      else
        f(c[0], c[1], c[2]);
    }
}

// A failed stream stays failed, so one look after the last facet catches an error at any of them.
void check(std::ostream* os) {
  if (!*os)
    boost::throw_exception(IOError(IOError::kOpenForWriteFailed, "failed to write STL facets"));
}

// Returns the characters written without the closing zero, so the next piece starts on that zero
// and overwrites it.
int appendVector(char* out, char const* prefix, Eigen::Vector3f const& v) {
  return std::sprintf(out, "%s%.8f %.8f %.8f\n", prefix, static_cast<double>(v.x()),
                      static_cast<double>(v.y()), static_cast<double>(v.z()));
}

}  // namespace

// Writes facets only. The "solid" and "endsolid" lines come from Thing::writeStlAscii, so that
// many meshes share one solid.
void Mesh::writeStlAscii(std::ostream* os, Transform const* transform) const {
  // Large enough for seven lines of three floats of up to 39 integer digits each.
  char buffer[1024];
  forEachFacet(shells_, transform,
               [&](Eigen::Vector3f const& a, Eigen::Vector3f const& b, Eigen::Vector3f const& c) {
                 // The callback cannot end the loop, so after a failure it skips the remaining
                 // facets and leaves the report to check.
                 if (!*os) return;
                 // Computed from the corners as transformed and ordered, so the normal needs no
                 // transform of its own.
                 int n = appendVector(buffer, " facet normal ", calculateNormal(a, b, c));
                 n += std::sprintf(buffer + n, "  outer loop\n");
                 n += appendVector(buffer + n, "    vertex ", a);
                 n += appendVector(buffer + n, "    vertex ", b);
                 n += appendVector(buffer + n, "    vertex ", c);
                 n += std::sprintf(buffer + n, "  endloop\n endfacet\n");
                 os->write(buffer, n);
               });
  check(os);
}

// Writes bare records. The caller puts the header and a facet count in front, and that count must
// match the records written here.
void Mesh::writeStlBinary(std::ostream* os, Transform const* transform) const {
  forEachFacet(shells_, transform,
               [&](Eigen::Vector3f const& a, Eigen::Vector3f const& b, Eigen::Vector3f const& c) {
                 if (!*os) return;
                 char record[50];
                 float values[12];
                 Eigen::Vector3f const n = calculateNormal(a, b, c);
                 Eigen::Vector3f const* vs[4] = {&n, &a, &b, &c};
                 for (int i = 0; i < 4; ++i)
                   for (int k = 0; k < 3; ++k) values[i * 3 + k] = (*vs[i])[k];
                 std::memcpy(record, values, 48);
                 // Twelve floats fill 48 bytes; the two left are the facet's attribute bytes,
                 // written as zero.
                 record[48] = record[49] = 0;
                 os->write(record, 50);
               });
  check(os);
}

}  // namespace LibWrenna
