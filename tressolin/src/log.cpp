// The global log, its switch, and the per-thread entry buffer.
//
// Each thread writes an entry's text into a buffer of its own; the line end that ends the entry
// (a flush) commits the text to its log in one piece under that log's lock. An entry opened through
// the global log is committed to whichever log is global at that moment, under a shared lock that
// setGlobalLog takes exclusively while it replays and switches.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "log_impl.h"
#include "safefile/replacement_file.h"

namespace tressolin {
namespace {

// Created on first use and never destroyed: threads may log until the very end of the process.
std::atomic<Log*>& globalSlot() {
  static auto* slot = new std::atomic<Log*>(new InMemoryLog);
  return *slot;
}

std::shared_mutex& switchMutex() {
  static auto* mutex = new std::shared_mutex;
  return *mutex;
}

// Logs replaced as the global log: kept, and kept reachable, for the rest of the process, since a
// thread may still be writing an entry it opened on one of them.
std::vector<Log*>& retiredLogs() {
  static auto* logs = new std::vector<Log*>;
  return *logs;
}

std::atomic<int> threshold{Log::Info};

// Counts the forks without an exec that led to this process: a log made before the last one has
// its writer thread, if any, in an ancestor.
std::atomic<unsigned> forkGeneration{0};

// Every log, for the fork handlers and the process's exit.
std::mutex& registryMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::vector<BufferedLog*>& registry() {
  static auto* logs = new std::vector<BufferedLog*>;
  return *logs;
}

// fork() while another thread holds a lock of the log would leave it held for ever in the child,
// whose threads are gone. The switch and the list of logs are held across the fork, so that the
// child finds them free and whole, and so is the lock of each log whose writer thread runs (which
// takes it at any moment); the child then takes each log over (afterForkInChild).
void lockLogsForFork() {
  switchMutex().lock();
  registryMutex().lock();
  for (BufferedLog* log : registry()) log->lockForFork();
}
void unlockLogsInParent() {
  for (BufferedLog* log : registry()) log->unlockInParent();
  registryMutex().unlock();
  switchMutex().unlock();
}
void unlockLogsInChild() {
  forkGeneration.fetch_add(1, std::memory_order_relaxed);
  for (BufferedLog* log : registry()) log->afterForkInChild();
  registryMutex().unlock();
  // A read-write lock knows its writer by thread id, which the child's thread no longer has: the
  // child, alone with it, makes it anew.
  new (&switchMutex()) std::shared_mutex;
}

}  // namespace

// Read, not tried: a write into the lock would copy its page for the child, one page for every log
// the process ever made, in every child (most of which exec at once).
bool BufferedLog::heldAtFork(std::mutex& mutex) {
#if defined(__GLIBC__)
  return __atomic_load_n(&mutex.native_handle()->__data.__lock, __ATOMIC_RELAXED) != 0;
#else
  if (!mutex.try_lock()) return true;
  mutex.unlock();
  return false;
#endif
}

namespace {

// The in-memory log is the global log from the moment the library is loaded.
struct LoadTimeLog {
  LoadTimeLog() {
    switchMutex();
    registryMutex();
    registry();
    globalSlot();
    ::pthread_atfork(lockLogsForFork, unlockLogsInParent, unlockLogsInChild);
  }
} const loadTimeLog;

bool passes(Log::Severity severity) { return static_cast<int>(severity) <= threshold.load(); }

// Adds one piece of an entry to `target`. Logs of other kinds get it through their own append.
void commitTo(Log* target, EntryState& entry, std::string const& text) {
  if (auto* buffered = dynamic_cast<BufferedLog*>(target)) {
    buffered->commit(entry, text);
    return;
  }
  std::ostream& stream = target->append(entry.metadata);
  stream << text;
  stream.flush();
  entry.started = true;
}

class EntryWriter;

class EntryBuffer : public std::streambuf {
 public:
  explicit EntryBuffer(EntryWriter& owner) : owner_(owner) {}
  std::string text;

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof()))
      text.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(char const* s, std::streamsize n) override {
    text.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int sync() override;

 private:
  EntryWriter& owner_;
};

// The stream a site writes one entry to; one per thread.
class EntryWriter : public std::ostream {
 public:
  EntryWriter() : std::ostream(nullptr), buffer_(*this) { rdbuf(&buffer_); }
  ~EntryWriter() override {
    try {
      commit();  // an entry the thread never ended is still kept
    } catch (...) {
    }
  }

