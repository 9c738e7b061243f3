// What the importer's OBJ reader reads wrongly of a text, and where it fails on a vertex index.
#include "obj_walk.h"

#include <assimp/fast_atof.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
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

// What the reader's atoi makes of an index.
enum class Index {
  kPlain,    // [-] a digit 1-9 and more digits, of a value an int holds: read as written
  kMisread,  // a sign and digits that it reads as another number
  kOther,    // anything else (zero, leading zeros, '+', other bytes), the reader's to judge
};

// An index from `p`, ending at `end` or at '/'; `value` receives the reader's reading of it. The
// reader's atoi gives strtol's value (saturated at 64 bits) cut to an int.
Index readIndex(char const*& p, char const* end, long& value) {
  char const* q = p;
  bool const negative = q < end && *q == '-';
  bool const sign = negative || (q < end && *q == '+');
  q += sign;
  char const* const digits = q;
  while (q < end && *q == '0') ++q;
  char const* const significant = q;
  while (q < end && digit(*q)) ++q;
  if (q == digits || (q < end && *q != '/')) return Index::kOther;
  constexpr std::uint64_t kHighest = std::uint64_t(1) << 63;  // strtol's magnitudes up to 2^63
  std::uint64_t magnitude = kHighest;
  if (q - significant <= 19) {
    magnitude = 0;
    for (char const* d = significant; d < q; ++d) magnitude = magnitude * 10 + (*d - '0');
  }
  std::uint64_t const full =
      negative ? 0 - std::min(magnitude, kHighest) : std::min(magnitude, kHighest - 1);
  long const read = static_cast<std::int32_t>(static_cast<std::uint32_t>(full));
  long const written = static_cast<long>(std::min<std::uint64_t>(magnitude, kHighest >> 1));
  bool const asWritten =
      magnitude <= (std::uint64_t(1) << 31) && (negative ? -written : written) == read;
  value = read;
  p = q;
  if (!asWritten) return Index::kMisread;
  return (sign && !negative) || significant != digits || read == 0 ? Index::kOther : Index::kPlain;
}

// An index the reader reads as another number: its digits and its reading.
struct MisreadIndex {
  char const* from = nullptr;
  char const* to = nullptr;
  long readAs = 0;
};

// The vertex index of a face token when the token is plain ("a", "a/b", "a//c", "a/b/c"). Where
// the text has given normals but no texture coordinates before the face, the reader takes the
// second index of "a/b/c" for a normal's and loses its way on the third. An index that the reader
// reads as another, after plain ones, makes the token misread.
Index faceToken(char const* p, char const* end, bool threeParts, long& vertex, MisreadIndex& m) {
  auto one = [&m, end](char const*& q, long& value) {
    char const* const from = q;
    Index const i = readIndex(q, end, value);
    if (i == Index::kMisread) m = MisreadIndex{from, q, value};
    return i;
  };
  Index i = one(p, vertex);
  if (i != Index::kPlain || p == end) return i;
  long other = 0;
  if (++p == end) return Index::kOther;  // past the first '/'
  if (*p != '/') {
    if ((i = one(p, other)) != Index::kPlain || p == end) return i;
    if (!threeParts) return Index::kOther;
  }
  if (++p == end) return Index::kOther;  // past the second '/'
  if ((i = one(p, other)) != Index::kPlain) return i;
  return p == end ? Index::kPlain : Index::kOther;
}

// The reader's reading of a vertex number from `p` to `end` (it copies the token and reads it
// with the importer's own number reader).
// Where the reader gives up (not on a readable number), in an exception of ours: the library does
// not export the constructor of its own.
struct GaveUp {
  template <typename... Words>
  explicit GaveUp(Words&&...) {}
};

float readerNumber(char const* p, char const* end) {
  std::string const token(p, end);
  float value = 0;
  try {
    Assimp::fast_atoreal_move<float, GaveUp>(token.c_str(), value);
  } catch (GaveUp const&) {
    return std::numeric_limits<float>::quiet_NaN();  // not judged: the reader fails on it
  }
  return value;
}

class Walker {
 public:
  Walker(char const* data, std::size_t size) : begin_(data), end_(data + size) {}

