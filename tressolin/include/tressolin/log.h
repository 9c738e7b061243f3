// The printer library's process-wide log.
//
// A logging site opens an entry with `Log::appendToGlobalLog` (or the TRESSOLIN_LOG macro), writes
// its message to the stream it gets, and ends it with std::endl. From load time the global log is
// an in-memory log that keeps every entry; `setGlobalLog` switches to another log (normally one
// from `createOnDiskLog`), first replaying what the old one kept. Entries less important than the
// threshold (initially Info) are discarded.
//
// Threads: every operation may be called from any thread. Each entry reaches its log whole, with no
// other entry's bytes inside it: a site's text is gathered per thread and handed to its log at each
// flush, and the log appends each piece to its own entry; the entries made meanwhile by other
// threads wait behind an entry whose line has not ended (until it ends, or the same thread opens
// its next entry or ends). The stream returned for an entry belongs to the calling thread and is
// valid until that thread opens its next entry.
//
// fork(): the log runs no handler before a fork, so a fork never waits for it. The child takes
// over every log as it finds it (see createOnDiskLog). A fork from a signal handler that interrupts
// a log call on the same thread is unsafe, as it is with the C library's allocator: the child may
// find a lock held by the interrupted call and wait for it for ever.
//
// Logs are never destroyed once set: a log passed to `setGlobalLog` stays valid for the process.
#ifndef TRESSOLIN_LOG_H
#define TRESSOLIN_LOG_H

#include <ctime>
#include <ostream>
#include <string>

#include "tressolin/export.h"

namespace tressolin {

class TRESSOLIN_EXPORT Log {
 public:
  // A smaller value is more important.
  // A fixed underlying type: values outside the three are representable, and refused where used.
  enum Severity : int { Error = 0, Info = 1, Spam = 2 };
  // Second argument of setGlobalLog: Yes replays the old log's entries into the new one.
  enum Flush : int { Yes = 0, No = 1 };

  struct Metadata {
    Metadata(Severity severity, char const* file, char const* function, unsigned long line,
             long time);
    Severity severity;
    char const* file;      // static storage
    char const* function;  // static storage
    unsigned long line;
    long time;  // seconds since the epoch when the site made the entry
  };

  // A stream that discards everything written to it.
  class NullStream : public std::ostream {
   public:
    NullStream();
  };

  // Opens one entry and returns the stream that takes its text; the null stream when the threshold
  // drops the entry.
  virtual std::ostream& append(Metadata const& metadata) = 0;
  // Replays this log's entries into `other`, oldest first (only the in-memory log keeps any).
  virtual void flushLogToLog(Log* other);
  virtual ~Log();

  static std::ostream& appendToGlobalLog(Metadata const& metadata);
  // Makes `log` the global log, after replaying the current one into it when `flush` is Yes, as one
  // step: no entry made meanwhile is lost or written twice. A null `log` only adds the error entry
  // "Cannot set NULL log" to the current log.
  static void setGlobalLog(Log* log, Flush flush);
  static void setGlobalLogThreshold(Severity severity);
  static Severity globalLogThreshold();
  // "error", "info" or "spam"; throws std::runtime_error "Invalid severity type" otherwise.
  static std::string severityStr(Severity severity);
  // The current local time as ctime gives it, without the final line feed (24 characters).
  static std::string timeStr();

 protected:
  // This thread's null stream (one per thread, so discarded entries never contend).
  static NullStream& nullStream();
};

// A new log writing to the file at `path`, created or truncated. Throws std::runtime_error "Failed
// to open log file <path>" when it cannot be opened. The caller owns the log until it passes it to
// setGlobalLog.
//
// A regular file gets every entry, written on the thread that logs. A name of one of the process's
// own descriptors (/dev/stdout, /dev/fd/N) is written through that descriptor as it stands, with
// nothing truncated. Any other target (a FIFO, a pipe, a terminal, a socket) never holds the thread
// that logs: entries its reader has not taken yet wait in a buffer of at most 8 MiB, which a
// thread of the log's own (with every signal blocked, so that a reader that has gone raises no
// SIGPIPE) writes out as the reader takes it, into a pipe in whole entries of at most PIPE_BUF
// bytes. When nothing waits before it, an entry into a device, a socket, or a pipe while SIGPIPE is
// ignored (as Node.js runs; the disposition is asked at most every 100 ms) is written at once by
// the thread that logs, as far as the target takes it without waiting, the rest left to the
// writer. Only entries that find the buffer full are dropped; they are counted, and the count
// ("Dropped N log entries: the log's reader did not take them", an error entry) reaches the reader
// as soon as there is room again, and at the latest with what the end writes. When setGlobalLog
// replaces the log, and at the process's exit (an atexit handler; _exit and quick_exit run none,
// and lose what is buffered), what is buffered is written for as long as the reader keeps taking
// bytes: the exit lasts as long as the reader takes to read it, at most 8 MiB at the reader's
// pace. The log gives up once the reader has taken nothing for 2 s (one such wait for the whole
// exit, however many logs there are), and at once on a target that can take nothing (the full
// device, a reader that has gone). A child forked without an exec drops what the parent's logs held
// for the parent to write, and writes its own entries into them itself, on the threads that log and
// at its exit, starting no thread for them; a log the child makes itself has a writer of its own.
TRESSOLIN_EXPORT Log* createOnDiskLog(std::string const& path);
// A new, empty in-memory log.
TRESSOLIN_EXPORT Log* createInMemoryLog();

}  // namespace tressolin

// Opens an entry of the global log for this source line: TRESSOLIN_LOG(Info) << "text" <<
// std::endl;
#define TRESSOLIN_LOG(severity)                                                             \
  ::tressolin::Log::appendToGlobalLog(                                                      \
      ::tressolin::Log::Metadata(::tressolin::Log::severity, __FILE__, __PRETTY_FUNCTION__, \
                                 __LINE__, static_cast<long>(std::time(nullptr))))

#endif  // TRESSOLIN_LOG_H
