#include "safefile/replacement_file.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#include "no_sigpipe.h"

namespace safefile {
namespace {

[[noreturn]] void fail(int error, std::string const& what) {
  throw std::system_error(error, std::generic_category(), what);
}

class SwappedCategory : public std::error_category {
 public:
  char const* name() const noexcept override { return "safefile"; }
  std::string message(int) const override {
    return "another process put a file of its own in its place as it was renamed";
  }
  std::error_condition default_error_condition(int error) const noexcept override {
    return std::generic_category().default_error_condition(error);
  }
};

class StalledCategory : public std::error_category {
 public:
  char const* name() const noexcept override { return "safefile-stall"; }
  // The value is the limit in milliseconds.
  std::string message(int limit) const override {
    std::string const text =
        limit % 1000 == 0 ? std::to_string(limit / 1000) + " s" : std::to_string(limit) + " ms";
    return "no byte taken by its reader within " + text;
  }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::timed_out);
  }
};

// How often a write that waits for room asks its stop condition.
constexpr int kStopPollMs = 100;

std::string directoryOf(std::string const& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a path leads to when its last component is a symbolic link (through any chain of
// links), else the path itself. A dangling link leads to the name it points at, which the commit
// creates. Resolved once, so the new file and the rename both concern that one name.
std::string followLinks(std::string const& target) {
  std::string path = target;
  for (int hops = 0;; ++hops) {
    std::vector<char> text(4096);
    ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n < 0) {
      // Not a link, or nothing (yet) at that name: the name itself is the file to write.
      if (errno == EINVAL || errno == ENOENT) return path;
      fail(errno, "cannot create the output file " + target);
    }
    if (static_cast<std::size_t>(n) >= text.size())
      fail(ENAMETOOLONG, "cannot create the output file " + target);
    if (hops >= 40) fail(ELOOP, "cannot create the output file " + target);
    std::string link(text.data(), static_cast<std::size_t>(n));
    path = link.front() == '/' ? link : directoryOf(path) + "/" + link;
  }
}

// A name beside the target that no one else uses: a random suffix, tried until one is free.
std::string sideName(std::string const& target, unsigned attempt) {
  static std::mutex mutex;
  static std::mt19937 random{std::random_device{}()};
  unsigned value;
  {
    std::lock_guard<std::mutex> lock(mutex);
    value = static_cast<unsigned>(random()) ^ attempt;
  }
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%08x.tmp", value);
  return target + suffix;
}

// Names to remove when SIGTERM or SIGINT ends the process: files, and the private folders that
// hold a file on its way into place. Fixed slots of fixed size, so the handler reads them without
// locks or allocation.
constexpr int kSlots = 16;
constexpr std::size_t kPathMax = 4096;
struct Slot {
  std::atomic<bool> used{false};
  std::atomic<bool> ready{false};
  bool folder = false;
  char path[kPathMax];
};
Slot slots[kSlots];
struct sigaction previous[2];
constexpr int kSignals[2] = {SIGTERM, SIGINT};

void onSignal(int signal) {
  // Files first: a folder goes only once it is empty.
  for (Slot& slot : slots) {
    if (slot.ready.load() && !slot.folder) ::unlink(slot.path);
  }
  for (Slot& slot : slots) {
    if (slot.ready.load() && slot.folder) ::rmdir(slot.path);
  }
  // Then the signal's own effect: the handler that was there before, or the default (ending).
  for (int i = 0; i < 2; ++i) {
    if (kSignals[i] == signal) ::sigaction(signal, &previous[i], nullptr);
  }
  ::raise(signal);
}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < 2; ++i) {
      struct sigaction action {};
      action.sa_handler = onSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESETHAND;
      ::sigaction(kSignals[i], &action, &previous[i]);
      // A program that ignores the signal keeps ignoring it.
      if (previous[i].sa_handler == SIG_IGN) ::sigaction(kSignals[i], &previous[i], nullptr);
    }
  });
}

