// How the layout's writers put their files in place: into a replacement of the output (safefile),
// written through its descriptor and put over the output only when complete, with one error for
// every way that fails.
#ifndef WRENNA_SRC_OUTPUT_FILE_H
#define WRENNA_SRC_OUTPUT_FILE_H

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "safefile/replacement_file.h"

namespace LibWrenna {

// IOError kOpenForWriteFailed with "<path>: <the system's reason>".
[[noreturn]] void throwWriteError(std::string const& path, int error);

// A replacement of `path`; throws throwWriteError's error when it cannot be made.
std::unique_ptr<safefile::ReplacementFile> createReplacement(std::string const& path);
// Puts the replacement in the output's place; throws throwWriteError's error.
void commitReplacement(safefile::ReplacementFile& file, std::string const& path);

// Writes `path` with what `write` puts into the stream and commits it. A write that fails the
// stream (a full disk) is reported with the system's reason; the old file is then as it was.
void writeReplacing(std::string const& path, std::function<void(std::ostream&)> const& write);

}  // namespace LibWrenna

#endif
