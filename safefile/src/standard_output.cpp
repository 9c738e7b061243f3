// The checked standard output: a cookie stream (glibc's fopencookie) over descriptor 1 takes the
// place of stdout (glibc's stdout is an ordinary variable, documented as assignable) and, through a
// stdio_sync_filebuf, of std::cout's buffer, so C and C++ output keep their order in one buffer.
// The cookie's write keeps the first errno: after a failed flush the C library drops the buffer
// and keeps only a flag, so a later fflush succeeds and the reason would be gone.
#include "safefile/standard_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_sync_filebuf.h>
#include <iostream>

namespace safefile {

namespace {

struct Watch {
  char const* program = "";
  int failureStatus = 1;
  std::FILE* original = nullptr;  // the C library's own stdout, given back when done
  std::FILE* file = nullptr;      // the cookie stream
  __gnu_cxx::stdio_sync_filebuf<char>* buffer = nullptr;
  std::streambuf* coutBuffer = nullptr;
  bool closedAtStart = false;  // descriptor 1 may since name another file: never touch it
  bool wrote = false;
  int error = 0;  // errno of the first failed write
  bool finished = false;
};

// Never destroyed: the exit handler reads it after static destructors may have begun.
Watch& watch() {
  static Watch* w = new Watch;
  return *w;
}

ssize_t writeOut(void*, char const* data, std::size_t size) {
  Watch& w = watch();
  w.wrote = true;
  if (w.closedAtStart) {
    if (!w.error) w.error = EBADF;
    return 0;
  }
  std::size_t done = 0;
  while (done < size) {
    ssize_t const n = ::write(STDOUT_FILENO, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!w.error) w.error = errno;
      break;  // short: the stream sets its error flag
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Flushes, gives stdout and std::cout back their own buffers, closes descriptor 1; the errno of
// the failure, or 0.
int closeOutput() {
  Watch& w = watch();
  if (!w.file || w.finished) return 0;
  w.finished = true;
  std::cout.flush();
  bool const lost = std::fflush(w.file) != 0 || std::ferror(w.file) || std::cout.bad();
  std::cout.rdbuf(w.coutBuffer);
  stdout = w.original;
  std::fclose(w.file);
  delete w.buffer;
  w.file = nullptr;
  w.buffer = nullptr;
  int error = lost ? (w.error ? w.error : EIO) : 0;
  // A file system may report a failed write only when the file is closed (NFS). A descriptor
  // closed before anything was written is no loss.
  if (!w.closedAtStart && ::close(STDOUT_FILENO) != 0 && !error && errno != EINTR &&
      (errno != EBADF || w.wrote))
    error = errno;
  return error;
}

void report(int error) {
  std::fprintf(stderr, "%s: cannot write standard output: %s\n", watch().program,
               std::strerror(error));
}

// For a run that ends through exit() before finishStandardOutput; _exit is the one way out of an
// exit handler, and by now everything of ours is flushed.
void atExit() {
  if (int const error = closeOutput()) {
    report(error);
    std::_Exit(watch().failureStatus);
  }
}

}  // namespace

void watchStandardOutput(char const* program, int failureStatus) {
  Watch& w = watch();
  if (w.file) return;
  w.program = program;
  w.failureStatus = failureStatus;
  std::fflush(stdout);
  w.closedAtStart = ::fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF;
  cookie_io_functions_t functions{};
  functions.write = writeOut;
  w.file = ::fopencookie(nullptr, "w", functions);
  if (!w.file) return;  // no memory: stdout stays unchecked
  if (!w.closedAtStart && ::isatty(STDOUT_FILENO)) std::setvbuf(w.file, nullptr, _IOLBF, BUFSIZ);
  w.original = stdout;
  stdout = w.file;
  w.buffer = new __gnu_cxx::stdio_sync_filebuf<char>(w.file);
  w.coutBuffer = std::cout.rdbuf(w.buffer);
  std::atexit(atExit);
}

int finishStandardOutput(int status) {
  int const error = closeOutput();
  if (!error) return status;
  report(error);
  return status != 0 ? status : watch().failureStatus;
}

}  // namespace safefile
