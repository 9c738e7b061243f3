// wrennatool: extract a project file as one ASCII STL, build a project from STL files on the left
// and right extruders, or list the extruders a project uses.
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "option_parser.h"
#include "safefile/replacement_stream.h"
#include "safefile/standard_output.h"
#include "wrenna/io_error.h"
#include "wrenna/thing.h"

namespace {

// Each value is both the index of a row in kOptions and the slot in the parser's options array
// where that option's occurrences are found. Gaps are harmless and only leave a slot empty.
enum OptionIndex {
  kUnknown = 0,
  kExtractAll = 1,
  kAddLeft = 3,
  kAddRight = 4,
  kListExtruders = 5,
  kVersion = 6,
  kHelp = 7
};
// The parser needs one slot for each index from 0 to the largest, plus one as a sentinel: kHelp is
// 7, so 8 + 1 = 9. Raise this along with any larger OptionIndex value, or the parser writes past
// the end of the array.
constexpr int kOptionSlots = 9;

char const kUsage[] =
    "usage: wrennatool [--extract-all <output>|\n"
    "                            --extract-left <output>|\n"
    "                            --extract-right <output>] <input>\n"
    "       wrennatool [--add-left <input>|\n"
    "                            --add-right <input>] <output>\n"
    "       wrennatool --list-extruders <input>\n"
    "\n"
    "The first mode creates STLs from the <input> Thing file. The three\n"
    "extract options can be combined and used multiple times.\n"
    "\n"
    "The second mode creates an <output> Thing file containing instances\n"
    "of STL meshes specified with the --add-left and --add-right options.\n"
    "Those options can be combined and used multiple times.\n"
    "\n"
    "The third mode lists the extruders used in the <input> Thing file.\n"
    "\n"
    "Exit status:\n"
    "  0   on success,\n"
    "  >1  on failure\n"
    "\n"
    "Options:";

// The first row matches no named option and carries the usage text, so it is printed ahead of the
// option list. In the help strings a tab starts the next column and a newline starts a new row,
// which is why continuation lines begin with blanks and a tab. The final row of null pointers ends
// the table; the library scans until it meets it.
option::Descriptor const kOptions[] = {
    {kUnknown, 0, "", "", option::Arg::None, kUsage},
    {kExtractAll, 0, "", "extract-all", option::requireNonEmptyArgument,
     "  --extract-all <output> \tOutput an STL containing all instances \n"
     "                         \tin the <input> Thing file"},
    {kAddLeft, 0, "l", "add-left", option::requireNonEmptyArgument,
     "  -l, --add-left <output> \tAdd an STL with a single untransformed \n"
     "                         \tinstance on the left extruder to <output>"},
    {kAddRight, 0, "r", "add-right", option::requireNonEmptyArgument,
     "  -r, --add-right <output> \tAdd an STL with a single untransformed \n"
     "                          \tinstance on the right extruder to <output>"},
    {kListExtruders, 0, "", "list-extruders", option::Arg::None,
     "  --list-extruders <input> \tOutput comma-separated list of extruders\n"
     "                           \tused in the <input> Thing to STDOUT."},
    {kVersion, 0, "v", "version", option::Arg::None, "  -v, --version \tPrint version and exit"},
    {kHelp, 0, "h", "help", option::Arg::None, "  -h, --help \tPrint usage and exit"},
    {0, 0, nullptr, nullptr, nullptr, nullptr},
};

// Collects the arguments of a repeated option in command line order. The slot in options holds the
// first occurrence and next() leads to the later ones until it gives null, so "-l a.stl -l b.stl"
// yields a.stl, b.stl. An option that was not given yields an empty list.
std::vector<std::string> optionArguments(std::vector<option::Option>& options, int index) {
  std::vector<std::string> out;
  if (!options[index].present()) return out;
  for (option::Option* o = &options[index]; o; o = o->next()) out.push_back(o->arg ? o->arg : "");
  return out;
}

// The one non-option argument, or the status of its absence (3) or excess (4).
int oneArgument(option::Parser const& parser, char const* what, std::string& out) {
  if (parser.nonOptionsCount() < 1) {
    std::fprintf(stderr, "<%s> argument required\n", what);
    return 3;
  }
  if (parser.nonOptionsCount() > 1) {
    std::fprintf(stderr, "only one <%s> is supported\n", what);
    return 4;
  }
  // Set only on success; on status 3 or 4 the caller's string is unchanged.
  out = parser.nonOption(0);
  return 0;
}

// Loads the input project; a file that cannot be read is reported with the library's error
// rather than taken for an empty project.
void load(LibWrenna::Thing& thing, std::string const& input) {
  if (!thing.loadLayout(input)) thing.read(input);
}

// Call only from inside a catch block: for an exception of neither type, the bare throw passes on
// the one being handled, and with none being handled it would end the program.
int reportLoadError(std::exception const& e) {
  if (auto const* io = dynamic_cast<LibWrenna::IOError const*>(&e))
    std::cerr << io->formattedString() << "\n";
  else if (auto const* v = dynamic_cast<LibWrenna::VersionError const*>(&e))
    std::cerr << v->what() << ": the file's version " << v->fileVersion().toString()
              << " is newer than " << v->currentVersion().toString() << "\n";
  else
    throw;
  return 5;
}

// One ASCII STL of every instance, put in the output's place only when complete (a link at the
// output is written through; a FIFO's reader is waited for, as by any program); status 8 when it
// cannot be opened or written.
int writeOutput(LibWrenna::Thing const& thing, std::string const& output) {
  std::unique_ptr<safefile::ReplacementStream> out;
  try {
    out = std::make_unique<safefile::ReplacementStream>(output, safefile::InPlace::WaitForReader);
  } catch (std::system_error const&) {
    std::fprintf(stderr, "failed to open %s for writing\n", output.c_str());
    return 8;
  }
  // Two layers of handling decide who reports a failed write. If the stream has gone bad, the
  // inner handler drops the library's exception and commit() supplies the system's reason. If the
  // stream is still good, the exception has another cause and is thrown on.
  try {
    try {
      thing.writeStlAscii(out.get());
    } catch (LibWrenna::IOError const&) {
      // The facet writer found its stream failed: the commit below says why.
      if (*out) throw;
    }
    out->commit();
  } catch (std::system_error const& e) {
    std::fprintf(stderr, "failed to write %s: %s\n", output.c_str(), e.code().message().c_str());
    return 8;
  }
  return 0;
}

// Loads the project once and writes the same full STL to each output in turn. The first failed
// output ends the run, and outputs already committed before it stay.
int extract(std::vector<std::string> const& outputs, std::string const& input) {
  try {
    LibWrenna::Thing thing;
    load(thing, input);
    for (std::string const& output : outputs) {
      // A project without models creates no file and is not a failure: the message is printed and
      // the status stays 0.
      if (thing.getModels().empty()) {
        std::printf("skipping %s: no instances on specified extruder\n", output.c_str());
        continue;
      }
      if (int status = writeOutput(thing, output)) return status;
    }
  } catch (LibWrenna::IOError const& e) {
    return reportLoadError(e);
  } catch (LibWrenna::VersionError const& e) {
    return reportLoadError(e);
  }
  return 0;
}

int addStlInstance(LibWrenna::Thing& thing, std::string const& gaggle, std::string const& path,
                   std::string const& material) {
  // Opened only to find out early whether the file can be read, and closed at once; addInstance is
  // given the path, not this handle.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "error reading STL %s\n", path.c_str());
    return 7;
  }
  std::fclose(f);
  thing.addInstance(gaggle, path, LibWrenna::Transform(), material);
  return 0;
}