  // `target` null: the global log at commit time.
  std::ostream& begin(Log* target, Log::Metadata const& metadata) {
    commit();
    entry_.emplace(metadata);
    target_ = target;
    resolved_ = nullptr;
    clear();
    flags(std::ios_base::dec | std::ios_base::skipws);
    width(0);
    precision(6);
    fill(' ');
    return *this;
  }

  void commit() {
    if (!entry_) return;
    if (entry_->started && buffer_.text.empty()) return;
    std::string text;
    text.swap(buffer_.text);
    if (Log* fixed = target_ ? target_ : resolved_) {
      commitTo(fixed, *entry_, text);
      return;
    }
    std::shared_lock<std::shared_mutex> lock(switchMutex());
    resolved_ = globalSlot().load();
    commitTo(resolved_, *entry_, text);
  }

 private:
  EntryBuffer buffer_;
  std::optional<EntryState> entry_;
  Log* target_ = nullptr;
  Log* resolved_ = nullptr;  // the global log the entry's first piece went to
};

int EntryBuffer::sync() {
  try {
    owner_.commit();
    return 0;
  } catch (...) {
    return -1;
  }
}

EntryWriter& threadWriter() {
  thread_local EntryWriter writer;
  return writer;
}

}  // namespace

// ---- Log

Log::Metadata::Metadata(Severity severity, char const* file, char const* function,
                        unsigned long line, long time)
    : severity(severity), file(file), function(function), line(line), time(time) {}

Log::NullStream::NullStream() : std::ostream(nullptr) {}

Log::~Log() = default;

void Log::flushLogToLog(Log*) {}

Log::NullStream& Log::nullStream() {
  thread_local NullStream stream;
  return stream;
}

std::ostream& Log::appendToGlobalLog(Metadata const& metadata) {
  if (!passes(metadata.severity)) return nullStream();
  Log* global = globalSlot().load();
  if (auto* buffered = dynamic_cast<BufferedLog*>(global)) {
    buffered->validate(metadata);
    return threadWriter().begin(nullptr, metadata);
  }
  return global->append(metadata);
}

void Log::setGlobalLog(Log* log, Flush flush) {
  if (!log) {
    TRESSOLIN_LOG(Error) << "Cannot set NULL log" << std::endl;
    return;
  }
  std::unique_lock<std::shared_mutex> lock(switchMutex());
  Log* old = globalSlot().load();
  if (old == log) return;
  if (flush == Yes) old->flushLogToLog(log);
  retiredLogs().push_back(old);
  globalSlot().store(log);
  // A log that writes on a thread of its own writes out what it holds, then lets the thread go.
  if (auto* buffered = dynamic_cast<BufferedLog*>(log)) buffered->installed();
  if (auto* buffered = dynamic_cast<BufferedLog*>(old)) buffered->replaced();
}

void Log::setGlobalLogThreshold(Severity severity) { threshold.store(severity); }

Log::Severity Log::globalLogThreshold() { return static_cast<Severity>(threshold.load()); }

std::string Log::severityStr(Severity severity) {
  switch (severity) {
    case Error:
      return "error";
    case Info:
      return "info";
    case Spam:
      return "spam";
  }
  throw std::runtime_error("Invalid severity type");
}

