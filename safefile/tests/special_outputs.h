// Outputs that are not regular files, for the writers' tests: device nodes of the test's own (the
// null and the full device; only root may make them) and a FIFO read on a thread from the moment
// it is made, so a writer that opens it never waits and one that replaces it is seen.
#ifndef SAFEFILE_TESTS_SPECIAL_OUTPUTS_H
#define SAFEFILE_TESTS_SPECIAL_OUTPUTS_H

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace safefile_test {

constexpr unsigned kNullDevice = 3, kFullDevice = 7;

// The character device of that minor number (1, minor: null or full) at `path`; false when this
// process may not make device nodes.
inline bool makeDevice(std::filesystem::path const& path, unsigned minor) {
  return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0;
}

// Whether `path` (followed through links) is still that device: not replaced by a file.
inline bool isDevice(std::filesystem::path const& path, unsigned minor) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, minor);
}

// A FIFO at `path`, read until a writer has opened and closed it (or a minute has passed, or the
// FIFO was replaced).
class FifoReader {
 public:
  explicit FifoReader(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0)
      throw std::system_error(errno, std::generic_category(), "mkfifo " + path_.string());
    // Not waiting for a writer; poll reports the hang-up only once one has come and gone.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path_.string());
    thread_ = std::thread([this] { run(); });
  }
  FifoReader(FifoReader const&) = delete;
  FifoReader& operator=(FifoReader const&) = delete;
  ~FifoReader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::filesystem::path const& path() const { return path_; }
  // What came through, once the writer has closed its end.
  std::string bytes() {
    if (thread_.joinable()) thread_.join();
    return bytes_;
  }

 private:
  void run() {
    auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    char block[1 << 16];
    struct stat made {};
    ::fstat(fd_, &made);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      // A writer that replaced the FIFO instead of opening it will never come.
      struct stat now {};
      if (::lstat(path_.c_str(), &now) != 0 || now.st_ino != made.st_ino) return;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t const n = ::read(fd_, block, sizeof block);
      if (n > 0) {
        bytes_.append(block, static_cast<std::size_t>(n));
      } else if (n == 0 && (p.revents & POLLHUP)) {
        return;
      }
    }
  }

  std::filesystem::path path_;
  int fd_ = -1;
  std::string bytes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace safefile_test

#endif
