// A whole read at an offset of a file open for reading, leaving its offset where it was.
#ifndef WRENNA_SRC_READ_AT_H
#define WRENNA_SRC_READ_AT_H

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace LibWrenna {
namespace detail {

// The n bytes at `offset` into `out`; false when the file ends first or cannot be read.
inline bool readAt(int fd, std::size_t offset, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t const got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    offset += static_cast<std::size_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace detail
}  // namespace LibWrenna

#endif