bool registerPath(std::string const& path, bool folder = false) {
  if (path.size() >= kPathMax) return false;
  installHandlers();
  for (Slot& slot : slots) {
    bool expected = false;
    if (slot.used.compare_exchange_strong(expected, true)) {
      std::memcpy(slot.path, path.c_str(), path.size() + 1);
      slot.folder = folder;
      slot.ready.store(true);
      return true;
    }
  }
  return false;  // more files at once than slots: still removed on every other way out
}

void unregisterPath(std::string const& path) {
  for (Slot& slot : slots) {
    if (slot.ready.load() && path == slot.path) {
      slot.ready.store(false);
      slot.used.store(false);
      return;
    }
  }
}

std::string baseName(std::string const& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A folder of this process's own beside the file it replaces (mode 700), in which the finished
// file gets its one name before it is renamed into place. Removed again by the commit, and on
// SIGTERM and SIGINT.
struct SideFolder {
  std::string path;
  bool registered = false;

  explicit SideFolder(std::string const& beside, std::string const& target) {
    for (unsigned attempt = 0; attempt < 64; ++attempt) {
      std::string name = sideName(beside, attempt);
      registered = registerPath(name, true);
      if (::mkdir(name.c_str(), 0700) == 0) {
        path = name;
        return;
      }
      int error = errno;
      if (registered) unregisterPath(name);
      registered = false;
      if (error != EEXIST) fail(error, "cannot write " + target);
    }
    fail(EEXIST, "cannot write " + target);
  }
  SideFolder(SideFolder const&) = delete;
  SideFolder& operator=(SideFolder const&) = delete;
  ~SideFolder() {
    ::rmdir(path.c_str());
    if (registered) unregisterPath(path);
  }
};

// Where a seekable writer builds the contents for a target written in place: an unnamed file in
// the temporary folder (never the target's folder, which may be /dev), else one in memory. Neither
// has a name, so nothing is left behind whatever ends the process.
int openScratch() {
  char const* folder = std::getenv("TMPDIR");
  if (folder == nullptr || *folder == '\0') folder = "/tmp";
#ifdef O_TMPFILE
  int fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  return ::memfd_create("safefile", MFD_CLOEXEC);
}

// The descriptor of this process's own that a target names (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N, or a link to one of them), else -1.
int ownDescriptor(std::string const& target) {
  std::string const self = "/proc/" + std::to_string(::getpid()) + "/fd/";
  std::string path = target;
  for (int hops = 0; hops < 40; ++hops) {
    for (char const* prefix :
         {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/", self.c_str()}) {
      std::size_t const length = std::strlen(prefix);
      if (path.size() <= length || path.compare(0, length, prefix) != 0 || path.size() > length + 9)
        continue;
      if (path.find_first_not_of("0123456789", length) != std::string::npos) continue;
      return std::stoi(path.substr(length));
    }
    std::vector<char> text(4096);
    ssize_t const n = ::readlink(path.c_str(), text.data(), text.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) return -1;
    std::string link(text.data(), static_cast<std::size_t>(n));
    path = link.front() == '/' ? link : directoryOf(path) + "/" + link;
  }
  return -1;
}

}  // namespace

std::error_category const& swappedCategory() {
  static SwappedCategory const category;
  return category;
}

std::error_category const& stalledCategory() {
  static StalledCategory const category;
  return category;
}

namespace {

// One write that never raises SIGPIPE: a socket through send(MSG_NOSIGNAL), without waiting; a
// pipe whose reader has gone leaves EPIPE.
ssize_t writeOnce(int fd, char const* bytes, std::size_t length, bool socket) {
  if (socket) return ::send(fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  return detail::withoutSigpipe([&] { return ::write(fd, bytes, length); });
}

// On a blocking pipe or terminal: a write only once poll finds room, of no more than PIPE_BUF
// bytes, which a pipe with room takes whole without waiting; EAGAIN when there is none.
ssize_t writeWhenRoom(int fd, char const* bytes, std::size_t length) {
  pollfd p{fd, POLLOUT, 0};
  int const ready = ::poll(&p, 1, 0);
  if (ready < 0) return -1;
  if (ready == 0) {
    errno = EAGAIN;
    return -1;
  }
  return writeOnce(fd, bytes, std::min<std::size_t>(length, PIPE_BUF), false);
}

}  // namespace

ssize_t writeSome(int fd, char const* bytes, std::size_t length) {
  ssize_t const n = writeOnce(fd, bytes, length, true);
  if (n >= 0 || errno != ENOTSOCK) return n;
  return writeOnce(fd, bytes, length, false);
}

void writeAll(int fd, char const* bytes, std::size_t length, char const* what) {
  while (length > 0) {
    ssize_t n = ::write(fd, bytes, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, what);
    }
    if (n == 0) fail(EIO, what);
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
}

ReplacementFile::ReplacementFile(std::string target, mode_t mode, bool allowUnnamed, Access access,
                                 InPlace inPlace, Limits limits)
    : inPlace_(inPlace), limits_(std::move(limits)), target_(std::move(target)) {
  if (target_.empty()) fail(ENOENT, "cannot create the output file \"\"");
  if (openInPlace(access)) return;
  path_ = followLinks(target_);
  // A file that is replaced keeps its permission bits (a private 600 stays private, from the
  // first byte on). The set-id bits are not carried over: the new file may have another owner.
  bool keep = false;
  struct stat old;
  if (::stat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    // The folder would let a rename replace a file the user may not write (mode 444), which `>`
    // or cp refuse: ask as the open would, with the effective ids, so ACLs, a read-only file
    // system and root's privilege count as there. Nothing has been made yet.
    if (::faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) != 0 &&
        (errno == EACCES || errno == EPERM || errno == EROFS)) {
      fail(errno, "cannot write " + target_);
    }
    keep = true;
    mode = old.st_mode & 0777;
  }
  open(mode, allowUnnamed);
  // The umask narrowed the new file; the old one's bits are what the user chose.
  if (keep && ::fchmod(fd_, mode) != 0) {
    int error = errno;
    discard();
    fail(error, "cannot create the output file " + target_);
  }
}

namespace {

// A target that names a descriptor of the process (/dev/stdout) means that descriptor, whatever it
// is open on: the bytes go through a copy of it, at its offset, so a file that standard output
// was sent to (`>` or `>>`) is written as the shell opened it rather than replaced (which would
// drop what `>>` kept and leave the process's own descriptor on a removed file). A pipe or a
// device under it is only copied where the writer may wait: a non-blocking writer opens its own
// (the copy shares the descriptor's flags, and standard output must stay blocking). A socket
// cannot be opened by name: its copy is written with send(MSG_DONTWAIT), which leaves its flags
// alone. -1: the target is no such name, or its descriptor is not open for writing.
int ownedCopy(std::string const& target, InPlace inPlace, InPlaceTarget& opened) {
  int const own = ownDescriptor(target);
  if (own < 0) return -1;
  int const flags = ::fcntl(own, F_GETFL);
  struct stat st;
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(own, &st) != 0 || S_ISDIR(st.st_mode))
    return -1;
  if (inPlace == InPlace::NoWaitForReader && !S_ISREG(st.st_mode) && !S_ISSOCK(st.st_mode))
    return -1;
  int const fd = ::fcntl(own, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) fail(errno, "cannot write " + target);
  opened.socket = S_ISSOCK(st.st_mode);
  return fd;
}

// A pipe or a terminal of this process's own that its user may not open by name (another user's,
// as under `sudo -u`): a copy of the descriptor, which shares its blocking mode, so each write
// waits for room first and takes no more than the room is sure to hold. -1 with errno kept when
// the target names no such descriptor.
int sharedCopy(std::string const& target, InPlaceTarget& opened) {
  int const error = errno;
  int const own = ownDescriptor(target);
  struct stat st;
  int const flags = own < 0 ? -1 : ::fcntl(own, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(own, &st) != 0 ||
      !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
    errno = error;
    return -1;
  }
  int const fd = ::fcntl(own, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) fail(errno, "cannot write " + target);
  opened.shared = (flags & O_NONBLOCK) == 0;
  return fd;
}

}  // namespace