std::string Log::timeStr() {
  std::time_t now = std::time(nullptr);
  char buffer[64];
  if (!ctime_r(&now, buffer)) return std::string();
  std::string text(buffer);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// ---- BufferedLog

std::ostream& BufferedLog::append(Metadata const& metadata) {
  if (!passes(metadata.severity)) return nullStream();
  validate(metadata);
  return threadWriter().begin(this, metadata);
}

void BufferedLog::enlist() {
  std::lock_guard<std::mutex> lock(registryMutex());
  registry().push_back(this);
}

void BufferedLog::delist() {
  std::lock_guard<std::mutex> lock(registryMutex());
  auto& logs = registry();
  logs.erase(std::remove(logs.begin(), logs.end(), this), logs.end());
}

// ---- OnDiskLog

namespace {

using Clock = std::chrono::steady_clock;

// What the buffers keep of their capacity once a burst has been written out.
constexpr std::size_t kKeptCapacity = std::size_t(64) << 10;
// At least the size of the count of dropped entries.
constexpr std::size_t kCountBound = 512;

struct Opened {
  int fd = -1;
  OnDiskLog::Target target = OnDiskLog::Target::Regular;
};

// Opens the log's target without waiting: a FIFO that no process reads fails at once (ENXIO)
// instead of holding the caller's thread until a reader comes. What the result files' writers
// write in place (a device, a FIFO, a socket, a name of one of the process's own descriptors) is
// opened as they open it: a descriptor of the process as it stands (through a copy, so a file the
// shell sent standard output to is neither truncated nor written at an offset of its own), and a
// pipe or a device with a non-blocking description of its own. Anything else is a file, opened for
// writing, created or truncated to empty. The log holds what users did with their printers: a new
// file is readable by its user only, and an existing one is made private before it is reused.
// Only a file that the path names is: a device or a FIFO at the path (/dev/null) belongs to the
// machine and keeps its mode, as does a file behind a descriptor of the process. A regular file is
// written with blocking writes, as it always was.
Opened openTarget(std::string const& path) {
  safefile::InPlaceTarget inPlace;
  try {
    inPlace = safefile::openInPlace(path, safefile::InPlace::NoWaitForReader);
  } catch (std::system_error const&) {
    return {};
  }
  struct stat st;
  if (inPlace.fd >= 0) {
    using Target = OnDiskLog::Target;
    if (::fstat(inPlace.fd, &st) != 0) st.st_mode = 0;
    Target const target = S_ISREG(st.st_mode)   ? Target::Regular
                          : inPlace.socket      ? Target::Socket
                          : inPlace.shared      ? Target::Shared
                          : S_ISCHR(st.st_mode) ? Target::Device
                                                : Target::Stream;
    return {inPlace.fd, target};
  }
  int const fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    ::fchmod(fd, 0600);
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return {fd, OnDiskLog::Target::Regular};
  }
  // Something else took the name between the two looks.
  return {fd, S_ISCHR(st.st_mode) ? OnDiskLog::Target::Device : OnDiskLog::Target::Stream};
}

// Items 1 to 4 of an entry. The time is the time of writing, also for entries replayed from
// memory.
void appendHeader(std::string& out, Log::Metadata const& m) {
  out += '\n';
  out += m.file ? m.file : "";
  out += ':';
  out += std::to_string(m.line);
  out += ": ";
  out += Log::severityStr(m.severity);
  out += '\n';
  out += m.function ? m.function : "";
  out += '\n';
  out += Log::timeStr();
  out += '\n';
}

// At least the size of an entry's header, without making it (and asking the clock).
std::size_t headerBound(Log::Metadata const& m) {
  constexpr std::size_t kLineSeverityAndTime = 1 + 20 + 2 + 5 + 1 + 1 + 64 + 1;
  return kLineSeverityAndTime + (m.file ? std::strlen(m.file) : 0) +
         (m.function ? std::strlen(m.function) : 0);
}

// The process's exit writes out what the logs hold, all of them within one kEndWait: each log's
// end begins before any is waited for.
void finishWritingAtExit() {
  auto const since = OnDiskLog::Clock::now();
  std::lock_guard<std::mutex> lock(registryMutex());
  for (BufferedLog* log : registry())
    if (auto* disk = dynamic_cast<OnDiskLog*>(log)) disk->beginEnding(since);
  for (BufferedLog* log : registry())
    if (auto* disk = dynamic_cast<OnDiskLog*>(log)) disk->finishWriting();
}

// A write into a pipe whose reader has gone raises SIGPIPE at the writing thread, where the writer
// thread keeps it blocked: take it, so that nothing of it stays behind.
void takeSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  timespec const none{0, 0};
  while (::sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
  }
}

bool isFull(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

int ceilMs(Clock::duration d) {
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

}  // namespace

OnDiskLog::OnDiskLog(std::string const& path, std::size_t bound)
    : bound_(bound), generation_(forkGeneration.load(std::memory_order_relaxed)) {
  Opened const opened = openTarget(path);
  fd_ = opened.fd;
  target_ = opened.target;
  if (fd_ >= 0 && target_ != Target::Regular) {
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(finishWritingAtExit); });
  }
  enlist();
}

