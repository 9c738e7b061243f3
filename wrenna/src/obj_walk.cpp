// What the importer's OBJ reader reads wrongly of a text, and where it fails on a vertex index.
#include "obj_walk.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "stl_reader.h"

namespace LibWrenna {
namespace detail {

namespace {

bool separator(char c) { return c == ' ' || c == '\t'; }

// The first line end from `p` on, or `end`: eight bytes at a time past those that hold no byte
// below 14.
char const* nextLineEnd(char const* p, char const* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  for (;;) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (((w - 14 * kOnes) & ~w & kHighs) != 0) break;
      p += 8;
    }
    char const* const stop = end - p >= 8 ? p + 8 : end;
    for (; p < stop; ++p)
      if (objLineEnd(*p)) return p;
    if (p == end) return end;
  }
}
bool digit(char c) { return c >= '0' && c <= '9'; }

std::string shownToken(char const* from, char const* to) {
  std::string const all(from, to);
  return all.size() > 40 ? all.substr(0, 40) + "..." : all;
}

// Whether the reader counts the token as a number of a vertex line.
bool countsAsNumber(char const* p, char const* end) {
  char const c = *p;
  if (digit(c) || c == '-' || c == '+') return true;
  if (end - p < 3) return false;
  char const a = static_cast<char>(c | 0x20), b = static_cast<char>(p[1] | 0x20),
             d = static_cast<char>(p[2] | 0x20);
  return (a == 'n' && b == 'a' && d == 'n') || (a == 'i' && b == 'n' && d == 'f');
}

// A plain index: [-] a digit 1-9 and at most 8 more (so no overflow), ending at `end` or at '/'.
bool plainIndex(char const*& p, char const* end, long& value) {
  bool const negative = p < end && *p == '-';
  char const* q = p + negative;
  if (q >= end || *q < '1' || *q > '9') return false;
  long v = 0;
  char const* const first = q;
  while (q < end && digit(*q) && q - first < 9) v = v * 10 + (*q++ - '0');
  if (q < end && *q != '/') return false;
  value = negative ? -v : v;
  p = q;
  return true;
}

// The vertex index of a face token when the token is plain ("a", "a/b", "a//c", "a/b/c"). Where
// the text has given normals but no texture coordinates before the face, the reader takes the
// second index of "a/b/c" for a normal's and loses its way on the third.
bool plainToken(char const* p, char const* end, bool threeParts, long& vertex) {
  if (!plainIndex(p, end, vertex)) return false;
  if (p == end) return true;
  long other = 0;
  if (++p == end) return false;  // past the first '/'
  if (*p != '/') {
    if (!plainIndex(p, end, other)) return false;
    if (p == end) return true;
    if (!threeParts) return false;
  }
  if (++p == end) return false;  // past the second '/'
  return plainIndex(p, end, other) && p == end;
}

class Walker {
 public:
  Walker(char const* data, std::size_t size) : begin_(data), end_(data + size) {}

  ObjWalk run() {
    char const* p = begin_;
    while (p < end_) {
      char const* const line = p;
      char const* const e = nextLineEnd(p, end_);
      p = e + 1;
      if (e == line) continue;
      // The reader joins a line ending in a backslash with the next in ways of its own, and skips
      // a curve section to its "end".
      if (e[-1] == '\\' || (e - line >= 6 && std::memcmp(line, "cstype", 6) == 0)) {
        stopped_ = true;
        break;
      }
      char const first = *line;
      if (first == 'v' && e - line >= 2 && separator(line[1]))
        vertexLine(line, e);
      else if (first == 'v' && e - line >= 2 && line[1] == 't')
        textureCoordinates_ = true;  // or the reader fails on the line
      else if (first == 'v' && e - line >= 2 && line[1] == 'n')
        normals_ = true;
      else if (first == 'f' || first == 'l' || first == 'p')
        faceLine(line, e);
      else if ((first == 'o' || first == 'g' || first == 'u') && firstFace_ != npos &&
               boundary_ == npos)
        boundary_ = offset(line);
    }
    return result();
  }

 private:
  static constexpr std::size_t npos = std::string::npos;
  // Forward references (a positive index beyond the vertices read so far) are kept while they
  // grow, up to this many; later ones are not judged.
  static constexpr std::size_t kMostForward = std::size_t(1) << 16;

  std::size_t offset(char const* p) const { return static_cast<std::size_t>(p - begin_); }

  void vertexLine(char const* line, char const* e) {
    char const* p = line + 1;
    // The first four tokens (the reader takes them in order, whatever they are) and how many of
    // them all begin like a number.
    char const* token[4];
    char const* tokenEnd[4];
    std::size_t tokens = 0, numbers = 0;
    char const* other = nullptr;  // the first token that does not begin like a number
    char const* otherEnd = nullptr;
    while (p < e) {
      while (p < e && separator(*p)) ++p;
      if (p == e) break;
      char const* const t = p;
      while (p < e && !separator(*p)) ++p;
      if (tokens < 4) {
        token[tokens] = t;
        tokenEnd[tokens] = p;
      }
      ++tokens;
      bool const isNumber = countsAsNumber(t, p);
      numbers += isNumber;
      if (!isNumber && !other) {
        other = t;
        otherEnd = p;
      }
    }
    if (numbers != 3 && numbers != 4 && numbers != 6) {
      // The reader drops the line without a word; an index that counts past it then names
      // another vertex than the one meant (judged once the faces are known).
      if (lastDropAfter_ != kNone) {
        lastDropAfter_ = vertices_;
        return;
      }
      std::string const at = "line " + std::to_string(1 + std::count(begin_, e, '\n')) + ": ";
      dropped_ = other && numbers + 1 >= 3
                     ? at + "the OBJ reader does not take " + shownToken(other, otherEnd) +
                           " for a number and drops the vertex"
                     : at + "a vertex of " + std::to_string(numbers) +
                           " numbers, which the OBJ reader drops (it reads 3, 4 or 6)";
      droppedAfter_ = lastDropAfter_ = vertices_;
      droppedAt_ = offset(line);
      return;
    }
    ++vertices_;
    if (!misread_.empty()) return;
    // The position and, of four, w (which divides it); colours do not reach the shells.
    std::size_t const read = numbers == 4 ? 4 : 3;
    for (std::size_t k = 0; k < read; ++k) {
      Number const n = readNumber(token[k], tokenEnd[k]);
      if (!n.readable) return;  // the reader fails on it
      char const* rest = n.end;
      while (rest < tokenEnd[k] && *rest == '\v') ++rest;
      if (rest == tokenEnd[k]) continue;
      misread_ = "line " + std::to_string(1 + std::count(begin_, token[k], '\n')) + ": " +
                 numberPartlyRead(token[k], tokenEnd[k], tokenEnd[k]);
      misreadAt_ = offset(line);
      return;
    }
  }

