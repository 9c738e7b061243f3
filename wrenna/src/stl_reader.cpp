// Binary STL records into joined vertices, and what the importer reads wrongly of ASCII STL text.
#include "stl_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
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

// The importer gives up on a solid whose name is longer.
constexpr std::ptrdiff_t kLongestSolidName = 1023;

// The text as the importer reads it: up to its first zero byte (the importer's copy of the bytes
// ends in one, and it stops at the first), read as zero bytes from there on.
class Text {
 public:
  Text(char const* data, std::size_t size) : begin_(data), all_(data + size), end_(data + size) {
    if (void const* zero = std::memchr(data, 0, size)) end_ = static_cast<char const*>(zero);
  }
  char const* begin() const { return begin_; }
  char const* end() const { return end_; }
  char at(char const* p) const { return p < end_ ? *p : '\0'; }
  bool word(char const* p, char const* w, std::size_t n) const {
    return p < end_ && static_cast<std::size_t>(end_ - p) >= n && std::memcmp(p, w, n) == 0;
  }
  char const* skipSpaces(char const* p) const {
    while (p < end_ && space(*p)) ++p;
    return p;
  }
  char const* skipSpacesAndLines(char const* p) const {
    while (p < end_ && (space(*p) || *p == '\r' || *p == '\n')) ++p;
    return p;
  }
  // An unknown word: at least one byte, then up to the next blank.
  char const* skipWord(char const* p) const {
    do ++p;
    while (p < end_ && !spaceOrLineEnd(*p));
    return p;
  }
  char const* skipLine(char const* p) const {
    do ++p;
    while (p < end_ && !lineEnd(*p));
    return p;
  }
  char const* nextBlank(char const* p) const {
    while (!spaceOrLineEnd(at(p))) ++p;
    return p;
  }
  std::size_t line(char const* p) const {
    return 1 + static_cast<std::size_t>(std::count(begin_, p, '\n'));
  }
  // Whether the zero byte where reading stops has more than blanks and zero bytes after it.
  bool textAfterZero() const {
    for (char const* q = end_; q < all_; ++q)
      if (!blank(*q) && *q != '\0') return true;
    return false;
  }

 private:
  char const* begin_;
  char const* all_;  // the end of the bytes
  char const* end_;  // the end of the text: the first zero byte, or the end of the bytes
};

bool wordNoCase(char const* p, char const* end, char const* w) {
  for (; *w; ++p, ++w)
    if (p >= end || (*p | 0x20) != *w) return false;
  return true;
}

}  // namespace

Number readNumber(char const* p, char const* end) {
  Number n;
  auto at = [end](char const* q) { return q < end ? *q : '\0'; };
  if (at(p) == '-' || at(p) == '+') ++p;
  char const first = at(p) | 0x20;
  if ((first == 'n' && wordNoCase(p, end, "nan")) || (first == 'i' && wordNoCase(p, end, "inf"))) {
    n.readable = true;
    n.finite = false;
    p += 3;
    if (wordNoCase(p, end, "inity")) p += 5;
    n.end = p;
    return n;
  }
  bool const point = at(p) == ',' || at(p) == '.';
  if (!digit(at(p)) && !(point && digit(at(p + 1)))) return n;
  while (at(p) == '0') ++p;
  char const* const integer = p;  // past leading zeros
  while (digit(at(p))) ++p;
  std::ptrdiff_t const integerDigits = p - integer;
  std::ptrdiff_t decimals = 0, leadingZeros = 0;
  if ((at(p) == '.' || at(p) == ',') && digit(at(p + 1))) {
    char const* const fraction = ++p;
    while (at(p) == '0') ++p;
    leadingZeros = p - fraction;
    while (digit(at(p))) ++p;
    decimals = p - fraction;
  } else if (at(p) == '.') {
    ++p;
  }
  std::ptrdiff_t exponentDigits = 0;  // past leading zeros
  bool raises = false;                // a positive exponent
  if (at(p) == 'e' || at(p) == 'E') {
    ++p;
    bool const below = at(p) == '-';
    if (at(p) == '-' || at(p) == '+') ++p;
    if (!digit(at(p))) return n;
    while (at(p) == '0') ++p;
    char const* const exponent = p;
    while (digit(at(p))) ++p;
    exponentDigits = p - exponent;
    raises = !below && exponentDigits > 0;
  }
  n.readable = true;
  n.end = p;
  n.sure = integerDigits <= 18 && exponentDigits <= 4 &&
           !(raises && decimals > 15 && integerDigits == 0 && leadingZeros >= 8);
  return n;
}

