// The standard output of a writer that runs inside a caller's process (a library called through
// its C interface, an addon's job on a pool thread): a std::ostream whose flush writes what it
// holds into the process's standard output without ever waiting for it for ever.
//
// Each flush (std::endl, flush()) writes the text gathered since the last one through a
// ReplacementFile on "/dev/stdout" with InPlace::NoWaitForReader, so whatever descriptor 1 is
// open on is written as that file writes it: a file at its offset (`>>` keeps what it held), a
// pipe, FIFO, terminal or device reopened by name without blocking, a socket with
// send(MSG_DONTWAIT). A reader that takes nothing fails the write at the stall limit
// (Limits::stall), the stop condition (Limits::stop) ends a waiting write, and a reader that has
// gone is EPIPE, never SIGPIPE. Standard output that is closed, or open for reading only, fails
// the first flush (EBADF). The descriptor is opened at the first flush and kept until the stream
// goes.
//
// The first failure is kept (error()), the stream's badbit is set, and nothing more is written:
// a text lost is the writer's failure, never a wait without end.
//
// Before it writes, a flush hands on what the C library's own `stdout` holds, so that the caller's
// earlier output (printf, and std::cout, which writes into `stdout` while it is synchronised with
// stdio, the default) comes before the writer's text: see the source for the cost of that.
//
// One stream is used by one thread at a time; any number may write at once.
#ifndef SAFEFILE_STANDARD_OUTPUT_STREAM_H
#define SAFEFILE_STANDARD_OUTPUT_STREAM_H

#include <memory>
#include <ostream>
#include <system_error>

#include "safefile/replacement_file.h"

namespace safefile {

class StandardOutputStream : public std::ostream {
 public:
  // Touches no descriptor; `limits` bound every flush's wait for room.
  explicit StandardOutputStream(Limits limits = {});
  // Writes what is still unflushed, within the same limits.
  ~StandardOutputStream() override;

  // The reason of the first failed flush ("no byte taken by its reader within 60 s", "Operation
  // canceled", "Broken pipe", "Bad file descriptor"); empty while none failed.
  std::error_code error() const;

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer_;
};

}  // namespace safefile

#endif
