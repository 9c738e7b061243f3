#include "safefile/source_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace safefile {
namespace {

// How often a read that waits for its writer asks the stop condition, as a write does.
constexpr int kStopPollMs = 100;
// The largest bound whose room a read of a FIFO or device takes at once.
constexpr std::uint64_t kReserveAtOnce = std::uint64_t(64) << 20;

std::string limitText(long long value, char const* unit, long long per, char const* bigUnit) {
  return value % per == 0 ? std::to_string(value / per) + " " + bigUnit
                          : std::to_string(value) + " " + unit;
}

class NoWriterCategory : public std::error_category {
 public:
  char const* name() const noexcept override { return "safefile-no-writer"; }
  std::string message(int) const override { return "no process writes it"; }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::no_such_device_or_address);
  }
};

class ReadStalledCategory : public std::error_category {
 public:
  char const* name() const noexcept override { return "safefile-read-stall"; }
  // The value is the limit in milliseconds.
  std::string message(int limit) const override {
    return "no byte sent by its writer within " + limitText(limit, "ms", 1000, "s");
  }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::timed_out);
  }
};

class TooLargeCategory : public std::error_category {
 public:
  char const* name() const noexcept override { return "safefile-too-large"; }
  // The value is the bound in KiB.
  std::string message(int kib) const override {
    return "larger than " + limitText(kib, "KiB", 1024, "MiB");
  }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::file_too_large);
  }
};

int clampedInt(long long value) {
  return static_cast<int>(std::min<long long>(std::max<long long>(value, 1), 1 << 30));
}

}  // namespace

std::error_category const& noWriterCategory() {
  static NoWriterCategory const category;
  return category;
}

std::error_category const& readStalledCategory() {
  static ReadStalledCategory const category;
  return category;
}

std::error_category const& tooLargeCategory() {
  static TooLargeCategory const category;
  return category;
}

SourceFile::SourceFile(std::string path, Limits limits, std::uint64_t maxBytes, std::string what)
    : path_(std::move(path)),
      what_(what.empty() ? "cannot read " + path_ : std::move(what)),
      limits_(std::move(limits)),
      maxBytes_(maxBytes) {
  // Never waits: a FIFO's open for reading returns at once, with or without a writer, and a
  // terminal does not become the process's controlling one.
  do {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) fail(std::error_code(errno, std::generic_category()));
  // A failure here leaves no descriptor behind: the destructor of a throwing constructor never
  // runs.
  auto failClosed = [this](std::error_code code) {
    ::close(fd_);
    fd_ = -1;
    fail(code);
  };
  struct stat st;
  if (::fstat(fd_, &st) != 0) failClosed(std::error_code(errno, std::generic_category()));
  if (S_ISDIR(st.st_mode)) failClosed(std::make_error_code(std::errc::is_a_directory));
  regular_ = S_ISREG(st.st_mode);
  fifo_ = S_ISFIFO(st.st_mode);
  if (regular_) {
    size_ = static_cast<std::uint64_t>(st.st_size);
    if (maxBytes_ != 0 && size_ > maxBytes_) failClosed(tooLarge());
  }
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

void SourceFile::fail(std::error_code code) const { throw std::system_error(code, what_); }

std::error_code SourceFile::tooLarge() const {
  return {clampedInt(static_cast<long long>(maxBytes_ / 1024)), tooLargeCategory()};
}

std::size_t SourceFile::read(char* bytes, std::size_t length) {
  using Clock = std::chrono::steady_clock;
  if (fd_ < 0) fail(std::make_error_code(std::errc::bad_file_descriptor));
  if (length == 0) return 0;
  // Never more than one byte past the bound: enough to know that the input is larger.
  if (maxBytes_ != 0) {
    std::uint64_t const room = maxBytes_ + 1 - std::min(read_, maxBytes_ + 1);
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, room));
    if (length == 0) fail(tooLarge());
  }
  Clock::time_point const since = Clock::now();
  for (;;) {
    ssize_t const n = ::read(fd_, bytes, length);
    if (n > 0) {
      read_ += static_cast<std::uint64_t>(n);
      if (maxBytes_ != 0 && read_ > maxBytes_) fail(tooLarge());
      return static_cast<std::size_t>(n);
    }
    bool const noWriterYet = n == 0 && fifo_ && read_ == 0 && !writerSeen_;
    if (n == 0 && !noWriterYet) return 0;
    if (noWriterYet) {
      // A FIFO read before any process opened it for writing ends at once: nobody will send
      // anything. (A writer that waits in its open counts as one: the read then waits.) Without
      // a stall limit the read waits for a writer to come, as a program's blocking open does:
      // poll() reports the FIFO once one has written or has come and gone.
      if (limits_.stall.count() > 0) fail(std::error_code(ENXIO, noWriterCategory()));
    } else {
      int const error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK)
        fail(std::error_code(error, std::generic_category()));
      writerSeen_ = true;
    }
    if (limits_.stop && limits_.stop()) fail(std::make_error_code(std::errc::operation_canceled));
    int timeout = -1;
    if (limits_.stall.count() > 0) {
      auto const left =
          std::chrono::ceil<std::chrono::milliseconds>(limits_.stall - (Clock::now() - since));
      if (left.count() <= 0)
        fail(std::error_code(clampedInt(limits_.stall.count()), readStalledCategory()));
      timeout = clampedInt(left.count());
    }
    if (limits_.stop) timeout = timeout < 0 ? kStopPollMs : std::min(timeout, kStopPollMs);
    pollfd p{fd_, POLLIN, 0};
    // Bytes, the writer gone (the read says which), or time to look.
    if (::poll(&p, 1, timeout) > 0 && p.revents != 0) writerSeen_ = true;
  }
}

std::string SourceFile::readAll() {
  std::string text;
  std::size_t constexpr kBlock = 1 << 16;
  std::uint64_t const most = maxBytes_ != 0 ? maxBytes_ + 1 : UINT64_MAX;
  // The whole room at once where it is known and modest: a string grown by doubling would hold
  // its old and new buffers at once, twice the bound for an input without end. Pages not written
  // cost nothing.
  if (regular_)
    text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size_ + 1, most)));
  else if (most <= kReserveAtOnce)
    text.reserve(static_cast<std::size_t>(most));
  for (;;) {
    std::size_t const used = text.size();
    std::size_t const block = static_cast<std::size_t>(std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(kBlock, most - std::min<std::uint64_t>(used, most))));
    text.resize(used + block);
    std::size_t const n = read(&text[used], block);
    text.resize(used + n);
    if (n == 0) return text;
  }
}

std::string readWholeFile(std::string const& path, std::uint64_t maxBytes, Limits const& limits,
                          std::string const& what) {
  SourceFile file(path, limits, maxBytes, what);
  return file.readAll();
}

}  // namespace safefile
