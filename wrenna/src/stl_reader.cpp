// Binary STL records into joined vertices, and what the importer reads wrongly of ASCII STL text.
#include "stl_reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace LibWrenna {
namespace detail {

long long binaryStlFacets(char const* header, std::size_t size) {
  if (size < kStlHeaderBytes) return -1;
  std::uint32_t count;
  std::memcpy(&count, header + 80, 4);
  if (kStlHeaderBytes + kStlFacetBytes * static_cast<std::uint64_t>(count) != size) return -1;
  return count;
}

namespace {

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The importer's blanks: spaces (space, tab) and line ends (CR, LF, form feed and the zero byte,
// at which its reading of the text ends).
bool space(char c) { return c == ' ' || c == '\t'; }
bool lineEnd(char c) { return c == '\r' || c == '\n' || c == '\f' || c == '\0'; }
bool spaceOrLineEnd(char c) { return space(c) || lineEnd(c); }

bool startsWithNoCase(char const* p, char const* word) {
  for (; *word; ++p, ++word)
    if ((*p | 0x20) != *word) return false;
  return true;
}

// A number as the text holds it, found where the importer reads one: its value read exactly, and
// where it ends.
struct Written {
  bool readable = false;  // false where the importer would have refused the number
  bool finite = true;     // false for NaN and infinities, which are refused elsewhere
  double value = 0;       // infinite when it is beyond every double
  char const* end = nullptr;
};

// `text` ends with a zero byte (as the importer's copy of the bytes does); the number takes as much
// of it as the importer's number reader takes: [+-] digits [(.|,) digits] [e [+-] digits], a
// trailing dot, or NaN and infinities.
Written written(char const* p) {
  Written w;
  bool const negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (startsWithNoCase(p, "nan") || startsWithNoCase(p, "inf")) {
    w.readable = true;
    w.finite = false;
    p += 3;
    if (startsWithNoCase(p, "inity")) p += 5;
    w.end = p;
    return w;
  }
  bool const comma = *p == ',' || *p == '.';
  if (!digit(*p) && !(comma && digit(p[1]))) return w;
  std::string exact = negative ? "-" : "";
  bool zeros = true;  // no digit of the mantissa but zeros
  while (digit(*p)) zeros = zeros && *p == '0', exact += *p++;
  if (exact.empty() || exact == "-") exact += '0';
  if ((*p == '.' || *p == ',') && digit(p[1])) {
    exact += '.';
    for (++p; digit(*p); ++p) zeros = zeros && *p == '0', exact += *p;
  } else if (*p == '.') {
    ++p;
  }
  bool below = false;  // a negative exponent
  if (*p == 'e' || *p == 'E') {
    ++p;
    below = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (!digit(*p)) return w;
    exact += below ? "e-" : "e";
    while (digit(*p)) exact += *p++;
  }
  w.readable = true;
  w.end = p;
  std::from_chars_result const r =
      std::from_chars(exact.data(), exact.data() + exact.size(), w.value);
  if (r.ec == std::errc::result_out_of_range)
    w.value = zeros || below ? 0.0 : std::numeric_limits<double>::infinity();
  else if (r.ec != std::errc() || r.ptr != exact.data() + exact.size())
    w.readable = false;
  return w;
}

// Whether the importer's float is the number written, but for the rounding of single precision
// (its number reader computes in floats) and below 1e-12, far under any printer's resolution.
bool sameNumber(float read, double exact) {
  if (!std::isfinite(read)) return true;  // refused as not finite elsewhere
  if (!std::isfinite(exact)) return false;
  return std::fabs(static_cast<double>(read) - exact) <= 1e-6 * std::fabs(exact) + 1e-12;
}

std::string shown(char const* from, char const* to) {
  std::string const all(from, to);
  return all.size() > 40 ? all.substr(0, 40) + "..." : all;
}

// The text as the importer walks it: its zero byte (its copy of the bytes ends in one, and it stops
// at the first) and the line where it stands.
class Walk {
 public:
  explicit Walk(std::string const& text) : p_(text.c_str()), line_(1) {}
  char const* at() const { return p_; }
  std::size_t line() const { return line_; }
  void to(char const* q) {
    for (; p_ < q; ++p_)
      if (*p_ == '\n') ++line_;
  }
  void skipSpaces() {
    while (space(*p_)) ++p_;
  }
  void skipSpacesAndLines() {
    while (space(*p_) || *p_ == '\r' || *p_ == '\n') to(p_ + 1);
  }
  // An unknown word: at least one byte, then up to the next blank.
  void skipWord() {
    do to(p_ + 1);
    while (!spaceOrLineEnd(*p_));
  }
  void skipLine() {
    do ++p_;
    while (!lineEnd(*p_));
  }
  bool word(char const* w, std::size_t n) const { return std::strncmp(p_, w, n) == 0; }

