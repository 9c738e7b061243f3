// Where the toolpath reader gets its bytes: a file read in blocks, or a block of memory (tests,
// fuzzing, benchmarks of the parser alone).
#ifndef TRACKLET_BYTE_SOURCE_H_
#define TRACKLET_BYTE_SOURCE_H_

#include <cstddef>
#include <memory>
#include <string>

#include "safefile/replacement_file.h"

namespace tracklet {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes into buf; 0 at the end. Throws std::runtime_error on a read error.
  virtual std::size_t Read(char* buf, std::size_t n) = 0;
};

// Opens the file for reading; throws std::runtime_error naming the path and the system's reason.
// The toolpath is read inside the caller's process, so the open never waits for a writer: a FIFO
// that no process writes is refused at its first read ("cannot open toolpath file "PATH": no
// process writes it"), and a FIFO or device whose writer sends nothing ends the read at the
// limits' stall limit, or once their stop condition is true (both as "cannot read toolpath file
// "PATH": <reason>"). A regular file is read as any file is.
std::unique_ptr<ByteSource> OpenFileSource(const std::string& path, safefile::Limits limits = {});
// A view of memory that must outlive the source.
std::unique_ptr<ByteSource> MemorySource(const char* data, std::size_t size);

}  // namespace tracklet

#endif  // TRACKLET_BYTE_SOURCE_H_
