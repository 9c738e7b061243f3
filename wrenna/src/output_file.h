// How the layout's writers put their files in place: into a replacement of the output (safefile),
// written through its descriptor and put over the output only when complete, with one error for
// every way that fails.
#ifndef WRENNA_SRC_OUTPUT_FILE_H
#define WRENNA_SRC_OUTPUT_FILE_H

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>

#include "safefile/replacement_file.h"

namespace LibWrenna {

// IOError kOpenForWriteFailed with the path: the file cannot be created.
[[noreturn]] void throwCreateError(std::string const& path);
// IOError kOpenForWriteFailed with "<path>: <the system's reason>": writing the created file
// failed.
[[noreturn]] void throwWriteError(std::string const& path, int error);
[[noreturn]] void throwWriteError(std::string const& path, std::error_code const& error);

// A replacement of `path` for a writer that writes at offsets (a device or a FIFO at `path` gets
// the contents in order on commit); throws throwCreateError's error when it cannot be made. A
// FIFO's reader is waited for only with `waitForReader` (a command-line program); otherwise a
// FIFO without one fails at once and a reader that takes nothing fails the commit after
// safefile's stall limit.
std::unique_ptr<safefile::ReplacementFile> createReplacement(std::string const& path,
                                                             bool waitForReader);
// Puts the replacement in the output's place; throws throwWriteError's error.
void commitReplacement(safefile::ReplacementFile& file, std::string const& path);

// Writes `path` with what `write` puts into the stream and commits it, waiting for a FIFO's reader
// as createReplacement does. A file that cannot be created is throwCreateError's error; a write
// that fails the stream (a full disk, a stalled reader) is reported with the system's reason. The
// old file is then as it was.
void writeReplacing(std::string const& path, bool waitForReader,
                    std::function<void(std::ostream&)> const& write);

}  // namespace LibWrenna

#endif