 private:
  char const* p_;
  std::size_t line_;
};

}  // namespace

bool startsWithSolid(char const* data, std::size_t size) {
  std::size_t i = 0;
  while (i < size && blank(data[i])) ++i;
  return size - i >= 5 && std::memcmp(data + i, "solid", 5) == 0;
}

std::string asciiStlMisreading(char const* data, std::size_t size, ReadCorners const& read) {
  std::string const text(data, size);  // ends in a zero byte, as the importer's copy does
  char const* const zero = text.c_str() + std::strlen(text.c_str());
  Walk walk(text);
  std::string problem;  // the first one in the text
  auto note = [&problem, &walk](std::string const& what) {
    if (problem.empty()) problem = "line " + std::to_string(walk.line()) + ": " + what;
  };
  auto zeroByte = [&]() {
    if (walk.at() != zero || zero == text.c_str() + size) return;
    for (char const* q = zero; q < text.c_str() + size; ++q)
      if (!blank(*q) && *q != '\0') {
        note("a zero byte, at which reading would stop");
        return;
      }
  };
  std::vector<std::size_t> kept;  // corners read, for each solid
  std::size_t facets = 0;
  for (;;) {
    walk.skipSpaces();
    if (static_cast<std::size_t>(zero - walk.at()) <= 5 || !walk.word("solid", 5)) {
      zeroByte();
      break;
    }
    walk.to(walk.at() + 5);
    walk.skipSpaces();
    while (!spaceOrLineEnd(*walk.at())) walk.to(walk.at() + 1);  // the solid's name
    std::size_t const solid = kept.size();
    std::size_t corners = 0, inFacet = 3, solidFacets = 0;
    for (;;) {
      walk.skipSpacesAndLines();
      char const* const p = walk.at();
      if (*p == '\0') {
        zeroByte();
        break;
      }
      if (walk.word("facet", 5) && spaceOrLineEnd(p[5]) && p[5] != '\0') {
        ++facets;
        ++solidFacets;
        inFacet = 0;
        walk.to(p + 6);
      } else if (walk.word("vertex", 6) && spaceOrLineEnd(p[6])) {
        if (inFacet >= 3) {
          // The importer drops such a corner.
          note(solidFacets == 0 ? std::string("a vertex before the first facet")
                                : "facet " + std::to_string(facets) + " has more than 3 vertices");
          walk.to(p + 1);
          continue;
        }
        if (p[6] == '\0') return "";  // the importer fails on it
        float xyz[3] = {0, 0, 0};
        bool const have = solid < read.solids() && corners < read.corners(solid);
        if (have) read.corner(solid, corners, xyz);
        walk.to(p + 7);
        for (int k = 0; k < 3; ++k) {
          walk.skipSpaces();
          Written const w = written(walk.at());
          if (!w.readable) return "";  // the importer fails on it and says so itself
          if (have && w.finite && !sameNumber(xyz[k], w.value)) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%.9g", xyz[k]);
            note("the number " + shown(walk.at(), w.end) +
                 " cannot be read as written (it reads as " + buffer + ")");
          }
          walk.to(w.end);
        }
        // A number that runs to the end may have lost its last digits.
        if (walk.at() == zero && zero == text.c_str() + size && problem.empty())
          problem =
              "the file ends in the middle of facet " + std::to_string(facets) + " (cut off?)";
        ++corners;
        ++inFacet;
      } else if (walk.word("endsolid", 8)) {
        walk.skipLine();
        walk.skipSpacesAndLines();
        break;
      } else {
        walk.skipWord();
      }
    }
    kept.push_back(corners);
  }
  // Said only when the walk met every corner the importer read, and no other.
  if (kept.size() != read.solids()) return "";
  for (std::size_t s = 0; s < kept.size(); ++s)
    if (kept[s] != read.corners(s)) return "";
  return problem;
}

BinaryStlReader::BinaryStlReader(std::size_t facets, std::size_t corners)
    : joiner_(corners, facets / 2 + 16) {
  triangles_.reserve(facets);
}

bool BinaryStlReader::add(char const* records, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i, records += kStlFacetBytes) {
    float c[9];
    std::memcpy(c, records + 12, sizeof c);
    if (!finite(c)) return false;
    if (degenerate(c)) continue;
    IndexedTriangle t;
    t.a = joiner_.add(c[0], c[1], c[2]);
    t.b = joiner_.add(c[3], c[4], c[5]);
    t.c = joiner_.add(c[6], c[7], c[8]);
    triangles_.push_back(t);
  }
  return true;
}

bool BinaryStlReader::finish(std::vector<Vertex>& vertices,
                             std::vector<IndexedTriangle>& triangles) {
  if (!joiner_.sameBuckets(joiner_.corners())) return false;
  vertices.swap(joiner_.kept());
  vertices.shrink_to_fit();
  triangles.swap(triangles_);
  return true;
}

}  // namespace detail
}  // namespace LibWrenna
