// The global log, its switch, and the per-thread entry buffer.
//
// Each thread writes an entry's text into a buffer of its own and hands it to its log at each
// flush (a piece), under that log's lock; the log appends each piece to its entry. An entry opened
// through the global log goes to whichever log is global when its first piece arrives: a log that
// has been replaced says so under its lock, and the piece goes on to the new one.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <optional>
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

// Serialises setGlobalLog; no thread that logs takes it.
std::mutex& switchMutex() {
  static auto* mutex = new std::mutex;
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

// Every log, for the fork handler and the process's exit. Changed under registryMutex().
std::mutex& registryMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::atomic<BufferedLog*> registryHead{nullptr};

// The switch this thread is making: it holds switchMutex() and the old log's lock, and may call a
// log of the caller's own. An entry it makes meanwhile goes to the new log.
struct Switching {
  Log* from = nullptr;
  Log* to = nullptr;
};
thread_local Switching switching;

// In a forked child: whether a thread held `mutex` at the fork. Read, not tried: a write into the
// lock would copy its page for the child, one page for every log the process ever made, in every
// child (most of which exec at once).
bool heldAtFork(std::mutex& mutex) {
#if defined(__GLIBC__)
  return __atomic_load_n(&mutex.native_handle()->__data.__lock, __ATOMIC_RELAXED) != 0;
#else
  if (!mutex.try_lock()) return true;
  mutex.unlock();
  return false;
#endif
}

// The child of a fork has only the thread that forked. No handler runs before the fork, so a
// fork never waits for the log; the child alone sets aside each lock that a thread which is not in
// it held, with what it guarded. A lock this thread holds itself (a fork inside a log of the
// caller's own during a switch) stays held, to be let go as the thread goes on.
void afterForkInChild() {
  forkGeneration.fetch_add(1, std::memory_order_relaxed);
  BufferedLog* const from = dynamic_cast<BufferedLog*>(switching.from);
  if (!switching.from && heldAtFork(switchMutex())) new (&switchMutex()) std::mutex;
  if (heldAtFork(registryMutex())) new (&registryMutex()) std::mutex;
  for (BufferedLog* log = registryHead.load(); log; log = log->next.load()) {
    if (log != from && heldAtFork(log->mutex)) log->setAsideInChild();
  }
}

long offsetAt(std::time_t t);

// The in-memory log is the global log from the moment the library is loaded.
struct LoadTimeLog {
  LoadTimeLog() {
    offsetAt(std::time(nullptr));  // so that a child forked before any entry has the zone
    switchMutex();
    registryMutex();
    globalSlot();
    ::pthread_atfork(nullptr, nullptr, afterForkInChild);
  }
} const loadTimeLog;

bool passes(Log::Severity severity) { return static_cast<int>(severity) <= threshold.load(); }

// Hands one piece of an entry to `log`; false when `global` asks for the global log and `log` has
// been replaced. Logs of other kinds get each piece through their own append.
bool deliver(Log* log, EntryState& entry, std::string const& text, bool ends, bool global) {
  if (auto* buffered = dynamic_cast<BufferedLog*>(log))
    return buffered->take(entry, text, ends, global);
  std::ostream& stream = log->append(entry.metadata);
  stream << text;
  stream.flush();
  entry.started = true;
  return true;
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
      pass(true);  // an entry the thread never ended is still kept
    } catch (...) {
    }
  }

  // `target` null: the global log when the first piece is handed on.
  std::ostream& begin(Log* target, Log::Metadata const& metadata) {
    pass(true);
    entry_.emplace(metadata);
    target_ = target;
    open_ = false;
    clear();
    flags(std::ios_base::dec | std::ios_base::skipws);
    width(0);
    precision(6);
    fill(' ');
    return *this;
  }

  // Hands on what the site wrote since the last piece; `last`: the entry ends here.
  void pass(bool last) {
    if (!entry_) return;
    std::string& text = buffer_.text;
    bool const ends = last || (!text.empty() && text.back() == '\n');
    if (entry_->started && text.empty() && !(last && open_)) {
      if (last) entry_.reset();
      return;
    }
    // The entry and its text leave the writer while a log takes them: a log of the caller's own
    // may log from its append, on this thread.
    std::string piece;
    piece.swap(text);
    std::optional<EntryState> entry;
    entry.swap(entry_);
    Log* log = target_ ? target_ : entry->started ? resolved_ : switching.to;
    if (log) {
      deliver(log, *entry, piece, ends, false);
    } else {
      do log = globalSlot().load();
      while (!deliver(log, *entry, piece, ends, true));
    }
    if (!last && !entry_) {
      entry_.swap(entry);
      resolved_ = log;
      open_ = !ends;
    }
    piece.clear();
    if (text.empty()) text.swap(piece);  // keeps the buffer's room for the next entry
  }

 private:
  EntryBuffer buffer_;
  std::optional<EntryState> entry_;
  Log* target_ = nullptr;
  Log* resolved_ = nullptr;  // the log the entry's first piece went to
  bool open_ = false;        // the last piece handed on did not end the entry
};