// Lefts are added before rights, whatever their order on the command line. All instances are
// gathered in memory first, so an STL that cannot be opened returns status 7 before anything is
// written to the output.
int add(std::vector<std::string> const& lefts, std::vector<std::string> const& rights,
        std::string const& output) {
  LibWrenna::Thing thing;
  for (std::string const& left : lefts)
    if (int status = addStlInstance(thing, "default", left, "leftExtruder")) return status;
  for (std::string const& right : rights)
    if (int status = addStlInstance(thing, "gaggle1", right, "rightExtruder")) return status;
  try {
    thing.write(output, LibWrenna::kFileFormatThing, /*waitForReader=*/true);
  } catch (LibWrenna::IOError const& e) {
    std::cerr << e.formattedString() << "\n";
    return 6;
  }
  return 0;
}

int list(std::string const& input) {
  try {
    LibWrenna::Thing thing;
    load(thing, input);
    bool left = false, other = false;
    for (auto const& model : thing.getModels()) {
      auto const* gaggle = dynamic_cast<LibWrenna::Gaggle const*>(model.get());
      if (!gaggle) continue;
      for (auto const& instance : gaggle->instances()) {
        // Any material other than "leftExtruder" counts as the right extruder. A project with no
        // instances sets neither flag, so nothing is printed and the status is still 0.
        if (instance.materialString() == "leftExtruder")
          left = true;
        else
          other = true;
      }
    }
    if (left && other)
      std::printf("left, right\n");
    else if (left)
      std::printf("left\n");
    else if (other)
      std::printf("right\n");
  } catch (LibWrenna::IOError const& e) {
    return reportLoadError(e);
  } catch (LibWrenna::VersionError const& e) {
    return reportLoadError(e);
  }
  return 0;
}

