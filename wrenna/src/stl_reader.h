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

// A number where the importer's number reader (of ASCII STL and OBJ alike) reads one, in text
// that ends at `end` (where the reader sees a zero byte): as much as it takes,
// [+-] digits [(.|,) digits] [e [+-] digits], a trailing dot, or NaN and infinities.
struct Number {
  bool readable = false;  // false where the importer gives up
  bool finite = true;     // false for NaN and infinities, which are refused elsewhere
  // Whether the importer surely reads it as written: an integer part of at most 18 digits (it
  // reads 64 bits), an exponent of at most 4 (it reads longer ones wrongly), and no digits past
  // the 15th decimal that a positive exponent makes count (it reads 15).
  bool sure = true;
  char const* end = nullptr;  // where the reader stops
};
Number readNumber(char const* p, char const* end);

// The value of the readable number at `p`, read exactly (infinite beyond every double); NaN and
// infinities as the reader takes them (an infinity keeps its sign, a NaN does not). False where
// the reader takes no number.
bool numberValue(char const* p, char const* end, double& value);

// Why the number written from `p` to `tokenEnd`, which the importer reads as `reading` (in
// words), is refused: "the number 4294967299 cannot be read as written (it reads as 3)". The one
// text of every such refusal.
std::string numberReadAs(char const* p, char const* tokenEnd, std::string const& reading);

// Why the number from `p` to `tokenEnd`, of which the reader takes only a part, is refused: "the
// number 1.5.3 cannot be read as written (it reads as 1.5)".
std::string numberPartlyRead(char const* p, char const* tokenEnd, char const* end);

// Why the readable number from `p` to `tokenEnd`, which the importer read as `read`, is refused,
// or "" where that is the number written but for the rounding of single precision (its number
// reader computes in floats; 1e-6 relative, and 1e-12) or where `read` is not finite (refused as
// such elsewhere).
std::string numberMisread(char const* p, char const* tokenEnd, char const* end, float read);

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

// What our walk of an ASCII STL text finds before the importer reads it. The text is walked as the
// importer walks it: its words, its numbers, its solids, and its end at the first zero byte.
struct AsciiStlWalk {
  // Ours to refuse, in words for the user ("" when nothing), the first in the text: a text that
  // ends inside a facet (cut off: from its "facet" to its "endfacet"), a vertex number with more
  // glued to it (`1.5.3` reads as 1.5 and .3, `1,5,0` as 1.5 and 0), a fourth number on a vertex
  // line or a fourth vertex in a facet (both dropped), a zero byte inside a solid with text after
  // it (reading stops there). `refusalAt`: the offset of the line it is on, when it names one.
  std::string refusal;
  std::size_t refusalAt = std::string::npos;
  // Whether the importer gives up on the text, as far as the walk knows (a number it cannot read,
  // a solid name of 1024 or more characters, a solid whose corners do not make whole facets or do
  // not match its facet normals), and where the solid it gives up in begins when that is not the
  // first (0 otherwise).
  bool importerFails = false;
  std::size_t failingSolid = 0;
  // Whether a vertex number is written in a way the importer may read as another number (see
  // asciiStlMisreading); it reads all others as written.
  bool compare = false;
};

// `passed`, when given, is told now and then how far the walk has got: it reads nothing before
// that again.
AsciiStlWalk walkAsciiStl(char const* data, std::size_t size,
                          void (*passed)(void* context, std::size_t offset) = nullptr,
                          void* context = nullptr);

// The refusal with the line it is on ("line 4: ..."), of the text walked.
std::string asciiStlRefusal(AsciiStlWalk const& walk, char const* data);

// Whether the text holds one solid at most, as the importer reads it: nothing reads as "solid"
// after the first "endsolid" (a quick look, before the walk).
bool oneSolidAtMost(char const* data, std::size_t size);

// What the importer read wrongly of the vertex numbers that the walk finds it may misread, compared
// with the number written (within single-precision rounding, 1e-6 relative, and 1e-12): an integer
// part of 19 or more digits, an exponent of 5 or more, digits past the 15th decimal that an
// exponent makes count. In words for the user ("" when nothing). When the walk does not meet the
// very corners the importer read, nothing is said.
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