int EntryBuffer::sync() {
  try {
    owner_.pass(false);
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
  Log* global = switching.to ? switching.to : globalSlot().load();
  if (auto* buffered = dynamic_cast<BufferedLog*>(global)) {
    buffered->validate(metadata);
    return threadWriter().begin(nullptr, metadata);
  }
  return global->append(metadata);
}

// The old log's lock is held from the replay to the switch: a piece that reaches it meanwhile is
// in what it replays, and one that comes after finds it replaced and goes on to the new log.
void Log::setGlobalLog(Log* log, Flush flush) {
  if (!log) {
    TRESSOLIN_LOG(Error) << "Cannot set NULL log" << std::endl;
    return;
  }
  std::lock_guard<std::mutex> serial(switchMutex());
  Log* const old = globalSlot().load();
  if (old == log) return;
  auto* const oldBuffered = dynamic_cast<BufferedLog*>(old);
  auto* const newBuffered = dynamic_cast<BufferedLog*>(log);
  std::unique_lock<std::mutex> held;
  if (oldBuffered) held = std::unique_lock<std::mutex>(oldBuffered->mutex);
  if (newBuffered) {
    std::lock_guard<std::mutex> installing(newBuffered->mutex);
    newBuffered->retired = false;
  }
  switching = {old, log};
  try {
    if (flush == Yes) {
      if (oldBuffered)
        oldBuffered->replayLocked(log);
      else
        old->flushLogToLog(log);
    }
  } catch (...) {
    switching = {};
    throw;
  }
  switching = {};
  if (oldBuffered) oldBuffered->retired = true;
  globalSlot().store(log);
  if (held) held.unlock();
  retiredLogs().push_back(old);
  if (oldBuffered) oldBuffered->replaced();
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

std::string Log::timeStr() { return ctimeText(std::time(nullptr)); }

namespace {

// The zone's offset from UTC, asked of the C library once a minute (offsets change on whole
// minutes): the minute since the epoch in the upper half, the offset in seconds in the lower.
std::atomic<std::uint64_t> zoneOffset{0};

long offsetAt(std::time_t t) {
  auto const minute = static_cast<std::uint64_t>(t / 60) & 0xffffffffu;
  std::uint64_t const cached = zoneOffset.load(std::memory_order_relaxed);
  // A child of a fork never asks: a thread of its parent may have held the C library's lock. It
  // keeps its parent's last offset, asked at the latest as the library was loaded.
  if (cached >> 32 == minute || forkGeneration.load(std::memory_order_relaxed) != 0)
    return static_cast<std::int32_t>(cached & 0xffffffffu);
  std::tm local{};
  long const offset = localtime_r(&t, &local) ? local.tm_gmtoff : 0;
  zoneOffset.store(minute << 32 | (static_cast<std::uint64_t>(offset) & 0xffffffffu),
                   std::memory_order_relaxed);
  return offset;
}

}  // namespace

// The C library's ctime form, made here: its own conversion takes a lock of the C library's for
// every entry, and a thread that holds it when another forks leaves it held for ever in the child.
std::string ctimeText(std::time_t t) {
  static char const days[][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static char const months[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  long long const local = static_cast<long long>(t) + offsetAt(t);
  long long day = local / 86400, second = local % 86400;
  if (second < 0) {
    second += 86400;
    --day;
  }
  int const weekday = static_cast<int>(((day % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // The civil date of a day count: eras of 400 years from 0000-03-01.
  long long const z = day + 719468;
  long long const era = (z >= 0 ? z : z - 146096) / 146097;
  long long const doe = z - era * 146097;
  long long const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long const mp = (5 * doy + 2) / 153;
  int const mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int const month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  long long const year = yoe + era * 400 + (month <= 2);
  char text[64];
  std::snprintf(text, sizeof text, "%s %s%3d %.2d:%.2d:%.2d %lld", days[weekday], months[month - 1],
                mday, static_cast<int>(second / 3600), static_cast<int>(second / 60 % 60),
                static_cast<int>(second % 60), year);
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
  next.store(registryHead.load());
  registryHead.store(this);
}

void BufferedLog::delist() {
  std::lock_guard<std::mutex> lock(registryMutex());
  for (std::atomic<BufferedLog*>* link = &registryHead; BufferedLog* log = link->load();
       link = &log->next) {
    if (log == this) {
      link->store(next.load());
      return;
    }
  }
}

// ---- OnDiskLog

namespace {

using Clock = std::chrono::steady_clock;

// What one write takes at most of several entries gathered together, in bytes and in entries.
constexpr std::size_t kChunk = std::size_t(64) << 10;
constexpr int kGathered = 64;
// At least the size of the count of dropped entries.
constexpr std::size_t kCountBound = 512;

// Opens the log's target without waiting: a FIFO that no process reads fails at once (ENXIO)
// instead of holding the caller's thread until a reader comes. What the result files' writers write
// in place (a device, a FIFO, a socket, a name of one of the process's own descriptors) is opened
// as they open it: a descriptor of the process through a copy (a file behind it is neither
// truncated nor given an offset of its own), a pipe or a device with a non-blocking description of
// its own. Anything else is a file, created or truncated, private to its user (the log holds what
// users did with their printers), and written with blocking writes. Returns -1 on failure.
int openTarget(std::string const& path, OnDiskLog::Target& target) {
  using Target = OnDiskLog::Target;
  safefile::InPlaceTarget inPlace;
  try {
    inPlace = safefile::openInPlace(path, safefile::InPlace::NoWaitForReader);
  } catch (std::system_error const&) {
    return -1;
  }
  int fd = inPlace.fd;
  if (fd < 0) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                0600);
    if (fd < 0) return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) st.st_mode = 0;
  target = S_ISREG(st.st_mode)   ? Target::Regular
           : inPlace.socket      ? Target::Socket
           : inPlace.shared      ? Target::Shared
           : S_ISCHR(st.st_mode) ? Target::Device
                                 : Target::Stream;
  if (inPlace.fd < 0 && target == Target::Regular) {
    ::fchmod(fd, 0600);
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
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

// The process's exit writes out what the logs hold, all of them within one kEndWait: each log's
// end begins before any is waited for.
void finishWritingAtExit() {
  auto const since = OnDiskLog::Clock::now();
  std::lock_guard<std::mutex> lock(registryMutex());
  for (BufferedLog* log = registryHead.load(); log; log = log->next.load())
    if (auto* disk = dynamic_cast<OnDiskLog*>(log)) disk->beginEnding(since);
  for (BufferedLog* log = registryHead.load(); log; log = log->next.load())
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

int ceilMs(Clock::duration d) {
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

void waitForRoom(int fd, Clock::duration limit) {
  pollfd p{fd, POLLOUT, 0};
  ::poll(&p, 1, std::max(0, ceilMs(limit)));
}

}  // namespace

OnDiskLog::OnDiskLog(std::string const& path, std::size_t bound)
    : bound_(bound),
      generation_(forkGeneration.load(std::memory_order_relaxed)),
      adopted_(generation_) {
  fd_ = openTarget(path, target_);
  if (fd_ >= 0) {
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(finishWritingAtExit); });
  }
  enlist();
}

OnDiskLog::~OnDiskLog() {
  delist();
  if (fd_ >= 0) {
    beginEnding(Clock::now());
    finishWriting();
    std::unique_lock<std::mutex> lock(mutex);
    adopt();
    abandoned_ = true;
    work_.notify_all();
    progress_.wait(lock, [this] { return !writerRunning_; });
    ::close(fd_);
  }
}

void OnDiskLog::validate(Metadata const& metadata) { severityStr(metadata.severity); }

// A piece that finds no room is dropped with the rest of its entry, and counted; an entry whose
// first piece was taken has its line closed, so that the next entry starts on a line of its own.
bool OnDiskLog::take(EntryState& entry, std::string const& text, bool ends, bool global) {
  std::string header;
  if (!entry.started) {
    header.reserve(text.size() + 128);
    appendHeader(header, entry.metadata);
  }
  std::unique_lock<std::mutex> lock(mutex);
  if (global && retired) return false;
  adopt();
  if (entry.dropped) return true;
  bool const first = !entry.started;
  entry.started = true;
  Entry* e = nullptr;
  // An entry the writer thread is writing without the lock is not changed: the rest goes behind.
  if (!first && entry.id >= firstId_ + inFlight_ && entry.id < nextId_)
    e = &queue_[entry.id - firstId_];
  if (first || (!e && !text.empty())) {
    // The count of earlier drops goes before the entry, and only with it: room for the count alone
    // would fill the buffer with counts of one.
    if (!fits(header.size() + text.size() + (dropped_ > 0 ? kCountBound : 0))) {
      entry.dropped = true;
      ++dropped_;
      return true;
    }
    noteDrops(true);
    header += text;
    header.reserve(16);  // never within the string itself, which the queue's growth would move
    queue_.push_back(Entry{std::move(header), 0, true});
    held_ += queue_.back().bytes.size();
    entry.id = nextId_++;
    e = &queue_.back();
  } else if (e && !fits(text.size())) {
    entry.dropped = true;
    ++dropped_;
    if (e->bytes.back() != '\n') {
      e->bytes += '\n';
      ++held_;
    }
    ends = true;
  } else if (e) {
    e->bytes += text;
    held_ += text.size();
  }
  if (e) e->open = !ends;

  if (target_ == Target::Regular) {
    // Write errors of the log file are not reported; what could not be written goes.
    if (writeQueued(lock, Writer::Caller) != 0) dropQueue();
    return true;
  }
  if (writerRunning_) {
    // Woken once, and once the lock is let go, so that it does not wake only to wait for it; the
    // entries that come before it runs need no wake of their own.
    bool const idle = writerIdle_;
    writerIdle_ = false;
    lock.unlock();
    if (idle) work_.notify_one();
    return true;
  }
  bool const own = ownThreads();
  if (own || writesHere()) {
    int const error = writeQueued(lock, own ? Writer::Guarded : Writer::Caller);
    // In a child of a fork the rest waits for the next entry or the exit.
    if (error == 0 || own) return true;
  }
  startWriter();
  return true;
}

void OnDiskLog::adopt() {
  unsigned const generation = forkGeneration.load(std::memory_order_relaxed);
  if (adopted_ == generation) return;
  adopted_ = generation;
  inFlight_ = 0;
  dropQueue();
  dropped_ = 0;  // the parent's to tell
  writerRunning_ = false;
  writerIdle_ = false;
  // The parent's writer may have been waiting on them.
  new (&work_) std::condition_variable;
  new (&progress_) std::condition_variable;
}

bool OnDiskLog::ownThreads() const {
  return generation_ != forkGeneration.load(std::memory_order_relaxed);
}

void OnDiskLog::setAsideInChild() {
  new (&mutex) std::mutex;
  new (&queue_) EntryQueue;
  firstId_ = nextId_;
  held_ = 0;
  adopt();
}

bool OnDiskLog::noteDrops(bool always) {
  if (dropped_ == 0) return false;
  std::string notice;
  appendHeader(notice, Metadata(Error, __FILE__, __PRETTY_FUNCTION__, __LINE__,
                                static_cast<long>(std::time(nullptr))));
  notice += "Dropped " + std::to_string(dropped_) +
            (dropped_ == 1 ? " log entry" : " log entries") +
            ": the log's reader did not take them\n";
  if (!always && !fits(notice.size())) return false;
  held_ += notice.size();
  queue_.push_back(Entry{std::move(notice), 0, false});
  ++nextId_;
  dropped_ = 0;
  return true;
}

// Into a pipe, whole entries of at most PIPE_BUF bytes at a time, which the pipe takes whole with
// no other writer's bytes among them (the program's own output on the same pipe, a forked child's
// log); a longer entry alone. The writer thread writes entries that are closed without the lock, so
// that the threads that log never wait for its writes: nothing changes their bytes meanwhile (a
// later piece of one goes behind it, see take) and their buffers stay where they are.
int OnDiskLog::writeQueued(std::unique_lock<std::mutex>& lock, Writer who) {
  bool const pipe = target_ == Target::Stream || target_ == Target::Shared;
  std::size_t const limit = pipe ? PIPE_BUF : kChunk;
  for (;;) {
    while (!queue_.empty() && !queue_.front().open &&
           queue_.front().sent == queue_.front().bytes.size()) {
      queue_.pop_front();
      ++firstId_;
    }
    if (queue_.empty() && noteDrops(false)) continue;
    if (queue_.empty()) return 0;
    iovec iov[kGathered];
    int count = 0;
    std::size_t length = 0;
    bool const whole = !pipe || queue_.front().sent == 0;
    for (std::size_t i = 0; i < queue_.size() && count < kGathered; ++i) {
      Entry const& e = queue_[i];
      std::size_t const rest = e.bytes.size() - e.sent;
      if (count > 0 && (!whole || length + rest > limit)) break;
      iov[count++] = {const_cast<char*>(e.bytes.data() + e.sent), rest};
      length += rest;
      if (e.open || length >= limit) break;
    }
    if (length == 0) return 0;  // an open entry, all of it written so far
    if (target_ == Target::Shared && length > PIPE_BUF) {
      // Another description's writes may block: no more than a pipe takes whole once it has room.
      iov[0].iov_len = PIPE_BUF;
      count = 1;
    }
    bool const unlocked = who == Writer::Thread && !queue_[std::size_t(count) - 1].open;
    if (who == Writer::Guarded && pipe) count = 1;  // one entry a write: only where no writer runs
    if (unlocked) {
      inFlight_ = std::size_t(count);
      lock.unlock();
    }
    ssize_t n = -1;
    pollfd p{fd_, POLLOUT, 0};
    if (target_ == Target::Socket) {
      msghdr message{};
      message.msg_iov = iov;
      message.msg_iovlen = std::size_t(count);
      n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (target_ == Target::Shared && ::poll(&p, 1, 0) <= 0) {
      errno = EAGAIN;
    } else if (who == Writer::Guarded && pipe) {
      n = safefile::writeSome(fd_, static_cast<char const*>(iov[0].iov_base), iov[0].iov_len);
    } else {
      n = ::writev(fd_, iov, count);
    }
    int const error = n < 0 ? errno : n == 0 ? EIO : 0;
    if (unlocked) {
      lock.lock();
      inFlight_ = 0;
    }
    if (error == EINTR) continue;
    if (error != 0) return error;
    lastTaken_ = Clock::now();
    held_ -= static_cast<std::size_t>(n);
    for (auto it = queue_.begin(); n > 0 && it != queue_.end(); ++it) {
      std::size_t const step = std::min(static_cast<std::size_t>(n), it->bytes.size() - it->sent);
      it->sent += step;
      n -= static_cast<ssize_t>(step);
    }
    if (closing_) progress_.notify_all();
  }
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

void OnDiskLog::startWriter() {
  // Once the process is ending no thread is started; the end writes what is held itself.
  if (closing_) return;
  // Every signal blocked on the writer thread, SIGPIPE among them: the process's handlers are not
  // its business, and a reader that has gone must not end the process.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread([this] { serve(); }).detach();
    writerRunning_ = true;
  } catch (std::system_error const&) {
    // No thread to be had: the next entry tries again.
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

OnDiskLog::Clock::duration OnDiskLog::endWaitLeft() const {
  return kEndWait - (Clock::now() - std::max(lastTaken_, endingSince_));
}

void OnDiskLog::dropQueue() {
  queue_.release();
  firstId_ = nextId_;
  held_ = 0;
}

// The writer thread: writes the queue as the target takes it, waiting for room as long as the log
// is in use; once it is replaced or the process ends, for kEndWait after the reader last took
// bytes, and not at all for a target that fails otherwise than by being full (the full device, a
// reader that has gone). It ends when nothing is left to write of a log that is no longer in use,
// or when it gives up, and lets go of the queue.
void OnDiskLog::serve() {
  std::unique_lock<std::mutex> lock(mutex);
  int backoffMs = 0;
  while (!abandoned_) {
    int const error = writeQueued(lock, Writer::Thread);
    if (error == EPIPE) takeSigpipe();
    if (error == 0) {
      backoffMs = 0;
      if (ending() && (queue_.empty() || endWaitLeft() <= Clock::duration::zero())) break;
      writerIdle_ = true;
      if (ending())
        work_.wait_for(lock, endWaitLeft());
      else
        work_.wait(lock);
      writerIdle_ = false;
    } else if (ending() && (error != EAGAIN || endWaitLeft() <= Clock::duration::zero())) {
      break;
    } else if (error == EAGAIN) {
      // Until the target has room, looking now and then whether the log's end has begun.
      auto const limit = ending() ? std::min<Clock::duration>(kRoomLook, endWaitLeft()) : kRoomLook;
      lock.unlock();
      waitForRoom(fd_, limit);
      lock.lock();
    } else {
      // A failing target (a reader that has gone) is tried again later, less and less often,
      // since a poll would answer at once; the log's end ends the wait.
      backoffMs = std::min(1000, std::max(10, backoffMs * 2));
      work_.wait_for(lock, std::chrono::milliseconds(backoffMs));
    }
  }
  // What the reader did not take in time goes with the queue, and the thread with them.
  dropQueue();
  writerRunning_ = false;
  progress_.notify_all();
}

void OnDiskLog::replaced() {
  std::lock_guard<std::mutex> lock(mutex);
  adopt();
  endingSince_ = Clock::now();
  if (writerRunning_) work_.notify_all();
}

void OnDiskLog::beginEnding(Clock::time_point since) {
  if (fd_ < 0) return;
  std::lock_guard<std::mutex> lock(mutex);
  adopt();
  if (closing_) return;
  closing_ = true;
  endingSince_ = since;
  // No thread waits on: an entry left open is written as it stands.
  for (Entry& e : queue_) e.open = false;
  noteDrops(true);
  endId_ = nextId_;
  if (writerRunning_) work_.notify_all();
}

void OnDiskLog::finishWriting() {
  if (fd_ < 0) return;
  std::unique_lock<std::mutex> lock(mutex);
  adopt();
  while (firstId_ < endId_ && endWaitLeft() > Clock::duration::zero()) {
    if (writerRunning_) {
      progress_.wait_for(lock, endWaitLeft());
      continue;
    }
    // No writer thread (a forked child's log, or no thread could be had): this thread writes.
    if (writeQueued(lock, Writer::Guarded) != EAGAIN) return;
    lock.unlock();
    waitForRoom(fd_, endWaitLeft());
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

void InMemoryLog::setAsideInChild() {
  new (&mutex) std::mutex;
  new (&entries_) std::vector<Entry>;
}

bool InMemoryLog::take(EntryState& entry, std::string const& text, bool, bool global) {
  std::lock_guard<std::mutex> lock(mutex);
  if (global && retired) return false;
  if (!entry.started || entry.id >= entries_.size()) {
    entries_.emplace_back(entry.metadata);
    entry.id = entries_.size() - 1;
    entry.started = true;
  }
  entries_[entry.id].text += text;
  return true;
}

void InMemoryLog::flushLogToLog(Log* other) {
  std::lock_guard<std::mutex> lock(mutex);
  replayLocked(other);
}

void InMemoryLog::replayLocked(Log* other) {
  if (!other || other == this) return;
  for (Entry const& e : entries_) {
    if (!passes(e.metadata.severity)) continue;
    EntryState replay(e.metadata);
    try {
      if (auto* buffered = dynamic_cast<BufferedLog*>(other)) buffered->validate(e.metadata);
      deliver(other, replay, e.text, true, false);
    } catch (std::exception const&) {
      // An entry the other log refuses (an unknown severity) is skipped, not the rest.
    }
  }
}

std::vector<InMemoryLog::Entry> InMemoryLog::entries() {
  std::lock_guard<std::mutex> lock(mutex);
  return entries_;
}

Log* createInMemoryLog() { return new InMemoryLog; }

}  // namespace tressolin