bool numberValue(char const* p, char const* end, double& value) {
  Number const n = readNumber(p, end);
  if (!n.readable) return false;
  if (!n.finite) {
    // The reader keeps the sign of an infinity, not of a NaN.
    value = (p[p[0] == '-' || p[0] == '+'] | 0x20) == 'n'
                ? std::numeric_limits<double>::quiet_NaN()
                : (*p == '-' ? -1 : 1) * std::numeric_limits<double>::infinity();
    return true;
  }
  std::string exact(p + (*p == '+'), n.end);
  std::replace(exact.begin(), exact.end(), ',', '.');
  std::size_t const e = exact.find_first_of("eE");
  bool const zeros = exact.find_first_of("123456789") >= e;
  bool const below = e != std::string::npos && exact[e + 1] == '-';
  std::from_chars_result const r =
      std::from_chars(exact.data(), exact.data() + exact.size(), value);
  if (r.ec == std::errc::result_out_of_range)
    value = zeros || below ? 0.0 : std::numeric_limits<double>::infinity();
  else if (r.ec != std::errc() || r.ptr != exact.data() + exact.size())
    return false;
  return true;
}

namespace {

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

std::string shownFloat(double value) {
  if (std::isnan(value)) return "nan";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<float>(value));
  return buffer;
}

}  // namespace

std::string numberReadAs(char const* p, char const* tokenEnd, std::string const& reading) {
  return "the number " + shown(p, tokenEnd) + " cannot be read as written (it reads as " + reading +
         ")";
}

std::string numberPartlyRead(char const* p, char const* tokenEnd, char const* end) {
  double value = 0;
  numberValue(p, end, value);
  return numberReadAs(p, tokenEnd, shownFloat(value));
}

std::string numberMisread(char const* p, char const* tokenEnd, char const* end, float read) {
  double exact = 0;
  if (!numberValue(p, end, exact) || sameNumber(read, exact)) return "";
  return numberReadAs(p, tokenEnd, shownFloat(read));
}

namespace {

// One walk of the text as the importer reads it. Without the importer's corners it finds what we
// refuse and where the importer gives up; with them it compares the numbers it may misread.
class Walker {
 public:
  Walker(char const* data, std::size_t size, ReadCorners const* read,
         void (*passed)(void*, std::size_t) = nullptr, void* context = nullptr)
      : t_(data, size), read_(read), passed_(passed), context_(context) {}

  AsciiStlWalk found;
  std::string misread;  // with the importer's corners: the first number it read wrongly

  // False where the walk stopped early (a refusal, the importer giving up).
  bool run() {
    char const* p = t_.begin();
    for (;;) {
      p = t_.skipSpaces(p);
      // The importer reads no further, also not past a zero byte here (after "endsolid").
      if (t_.end() - p <= 5 || !t_.word(p, "solid", 5)) return true;
      Solid s;
      s.begin = p;
      p = t_.skipSpaces(p + 5);
      char const* const name = p;
      p = t_.nextBlank(p);
      if (p - name > kLongestSolidName) return gaveUp(s);
      for (;;) {
        p = t_.skipSpacesAndLines(p);
        if (p >= t_.end()) return endOfText(s);
        if (t_.word(p, "facet", 5) && p + 5 >= t_.end()) {
          // Cut right after the word: the importer takes it for another word.
          ++facets_;
          s.open = true;
          return endOfText(s);
        }
        if (t_.word(p, "facet", 5) && spaceOrLineEnd(t_.at(p + 5)) && t_.at(p + 5) != '\0') {
          if (passed_ && p - told_ >= kTellEvery) {
            told_ = p;
            passed_(context_, static_cast<std::size_t>(p - t_.begin()));
          }
          ++facets_;
          ++s.facets;
          s.inFacet = 0;
          s.open = true;
          p = t_.skipSpaces(p + 6);
          if (t_.word(p, "normal", 6)) {
            p = t_.end() - p > 6 ? p + 7 : t_.end();
            for (int k = 0; k < 3; ++k) {
              p = t_.skipSpaces(p);
              Number const n = readNumber(p, t_.end());
              if (!n.readable) return p >= t_.end() ? endOfText(s) : gaveUp(s);
              p = n.end;
            }
            s.normals += 3;
          }
        } else if (t_.word(p, "vertex", 6) && spaceOrLineEnd(t_.at(p + 6))) {
          if (s.inFacet >= 3) {
            // The importer drops it; before a solid's first facet nothing is lost.
            if (s.facets != 0)
              return refuse(p, "facet " + std::to_string(facets_) + " has more than 3 vertices");
            ++p;
            continue;
          }
          if (p + 6 >= t_.end()) return endOfText(s);
          if (!vertex(p + 7, s, p)) return false;
        } else if (t_.word(p, "endfacet", 8)) {
          s.open = false;
          p = t_.skipWord(p);
        } else if (t_.word(p, "endsolid", 8)) {
          if (!solidEnds(s)) return false;
          p = t_.skipSpacesAndLines(t_.skipLine(p));
          break;
        } else {
          p = t_.skipWord(p);
        }
      }
    }
  }

  bool metTheImportersCorners() const {
    if (!read_ || corners_.size() != read_->solids()) return false;
    for (std::size_t s = 0; s < corners_.size(); ++s)
      if (corners_[s] != read_->corners(s)) return false;
    return true;
  }

 private:
  struct Solid {
    char const* begin = nullptr;
    std::size_t facets = 0;
    std::size_t inFacet = 3;  // the corners the importer took of the facet (none before the first)
    std::size_t corners = 0, normals = 0;  // the importer keeps three normals a facet
    bool open = false;                     // inside a facet: after its "facet", before "endfacet"
  };

