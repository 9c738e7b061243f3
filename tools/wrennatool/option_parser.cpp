/*
 * Turns an argument vector into lists of option occurrences and prints a help table in aligned
 * columns. Both parsing passes run through Parser::workhorse: Stats::add drives it with an action
 * that counts, Parser::parse with one that stores, so the arrays can be sized between the two.
 * Each occurrence goes to Action::perform, and a pass that succeeds hands the remaining arguments
 * to Action::finished. The usage half measures before it prints: forEachRow and forEachPart split
 * the help texts, printTable derives the column positions, and LineWrapper holds wrapped text back
 * until its line comes up.
 */
#include "option_parser.h"

#include <climits>
#include <cstdio>
#include <ostream>

namespace option {

// ---------------------------------------------------------------------------------------------
// Occurrences.

Option::Option() { detach(); }

Option::Option(Descriptor const* descriptor, char const* name_, char const* arg_)
    : desc(descriptor), name(name_), arg(arg_) {
  detach();
  computeNameLength();
}

// The links are copied as they are, while the neighbours keep pointing at the original. The copy
// joins no list until it is detached and appended. A copied tagged link may name another object,
// which does not matter because traversal only tests the tag.
Option::Option(Option const& o)
    : desc(o.desc), name(o.name), arg(o.arg), prev_(o.prev_), next_(o.next_) {
  computeNameLength();
}

Option& Option::operator=(Option const& o) {
  desc = o.desc;
  name = o.name;
  arg = o.arg;
  prev_ = o.prev_;
  next_ = o.next_;
  computeNameLength();
  return *this;
}

void Option::detach() {
  // The tag is the lowest address bit, which is free because an Option is aligned for its
  // pointers. With both links tagged, the element is first and last at once.
  prev_ = tag(this);
  next_ = tag(this);
}

// "--add-left=1" gives 10 and "-l" gives 2. A name without a dash points into a short group such
// as "-lr", so it counts 1 and the letters behind it are left out.
void Option::computeNameLength() {
  namelen = 0;
  if (!name) return;
  if (name[0] != '-') {
    namelen = 1;
    return;
  }
  while (name[namelen] != 0 && name[namelen] != '=') ++namelen;
}

Option* Option::first() {
  Option* p = this;
  while (!isTagged(p->prev_)) p = p->prev_;
  return p;
}

Option* Option::last() {
  Option* p = this;
  while (!isTagged(p->next_)) p = p->next_;
  return p;
}

Option* Option::next() { return isTagged(next_) ? nullptr : next_; }
Option* Option::prev() { return isTagged(prev_) ? nullptr : prev_; }

// Counting starts at first(), so every element of a list gives the same result. An empty slot
// gives 0.
int Option::count() {
  int n = 0;
  if (present())
    for (Option* p = first(); p; p = p->next()) ++n;
  return n;
}

void Option::append(Option* newLast) {
  // Both ends are looked up before any link changes, because last() and first() stop at the tags
  // that are overwritten below. The old links of newLast are lost, so it has to be a single
  // element.
  Option* const end = last();
  Option* const start = first();
  end->next_ = newLast;
  newLast->prev_ = end;
  newLast->next_ = tag(start);
  start->prev_ = tag(newLast);
}

// ---------------------------------------------------------------------------------------------
// Parsing.

namespace {

// Whether `name` (which ends at '\0' or '=') equals the long name.
bool sameName(char const* longopt, char const* name) {
  while (*longopt != 0 && *longopt == *name) {
    ++longopt;
    ++name;
  }
  // Both names must end together: "add-left" matches "add-left=x" but not "add-leftover".
  return *longopt == 0 && (*name == 0 || *name == '=');
}

// Whether `name` (ending at '\0' or '=') starts `longopt` and has at least `minimum` characters.
bool abbreviates(char const* longopt, char const* name, int minimum) {
  int n = 0;
  while (name[n] != 0 && name[n] != '=') {
    // When longopt is the shorter one, its terminating zero differs from the letter here, so the
    // loop never reads past it.
    if (longopt[n] != name[n]) return false;
    ++n;
  }
  return n >= minimum;
}

bool contains(char const* letters, char c) {
  for (; *letters; ++letters)
    if (*letters == c) return true;
  return false;
}

// Moves args[0] in front of the `count` set-aside elements before it.
void shift(char const** args, int count) {
  // Swapping backwards keeps the order of the set-aside elements: with {in, out, -f} and count 2,
  // the steps give {in, -f, out} and then {-f, in, out}. A count of 0 changes nothing.
  for (int i = 0; i > -count; --i) {
    char const* const moved = args[i];
    args[i] = args[i - 1];
    args[i - 1] = moved;
  }
}

bool isEnd(Descriptor const& d) { return d.shortopt == nullptr; }

}  // namespace

bool Parser::workhorse(bool gnu, Descriptor const usage[], int numargs, char const** args,
                       Action& action, bool singleMinusLongopt, bool printErrors,
                       int minAbbreviation) {
  if (!args) numargs = 0;
  int nonops = 0;

  // A negative numargs is never decremented, so only the null entry ends that pass. A positive one
  // ends at the count or at an earlier null entry.
  while (numargs != 0 && *args != nullptr) {
    char const* param = *args;
    // An empty string lands here too, since its first character is not a dash.
    if (param[0] != '-' || param[1] == 0) {  // a non-option (a lone dash included)
      if (!gnu) break;
      ++nonops;
      ++args;
      if (numargs > 0) --numargs;
      continue;
    }
    if (param[1] == '-' && param[2] == 0) {  // "--" ends the options
      // The "--" moves in front of the set-aside non-options like an option does, which keeps it
      // out of the list given to finished().
      shift(args, nonops);
      ++args;
      if (numargs > 0) --numargs;
      break;
    }

    bool shortGroup = param[1] != '-';
    char const* const longName = shortGroup ? param + 1 : param + 2;
    // With singleMinusLongopt, "-flag" is first tried as a long name and falls back to a group of
    // letters if no row matches.
    bool tryLong = !shortGroup || singleMinusLongopt;
    // With a negative count args[1] may be the closing null, which then simply reads as no
    // argument.
    bool const moreArgs = numargs > 1 || numargs < 0;
    char const* letter = param;  // inside a short group: the current letter

    do {
      Descriptor const* row = nullptr;
      char const* optarg = nullptr;
      char const* optname = param;
      if (tryLong) {
        // Only the first round can be a long name; later rounds of this loop step through the
        // letters of a group.
        tryLong = false;
        int i = 0;
        while (!isEnd(usage[i]) && !sameName(usage[i].longopt ? usage[i].longopt : "", longName))
          ++i;
        // Abbreviations are tried only after the whole table has failed to match exactly, so a
        // full name wins over a longer name that it starts.
        if (isEnd(usage[i]) && minAbbreviation > 0) {
          int found = -1;
          for (int k = 0; !isEnd(usage[k]); ++k) {
            char const* lo = usage[k].longopt ? usage[k].longopt : "";
            if (lo[0] != 0 && abbreviates(lo, longName, minAbbreviation)) {
              if (found < 0) {
                found = k;
              } else {  // ambiguous: matches nothing
                // With i still on the end row, an ambiguous prefix is handled as an unrecognised
                // option.
                found = -2;
                break;
              }
            }
          }
          if (found >= 0) i = found;
        }
        if (!isEnd(usage[i])) {
          row = &usage[i];
          shortGroup = false;
          char const* p = longName;
          while (*p != 0 && *p != '=') ++p;
          // The next argument is only a candidate at this point. It is consumed further down, and
          // only if check_arg answers ARG_OK.
          optarg = *p == '=' ? p + 1 : (moreArgs ? args[1] : nullptr);
        } else if (!shortGroup) {
          char const* p = longName;
          while (*p != 0 && *p != '=') ++p;
          optarg = *p == '=' ? p + 1 : (moreArgs ? args[1] : nullptr);
        }
      }
      if (shortGroup) {
        ++letter;
        if (*letter == 0) break;  // the group is done
        optname = letter;
        int i = 0;
        while (!isEnd(usage[i]) && !contains(usage[i].shortopt, *letter)) ++i;
        row = isEnd(usage[i]) ? nullptr : &usage[i];
        // In "-lr" the candidate for l is "r"; for the last letter of a group it is the next
        // argument. If check_arg declines it, the group goes on with r as a letter of its own.
        optarg = letter[1] == 0 ? (moreArgs ? args[1] : nullptr) : letter + 1;
      }
      // Without a catch-all row, an unrecognised option is skipped silently and the pass
      // continues.
      if (!row) {  // unrecognised: the catch-all row, when the table has one
        int i = 0;
        while (!isEnd(usage[i]) &&
               (usage[i].shortopt[0] != 0 || (usage[i].longopt && usage[i].longopt[0] != 0)))
          ++i;
        row = isEnd(usage[i]) ? nullptr : &usage[i];
      }
      if (row) {
        Option occurrence(row, optname, optarg);
        switch (row->check_arg(occurrence, printErrors)) {
          case ARG_ILLEGAL:
            // Leaving here skips finished(), so the non-options are not reported, while
            // occurrences already performed stay with the action.
            return false;
          case ARG_OK:
            // Comparing pointers, not text, tells a separate argument from one inside the same
            // element. The option is moved ahead here, and args then stands on its argument, which
            // the code after the loop moves the same way.
            if (optarg != nullptr && moreArgs && optarg == args[1]) {
              shift(args, nonops);
              if (numargs > 0) --numargs;
              ++args;
            }
            shortGroup = false;  // the rest of a short group was the argument
            break;
          case ARG_IGNORE:
          case ARG_NONE:
            occurrence.arg = nullptr;
            break;
        }
        if (!action.perform(occurrence)) return false;
      }
    } while (shortGroup);

    // Moves the element just handled, an option or its separate argument, ahead of the
    // non-options, so those always lie directly before args.
    shift(args, nonops);
    ++args;
    if (numargs > 0) --numargs;
  }

  // The vector ended before its stated count, so the rest of the count must not be reported as
  // arguments.
  if (numargs > 0 && *args == nullptr) numargs = 0;
  if (numargs < 0) {
    numargs = 0;
    while (args[numargs] != nullptr) ++numargs;
  }
  // The set-aside elements and the unread rest are adjacent by now: {in, -f, out, --, -r} has
  // become {-f, --, in, out, -r}, with args on -r and nonops 2, so three arguments starting at
  // "in" are reported.
  return action.finished(numargs + nonops, args - nonops);
}

Parser::StoreOptionAction::StoreOptionAction(Parser& parser, Option options[], Option buffer[],
                                             int bufmax)
    : parser_(parser), options_(options), buffer_(buffer), bufmax_(bufmax) {}

bool Parser::StoreOptionAction::perform(Option& option) {
  // When the buffer is full, further occurrences are dropped and parsing still succeeds.
  if (bufmax_ < 0 || parser_.op_count < bufmax_) {
    if (parser_.op_count == INT_MAX) return false;
    Option& stored = buffer_[parser_.op_count];
    stored = option;
    // The assignment also copied the links, so the stored element must become a list of its own
    // before it can be appended.
    stored.detach();
    unsigned const index = option.desc->index;
    // The first occurrence is copied into the slot, which becomes the list's head. Later ones are
    // linked in place in the buffer, so both arrays must stay where they are while the lists are
    // used.
    if (options_[index].present())
      options_[index].append(&stored);
    else
      options_[index] = stored;
    ++parser_.op_count;
  }
  return true;
}

bool Parser::StoreOptionAction::finished(int numargs, char const** args) {
  // With nothing left over, nonop_count and nonop_args keep their earlier values, which are 0 and
  // null in a new Parser.
  if (numargs > 0) {
    parser_.nonop_count = numargs;
    parser_.nonop_args = args;
  }
  return true;
}

Parser::Parser(bool gnu, Descriptor const usage[], int argc, char const** argv, Option options[],
               Option buffer[], int minAbbreviation, bool singleMinusLongopt, int bufmax) {
  parse(gnu, usage, argc, argv, options, buffer, minAbbreviation, singleMinusLongopt, bufmax);
}

// op_count is not reset, so parsing again with the same Parser stores behind the earlier
// occurrences in the buffer.
void Parser::parse(bool gnu, Descriptor const usage[], int argc, char const** argv,
                   Option options[], Option buffer[], int minAbbreviation, bool singleMinusLongopt,
                   int bufmax) {
  StoreOptionAction action(*this, options, buffer, bufmax);
  err = !workhorse(gnu, usage, argc, argv, action, singleMinusLongopt, true, minAbbreviation);
}

bool Stats::CountOptionsAction::perform(Option&) {
  if (*counter_ == static_cast<unsigned>(INT_MAX)) return false;
  ++*counter_;
  return true;
}

Stats::Stats(bool gnu, Descriptor const usage[], int argc, char const** argv, int minAbbreviation,
             bool singleMinusLongopt) {
  add(gnu, usage, argc, argv, minAbbreviation, singleMinusLongopt);
}

void Stats::add(bool gnu, Descriptor const usage[], int argc, char const** argv,
                int minAbbreviation, bool singleMinusLongopt) {
  // The largest index needs index + 1 slots, and one more is added: a highest index of 3 gives 5.
  for (int i = 0; !isEnd(usage[i]); ++i)
    if (usage[i].index + 2 > options_max) options_max = usage[i].index + 2;
  CountOptionsAction action(&buffer_max);
  // Error messages are off in the counting pass, so a bad argument is reported once, by the
  // storing pass. In GNU mode this pass already permutes the vector; the options keep their order,
  // so a second pass finds the same ones.
  Parser::workhorse(gnu, usage, argc, argv, action, singleMinusLongopt, false, minAbbreviation);
}

ArgStatus requireNonEmptyArgument(Option const& option, bool printMessages) {
  // An empty argument, as in "--add-left=", is refused like a missing one.
  if (option.arg != nullptr && option.arg[0] != 0) return ARG_OK;
  if (printMessages)
    std::fprintf(stderr, "option '%s' requires argument\n",
                 option.desc && option.desc->longopt ? option.desc->longopt : "");
  return ARG_ILLEGAL;
}

// ---------------------------------------------------------------------------------------------
// Usage listing.

void PrintUsageImplementation::OStreamWriter::operator()(char const* text, int length) {
  os_.write(text, length);
}

namespace {

constexpr int kMaxColumns = 8;

bool endsPart(char c) { return c == 0 || c == '\t' || c == '\v' || c == '\n'; }

// Screen columns of the text up to its part's end (or `limit` bytes); wide characters count 2.
int screenLength(char const* text, int bytes) {
  int columns = 0;
  for (int i = 0; i < bytes;) {
    unsigned char c = static_cast<unsigned char>(text[i++]);
    unsigned code = c;
    // The lead byte gives the high bits and each continuation byte adds six: E4 B8 AD becomes
    // 0x4E2D, which is in a wide range and counts 2. Bytes from 0x80 to 0xC1 met on their own
    // count as one column each.
    if (c > 0xC1) {
      code = c & (c >= 0xF0 ? 0x07 : c >= 0xE0 ? 0x0F : 0x1F);
      while (i < bytes && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
        code = (code << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    }
    bool const wide = (code >= 0x1100 && code <= 0x115F) || (code >= 0x2329 && code <= 0x232A) ||
                      (code >= 0x2E80 && code <= 0xA4C6 && code != 0x303F) ||
                      (code >= 0xA960 && code <= 0xA97C) || (code >= 0xAC00 && code <= 0xD7FB) ||
                      (code >= 0xF900 && code <= 0xFAFF) || (code >= 0xFE10 && code <= 0xFE6B) ||
                      (code >= 0xFF01 && code <= 0xFF60) || (code >= 0xFFE0 && code <= 0xFFE6) ||
                      code >= 0x1B000;
    columns += wide ? 2 : 1;
  }
  return columns;
}

// The byte length of the UTF-8 character starting at text[0] (within `bytes`).
int characterBytes(char const* text, int bytes) {
  int n = 1;
  if (static_cast<unsigned char>(text[0]) > 0xC1)
    while (n < bytes && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
  return n;
}

// One line of one cell. The text points into the help string and is not terminated at its length;
// screen is its width in columns. An interjection is the text of a row that has a single cell with
// a single line.
struct Part {
  int column;
  int line;
  char const* text;
  int length;
  int screen;
  bool interjection;
};

// Calls f(part) for every part of the row starting at `row` (which ends at '\n' or '\0'): line
// 0 of every column left to right, then line 1, and so on.
template <typename F>
void forEachPart(char const* row, F&& f) {
  // The number of columns, and the most lines of any cell.
  int columns = 1, lines = 1, cellLines = 1;
  for (char const* p = row; *p != 0 && *p != '\n'; ++p) {
    if (*p == '\t') {
      ++columns;
      cellLines = 1;
    } else if (*p == '\v') {
      ++cellLines;
    }
    if (cellLines > lines) lines = cellLines;
  }
  for (int line = 0; line < lines; ++line) {
    char const* cell = row;
    for (int column = 0; column < columns; ++column) {
      // cell points at the start of this column's text.
      char const* p = cell;
      int l = 0;
      // If the cell has fewer lines, the scan stops early and an empty part is passed on, so f
      // still sees every column on every line.
      while (l < line && *p != 0 && *p != '\n' && *p != '\t') {
        if (*p == '\v') ++l;
        ++p;
      }
      Part part{column, line, p, 0, 0, false};
      if (l == line) {
        char const* end = p;
        while (!endsPart(*end)) ++end;
        part.length = static_cast<int>(end - p);
        part.screen = screenLength(p, part.length);
        part.interjection = column == 0 && line == 0 && (*end == 0 || *end == '\n');
      }
      f(part);
      // On to the next column's start.
      while (*cell != 0 && *cell != '\n' && *cell != '\t') ++cell;
      if (*cell == '\t') ++cell;
    }
  }
}

// Calls f(row) for every row of the table [begin, end) of descriptors.
template <typename F>
void forEachRow(Descriptor const* begin, Descriptor const* end, F&& f) {
  for (Descriptor const* d = begin; d != end; ++d) {
    char const* row = d->help;
    // The row after a '\n' is visited even when it is empty, so a help text ending in '\n' yields
    // one more, blank row.
    for (;;) {
      f(row);
      while (*row != 0 && *row != '\n') ++row;
      if (*row == 0) break;
      ++row;
    }
  }
}

class Writer {
 public:
  explicit Writer(PrintUsageImplementation::IStringWriter& write) : write_(write) {}
  void text(char const* t, int n) {
    if (n > 0) write_(t, n);
  }
  void spaces(int n) {
    static char const blanks[] = "                                ";
    while (n > 0) {
      int const k = n < 32 ? n : 32;
      write_(blanks, k);
      n -= k;
    }
  }
  void newline() { write_("\n", 1); }

 private:
  PrintUsageImplementation::IStringWriter& write_;
};

// Wraps text at `width` columns, each further line indented by `indent`; keeps up to 16 pieces
// pending in a ring.
class LineWrapper {
 public:
  LineWrapper(Writer& out, int indent, int width)
      : out_(out), indent_(indent), width_(width < 2 ? 2 : width) {}

  // Cuts one part into pieces and writes just one pending piece. The others wait, so the left
  // columns of the next '\v' line can still be printed beside them; flush() writes what remains
  // after the row.
  void process(char const* text, int length) {
    wrote_ = false;
    while (length > 0) {
      // A text never takes more columns than bytes, so this quick test needs no measuring.
      if (length <= width_) {
        output(text, length);
        length = 0;
        break;
      }
      int bytes = 0, columns = 0;
      while (bytes < length) {
        int const n = characterBytes(text + bytes, length - bytes);
        int const w = screenLength(text + bytes, n);
        if (columns + w > width_) break;
        columns += w;
        bytes += n;
      }
      if (bytes >= length) {
        output(text, length);
        length = 0;
        break;
      }
      // The search starts on the first character that did not fit, so a word ending exactly at the
      // width stays whole. The blank at the break is dropped.
      int space = bytes;
      while (space > 0 && text[space] != ' ') --space;
      if (text[space] == ' ') {
        output(text, space);
        text += space + 1;
        length -= space + 1;
      } else {
        if (bytes == 0) bytes = characterBytes(text, length);  // always make progress
        output(text, bytes);
        text += bytes;
        length -= bytes;
      }
    }
    if (!wrote_) writeOneLine();
  }

  void flush() {
    if (empty()) return;
    out_.spaces(indent_);
    wrote_ = false;
    while (!empty()) writeOneLine();
    out_.newline();
  }

 private:
  static constexpr int kRing = 16;
  // One slot always stays free to tell empty from full, so at most 15 pieces wait. When another
  // arrives, output() writes the oldest first.
  bool empty() const { return (read_ + 1) % kRing == write_; }
  bool full() const { return read_ == write_; }

  void output(char const* text, int length) {
    if (full()) writeOneLine();
    ring_[write_] = {text, length};
    write_ = (write_ + 1) % kRing;
  }

  void writeOneLine() {
    // Only the second and later pieces of one call start a new line; the first continues where the
    // caller has placed the cursor.
    if (wrote_) {
      out_.newline();
      out_.spaces(indent_);
    }
    if (!empty()) {
      read_ = (read_ + 1) % kRing;
      out_.text(ring_[read_].text, ring_[read_].length);
    }
    wrote_ = true;
  }

  struct Piece {
    char const* text;
    int length;
  };
  Writer& out_;
  int indent_;
  int width_;
  Piece ring_[kRing] = {};
  int write_ = 0;
  int read_ = kRing - 1;
  bool wrote_ = false;
};

void printTable(Writer& out, Descriptor const* begin, Descriptor const* end, int width,
                int lastColumnMinWidth, int ownLineWidth) {
  // Column widths: parts too long for the width are left out until the left columns fit.
  int widths[kMaxColumns];
  int lastColumn = 0;
  int overlong = 10000;
  // Each further round leaves out the parts at least as wide as the widest left column so far.
  // That width shrinks every time, so the loop ends. The parts left out are still printed, and the
  // columns behind them move to a new line.
  for (;;) {
    for (int& w : widths) w = 0;
    lastColumn = 0;
    forEachRow(begin, end, [&](char const* row) {
      forEachPart(row, [&](Part const& part) {
        if (part.column >= kMaxColumns) return;
        if (part.column > lastColumn) lastColumn = part.column;
        if (part.screen < overlong && !part.interjection && part.screen > widths[part.column])
          widths[part.column] = part.screen;
      });
    });
    int left = 0, largest = 0;
    for (int c = 0; c < lastColumn; ++c) {
      left += widths[c];
      if (widths[c] > largest) largest = widths[c];
    }
    overlong = largest;
    if (left <= width) break;
  }

  int stops[kMaxColumns];
  stops[0] = 0;
  for (int c = 1; c <= lastColumn; ++c) stops[c] = stops[c - 1] + widths[c - 1];
  int rightWidth = width - stops[lastColumn];
  // The last column gets its own lines only if it is below the minimum width and also too narrow
  // for its text.
  bool const ownLine = rightWidth < lastColumnMinWidth && rightWidth < widths[lastColumn];
  if (ownLine) rightWidth = ownLineWidth;

  LineWrapper lastColumnWrapper(out, width - rightWidth, rightWidth);
  LineWrapper interjectionWrapper(out, 0, width);

  forEachRow(begin, end, [&](char const* row) {
    int x = -1;
    forEachPart(row, [&](Part const& part) {
      if (part.column > lastColumn) return;
      if (part.column == 0) {
        if (x >= 0) out.newline();
        x = 0;
      }
      // The previous text ran past this column's start, so the column begins on a fresh line.
      if (stops[part.column] < x) {
        out.newline();
        x = 0;
      }
      out.spaces(stops[part.column] - x);
      x = stops[part.column];
      if (part.column < lastColumn && !part.interjection) {
        out.text(part.text, part.length);
        x += part.screen;
      } else if (part.column == 0) {
        interjectionWrapper.process(part.text, part.length);
      } else if (!ownLine) {
        lastColumnWrapper.process(part.text, part.length);
      }
    });
    if (ownLine) {
      forEachPart(row, [&](Part const& part) {
        if (part.column != lastColumn) return;
        out.newline();
        out.spaces(width - rightWidth);
        lastColumnWrapper.process(part.text, part.length);
      });
    }
    // Ends the current line first, because flush() writes its own indentation from the left edge.
    out.newline();
    lastColumnWrapper.flush();
    interjectionWrapper.flush();
  });
}

}  // namespace

void PrintUsageImplementation::printUsage(IStringWriter& write, Descriptor const usage[], int width,
                                          int lastColumnMinPercent,
                                          int lastColumnOwnLineMaxPercent) {
  if (width < 1) width = 80;
  if (width > 10000) width = 10000;
  // Adding 50 rounds to the nearest column.
  int const lastColumnMinWidth = (width * lastColumnMinPercent + 50) / 100;
  int ownLineWidth = (width * lastColumnOwnLineMaxPercent + 50) / 100;
  if (ownLineWidth == 0) ownLineWidth = 1;
  Writer out(write);
  Descriptor const* d = usage;
  while (!isEnd(*d)) {
    while (!isEnd(*d) && d->help == nullptr) ++d;  // table breaks
    Descriptor const* const begin = d;
    while (!isEnd(*d) && d->help != nullptr) ++d;
    // Each run of rows between breaks is measured separately, so its column widths do not affect
    // the others.
    if (begin != d) printTable(out, begin, d, width, lastColumnMinWidth, ownLineWidth);
  }
}

}  // namespace option