OnDiskLog::~OnDiskLog() {
  delist();
  if (fd_ >= 0 && target_ != Target::Regular) {
    beginEnding(Clock::now());
    finishWriting();
    std::unique_lock<std::mutex> lock(mutex_);
    if (writerRunning_) work_.notify_all();
    progress_.wait(lock, [this] { return !writerRunning_; });
  }
  if (fd_ >= 0) ::close(fd_);
}

void OnDiskLog::validate(Metadata const& metadata) { severityStr(metadata.severity); }

void OnDiskLog::commit(EntryState& entry, std::string const& text) {
  if (target_ != Target::Regular) {
    commitBuffered(entry, text);
    return;
  }
  std::string piece;
  if (!entry.started) appendHeader(piece, entry.metadata);
  piece += text;
  std::lock_guard<std::mutex> lock(mutex_);
  entry.started = true;
  // Write errors of the log file are not reported.
  for (char const *at = piece.data(), *end = at + piece.size(); at < end;) {
    ssize_t const n = ::write(fd_, at, static_cast<std::size_t>(end - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
  }
}

// Into the buffer, which the writer thread writes out as the reader takes it; with nothing waiting
// before it, an entry into a device, a socket, or a pipe or FIFO while SIGPIPE is ignored is
// written at once, as a plain write would (it never waits, and raises no SIGPIPE). An entry that
// finds no room is dropped and counted; one whose first piece was taken loses its later pieces, and
// its line is closed so that the next entry starts on a line of its own. In a forked child, whose
// process has no writer thread, the logging thread writes what the target takes and leaves the rest
// for the next entry or the exit.
void OnDiskLog::commitBuffered(EntryState& entry, std::string const& text) {
  bool const first = !entry.started;
  std::unique_lock<std::mutex> lock(mutex_);
  entry.started = true;
  if (entry.dropped || (!first && text.empty())) return;
  std::size_t const before = pending_.size();
  // The count of earlier drops goes before the entry, and only with it: room for the count alone
  // would fill the buffer with counts of one.
  std::size_t const count = first && dropped_ > 0 ? kCountBound : 0;
  if (!fits(count + (first ? headerBound(entry.metadata) : 0) + text.size())) {
    entry.dropped = true;
    ++dropped_;
    if (!entry.lineOpen) return;
    pending_ += '\n';
    ++accepted_;
  } else {
    if (count > 0) noteDrops();
    std::size_t const at = pending_.size();
    if (first) {
      markStart();
      appendHeader(pending_, entry.metadata);
    }
    pending_ += text;
    accepted_ += pending_.size() - at;
    if (!text.empty()) entry.lineOpen = text.back() != '\n';
  }
  if (ownThreads()) {
    writePendingHere();
    return;
  }
  if (before == 0 && inFlightLeft_ == 0 && writesHere()) {
    ssize_t n;
    do {
      n = writeOnce(pending_.data(), nextWrite(pending_.size()), false);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      written_ += static_cast<std::uint64_t>(n);
      lastTaken_ = Clock::now();
      pending_.erase(0, static_cast<std::size_t>(n));
    }
    if (pending_.empty()) {
      if (pending_.capacity() > kKeptCapacity) std::string().swap(pending_);
      return;
    }
  }
  if (!writerRunning_) {
    startWriter();
    return;
  }
  // Woken once, and once the lock is let go, so that it does not wake only to wait for the lock;
  // the entries that come before it runs need no wake of their own.
  bool const idle = writerIdle_;
  writerIdle_ = false;
  lock.unlock();
  if (idle) work_.notify_one();
}

// SIGPIPE's disposition is asked again once kSigpipeLook has passed since it was last asked, not
// for every entry: a program that stops ignoring it may have one entry written at once within that
// while, which a reader that has gone answers with SIGPIPE, as it answers the program's own writes.
bool OnDiskLog::writesHere() {
  if (target_ == Target::Device || target_ == Target::Socket) return true;
  if (target_ != Target::Stream) return false;
  auto const now = Clock::now();
  if (now - sigpipeAskedAt_ >= kSigpipeLook) {
    struct sigaction current {};
    sigpipeIgnored_ = ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
    sigpipeAskedAt_ = now;
  }
  return sigpipeIgnored_;
}

void OnDiskLog::noteDrops() {
  if (dropped_ == 0) return;
  std::string notice;
  appendHeader(notice, Metadata(Error, __FILE__, __PRETTY_FUNCTION__, __LINE__,
                                static_cast<long>(std::time(nullptr))));
  notice += "Dropped " + std::to_string(dropped_) +
            (dropped_ == 1 ? " log entry" : " log entries") +
            ": the log's reader did not take them\n";
  if (!fits(notice.size())) return;
  markStart();
  pending_ += notice;
  accepted_ += notice.size();
  dropped_ = 0;
}

ssize_t OnDiskLog::writeOnce(char const* bytes, std::size_t length, bool guarded) {
  switch (target_) {
    case Target::Socket:
      return ::send(fd_, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Target::Shared: {
      // Another description's writes may block: only as much as a pipe takes whole once it has
      // room, which it does not take in part.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 0) <= 0) {
        errno = EAGAIN;
        return -1;
      }
      length = std::min<std::size_t>(length, PIPE_BUF);
      return guarded ? safefile::writeSome(fd_, bytes, length) : ::write(fd_, bytes, length);
    }
    case Target::Stream:
      if (guarded) return safefile::writeSome(fd_, bytes, length);
      return ::write(fd_, bytes, length);
    default:
      return ::write(fd_, bytes, length);
  }
}

void OnDiskLog::markStart() {
  if (target_ == Target::Stream || target_ == Target::Shared) starts_.push_back(accepted_);
}

// Into a pipe, whole entries of at most PIPE_BUF bytes at a time, which the pipe takes whole, with
// no other writer's bytes among them (the program's own output on the same pipe, a forked child's
// log); a longer entry alone, in one write.
std::size_t OnDiskLog::nextWrite(std::size_t available) {
  if (target_ != Target::Stream && target_ != Target::Shared) return available;
  while (startsPassed_ < starts_.size() && starts_[startsPassed_] <= written_) ++startsPassed_;
  if (startsPassed_ == starts_.size() || startsPassed_ > starts_.size() / 2) {
    starts_.erase(starts_.begin(), starts_.begin() + static_cast<std::ptrdiff_t>(startsPassed_));
    startsPassed_ = 0;
  }
  if (available <= PIPE_BUF) return available;
  std::uint64_t cut = written_ + available;
  for (std::size_t i = startsPassed_; i < starts_.size(); ++i) {
    if (starts_[i] > written_ + PIPE_BUF) {
      if (cut == written_ + available) cut = starts_[i];
      break;
    }
    cut = starts_[i];
  }
  return static_cast<std::size_t>(cut - written_);
}

void OnDiskLog::dropBuffers() {
  std::string().swap(pending_);
  std::string().swap(inFlight_);
  std::vector<std::uint64_t>().swap(starts_);
  startsPassed_ = 0;
  sent_ = 0;
  inFlightLeft_ = 0;
  written_ = accepted_;
}

bool OnDiskLog::writePendingHere() {
  for (;;) {
    if (inFlightLeft_ == 0) {
      if (pending_.empty()) break;
      inFlight_.clear();
      inFlight_.swap(pending_);
      sent_ = 0;
      inFlightLeft_ = inFlight_.size();
    }
    ssize_t const n = writeOnce(inFlight_.data() + sent_, nextWrite(inFlightLeft_), true);
    if (n > 0) {
      sent_ += static_cast<std::size_t>(n);
      inFlightLeft_ -= static_cast<std::size_t>(n);
      written_ += static_cast<std::uint64_t>(n);
      lastTaken_ = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && isFull(errno);
  }
  if (inFlight_.capacity() > kKeptCapacity) std::string().swap(inFlight_);
  if (pending_.capacity() > kKeptCapacity) std::string().swap(pending_);
  return true;
}

void OnDiskLog::startWriter() {
  // Once the process is ending no thread is started; the end writes what is buffered itself.
  if (closing_) return;
  // Every signal blocked on the writer thread, SIGPIPE among them: the process's handlers are not
  // its business, and a reader that has gone must not end the process.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread([this] { serve(); }).detach();
    writerRunning_ = true;
    writing_ = true;
  } catch (std::system_error const&) {
    // No thread to be had: the next entry tries again.
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

OnDiskLog::Clock::duration OnDiskLog::endWaitLeft() const {
  return kEndWait - (Clock::now() - std::max(lastTaken_, endingSince_));
}

// The writer thread: writes the buffer out as the target takes it, waiting for room as long as the
// log is in use; once it is replaced or the process ends, for kEndWait after the reader last took
// bytes, and not at all for a target that fails otherwise than by being full (the full device, a
// reader that has gone). It ends when there is nothing left to write of a log that is no longer in
// use, or when it gives up, and lets go of the buffers.
void OnDiskLog::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  int backoffMs = 0;
  for (;;) {
    if (inFlightLeft_ == 0) {
      if (pending_.empty()) noteDrops();
      if (pending_.empty()) {
        if (ending()) break;
        // A burst's buffers go back to the allocator.
        if (inFlight_.capacity() > kKeptCapacity) std::string().swap(inFlight_);
        if (pending_.capacity() > kKeptCapacity) std::string().swap(pending_);
        if (starts_.capacity() * sizeof(std::uint64_t) > kKeptCapacity) {
          std::vector<std::uint64_t>().swap(starts_);
          startsPassed_ = 0;
        }
        writerIdle_ = true;
        work_.wait(lock);
        writerIdle_ = false;
        continue;
      }
      inFlight_.clear();
      inFlight_.swap(pending_);
      sent_ = 0;
      inFlightLeft_ = inFlight_.size();
    }
    char const* const at = inFlight_.data() + sent_;
    std::size_t const length = nextWrite(inFlightLeft_);
    lock.unlock();
    ssize_t const n = writeOnce(at, length, false);
    int const error = n < 0 ? errno : 0;
    if (error == EPIPE) takeSigpipe();
    lock.lock();
    if (n > 0) {
      sent_ += static_cast<std::size_t>(n);
      inFlightLeft_ -= static_cast<std::size_t>(n);
      written_ += static_cast<std::uint64_t>(n);
      lastTaken_ = Clock::now();
      backoffMs = 0;
      progress_.notify_all();
      continue;
    }
    if (error == EINTR) continue;
    bool const full = isFull(error);
    if (ending()) {
      auto const left = endWaitLeft();
      if (!full || left <= Clock::duration::zero()) break;
    }
    if (full) {
      // Until the target has room, looking now and then whether the log's end has begun.
      int timeoutMs = ceilMs(kRoomLook);
      if (ending()) timeoutMs = std::min(timeoutMs, ceilMs(endWaitLeft()));
      lock.unlock();
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, timeoutMs);
      lock.lock();
    } else {
      // A failing target (a reader that has gone) is tried again later, less and less often,
      // since a poll would answer at once; the log's end ends the wait.
      backoffMs = std::min(1000, std::max(10, backoffMs * 2));
      work_.wait_for(lock, std::chrono::milliseconds(backoffMs));
    }
  }
  // What the reader did not take in time goes with the buffers, and the thread with them.
  dropBuffers();
  writerRunning_ = false;
  writing_ = false;
  progress_.notify_all();
}

void OnDiskLog::installed() {
  std::lock_guard<std::mutex> lock(mutex_);
  retired_ = false;
}

void OnDiskLog::replaced() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (retired_) return;
  retired_ = true;
  endingSince_ = Clock::now();
  if (writerRunning_) {
    work_.notify_all();
  } else if (!ownThreads()) {
    // Without a writer thread nothing more is written: the buffer goes now.
    dropBuffers();
  }
}

bool OnDiskLog::ownThreads() const {
  return generation_ != forkGeneration.load(std::memory_order_relaxed);
}

void OnDiskLog::lockForFork() {
  if (!writing_.load()) return;
  mutex_.lock();
  lockedForFork_ = true;
}

void OnDiskLog::unlockInParent() {
  if (!lockedForFork_) return;
  lockedForFork_ = false;
  mutex_.unlock();
}

// The child has none of the parent's threads, and what the parent's writer holds is the parent's
// to write: the child drops it, and from then on its own threads write what it logs, so that a
// child that does not exec neither waits for a writer that is not there nor starts one. A lock
// that a thread of the parent held at the fork (one that logged into this log directly) is made
// anew, and the buffers it guarded, which that thread may have been changing, are let go unfreed.
// Nothing is written into a log that needs none of this (most of them: the writer had ended, or
// never ran), since each write copies a page for the child.
void OnDiskLog::afterForkInChild() {
  if (!lockedForFork_ && heldAtFork(mutex_)) {
    new (&mutex_) std::mutex;
    new (&pending_) std::string;
    new (&inFlight_) std::string;
    new (&starts_) std::vector<std::uint64_t>;
    startsPassed_ = 0;
    sent_ = 0;
    inFlightLeft_ = 0;
    written_ = accepted_;
  }
  if (!pending_.empty() || inFlightLeft_ != 0) dropBuffers();
  if (dropped_ != 0) dropped_ = 0;  // the parent's to tell
  if (writerRunning_) {
    writerRunning_ = false;
    writerIdle_ = false;
    writing_ = false;
  }
  if (lockedForFork_) {
    lockedForFork_ = false;
    mutex_.unlock();
  }
}

void OnDiskLog::beginEnding(Clock::time_point since) {
  if (fd_ < 0 || target_ == Target::Regular) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_) return;
  closing_ = true;
  endingSince_ = since;
  endTarget_ = accepted_;
  if (writerRunning_) work_.notify_all();
}