// A target that exists and is neither a regular file nor a folder has no contents to keep and may
// be shared by the whole machine (/dev/null): it is opened and written, never replaced. stat and
// open follow every link, also /proc's links to pipes and sockets (/dev/stdout), which lead to no
// name that a rename could reach.
InPlaceTarget openInPlace(std::string const& target, InPlace inPlace) {
  InPlaceTarget opened;
  int fd = ownedCopy(target, inPlace, opened);
  if (fd < 0) {
    struct stat st;
    if (::stat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return {};
    int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
    if (inPlace == InPlace::NoWaitForReader) flags |= O_NONBLOCK;
    do {
      fd = ::open(target.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) fd = sharedCopy(target, opened);
    if (fd < 0) {
      int const error = errno;
      if (error == ENXIO && S_ISFIFO(st.st_mode)) fail(ENXIO, "no process reads " + target);
      fail(error, "cannot write " + target);
    }
    struct stat made;
    if (::fstat(fd, &made) != 0 || S_ISREG(made.st_mode) || S_ISDIR(made.st_mode)) {
      // A regular file took that name between the look and the open: it is replaced as usual.
      ::close(fd);
      return {};
    }
  }
  opened.fd = fd;
  return opened;
}

bool ReplacementFile::openInPlace(Access access) {
  InPlaceTarget const opened = safefile::openInPlace(target_, inPlace_);
  if (opened.fd < 0) return false;
  int const fd = opened.fd;
  socket_ = opened.socket;
  shared_ = opened.shared;
  if (access == Access::Sequential) {
    fd_ = fd;
    direct_ = true;
    return true;
  }
  // A device or a pipe takes bytes in order only: the archive is built aside and copied on commit.
  fd_ = openScratch();
  if (fd_ < 0) {
    int error = errno;
    ::close(fd);
    fail(error, "cannot write " + target_);
  }
  special_ = fd;
  return true;
}

void ReplacementFile::write(char const* bytes, std::size_t length) {
  if (fd_ < 0) fail(EBADF, "cannot write " + target_);
  if (!direct_) return writeAll(fd_, bytes, length, ("cannot write " + target_).c_str());
  writeInPlace(fd_, bytes, length);
}

// A full pipe (or socket, or device) is waited for with poll: without end for WaitForReader, as a
// blocking write would (also on a descriptor that another program made non-blocking); otherwise
// up to the stall limit since the reader last took a byte, asking the stop condition in between.
void ReplacementFile::writeInPlace(int fd, char const* bytes, std::size_t length) {
  using Clock = std::chrono::steady_clock;
  bool const bounded = inPlace_ == InPlace::NoWaitForReader;
  Clock::time_point taken = Clock::now();
  while (length > 0) {
    ssize_t const n = !bounded  ? ::write(fd, bytes, length)
                      : shared_ ? writeWhenRoom(fd, bytes, length)
                                : writeOnce(fd, bytes, length, socket_);
    if (n > 0) {
      bytes += n;
      length -= static_cast<std::size_t>(n);
      if (bounded) taken = Clock::now();
      continue;
    }
    int const error = n == 0 ? EIO : errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) fail(error, "cannot write " + target_);
    int timeout = -1;
    if (bounded) {
      if (limits_.stop && limits_.stop()) fail(ECANCELED, "cannot write " + target_);
      if (limits_.stall.count() > 0) {
        auto const left =
            std::chrono::ceil<std::chrono::milliseconds>(limits_.stall - (Clock::now() - taken));
        if (left.count() <= 0) {
          int const limit = static_cast<int>(
              std::min<std::chrono::milliseconds::rep>(limits_.stall.count(), 1 << 30));
          throw std::system_error(std::error_code(limit, stalledCategory()),
                                  "cannot write " + target_);
        }
        timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
      }
      if (limits_.stop) timeout = timeout < 0 ? kStopPollMs : std::min(timeout, kStopPollMs);
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, timeout);  // room, the reader gone (the write says which), or time to look
  }
}

void ReplacementFile::commitInPlace() {
  std::string const what = "cannot write " + target_;
  if (special_ >= 0) {
    std::vector<char> block(1 << 16);
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, block.data(), block.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(errno, what);
      if (n == 0) break;
      writeInPlace(special_, block.data(), static_cast<std::size_t>(n));
      at += n;
    }
    ::close(fd_);
    fd_ = special_;
    special_ = -1;
    direct_ = true;
  }
  // A block device is flushed like a file; a pipe or a character device has nothing to flush.
  struct stat st;
  if (::fstat(fd_, &st) == 0 && S_ISBLK(st.st_mode) && ::fsync(fd_) != 0) fail(errno, what);
  int const fd = fd_;
  fd_ = -1;
  direct_ = false;
  if (::close(fd) != 0 && errno != EINTR) fail(errno, what);
}

