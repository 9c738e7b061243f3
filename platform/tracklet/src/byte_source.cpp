#include "byte_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tracklet {
namespace {

class FileSource : public ByteSource {
 public:
  FileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileSource() override { ::close(fd_); }
  std::size_t Read(char* buf, std::size_t n) override {
    for (;;) {
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot read toolpath file \"" + path_ +
                               "\": " + std::strerror(errno));
    }
  }

 private:
  int fd_;
  std::string path_;
};

class MemSource : public ByteSource {
 public:
  MemSource(const char* data, std::size_t size) : data_(data), left_(size) {}
  std::size_t Read(char* buf, std::size_t n) override {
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

std::unique_ptr<ByteSource> OpenFileSource(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error("cannot open toolpath file \"" + path + "\": " + std::strerror(errno));
  // A directory opens fine but fails on the first read (EISDIR), which reports it by name.
  return std::make_unique<FileSource>(fd, path);
}

std::unique_ptr<ByteSource> MemorySource(const char* data, std::size_t size) {
  return std::make_unique<MemSource>(data, size);
}

}  // namespace tracklet
