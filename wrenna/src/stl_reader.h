// Our own readings of STL data, beside the importer: binary facet records straight into joined
// vertices and triangles, and what the importer reads wrongly of ASCII STL text without a word.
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

// The corners the importer read of ASCII STL text, before its clean-up steps: one list for each
// solid, in the order of the text.
class ReadCorners {
 public:
  virtual std::size_t solids() const = 0;
  virtual std::size_t corners(std::size_t solid) const = 0;
  virtual void corner(std::size_t solid, std::size_t index, float xyz[3]) const = 0;

 protected:
  ~ReadCorners() = default;
};

// What the importer read wrongly of an ASCII STL text that it read without an error, in words for
// the user ("" when nothing): a vertex number it reads as another (an integer part or an exponent
// of 20 or more digits, digits past the 15th decimal that an exponent makes count), a vertex it
// drops (a facet of more than three, a vertex before the first facet), a last number that runs to
// the end of the file (it may be cut short), or a zero byte with text after it (the importer stops
// there). The text is walked as the importer walks it; when the walk does not meet the very corners
// the importer read, nothing is said.
std::string asciiStlMisreading(char const* data, std::size_t size, ReadCorners const& read);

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