void OnDiskLog::finishWriting() {
  if (fd_ < 0 || target_ == Target::Regular) return;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    auto const left = endWaitLeft();
    if (left <= Clock::duration::zero()) return;
    if (writerRunning_) {
      if (written_ >= endTarget_) return;
      progress_.wait_for(lock, left);
      continue;
    }
    // No writer thread (a forked child's log, or no thread could be had): this thread writes.
    if (pending_.empty() && inFlightLeft_ == 0) noteDrops();
    if ((pending_.empty() && inFlightLeft_ == 0) || !writePendingHere()) return;
    if (pending_.empty() && inFlightLeft_ == 0) return;
    lock.unlock();
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, ceilMs(left));
    lock.lock();
  }
}

Log* createOnDiskLog(std::string const& path) {
  // The file system would read the path only up to the NUL: another file, truncated.
  if (path.find('\0') != std::string::npos)
    throw std::invalid_argument("Invalid log file path: it holds a NUL");
  std::unique_ptr<OnDiskLog> log(new OnDiskLog(path));
  if (!log->isOpen()) throw std::runtime_error("Failed to open log file " + path);
  return log.release();
}

// ---- InMemoryLog

InMemoryLog::InMemoryLog() { enlist(); }

InMemoryLog::~InMemoryLog() { delist(); }