void ReplacementFile::open(mode_t mode, bool allowUnnamed) {
#ifdef O_TMPFILE
  if (allowUnnamed) {
    fd_ = ::open(directoryOf(path_).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd_ >= 0) return;
    // Only a file system without unnamed files falls back; any other error is the answer.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      fail(errno, "cannot create the output file " + target_);
    }
  }
#else
  (void)allowUnnamed;
#endif
  for (unsigned attempt = 0; attempt < 64 && fd_ < 0; ++attempt) {
    std::string name = sideName(path_, attempt);
    // Registered before it exists, so there is no moment at which a signal would leave it behind.
    registered_ = registerPath(name);
    fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd_ >= 0) {
      named_ = name;
      return;
    }
    int error = errno;
    if (registered_) unregisterPath(name);
    registered_ = false;
    if (error != EEXIST) fail(error, "cannot create the output file " + target_);
  }
  if (fd_ < 0) fail(EEXIST, "cannot create the output file " + target_);
}

ReplacementFile::~ReplacementFile() { discard(); }

void ReplacementFile::commit() { commit(std::function<bool()>()); }

bool ReplacementFile::commit(std::function<bool()> const& proceed) {
  if (fd_ < 0) fail(EBADF, "cannot write " + target_);
  if (writesInPlace()) {
    if (proceed && !proceed()) {
      discard();
      return false;
    }
    commitInPlace();
    return true;
  }
  if (::fsync(fd_) != 0) fail(errno, "cannot write " + target_);
  struct stat written;
  if (::fstat(fd_, &written) != 0) fail(errno, "cannot write " + target_);
  if (proceed && !proceed()) {
    discard();
    return false;
  }
  std::unique_ptr<SideFolder> folder;
  if (named_.empty()) {
    // Name the unnamed file through its /proc entry (linkat with AT_EMPTY_PATH needs a privilege),
    // in a folder of our own: linkat never replaces and never follows a link at the new name.
    folder = std::make_unique<SideFolder>(path_, target_);
    std::string name = folder->path + "/" + baseName(path_);
    registered_ = registerPath(name);
    std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      int error = errno;
      if (registered_) unregisterPath(name);
      registered_ = false;
      fail(error, "cannot write " + target_);
    }
    named_ = name;
  }
  if (::rename(named_.c_str(), path_.c_str()) != 0) {
    int error = errno;
    discard();
    fail(error, "cannot write " + target_);
  }
  if (registered_) unregisterPath(named_);
  registered_ = false;
  named_.clear();
  folder.reset();
  // A process that swapped a name of its own in for ours between the link and the rename has had
  // its file renamed into place: say so rather than report contents that are not there.
  struct stat placed;
  bool ours = ::lstat(path_.c_str(), &placed) == 0 && placed.st_dev == written.st_dev &&
              placed.st_ino == written.st_ino;
  // The contents were flushed before the rename: a failing close changes nothing on disk.
  ::close(fd_);
  fd_ = -1;
  if (!ours) {
    throw std::system_error(std::error_code(ECANCELED, swappedCategory()),
                            "cannot write " + target_);
  }
  return true;
}

void ReplacementFile::discard() noexcept {
  if (special_ >= 0) ::close(special_);
  special_ = -1;
  direct_ = false;
  if (!named_.empty()) ::unlink(named_.c_str());
  if (registered_) unregisterPath(named_);
  registered_ = false;
  named_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace safefile