  // The three numbers of a vertex from `p`; false where the walk stops. `after` is where the walk
  // goes on.
  bool vertex(char const* p, Solid& s, char const*& after) {
    std::size_t const solid = corners_.size();
    for (int k = 0; k < 3; ++k) {
      p = t_.skipSpaces(p);
      Number const n = readNumber(p, t_.end());
      if (!n.readable) return p >= t_.end() ? endOfText(s) : gaveUp(s);
      if (!n.sure) {
        found.compare = true;
        if (read_ && n.finite && solid < read_->solids() && s.corners < read_->corners(solid) &&
            misread.empty()) {
          float xyz[3];
          read_->corner(solid, s.corners, xyz);
          std::string const what = numberMisread(p, t_.nextBlank(p), t_.end(), xyz[k]);
          if (!what.empty()) misread = "line " + std::to_string(t_.line(p)) + ": " + what;
        }
      }
      char const* const glued = n.end;
      if (!spaceOrLineEnd(t_.at(glued))) {
        // The importer reads the rest as the next number, or drops it after the third; where
        // the rest is no number, it gives up on the next.
        if (k < 2 && !readNumber(glued, t_.end()).readable) return gaveUp(s);
        return refuse(p, numberPartlyRead(p, t_.nextBlank(p), t_.end()));
      }
      p = glued;
    }
    char const* const fourth = t_.skipSpaces(p);
    if (readNumber(fourth, t_.end()).readable)
      return refuse(fourth, "the number " + shown(fourth, t_.nextBlank(fourth)) +
                                " cannot be read as written (it is dropped)");
    ++s.inFacet;
    ++s.corners;
    after = p;
    return true;
  }

  // The end of the text inside a solid.
  bool endOfText(Solid& s) {
    if (t_.textAfterZero()) return refuse(t_.end(), "a zero byte, at which reading would stop");
    if (s.open) {
      if (found.refusal.empty())
        found.refusal =
            "the file ends in the middle of facet " + std::to_string(facets_) + " (cut off?)";
      return false;
    }
    return solidEnds(s);
  }

  // The importer gives up on a solid whose corners do not make whole facets or do not match the
  // normals.
  bool solidEnds(Solid const& s) {
    if (s.corners % 3 != 0 || s.corners != s.normals) return gaveUp(s);
    corners_.push_back(s.corners);
    return true;
  }

  bool gaveUp(Solid const& s) {
    found.importerFails = true;
    found.failingSolid = corners_.empty() ? 0 : static_cast<std::size_t>(s.begin - t_.begin());
    return false;
  }

  bool refuse(char const* at, std::string const& what) {
    if (found.refusal.empty()) {
      found.refusal = what;
      found.refusalAt = static_cast<std::size_t>(at - t_.begin());
    }
    return false;
  }

  static constexpr std::ptrdiff_t kTellEvery = std::ptrdiff_t(16) << 20;

  Text const t_;
  ReadCorners const* const read_;
  void (*const passed_)(void*, std::size_t);
  void* const context_;
  char const* told_ = t_.begin();
  std::size_t facets_ = 0;            // in the whole text
  std::vector<std::size_t> corners_;  // the corners of each solid walked to its end
};

}  // namespace

bool startsWithSolid(char const* data, std::size_t size) {
  std::size_t i = 0;
  while (i < size && blank(data[i])) ++i;
  return size - i >= 5 && std::memcmp(data + i, "solid", 5) == 0;
}

AsciiStlWalk walkAsciiStl(char const* data, std::size_t size, void (*passed)(void*, std::size_t),
                          void* context) {
  Walker w(data, size, nullptr, passed, context);
  w.run();
  return w.found;
}

std::string asciiStlRefusal(AsciiStlWalk const& walk, char const* data) {
  if (walk.refusalAt == std::string::npos) return walk.refusal;
  return "line " + std::to_string(1 + std::count(data, data + walk.refusalAt, '\n')) + ": " +
         walk.refusal;
}

bool oneSolidAtMost(char const* data, std::size_t size) {
  // "i" is rare in STL text but for these two words.
  char const* const end = data + size;
  auto next = [data, end](char const* p, char const* word, std::size_t at) {
    std::size_t const n = std::strlen(word);
    for (p += at; p < end; ++p) {
      p = static_cast<char const*>(std::memchr(p, 'i', static_cast<std::size_t>(end - p)));
      if (!p) return end;
      if (p - data >= static_cast<std::ptrdiff_t>(at) &&
          static_cast<std::size_t>(end - (p - at)) >= n && std::memcmp(p - at, word, n) == 0)
        return p - at;
    }
    return end;
  };
  char const* const endsolid = next(data, "endsolid", 6);
  return endsolid == end || next(endsolid + 8, "solid", 3) == end;
}

std::string asciiStlMisreading(char const* data, std::size_t size, ReadCorners const& read) {
  Walker w(data, size, &read);
  if (!w.run() || !w.metTheImportersCorners()) return "";
  return w.misread;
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
