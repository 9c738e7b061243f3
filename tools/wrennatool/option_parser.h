// A small command-line option parser and usage printer. The program describes its options in one
// static table of Descriptor rows (ended by a row whose short names are null); Stats counts the
// occurrences in an argument vector, and Parser stores them into an option array (one slot per
// index) and a buffer that the caller sizes from Stats, so parsing allocates nothing.
//
// printUsage lays the help texts of the table out as columns: '\t' starts the next column of a row,
// '\n' the next row and '\v' a new line inside the same cell; the last column is wrapped.
#ifndef WRENNATOOL_OPTION_PARSER_H
#define WRENNATOOL_OPTION_PARSER_H

#include <cstdint>
#include <iosfwd>

namespace option {

class Option;

// What an argument check says about an occurrence's argument.
enum ArgStatus {
  ARG_NONE = 0,     // takes none (the argument is cleared)
  ARG_OK = 1,       // takes it
  ARG_IGNORE = 2,   // takes none (cleared)
  ARG_ILLEGAL = 3,  // parsing stops with an error
};

using CheckArg = ArgStatus (*)(Option const& option, bool printMessages);

struct Descriptor {
  unsigned index;        // slot of the option array
  int type;              // kept for the caller
  char const* shortopt;  // one letter per short name; null only in the end row
  char const* longopt;   // without dashes; "" for none
  CheckArg check_arg;
  char const* help;  // null: a table break in the usage listing
};

// One occurrence. The occurrences of one slot form a circular doubly linked list in command-line
// order; the links to the list's other end are tagged.
class Option {
 public:
  Descriptor const* desc = nullptr;
  char const* name = nullptr;  // the whole "--name[=arg]", or the letter inside a short group
  char const* arg = nullptr;
  int namelen = 0;

  Option();
  Option(Descriptor const* descriptor, char const* name, char const* arg);
  Option(Option const& other);
  Option& operator=(Option const& other);

  bool present() const { return desc != nullptr; }
  explicit operator bool() const { return present(); }
  Option* first();
  Option* last();
  Option* next();  // null after the last
  Option* prev();  // null before the first
  int count();
  // Links `newLast` after the last element of this list.
  void append(Option* newLast);
  // Makes this a list of its own.
  void detach();

 private:
  static Option* tag(Option* p) {
    return reinterpret_cast<Option*>(reinterpret_cast<std::uintptr_t>(p) | 1);
  }
  static Option* untag(Option* p) {
    return reinterpret_cast<Option*>(reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t(1));
  }
  static bool isTagged(Option* p) { return (reinterpret_cast<std::uintptr_t>(p) & 1) != 0; }
  void computeNameLength();

  Option* prev_;
  Option* next_;
};

struct Arg {
  static ArgStatus None(Option const&, bool) { return ARG_NONE; }
};

class Parser {
 public:
  class Action {
   public:
    virtual ~Action() {}
    virtual bool perform(Option&) { return true; }
    virtual bool finished(int /*numargs*/, char const** /*args*/) { return true; }
  };

  class StoreOptionAction : public Action {
   public:
    // bufmax -1: the buffer is large enough.
    StoreOptionAction(Parser& parser, Option options[], Option buffer[], int bufmax);
    bool perform(Option& option) override;
    bool finished(int numargs, char const** args) override;

   private:
    Parser& parser_;
    Option* options_;
    Option* buffer_;
    int bufmax_;
  };

  Parser() = default;
  // Parses into options (one empty slot per index) and buffer; error() tells whether it failed.
  Parser(bool gnu, Descriptor const usage[], int argc, char const** argv, Option options[],
         Option buffer[], int minAbbreviation = 0, bool singleMinusLongopt = false,
         int bufmax = -1);

  void parse(bool gnu, Descriptor const usage[], int argc, char const** argv, Option options[],
             Option buffer[], int minAbbreviation = 0, bool singleMinusLongopt = false,
             int bufmax = -1);

  // One pass over the arguments. argc below 0: up to the first null entry. In GNU mode the
  // non-options are moved behind the options (the vector is permuted); otherwise the first one
  // ends the options.
  static bool workhorse(bool gnu, Descriptor const usage[], int numargs, char const** args,
                        Action& action, bool singleMinusLongopt, bool printErrors,
                        int minAbbreviation);

  int optionsCount() const { return op_count; }
  int nonOptionsCount() const { return nonop_count; }
  char const** nonOptions() const { return nonop_args; }
  char const* nonOption(int i) const { return nonop_args[i]; }
  bool error() const { return err; }

  int op_count = 0;
  int nonop_count = 0;
  char const** nonop_args = nullptr;
  bool err = false;
};

struct Stats {
  class CountOptionsAction : public Parser::Action {
   public:
    explicit CountOptionsAction(unsigned* counter) : counter_(counter) {}
    bool perform(Option&) override;

   private:
    unsigned* counter_;
  };

  unsigned buffer_max = 1;
  unsigned options_max = 1;

  Stats() = default;
  Stats(bool gnu, Descriptor const usage[], int argc, char const** argv, int minAbbreviation = 0,
        bool singleMinusLongopt = false);
  void add(bool gnu, Descriptor const usage[], int argc, char const** argv, int minAbbreviation = 0,
           bool singleMinusLongopt = false);
};

// Reports "option '<long name>' requires argument" unless the occurrence has a non-empty
// argument.
ArgStatus requireNonEmptyArgument(Option const& option, bool printMessages);

struct PrintUsageImplementation {
  class IStringWriter {
   public:
    virtual ~IStringWriter() {}
    virtual void operator()(char const* text, int length) = 0;
  };

  class OStreamWriter : public IStringWriter {
   public:
    explicit OStreamWriter(std::ostream& os) : os_(os) {}
    void operator()(char const* text, int length) override;

   private:
    std::ostream& os_;
  };

  // Prints the listing of the whole table at `width` columns (below 1: 80, at most 10000).
  static void printUsage(IStringWriter& write, Descriptor const usage[], int width = 80,
                         int lastColumnMinPercent = 50, int lastColumnOwnLineMaxPercent = 75);
};

inline void printUsage(std::ostream& os, Descriptor const usage[], int width = 80,
                       int lastColumnMinPercent = 50, int lastColumnOwnLineMaxPercent = 75) {
  PrintUsageImplementation::OStreamWriter write(os);
  PrintUsageImplementation::printUsage(write, usage, width, lastColumnMinPercent,
                                       lastColumnOwnLineMaxPercent);
}

}  // namespace option

#endif