  ObjWalk run() {
    char const* p = begin_;
    while (p < end_) {
      char const* const raw = p;
      char const* line = p;
      char const* e = nextLineEnd(p, end_);
      p = e + 1;
      if (e == line) continue;
      lineAt_ = offset(raw);
      if (e[-1] == '\\') {
        if (!join(raw, e, p)) {
          stopped_ = true;
          break;
        }
        line = joined_.data();
        e = line + joined_.size();
        if (e == line) continue;
      }
      // The reader skips a curve section to its "end".
      if (e - line >= 6 && std::memcmp(line, "cstype", 6) == 0) {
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
        boundary_ = lineAt_;
    }
    return result();
  }

 private:
  static constexpr std::size_t npos = std::string::npos;
  // Forward references (a positive index beyond the vertices read so far) are kept while they
  // grow, up to this many; later ones are not judged.
  static constexpr std::size_t kMostForward = std::size_t(1) << 16;

  std::size_t offset(char const* p) const { return static_cast<std::size_t>(p - begin_); }

  // The line from `line`, whose first piece ends in a backslash before the line end `e`, joined
  // as the reader joins it, into joined_ (the statement: up to a line end that it takes for a
  // byte of the line); `next` becomes the start of the next line. False where the walk cannot
  // follow it: in a text too long for the reader's buffer, past the text's end (the reader reads
  // what its buffer held before).
  bool join(char const* line, char const* e, char const*& next) {
    joined_.assign(line, e - 1);
    pieces_.assign(1, Piece{0, offset(line)});
    bool ended = false;
    for (;;) {
      // The reader goes on after the next line feed from the line end on.
      auto const* const feed = static_cast<char const*>(std::memchr(e, '\n', end_ - e));
      if (!feed || feed + 1 == end_) {
        // A text shorter than the buffer is followed there by newlines: the line ends, and the
        // text with it.
        next = end_;
        return static_cast<std::size_t>(end_ - begin_) + 1 < kObjReaderBuffer;
      }
      char const* const taken = feed + 1;  // whatever it is
      // Where it begins a face, line or point statement after a line feed, the importer's read
      // of the text from a failing face on would take it for a comment (see result()).
      if ((*taken == 'f' || *taken == 'l' || *taken == 'p') && continuedStatement_ == npos)
        continuedStatement_ = offset(taken);
      e = nextLineEnd(taken + 1, end_);
      if (!ended && objLineEnd(*taken)) ended = true;
      if (!ended) {
        pieces_.push_back(Piece{joined_.size(), offset(taken)});
        joined_.append(taken, e);
      }
      if (e - 1 == taken || e[-1] != '\\') break;
      if (!ended) joined_.pop_back();
    }
    next = e + 1;
    return true;
  }

  // The line number of a byte of the text or of joined_.
  std::size_t lineOf(char const* p) const {
    std::size_t at = 0;
    if (!(p >= begin_ && p <= end_)) {  // in joined_
      std::size_t const j = static_cast<std::size_t>(p - joined_.data());
      auto const piece =
          std::prev(std::upper_bound(pieces_.begin(), pieces_.end(), j,
                                     [](std::size_t x, Piece const& q) { return x < q.joined; }));
      at = piece->raw + (j - piece->joined);
    } else {
      at = offset(p);
    }
    return 1 + static_cast<std::size_t>(std::count(begin_, begin_ + at, '\n'));
  }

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
      std::string const at = "line " + std::to_string(lineOf(line)) + ": ";
      dropped_ = other && numbers + 1 >= 3
                     ? at + "the OBJ reader does not take " + shownToken(other, otherEnd) +
                           " for a number and drops the vertex"
                     : at + "a vertex of " + std::to_string(numbers) +
                           " numbers, which the OBJ reader drops (it reads 3, 4 or 6)";
      droppedAfter_ = lastDropAfter_ = vertices_;
      droppedAt_ = lineAt_;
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
      std::string what;
      if (rest != tokenEnd[k])
        what = numberPartlyRead(token[k], tokenEnd[k], tokenEnd[k]);
      else if (!n.sure && n.finite)  // a long integer part, a long exponent, many decimals
        what = numberMisread(token[k], tokenEnd[k], tokenEnd[k], readerNumber(token[k], n.end));
      if (what.empty()) continue;
      misread_ = "line " + std::to_string(lineOf(token[k])) + ": " + what;
      misreadAt_ = lineAt_;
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
      MisreadIndex m;
      Index const kind = faceToken(t, p, textureCoordinates_ || !normals_, index, m);
      if (kind == Index::kMisread && !indexMisread_) {
        indexMisread_ = true;
        if (misread_.empty()) {
          misread_ = "line " + std::to_string(lineOf(m.from)) + ": " +
                     numberReadAs(m.from, m.to, std::to_string(m.readAs));
          misreadAt_ = lineAt_;
        }
      }
      if (kind != Index::kPlain) {
        if (unsure_ == npos) unsure_ = lineAt_;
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
        if (forward_.size() < kMostForward) forward_.emplace_back(forwardMost_, lineAt_);
      } else if (index < 0 && static_cast<std::uint64_t>(-index) > vertices_ && below_ == npos) {
        below_ = lineAt_;
      }
    }
    // A line of one corner makes the importer fail on its mesh after reading ("OBJ: no vertices",
    // "OBJ: bad vertex index").
    if (tokens == 1 && *line == 'l' && unsure_ == npos) unsure_ = lineAt_;
    if (tokens != 0 && firstFace_ == npos) firstFace_ = lineAt_;
  }

  // Any face surely out of range will do: the faces before it are left out of the importer's
  // reading, and it fails there. The first the walk knows of.
  ObjWalk result() const {
    ObjWalk w;
    w.misread = misread_;
    w.indexMisread = indexMisread_;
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
    // The importer's read from the failing face on takes every face, line or point statement
    // that begins after a line end before it for a comment: also one inside a continued line.
    if (failing != npos && failing < std::min(unsure_, continuedStatement_)) {
      w.failingFace = failing;
      w.afterFirstMesh = boundary_ != npos && boundary_ < failing;
    }
    return w;
  }

  char const* const begin_;
  char const* const end_;
  // A continued line as the reader joins it, and where its pieces lie in the text.
  struct Piece {
    std::size_t joined, raw;
  };
  std::string joined_;
  std::vector<Piece> pieces_;
  std::size_t lineAt_ = 0;                 // the offset of the line walked
  std::size_t continuedStatement_ = npos;  // see join()
  bool indexMisread_ = false;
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
