// Outputs that are not regular files, for the writers' tests: device nodes of the test's own (the
// null and the full device; only root may make them), a FIFO read on a thread from the moment it
// is made, so a writer that opens it never waits and one that replaces it is seen, and FIFOs that
// no process reads or whose reader takes nothing. And the ordinary user: a read-only file of
// theirs, written by a writer that runs as them.
#ifndef SAFEFILE_TESTS_SPECIAL_OUTPUTS_H
#define SAFEFILE_TESTS_SPECIAL_OUTPUTS_H

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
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

// A FIFO that no process reads (Reader::None) or whose reader takes nothing (Reader::Idle; with
// `full`, already filled by a writer of the test's own, so that the next write must wait for room).
// A writer that would wait for it for ever (in its open, or in a write) is let go after `patience`
// by a watchdog, which then reads everything until every writer has closed; rescued() says that it
// had to, which is the test's failure instead of a hang.
class StalledFifo {
 public:
  enum class Reader { None, Idle };
  StalledFifo(std::filesystem::path path, Reader reader, bool full = true,
              std::chrono::seconds patience = std::chrono::seconds(20))
      : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0)
      throw std::system_error(errno, std::generic_category(), "mkfifo " + path_.string());
    if (reader == Reader::Idle) {
      read_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (read_ < 0)
        throw std::system_error(errno, std::generic_category(), "open " + path_.string());
      if (full) {
        filler_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        std::string const block(1 << 12, 'x');
        while (::write(filler_, block.data(), block.size()) > 0) {
        }
      }
    }
    watchdog_ = std::thread([this, patience] { watch(patience); });
  }
  StalledFifo(StalledFifo const&) = delete;
  StalledFifo& operator=(StalledFifo const&) = delete;
  ~StalledFifo() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    woken_.notify_all();
    watchdog_.join();
    for (int fd : {filler_, read_})
      if (fd >= 0) ::close(fd);
  }
  std::filesystem::path const& path() const { return path_; }
  std::string string() const { return path_.string(); }
  bool rescued() const { return rescued_; }

 private:
  // The watchdog's first step: the test's own writer goes, so that the end of file comes once the
  // writer under test has gone too.
  void closeFiller() {
    if (filler_ >= 0) ::close(filler_);
    filler_ = -1;
  }

  void watch(std::chrono::seconds patience) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (woken_.wait_for(lock, patience, [this] { return stop_; })) return;
    }
    rescued_ = true;
    closeFiller();
    if (read_ < 0) read_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    char block[1 << 16];
    auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    bool opened = false;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
      }
      ssize_t const n = ::read(read_, block, sizeof block);
      if (n > 0) opened = true;
      if (n == 0 && opened) return;  // every writer has gone
      if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::filesystem::path path_;
  int read_ = -1;
  int filler_ = -1;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stop_ = false;  // GUARDED_BY(mutex_)
  std::atomic<bool> rescued_{false};
  std::thread watchdog_;
};

// The unprivileged user (and group) that the tests drop to, to see what an ordinary user's writer
// does.
constexpr uid_t kNobody = 65534;

inline bool isRoot() { return ::geteuid() == 0; }

// Runs `step` in a forked child that has become the user nobody (group nogroup, no supplementary
// groups) and returns what it returned, or why it could not run. REQUIRES: isRoot(). The child
// ends with _exit, so nothing of the test's own state is torn down twice.
inline std::string asNobody(std::function<std::string()> const& step) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "pipe: " + std::string(std::strerror(errno));
  std::fflush(nullptr);
  pid_t const child = ::fork();
  if (child < 0) return "fork: " + std::string(std::strerror(errno));
  if (child == 0) {
    ::close(ends[0]);
    std::string result;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      result = "cannot become nobody: " + std::string(std::strerror(errno));
    } else {
      try {
        result = step();
      } catch (std::exception const& e) {
        result = std::string("exception: ") + e.what();
      } catch (...) {
        result = "exception";
      }
    }
    for (std::size_t done = 0; done < result.size();) {
      ssize_t const n = ::write(ends[1], result.data() + done, result.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string result;
  char block[4096];
  for (ssize_t n; (n = ::read(ends[0], block, sizeof block)) != 0;) {
    if (n > 0) result.append(block, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return "the child ended by signal " + std::to_string(WTERMSIG(status));
  return result;
}

inline std::string fileContents(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a writer does to a read-only file (mode 444) of an ordinary user's own, in a folder of
// theirs beside `parent`'s other files (`parent` is opened to everyone's search, 755, and the
// folder "nobody" made in it). `write(path)` runs the writer with its output at path and returns
// its error text, "" when it reports success. Run as nobody it must fail without touching the file,
// and, with `reason`, say "Permission denied"; as root, whose own open would write it, it replaces
// the file, which stays mode 444, and `written(path)` checks what it holds. Nothing is left beside
// it.
inline void expectReadOnlyRefused(std::filesystem::path const& parent, std::string const& name,
                                  std::function<std::string(std::string const&)> const& write,
                                  bool reason = true,
                                  std::function<void(std::string const&)> const& written = {}) {
  namespace fs = std::filesystem;
  if (!isRoot()) GTEST_SKIP() << "dropping to an ordinary user needs root";
  ASSERT_EQ(0, ::chmod(parent.c_str(), 0755));
  fs::path const folder = parent / "nobody";
  fs::create_directory(folder);
  ASSERT_EQ(0, ::chown(folder.c_str(), kNobody, kNobody));
  fs::path const file = folder / name;
  std::ofstream(file, std::ios::binary) << "precious";
  ASSERT_EQ(0, ::chown(file.c_str(), kNobody, kNobody));
  ASSERT_EQ(0, ::chmod(file.c_str(), 0444));
  auto mode = [&] {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return st.st_mode & 07777;
  };
  auto names = [&] {
    std::set<std::string> found;
    for (auto const& entry : fs::directory_iterator(folder))
      found.insert(entry.path().filename().string());
    return found;
  };

  std::string const refused = asNobody([&] {
    std::string const error = write(file.string());
    return error.empty() ? std::string("written") : error;
  });
  EXPECT_NE("written", refused) << "an ordinary user's writer replaced a read-only file";
  EXPECT_EQ(std::string::npos, refused.find("cannot become nobody")) << refused;
  if (reason) {
    EXPECT_NE(std::string::npos, refused.find("Permission denied")) << refused;
  }
  EXPECT_EQ("precious", fileContents(file));
  EXPECT_EQ(0444u, mode());
  EXPECT_EQ(std::set<std::string>{name}, names());

  EXPECT_EQ("", write(file.string())) << "root";
  EXPECT_NE("precious", fileContents(file));
  EXPECT_EQ(0444u, mode());
  EXPECT_EQ(std::set<std::string>{name}, names());
  if (written) written(file.string());
}

}  // namespace safefile_test

#endif
