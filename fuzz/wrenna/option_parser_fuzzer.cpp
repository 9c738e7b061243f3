// Argument vectors of any shape through the option parser with wrennatool's kind of table:
// counting, parsing (POSIX and GNU mode, with and without abbreviations) and the usage listing.
// The input is split at NUL bytes into arguments; its first byte picks the mode.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "option_parser.h"

namespace {
option::Descriptor const kTable[] = {
    {0, 0, "", "", option::Arg::None, "usage: t [options] <input>\n\nOptions:"},
    {1, 0, "", "extract-all", option::requireNonEmptyArgument, "  --extract-all <o> \tall\v(more)"},
    {3, 0, "l", "add-left", option::requireNonEmptyArgument,
     "  -l, --add-left <o> \tleft \n \tsecond line"},
    {4, 0, "r", "add-right", option::requireNonEmptyArgument, "  -r, --add-right <o> \tright"},
    {5, 0, "", "list-extruders", option::Arg::None, nullptr},
    {6, 0, "vV", "version", option::Arg::None,
     "  -v, --version \tversion \xe4\xb8\x80\xe4\xb8\x80"},
    {7, 0, "h", "help", option::Arg::None, "  -h, --help \thelp"},
    {0, 0, nullptr, nullptr, nullptr, nullptr},
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  std::vector<std::string> args(1);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back() += static_cast<char>(data[i]);
  }
  std::vector<char const*> argv;
  for (auto const& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  bool const gnu = data[0] & 1;
  int const abbreviation = (data[0] >> 1) & 3;
  bool const singleMinus = data[0] & 8;
  int const argc = (data[0] & 16) ? -1 : static_cast<int>(args.size());
  option::Stats const stats(gnu, kTable, argc, argv.data(), abbreviation, singleMinus);
  std::vector<option::Option> options(stats.options_max), buffer(stats.buffer_max);
  option::Parser const parser(gnu, kTable, argc, argv.data(), options.data(), buffer.data(),
                              abbreviation, singleMinus);
  for (auto& o : options)
    if (o.present())
      for (option::Option* p = &o; p; p = p->next()) (void)p->arg;
  for (int i = 0; i < parser.nonOptionsCount(); ++i) (void)parser.nonOption(i)[0];
  std::ostringstream usage;
  option::printUsage(usage, kTable, (data[0] >> 5) * 13, 50, 75);
  return 0;
}