// A lock that was free at the fork guards entries that are whole; one that a thread of the parent
// held may guard a list it was changing, which the child lets go (unfreed) rather than trust.
void InMemoryLog::afterForkInChild() {
  if (!heldAtFork(mutex_)) return;
  new (&mutex_) std::mutex;
  new (&entries_) std::vector<std::unique_ptr<Entry>>;
}

void InMemoryLog::commit(EntryState& entry, std::string const& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!entry.started) {
    entries_.push_back(std::make_unique<Entry>(entry.metadata));
    entry.slot = entries_.back().get();
    entry.started = true;
  }
  static_cast<Entry*>(entry.slot)->text += text;
}

void InMemoryLog::flushLogToLog(Log* other) {
  if (!other || other == this) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto const& e : entries_) {
    if (!passes(e->metadata.severity)) continue;
    EntryState replay(e->metadata);
    try {
      if (auto* buffered = dynamic_cast<BufferedLog*>(other)) buffered->validate(e->metadata);
      commitTo(other, replay, e->text);
    } catch (std::exception const&) {
      // An entry the other log refuses (an unknown severity) is skipped, not the rest.
    }
  }
}

std::vector<InMemoryLog::Entry> InMemoryLog::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Entry> copy;
  copy.reserve(entries_.size());
  for (auto const& e : entries_) copy.push_back(*e);
  return copy;
}

Log* createInMemoryLog() { return new InMemoryLog; }

}  // namespace tressolin
