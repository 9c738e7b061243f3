/*
 * Feeds the toolpath reader bytes from a file or from memory through one call, Read, where a count
 * of 0 means the end. System errors of the file library, on opening or on reading, leave here as
 * std::runtime_error, so callers need only that one type.
 */
#include "byte_source.h"

#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "safefile/source_file.h"

namespace tracklet {
namespace {

class FileSource : public ByteSource {
 public:
  FileSource(std::string path, safefile::Limits limits)
      : path_(std::move(path)),
        file_(path_, std::move(limits), 0, "cannot open toolpath file \"" + path_ + "\"") {}
  std::size_t Read(char* buf, std::size_t n) override {
    try {
      const std::size_t got = file_.read(buf, n);
      // Set by a read that returns 0 as well. After it, a missing writer is reported as a failed
      // read, not a failed open.
      opened_ = true;
      return got;
    } catch (const std::system_error& e) {
      // A FIFO that no process writes shows at its first read; it never opened as a toolpath.
      const bool unopened = !opened_ && e.code().category() == safefile::noWriterCategory();
      throw std::runtime_error(std::string(unopened ? "cannot open" : "cannot read") +
                               " toolpath file \"" + path_ + "\": " + e.code().message());
    }
  }

 private:
  // Declared before file_, because members are initialised in this order and file_ is built from
  // path_ after the parameter was moved from.
  std::string path_;
  safefile::SourceFile file_;
  bool opened_ = false;
};

class MemSource : public ByteSource {
 public:
  MemSource(const char* data, std::size_t size) : data_(data), left_(size) {}
  std::size_t Read(char* buf, std::size_t n) override {
    // With 10 bytes held and n = 4, successive calls return 4, 4, 2 and then 0.
    const std::size_t k = n < left_ ? n : left_;
    std::memcpy(buf, data_, k);
    data_ += k;
    left_ -= k;
    return k;
  }

 private:
  const char* data_;
  std::size_t left_;
};

}  // namespace

std::unique_ptr<ByteSource> OpenFileSource(const std::string& path, safefile::Limits limits) {
  // A directory is refused here, by name (EISDIR).
  try {
    return std::make_unique<FileSource>(path, std::move(limits));
  } catch (const std::system_error& e) {
    throw std::runtime_error(e.what());
  }
}

std::unique_ptr<ByteSource> MemorySource(const char* data, std::size_t size) {
  return std::make_unique<MemSource>(data, size);
}

}  // namespace tracklet
