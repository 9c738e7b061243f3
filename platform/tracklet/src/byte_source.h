// Where the toolpath reader gets its bytes: a file read in blocks, or a block of memory (tests,
// fuzzing, benchmarks of the parser alone).
#ifndef TRACKLET_BYTE_SOURCE_H_
#define TRACKLET_BYTE_SOURCE_H_

#include <cstddef>
#include <memory>
#include <string>

namespace tracklet {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes into buf; 0 at the end. Throws std::runtime_error on a read error.
  virtual std::size_t Read(char* buf, std::size_t n) = 0;
};

// Opens the file for reading; throws std::runtime_error naming the path and the system's reason.
std::unique_ptr<ByteSource> OpenFileSource(const std::string& path);
// A view of memory that must outlive the source.
std::unique_ptr<ByteSource> MemorySource(const char* data, std::size_t size);

}  // namespace tracklet

#endif  // TRACKLET_BYTE_SOURCE_H_