// Picks one action by fixed precedence: help, version, extract, add, list. Extract and add
// together are refused, but a --list-extruders given beside either is not looked at.
int parseArgs(int argc, char** argv, option::Descriptor const* usage) {
  // Drops the program name, and copes with an empty argument vector, where argc is already 0.
  if (argc > 0) {
    --argc;
    if (argc > 0) ++argv;
  }
  char const** args = const_cast<char const**>(argv);
  // Sizes the buffer for the parser below, so both calls must get the same flags and arguments.
  // The leading false stops option parsing at the first argument that is not an option: in
  // "in.thing --list-extruders" the option is not recognised as one. The 0 turns off abbreviated
  // long names.
  option::Stats const stats(false, usage, argc, args, 0, false);
  // The parser links repeated options through pointers into these two vectors, so they must
  // neither be resized nor go away while options are being read.
  std::vector<option::Option> options(kOptionSlots), buffer(stats.buffer_max);
  option::Parser const parser(false, usage, argc, args, options.data(), buffer.data(), 0, false);
  if (parser.error()) return 1;

  if (options[kHelp].present()) {
    option::printUsage(std::cout, usage, 80, 50, 75);
    return 0;
  }
  if (options[kVersion].present()) {
    std::printf("%s\n", LibWrenna::getLibWrennaVersion());
    return 0;
  }
  std::string path;
  if (options[kExtractAll].present()) {
    if (options[kAddLeft].present() || options[kAddRight].present()) {
      std::fprintf(stderr, "cannot combine extract and add options\n");
      return 2;
    }
    if (int status = oneArgument(parser, "input", path)) return status;
    return extract(optionArguments(options, kExtractAll), path);
  }
  if (options[kAddLeft].present() || options[kAddRight].present()) {
    if (int status = oneArgument(parser, "output", path)) return status;
    return add(optionArguments(options, kAddLeft), optionArguments(options, kAddRight), path);
  }
  if (options[kListExtruders].present()) {
    if (int status = oneArgument(parser, "input", path)) return status;
    return list(path);
  }
  std::fprintf(stderr, "must provide at least one option, see --help for the full list\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output that was lost is a failed write, as for an extract output (status 8).
  safefile::watchStandardOutput("wrennatool", 8);
  // Stays 9 when parseArgs throws, because the assignment below then never happens.
  int status = 9;
  try {
    status = parseArgs(argc, argv, kOptions);
  } catch (std::exception const& e) {
    std::fprintf(stderr, "unexpected exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "really unexpected exception\n");
  }
  return safefile::finishStandardOutput(status);
}
