// The global log, its switch, and the per-thread entry buffer.
//
// Each thread writes an entry's text into a buffer of its own; the line end that ends the entry
// (a flush) commits the text to its log in one piece under that log's lock. An entry opened through
// the global log is committed to whichever log is global at that moment, under a shared lock that
// setGlobalLog takes exclusively while it replays and switches.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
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

// The in-memory log is the global log from the moment the library is loaded.
struct LoadTimeLog {
  LoadTimeLog() {
    globalSlot();
    switchMutex();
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

// ---- OnDiskLog

namespace {

// How long a write waits for a reader that takes nothing: after that the reader has stopped (a
// stopped pager, a full pipe nobody drains), and the log's lock, which every logging thread needs,
// is not held any longer for it. The wait starts again whenever the target takes bytes.
constexpr std::chrono::milliseconds kReaderWait{200};

// Opens the log file for writing, creating it or truncating it to empty, without waiting: a FIFO
// that no process reads fails at once (ENXIO) instead of holding the caller's thread until a
// reader comes. The log holds what users did with their printers: a new file is readable by its
// user only, and an existing one is made private before it is reused. Only a regular file is: a
// device or a FIFO at the path (/dev/null) belongs to the machine and keeps its mode. A regular
// file's descriptor blocks again, so its writes wait as they always have; anything else stays
// non-blocking, so that a reader that stops reading holds no writer. -1 when it cannot be opened.
int openPrivately(std::string const& path) {
  int const fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    ::fchmod(fd, 0600);
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
}

bool isRegular(int fd) {
  struct stat st;
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Items 1 to 4 of an entry. The time is the time of writing, also for entries replayed from
// memory.
std::string entryHeader(Log::Metadata const& m) {
  return "\n" + std::string(m.file ? m.file : "") + ":" + std::to_string(m.line) + ": " +
         Log::severityStr(m.severity) + "\n" + (m.function ? m.function : "") + "\n" +
         Log::timeStr() + "\n";
}

}  // namespace

OnDiskLog::OnDiskLog(std::string const& path)
    : fd_(openPrivately(path)), regular_(isRegular(fd_)) {}

OnDiskLog::~OnDiskLog() {
  if (fd_ >= 0) ::close(fd_);
}

void OnDiskLog::validate(Metadata const& metadata) { severityStr(metadata.severity); }

void OnDiskLog::commit(EntryState& entry, std::string const& text) {
  if (!regular_) {
    std::lock_guard<std::mutex> lock(mutex_);
    commitUnwaited(entry, text);
    return;
  }
  std::string piece;
  if (!entry.started) piece = entryHeader(entry.metadata);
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

void OnDiskLog::commitUnwaited(EntryState& entry, std::string const& text) {
  bool const first = !entry.started;
  entry.started = true;
  if (entry.dropped) return;
  // Stalled: one look for room, and an entry the target has no room for costs nothing more.
  if ((stalled_ && !hasRoom()) || !finishEarlier()) {
    letGo(entry, first, text, 0);
    return;
  }
  std::string const piece = first ? entryHeader(entry.metadata) + text : text;
  std::size_t const taken = put(piece.data(), piece.size());
  if (taken < piece.size()) letGo(entry, first, piece, taken);
}

// What an earlier stall left owes the target first: the rest of the entry it cut, then the count
// of the entries it dropped. False while the target does not take it all.
bool OnDiskLog::finishEarlier() {
  if (!unfinished_.empty()) {
    unfinished_.erase(0, put(unfinished_.data(), unfinished_.size()));
    if (!unfinished_.empty()) return false;
  }
  if (dropped_ == 0) return true;
  std::ostringstream notice;
  notice << entryHeader(Metadata(Error, __FILE__, __PRETTY_FUNCTION__, __LINE__,
                                 static_cast<long>(std::time(nullptr))))
         << "Dropped " << dropped_ << (dropped_ == 1 ? " log entry" : " log entries")
         << ": the log's reader did not take them\n";
  std::string const text = notice.str();
  std::size_t const taken = put(text.data(), text.size());
  if (taken == 0) return false;
  dropped_ = 0;
  unfinished_.assign(text, taken);
  return unfinished_.empty();
}

// The target did not take `piece` (the entry's first piece when `first`) beyond `taken` bytes. An
// entry not begun is counted; one that is is finished before anything else once the target takes
// bytes again, up to the end of this piece and its line (its later pieces are let go: the target
// may not get them in time to close the entry before the next one).
void OnDiskLog::letGo(EntryState& entry, bool first, std::string const& piece, std::size_t taken) {
  entry.dropped = true;
  if (first && taken == 0) {
    ++dropped_;
    return;
  }
  if (!unfinished_.empty()) return;  // another entry's rest is still owed: this piece is lost
  unfinished_.assign(piece, taken);
  if (unfinished_.empty() || unfinished_.back() != '\n') unfinished_ += '\n';
}

// Writes as much of the bytes as the target takes, waiting for room at most kReaderWait since it
// last took any (not at all once stalled). Never raises SIGPIPE: a reader that has gone (EPIPE)
// takes nothing, like one that stopped. Returns how many bytes it took.
std::size_t OnDiskLog::put(char const* bytes, std::size_t length) {
  using Clock = std::chrono::steady_clock;
  std::size_t done = 0;
  bool waits = !stalled_;
  Clock::time_point until = Clock::now() + kReaderWait;
  while (done < length) {
    ssize_t const n = safefile::writeSome(fd_, bytes + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      stalled_ = false;
      waits = true;
      until = Clock::now() + kReaderWait;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && waits && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto const left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() > 0) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
        continue;
      }
    }
    // No room within the wait, no reader, or a failure: the target takes no more for now.
    stalled_ = true;
    break;
  }
  return done;
}

bool OnDiskLog::hasRoom() const {
  pollfd p{fd_, POLLOUT, 0};
  return ::poll(&p, 1, 0) > 0;  // room, or an error that the write itself will meet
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