  void faceLine(char const* line, char const* e) {
    char const* p = line;
    while (p < e && !separator(*p)) ++p;  // the statement's own word
    std::size_t tokens = 0;
    while (p < e) {
      while (p < e && separator(*p)) ++p;
      if (p == e) break;
      char const* const t = p;
      while (p < e && !separator(*p)) ++p;
      ++tokens;
      long index = 0;
      if (!plainToken(t, p, textureCoordinates_ || !normals_, index)) {
        if (unsure_ == npos) unsure_ = offset(line);
        continue;
      }
      // Past a dropped vertex: counting from the first, beyond the vertices before it; counting
      // back, to one before the last drop.
      if (lastDropAfter_ != kNone && !dropHarms_) {
        dropHarms_ = index > 0
                         ? static_cast<std::uint64_t>(index) > droppedAfter_
                         : vertices_ - std::min<std::uint64_t>(vertices_, -index) < lastDropAfter_;
      }
      if (index > 0 && static_cast<std::uint64_t>(index) > highestIndex_)
        highestIndex_ = static_cast<std::uint64_t>(index);
      if (index > 0 && static_cast<std::uint64_t>(index) > vertices_ &&
          static_cast<std::uint64_t>(index) > forwardMost_) {
        forwardMost_ = static_cast<std::uint64_t>(index);
        if (forward_.size() < kMostForward) forward_.emplace_back(forwardMost_, offset(line));
      } else if (index < 0 && static_cast<std::uint64_t>(-index) > vertices_ && below_ == npos) {
        below_ = offset(line);
      }
    }
    // A line of one corner makes the importer fail on its mesh after reading ("OBJ: no vertices",
    // "OBJ: bad vertex index").
    if (tokens == 1 && *line == 'l' && unsure_ == npos) unsure_ = offset(line);
    if (tokens != 0 && firstFace_ == npos) firstFace_ = offset(line);
  }

  // Any face surely out of range will do: the faces before it are left out of the importer's
  // reading, and it fails there. The first the walk knows of.
  ObjWalk result() const {
    ObjWalk w;
    w.misread = misread_;
    // A later vertex dropped under a face that counts forward past it harms as well.
    bool const harms = dropHarms_ || (lastDropAfter_ != kNone && highestIndex_ > droppedAfter_);
    if (harms && (misread_.empty() || droppedAt_ < misreadAt_)) w.misread = dropped_;
    std::size_t failing = below_;
    // A positive index beyond all the vertices: only when the walk has seen them all.
    if (!stopped_) {
      auto const beyond = std::find_if(forward_.begin(), forward_.end(),
                                       [this](auto const& f) { return f.first > vertices_; });
      if (beyond != forward_.end()) failing = std::min(failing, beyond->second);
    }
    if (failing != npos && (unsure_ == npos || failing < unsure_)) {
      w.failingFace = failing;
      w.afterFirstMesh = boundary_ != npos && boundary_ < failing;
    }
    return w;
  }

  char const* const begin_;
  char const* const end_;
  bool stopped_ = false;
  bool textureCoordinates_ = false, normals_ = false;  // a line of either seen
  std::uint64_t vertices_ = 0;                         // as the reader counts them
  std::string misread_;
  std::size_t misreadAt_ = npos;  // its line's offset
  // The first vertex line the reader drops, in words; the vertices before it and before the last
  // one dropped (kNone: none dropped), and whether an index counts past a drop.
  static constexpr std::uint64_t kNone = ~std::uint64_t(0);
  std::string dropped_;
  std::size_t droppedAt_ = npos;
  std::uint64_t droppedAfter_ = kNone, lastDropAfter_ = kNone;
  std::uint64_t highestIndex_ = 0;  // the highest index counting from the first
  bool dropHarms_ = false;
  std::size_t firstFace_ = npos;  // the first face, line or point line
  std::size_t boundary_ = npos;   // the first line after it that may begin another mesh
  std::size_t unsure_ = npos;     // the first face line of other than plain indices
  std::size_t below_ = npos;      // the first negative index before the first vertex
  // The positive indices beyond the vertices before them, each beyond those before it, with the
  // offsets of their lines.
  std::vector<std::pair<std::uint64_t, std::size_t>> forward_;
  std::uint64_t forwardMost_ = 0;
};

}  // namespace

ObjWalk walkObj(char const* data, std::size_t size) { return Walker(data, size).run(); }

}  // namespace detail
}  // namespace LibWrenna
