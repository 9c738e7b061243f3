// Our own readings of STL data, beside the importer: binary facet records straight into joined
// vertices and triangles, and a strict check of ASCII STL text before the importer sees it.
// Internal to libwrenna; the tests use it.
#ifndef WRENNA_SRC_STL_READER_H
#define WRENNA_SRC_STL_READER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vertex_join.h"
#include "wrenna/mesh.h"

namespace LibWrenna {
namespace detail {

constexpr std::size_t kStlHeaderBytes = 84;  // 80 bytes of header, then the facet count
constexpr std::size_t kStlFacetBytes = 50;

// The facet count of the header, when `size` is exactly what a binary STL of that count takes
// (the importer reads binary STL only then); otherwise -1.
long long binaryStlFacets(char const* header84, std::size_t size);

// Whether the text begins, after blanks, with the word "solid" (the importer then reads ASCII).
bool startsWithSolid(char const* data, std::size_t size);

// What is wrong with an ASCII STL text, in words for the user ("" when nothing is): every solid
// is "solid name", facets of "facet normal x y z", "outer loop", three "vertex x y z", "endloop",
// "endfacet", and "endsolid" (the last one may be missing); every number is a decimal number.
std::string asciiStlProblem(char const* data, std::size_t size);

// Binary STL facet records into the vertices and triangles that the importer, its clean-up steps
// and its joining step make of them: faces with two equal corners are dropped (the importer's
// degenerate and primitive-sorting steps do that), the other corners are joined.
class BinaryStlReader {
 public:
  // `corners`: how many corners the facets with three distinct corners have (at most three per
  // facet; the join's buckets depend on it, see finish).
  BinaryStlReader(std::size_t facets, std::size_t corners);
  // False, at the first facet with a coordinate that is not finite.
  bool add(char const* records, std::size_t count);
  // Whether all nine coordinates are finite (no exponent of all ones).
  static bool finite(float const* corners) {
    std::uint32_t special = 0;
    for (int k = 0; k < 9; ++k) {
      std::uint32_t b;
      std::memcpy(&b, corners + k, 4);
      special |= (b & 0x7f800000u) == 0x7f800000u;
    }
    return special == 0;
  }
  // Whether two of the three corners (x, y, z each) compare equal.
  static bool degenerate(float const* corners) {
    auto same = [corners](int a, int b) {
      return corners[3 * a] == corners[3 * b] && corners[3 * a + 1] == corners[3 * b + 1] &&
             corners[3 * a + 2] == corners[3 * b + 2];
    };
    return same(0, 1) || same(1, 2) || same(0, 2);
  }
  // False when the corners given to the constructor were not the corners read (the importer's
  // buckets would then differ): read again with corners().
  bool finish(std::vector<Vertex>& vertices, std::vector<IndexedTriangle>& triangles);
  std::size_t corners() const { return joiner_.corners(); }

 private:
  PositionJoiner joiner_;
  std::vector<IndexedTriangle> triangles_;
};

}  // namespace detail
}  // namespace LibWrenna

#endif
