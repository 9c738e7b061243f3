/*
 * Turns the bytes of a JSON toolpath into one Command per Next call, without building a tree of
 * the document. Next follows the top-level array and hands each object to ReadCommand, which sends
 * the members to typed readers and then checks that the command's kind has what it needs. They
 * share one cursor, p_ up to end_, over a single block that Refill overwrites, so a pointer or
 * view into the block must be used before another byte is fetched. Syntax and content errors leave
 * through Fail as a ParseError; exceptions from the byte source pass through unchanged.
 */
#include "toolpath_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "tracklet/json_toolpath_parser.h"

namespace tracklet {
namespace {

// An axis's place in this table is its index in position and relative and its bit in the masks, so
// the order matters. A machine of n axes has the first n names.
const char* const kAxisNames[] = {"x", "y", "z", "a", "b", "aa", "bb"};
constexpr std::size_t kMaxAxes = sizeof(kAxisNames) / sizeof(kAxisNames[0]);
// Sizes the stack buffer in ReadNumber. A number of 321 characters fails even when it lies whole
// in the block: the path without a copy declines it and the copying path then meets this limit.
constexpr std::size_t kMaxNumberLength = 320;

// The tag names as views, so a lookup compares lengths before bytes.
struct TagNames {
  std::string_view names[Palvorin::kToolpathTagCount];
  TagNames() {
    for (unsigned i = 0; i < Palvorin::kToolpathTagCount; ++i)
      names[i] = Palvorin::kToolpathTagNames[i];
  }
};

// Text for messages: printable ASCII as is, everything else as \xNN, cut after 64 bytes.
std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size() && i < 64; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      // The quote and the backslash are written this way too, so the end of the quoted text is
      // never in doubt. A newline becomes \x0a.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (s.size() > 64) out += "...";
  return out + "\"";
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool ValidNumber(const char* s, std::size_t n, bool* negative_exponent) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  *negative_exponent = false;
  if (i < n && s[i] == '-') ++i;
  // A leading 0 must stand alone. For "01" the index stops at 1 while n is 2, so the last test
  // refuses it, although from_chars would accept it.
  if (i < n && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    // from_chars reports too large and too small alike as out of range; ConvertNumber goes by this
    // sign to choose between an error and 0.
    if (i < n && (s[i] == '+' || s[i] == '-')) *negative_exponent = s[i++] == '-';
    if (!digits()) return false;
  }
  return i == n;
}

// ReadString refuses lone surrogates and joins pairs before calling this, so cp is a real code
// point. For example 0x20ac takes the three-byte branch and gives e2 82 ac.
void AppendUtf8(std::string* out, std::uint32_t cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xc0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xe0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    *out += static_cast<char>(0xf0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The characters a JSON number is made of (the conversion judges their order).
bool IsNumberChar(int c) {
  // The -1 that stands for the end of input matches none of these, so the loop in ReadNumber stops
  // there as well.
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

// Compares exactly, including case, and leaves *tag untouched when it returns false.
bool TagFromName(std::string_view name, Palvorin::ToolpathTag* tag) {
  // Built by the first call and kept. Parsers decode on threads of their own, and the language
  // makes concurrent first calls wait until the table is complete.
  static const TagNames kTags;
  for (unsigned i = 0; i < Palvorin::kToolpathTagCount; ++i)
    if (name == kTags.names[i]) {
      *tag = static_cast<Palvorin::ToolpathTag>(i);
      return true;
    }
  return false;
}

// The axis count is capped at the size of the name table, so an index below axis_count_ is also a
// valid index into kAxisNames.
ToolpathReader::ToolpathReader(std::unique_ptr<ByteSource> source, std::size_t axis_count)
    : source_(std::move(source)),
      axis_count_(axis_count < kMaxAxes ? axis_count : kMaxAxes),
      buffer_(new char[kBlockSize]) {
  key_.reserve(kMaxKeptString + 1);
  text_.reserve(kMaxKeptString + 1);
}

// Always throws, so code after a failed check can rely on the condition it tested. Next sets
// current_ to -1 after each command, so an error between two commands names only the line.
void ToolpathReader::Fail(const std::string& message) const {
  std::string where = "line " + std::to_string(line_);
  if (current_ >= 0) where += ", command " + std::to_string(current_);
  throw ParseError(where + ": " + message);
}

// Call this only when p_ has reached end_: the new block overwrites the old one, and unread bytes
// would be lost. A short read is fine, since end_ marks what arrived. Once the source has returned
// 0 it is not asked again.
bool ToolpathReader::Refill() {
  if (eof_) return false;
  const std::size_t n = source_->Read(buffer_.get(), kBlockSize);
  if (n == 0) {
    eof_ = true;
    return false;
  }
  p_ = buffer_.get();
  end_ = p_ + n;
  return true;
}

// Leaves the byte it returns unread, so peeking twice gives the same answer. The byte comes back
// as an unsigned value, which keeps 0xff apart from the -1 for the end of input.
int ToolpathReader::SkipSpaceAndPeek() {
  for (;;) {
    if (p_ == end_ && !Refill()) return -1;
    const char c = *p_;
    if (c == '\n') {
      // Lines are counted as whitespace is passed. A raw newline inside a string cannot upset the
      // count, because ReadString refuses control characters.
      ++line_;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      return static_cast<unsigned char>(c);
    }
    ++p_;
  }
}

void ToolpathReader::Expect(char c, const char* what) {
  const int got = SkipSpaceAndPeek();
  if (got != c) Fail(std::string("expected ") + what);
  Advance();
}

// The caller has already consumed the opening quote; this reads through the closing one. With a
// null out the string is checked in the same way but not kept.
void ToolpathReader::ReadString(std::string* out) {
  if (out) out->clear();
  for (;;) {
    if (p_ == end_ && !Refill()) Fail("unterminated string");
    // Copy the plain run up to the next quote, escape or control character in one go.
    const char* run = p_;
    while (p_ != end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++p_;
    }
    // Once out holds more than kMaxKeptString bytes nothing is added, so a huge string costs no
    // memory, yet it is still checked up to its closing quote. The cut falls one byte past the
    // limit, so a shortened string cannot equal one that fits.
    if (out && out->size() <= kMaxKeptString)
      out->append(run, std::min<std::size_t>(p_ - run, kMaxKeptString + 1 - out->size()));
    // The block ended inside the string. The run has been copied by now, so the refill at the top
    // of the loop may overwrite it.
    if (p_ == end_) continue;
    const unsigned char c = static_cast<unsigned char>(*p_++);
    if (c == '"') return;
    if (c < 0x20) Fail("control character in a string");
    // An escape.
    const int e = Peek();
    if (e < 0) Fail("unterminated string");
    Advance();
    std::uint32_t cp = 0;
    switch (e) {
      case '"':
        cp = '"';
        break;
      case '\\':
        cp = '\\';
        break;
      case '/':
        cp = '/';
        break;
      case 'b':
        cp = '\b';
        break;
      case 'f':
        cp = '\f';
        break;
      case 'n':
        cp = '\n';
        break;
      case 'r':
        cp = '\r';
        break;
      case 't':
        cp = '\t';
        break;
      case 'u': {
        // Fetches each digit through Peek, so an escape may straddle two blocks. For 00e9 v goes
        // 0, 0, 14, 14 * 16 + 9 = 233.
        auto hex4 = [this]() {
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = Peek();
            int d;
            if (h >= '0' && h <= '9')
              d = h - '0';
            else if (h >= 'a' && h <= 'f')
              d = h - 'a' + 10;
            else if (h >= 'A' && h <= 'F')
              d = h - 'A' + 10;
            else
              Fail("invalid \\u escape");
            Advance();
            v = v * 16 + static_cast<std::uint32_t>(d);
          }
          return v;
        };
        cp = hex4();
        if (cp >= 0xdc00 && cp <= 0xdfff) Fail("invalid \\u escape (lone low surrogate)");
        // A code point above 0xffff is written as two escapes, the high half first. The second
        // must follow at once, or the first has no meaning.
        if (cp >= 0xd800 && cp <= 0xdbff) {
          if (Peek() != '\\') Fail("invalid \\u escape (lone high surrogate)");
          Advance();
          if (Peek() != 'u') Fail("invalid \\u escape (lone high surrogate)");
          Advance();
          const std::uint32_t low = hex4();
          if (low < 0xdc00 || low > 0xdfff) Fail("invalid \\u escape (bad low surrogate)");
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        }
        break;
      }
      default:
        Fail("invalid escape in a string");
    }
    if (out && out->size() <= kMaxKeptString) AppendUtf8(out, cp);
  }
}

// A string that lies whole in the block and has no escapes is returned as a view of the block,
// without a copy. Otherwise the view is of *copy. Use the result before reading on: the next
// refill ends the first kind, the next string read into the same copy ends the second.
std::string_view ToolpathReader::ReadStringView(std::string* copy) {
  for (const char* q = p_; q != end_; ++q) {
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      const std::string_view view(p_, static_cast<std::size_t>(q - p_));
      p_ = q + 1;
      return view;
    }
    if (c == '\\' || c < 0x20) break;
  }
  // p_ has not moved yet, so ReadString starts again from the first character of the string.
  ReadString(copy);
  return *copy;
}

double ToolpathReader::ReadNumber() {
  // The number as it lies in the buffer, when it ends there: no copy.
  {
    const char* q = p_;
    while (q != end_ && IsNumberChar(*q)) ++q;
    const std::size_t n = static_cast<std::size_t>(q - p_);
    // A number that touches end_ may go on in the next block: with "12" here and "5" there,
    // converting now would give 12 instead of 125. Such a number is gathered in buf below.
    if (q != end_ && n <= kMaxNumberLength) {
      const char* begin = p_;
      p_ = q;
      return ConvertNumber(begin, n);
    }
  }
  char buf[kMaxNumberLength + 1];
  std::size_t n = 0;
  for (;;) {
    const int c = Peek();
    if (!IsNumberChar(c)) break;
    if (n == kMaxNumberLength) Fail("number too long");
    buf[n++] = static_cast<char>(c);
    Advance();
  }
  return ConvertNumber(buf, n);
}

double ToolpathReader::ConvertNumber(const char* text, std::size_t n) {
  bool negative_exponent = false;
  // The grammar is checked first because from_chars is laxer than JSON: it would take "1." or
  // ".5".
  if (n == 0 || !ValidNumber(text, n, &negative_exponent)) Fail("invalid number");
  double value = 0;
  // from_chars ignores the locale, so a host process that uses a decimal comma does not change how
  // toolpaths are read.
  const auto result = std::from_chars(text, text + n, value);
  if (result.ec == std::errc::result_out_of_range) {
    // So 1e400 is an error, while 1e-400 is read as 0.
    if (!negative_exponent) Fail("number out of range");
    value = 0;  // underflow: closer to zero than any double
  } else if (result.ec != std::errc() || result.ptr != text + n) {
    Fail("invalid number");
  }
  return value;
}

float ToolpathReader::ReadFloat(const char* key) {
  const int c = SkipSpaceAndPeek();
  // Tested before the number is read, so that a string or null here gets a message with the
  // member's name.
  if (c != '-' && !(c >= '0' && c <= '9')) Fail(std::string("\"") + key + "\" must be a number");
  const float f = static_cast<float>(ReadNumber());
  // Checked after narrowing, since 1e39 is a finite double but lies beyond the largest float,
  // about 3.4e38.
  if (!std::isfinite(f)) Fail(std::string("\"") + key + "\" is out of range");
  return f;
}

// The caller has consumed the first letter. What follows the literal is not looked at here: in
// "truex" the x fails later, where the caller expects a comma or a closing bracket.
void ToolpathReader::ReadLiteral(const char* rest) {
  for (const char* r = rest; *r; ++r) {
    if (Peek() != *r) Fail("invalid literal");
    Advance();
  }
}

bool ToolpathReader::ReadBool(const char* key) {
  const int c = SkipSpaceAndPeek();
  if (c == 't') {
    Advance();
    ReadLiteral("rue");
    return true;
  }
  if (c == 'f') {
    Advance();
    ReadLiteral("alse");
    return false;
  }
  Fail(std::string("\"") + key + "\" must be true or false");
}

// Reads one value of any kind and drops it, still holding it to the JSON grammar. It loops over a
// small stack of its own instead of recursing, so nested input cannot exhaust the thread's stack.
void ToolpathReader::SkipValue() {
  // Containers nest at most kMaxDepth deep; the stack records which kind each level is.
  bool in_object[kMaxDepth + 1];
  int depth = 0;
  for (;;) {
    int c = SkipSpaceAndPeek();
    // One value.
    if (c == '{' || c == '[') {
      if (depth == kMaxDepth) Fail("nesting too deep");
      Advance();
      // The first container is level 1 and entry 0 stays unused, hence the kMaxDepth + 1 entries.
      in_object[++depth] = c == '{';
      c = SkipSpaceAndPeek();
      if (c == (in_object[depth] ? '}' : ']')) {
        Advance();
        // An empty container is a finished value, so control goes on to the closing loop below. A
        // container with content goes round the outer loop for its first value, with any member
        // name already read.
        --depth;
      } else {
        if (in_object[depth]) {
          if (c != '"') Fail("expected a member name");
          Advance();
          ReadString(nullptr);
          Expect(':', "':' after a member name");
        }
        continue;
      }
    } else if (c == '"') {
      Advance();
      ReadString(nullptr);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      // The result is dropped, but the conversion still applies its checks: 1e400 in an ignored
      // member ends the parse.
      ReadNumber();
    } else if (c == 't') {
      Advance();
      ReadLiteral("rue");
    } else if (c == 'f') {
      Advance();
      ReadLiteral("alse");
    } else if (c == 'n') {
      Advance();
      ReadLiteral("ull");
    } else if (c < 0) {
      Fail("unexpected end of file");
    } else {
      Fail("expected a value");
    }
    // After a value: close containers or move on to the next element.
    for (;;) {
      // Back at level 0 the requested value is complete, and the byte after it is left for the
      // caller.
      if (depth == 0) return;
      c = SkipSpaceAndPeek();
      if (c == ',') {
        Advance();
        if (in_object[depth]) {
          if (SkipSpaceAndPeek() != '"') Fail("expected a member name");
          Advance();
          ReadString(nullptr);
          Expect(':', "':' after a member name");
        }
        // Leaves only the inner loop, and the outer one must now find a value. That is why the
        // trailing comma in "[1,]" is refused.
        break;
      }
      if (c == (in_object[depth] ? '}' : ']')) {
        Advance();
        --depth;
        // The container just closed is itself a value in its parent, so the same question is asked
        // one level up. For the end of "[[1]]" this runs twice before depth is 0.
        continue;
      }
      Fail(in_object[depth] ? "expected ',' or '}'" : "expected ',' or ']'");
    }
  }
}

int ToolpathReader::AxisIndex(std::string_view name) const {
  for (std::size_t i = 0; i < kMaxAxes; ++i)
    if (name == kAxisNames[i]) {
      // The search covers the whole table first, so on a machine of 3 axes "a" is reported as not
      // configured and "q" as unknown.
      if (i >= axis_count_)
        Fail("axis " + Quote(name) + " is not configured (the machine has " +
             std::to_string(axis_count_) + " axes)");
      return static_cast<int>(i);
    }
  Fail("unknown axis " + Quote(name));
}

// Writes only the axes it meets and adds their bits to *named; ReadCommand clears both beforehand.
// An axis named twice keeps the later position.
void ToolpathReader::ReadTarget(Command* command, std::uint32_t* named) {
  if (SkipSpaceAndPeek() != '{') Fail("\"target\" must be an object of axis positions");
  Advance();
  int c = SkipSpaceAndPeek();
  if (c == '}') {
    Advance();
    return;
  }
  for (;;) {
    if (c != '"') Fail("expected an axis name in \"target\"");
    Advance();
    const int axis = AxisIndex(ReadStringView(&key_));
    Expect(':', "':' after an axis name");
    command->position[axis] = ReadFloat(kAxisNames[axis]);
    *named |= 1u << axis;
    c = SkipSpaceAndPeek();
    // The end has to be ruled out before Advance, because there is no byte to step over.
    if (c < 0) Fail("unexpected end of file");
    Advance();
    if (c == '}') return;
    if (c != ',') Fail("expected ',' or '}' in \"target\"");
    c = SkipSpaceAndPeek();
  }
}

// Only fills the mask, since "relative" may come before "target" in the file. Flags of axes that
// the target does not name are accepted and have no effect in ReadCommand. An object {"x": true,
// "z": true} gives 1 | 4 = 5; a plain true sets the bit of each axis.
void ToolpathReader::ReadRelative(std::uint32_t* relative_mask) {
  int c = SkipSpaceAndPeek();
  if (c == 't' || c == 'f') {
    *relative_mask = ReadBool("relative") ? ~0u : 0u;
    return;
  }
  if (c != '{') Fail("\"relative\" must be true, false or an object of axis flags");
  Advance();
  *relative_mask = 0;
  c = SkipSpaceAndPeek();
  if (c == '}') {
    Advance();
    return;
  }
  for (;;) {
    if (c != '"') Fail("expected an axis name in \"relative\"");
    Advance();
    const int axis = AxisIndex(ReadStringView(&key_));
    Expect(':', "':' after an axis name");
    if (ReadBool(kAxisNames[axis])) *relative_mask |= 1u << axis;
    c = SkipSpaceAndPeek();
    if (c < 0) Fail("unexpected end of file");
    Advance();
    if (c == '}') return;
    if (c != ',') Fail("expected ',' or '}' in \"relative\"");
    c = SkipSpaceAndPeek();
  }
}

void ToolpathReader::ReadTags(Command* command) {
  if (SkipSpaceAndPeek() != '[') Fail("\"tags\" must be an array of tag names");
  Advance();
  int c = SkipSpaceAndPeek();
  if (c == ']') {
    Advance();
    return;
  }
  for (;;) {
    if (c != '"') Fail("\"tags\" must be an array of tag names");
    Advance();
    // The view may point into the block, so it is looked up, and quoted if unknown, before the
    // next byte is fetched.
    const std::string_view name = ReadStringView(&text_);
    Palvorin::ToolpathTag tag;
    if (!TagFromName(name, &tag)) Fail("unknown tag " + Quote(name));
    // Repeated tags are kept, so without this limit a long list would grow the vector without
    // bound.
    if (command->tags.size() >= Palvorin::kToolpathTagCount) Fail("too many tags");
    command->tags.push_back(tag);
    c = SkipSpaceAndPeek();
    if (c < 0) Fail("unexpected end of file");
    Advance();
    if (c == ']') return;
    if (c != ',') Fail("expected ',' or ']' in \"tags\"");
    c = SkipSpaceAndPeek();
  }
}

namespace {

enum class Member { kType, kTarget, kRelative, kFeedrate, kTags, kSeconds, kTool, kOther };

Member MemberOf(std::string_view key) {
  if (key == "type") return Member::kType;
  if (key == "target") return Member::kTarget;
  if (key == "relative") return Member::kRelative;
  if (key == "feedrate") return Member::kFeedrate;
  if (key == "tags") return Member::kTags;
  if (key == "seconds") return Member::kSeconds;
  if (key == "tool") return Member::kTool;
  // An unknown member is no error: ReadCommand skips its value, so commands may carry extra data.
  return Member::kOther;
}

}  // namespace

// Members may come in any order, so the loop only stores them, and checks that depend on the kind
// wait for the closing brace. Callers reuse the Command, so feedrate, seconds and relative can
// still hold an earlier command's values; read them only for the kind that sets them.
void ToolpathReader::ReadCommand(Command* command) {
  // kNone tells a command without "type", which is an error, from one whose type is not
  // recognised.
  enum { kNone, kMove, kDwell, kWait, kOther } kind = kNone;
  std::uint32_t named = 0;
  std::uint32_t relative_mask = 0;
  bool has_target = false, has_feedrate = false, has_seconds = false;
  command->position.assign(axis_count_, 0.0f);
  command->tags.clear();
  command->tool = 0;

  Advance();  // '{'
  int c = SkipSpaceAndPeek();
  if (c == '}') {
    Advance();
    Fail("command without \"type\"");
  }
  for (;;) {
    if (c != '"') Fail("expected a member name");
    Advance();
    // Named before the ':' is read: the key's view lasts only until the next byte access.
    const Member member = MemberOf(ReadStringView(&key_));
    Expect(':', "':' after a member name");
    if (member == Member::kType) {
      if (SkipSpaceAndPeek() != '"') Fail("\"type\" must be a string");
      Advance();
      const std::string_view type = ReadStringView(&text_);
      kind = type == "move"               ? kMove
             : type == "dwell"            ? kDwell
             : type == "wait_temperature" ? kWait
                                          : kOther;
    } else if (member == Member::kTarget) {
      // A second "target" replaces the first one entirely, including the axes that only the first
      // one named.
      named = 0;
      command->position.assign(axis_count_, 0.0f);
      ReadTarget(command, &named);
      has_target = true;
    } else if (member == Member::kRelative) {
      ReadRelative(&relative_mask);
    } else if (member == Member::kFeedrate) {
      command->feedrate = ReadFloat("feedrate");
      has_feedrate = true;
    } else if (member == Member::kTags) {
      command->tags.clear();
      ReadTags(command);
    } else if (member == Member::kSeconds) {
      command->seconds = ReadFloat("seconds");
      has_seconds = true;
    } else if (member == Member::kTool) {
      const float t = ReadFloat("tool");
      // The range is tested before the cast, as converting a float that does not fit the integer
      // type is undefined. A value such as 2.5 fails the floor test.
      if (!(t >= 0 && t <= 255) || t != std::floor(t))
        Fail("\"tool\" must be an integer from 0 to 255");
      command->tool = static_cast<std::uint8_t>(t);
    } else {
      SkipValue();
    }
    c = SkipSpaceAndPeek();
    if (c == '}') {
      Advance();
      break;
    }
    if (c != ',') Fail(c < 0 ? "unexpected end of file" : "expected ',' or '}'");
    Advance();
    c = SkipSpaceAndPeek();
  }

  switch (kind) {
    case kNone:
      Fail("command without \"type\"");
    case kMove:
      if (!has_target) Fail("move without \"target\"");
      if (!has_feedrate) Fail("move without \"feedrate\"");
      // Tests the float as stored, so 1e-50, which narrows to 0, is refused too.
      if (!(command->feedrate > 0)) Fail("\"feedrate\" must be positive");
      command->kind = CommandKind::kMove;
      // An axis the command does not name must stay still, which is a relative move of 0. With 3
      // axes, target {"x": 5, "z": 1} and relative {"z": true}, named is 5 and the mask 4, so
      // position is 5, 0, 1 and relative is false, true, true.
      command->relative.assign(axis_count_, true);
      for (std::size_t i = 0; i < axis_count_; ++i)
        if (named & (1u << i)) command->relative[i] = (relative_mask >> i) & 1u;
      return;
    case kDwell:
      if (!has_seconds) Fail("dwell without \"seconds\"");
      if (command->seconds < 0) Fail("\"seconds\" must not be negative");
      command->kind = CommandKind::kDwell;
      return;
    case kWait:
      command->kind = CommandKind::kWaitTemperature;
      return;
    case kOther:
      // Returned to the caller instead of refused, so the command still takes up its index in the
      // array.
      command->kind = CommandKind::kOther;
      return;
  }
}

// Each call takes the separator before a command, not the one after it, so a command is handed out
// before the bytes behind it are examined. After an exception the cursor may stand inside a
// command, so do not call again.
bool ToolpathReader::Next(Command* command) {
  if (finished_) return false;
  int c;
  if (!started_) {
    started_ = true;
    c = SkipSpaceAndPeek();
    if (c == 0xef) {  // a UTF-8 byte-order mark
      // Compared byte by byte through Peek, so the mark may be split between two blocks.
      for (const char* bom = "\xef\xbb\xbf"; *bom; ++bom) {
        if (Peek() != static_cast<unsigned char>(*bom))
          Fail("expected '[' (a toolpath is a JSON array of commands)");
        Advance();
      }
      c = SkipSpaceAndPeek();
    }
    if (c < 0) Fail("empty file (a toolpath is a JSON array of commands)");
    if (c != '[') Fail("expected '[' (a toolpath is a JSON array of commands)");
    Advance();
    c = SkipSpaceAndPeek();
    if (c == ']') {
      Advance();
    } else if (c != '{') {
      Fail(c < 0 ? "unexpected end of file" : "expected a command object");
    }
  } else {
    c = SkipSpaceAndPeek();
    if (c == ',') {
      Advance();
      c = SkipSpaceAndPeek();
      if (c != '{') Fail(c < 0 ? "unexpected end of file" : "expected a command object after ','");
    } else if (c == ']') {
      Advance();
    } else {
      Fail(c < 0 ? "unexpected end of file (missing ']')" : "expected ',' or ']' after a command");
    }
  }
  // Here c is either ']', already consumed, or '{', still unread and left for ReadCommand to step
  // over.
  if (c == ']') {
    // Only whitespace may follow the array, so the input is read to its end before the toolpath
    // counts as complete.
    if (SkipSpaceAndPeek() >= 0) Fail("unexpected data after the closing ']'");
    finished_ = true;
    return false;
  }
  command->index = next_index_++;
  // The opening brace has been peeked at but not consumed, so this is the line on which the
  // command starts.
  command->line = line_;
  // Set before the command is parsed, so that an error inside it carries its index.
  current_ = command->index;
  ReadCommand(command);
  current_ = -1;
  return true;
}

}  // namespace tracklet
