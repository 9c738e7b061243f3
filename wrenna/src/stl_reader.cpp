// Binary STL records into joined vertices, and the check of ASCII STL text.
#include "stl_reader.h"

#include <cstring>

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

// Words of the text, with the line each starts on.
class Words {
 public:
  Words(char const* data, std::size_t size) : p_(data), end_(data + size) {}
  // The next word, or "" at the end.
  std::string next() {
    skip();
    char const* const start = p_;
    while (p_ < end_ && !blank(*p_)) ++p_;
    return std::string(start, p_);
  }
  // The rest of the current line (a solid's name).
  void skipLine() {
    while (p_ < end_ && *p_ != '\n') ++p_;
  }
  bool atEnd() {
    skip();
    return p_ == end_;
  }
  std::size_t line() const { return line_; }

 private:
  void skip() {
    for (; p_ < end_ && blank(*p_); ++p_)
      if (*p_ == '\n') ++line_;
  }
  char const* p_;
  char const* end_;
  std::size_t line_ = 1;
};

bool digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number as STL writers write them ([+-] digits [. digits] [e [+-] digits]), or an
// infinity or NaN (read, then refused as not finite).
bool number(std::string const& w) {
  std::size_t i = 0;
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
  std::string lower;
  for (std::size_t k = i; k < w.size(); ++k) lower += static_cast<char>(w[k] | 0x20);
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  std::size_t digits = 0;
  while (i < w.size() && digit(w[i])) ++i, ++digits;
  if (i < w.size() && w[i] == '.') {
    ++i;
    while (i < w.size() && digit(w[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
    ++i;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < w.size() && digit(w[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == w.size();
}

std::string quoted(std::string const& w) {
  if (w.empty()) return "the end of the file";
  std::string const shown = w.size() > 40 ? w.substr(0, 40) + "..." : w;
  return "\"" + shown + "\"";
}

}  // namespace

bool startsWithSolid(char const* data, std::size_t size) {
  std::size_t i = 0;
  while (i < size && blank(data[i])) ++i;
  return size - i >= 5 && std::memcmp(data + i, "solid", 5) == 0;
}

std::string asciiStlProblem(char const* data, std::size_t size) {
  Words words(data, size);
  std::size_t facets = 0;
  std::string problem;
  auto expect = [&](char const* want, std::size_t facet) {
    std::string const w = words.next();
    if (w == want) return true;
    std::string const where = "line " + std::to_string(words.line()) + ": ";
    if (w.empty())
      problem = "the file ends in the middle of facet " + std::to_string(facet) + " (cut off?)";
    else if (std::strcmp(want, "vertex") == 0 && w == "endloop")
      problem = where + "facet " + std::to_string(facet) + " has fewer than 3 vertices";
    else if (std::strcmp(want, "endloop") == 0 && w == "vertex")
      problem = where + "facet " + std::to_string(facet) + " has more than 3 vertices";
    else
      problem = where + "expected \"" + want + "\", found " + quoted(w);
    return false;
  };
  auto numbers = [&](std::size_t facet) {
    for (int k = 0; k < 3; ++k) {
      std::string const w = words.next();
      if (number(w)) continue;
      if (w.empty())
        problem = "the file ends in the middle of facet " + std::to_string(facet) + " (cut off?)";
      else
        problem = "line " + std::to_string(words.line()) + ": " + quoted(w) + " is not a number";
      return false;
    }
    return true;
  };
  if (words.next() != "solid") return "does not begin with \"solid\"";
  for (;;) {
    words.skipLine();  // the solid's name
    std::size_t inSolid = 0;
    for (;;) {
      std::string const w = words.next();
      if (w.empty() || w == "endsolid") {
        if (inSolid == 0)
          return "line " + std::to_string(words.line()) + ": a solid without facets";
        if (w.empty()) return "";  // the last "endsolid" may be missing
        break;
      }
      if (w != "facet")
        return "line " + std::to_string(words.line()) +
               ": expected \"facet\" or \"endsolid\", found " + quoted(w);
      std::size_t const facet = ++facets;
      if (!expect("normal", facet) || !numbers(facet) || !expect("outer", facet) ||
          !expect("loop", facet))
        return problem;
      for (int v = 0; v < 3; ++v)
        if (!expect("vertex", facet) || !numbers(facet)) return problem;
      if (!expect("endloop", facet) || !expect("endfacet", facet)) return problem;
      ++inSolid;
    }
    words.skipLine();  // the name after "endsolid"
    if (words.atEnd()) return "";
    std::string const w = words.next();
    if (w != "solid")
      return "line " + std::to_string(words.line()) + ": expected \"solid\" or the end, found " +
             quoted(w);
  }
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
