// The two logs of the library and the per-thread entry buffer that keeps entries whole.
#ifndef TRESSOLIN_SRC_LOG_IMPL_H
#define TRESSOLIN_SRC_LOG_IMPL_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tressolin/log.h"

namespace tressolin {

// One entry on its way into a log: its metadata and how far it got.
struct EntryState {
  explicit EntryState(Log::Metadata const& metadata) : metadata(metadata) {}
  Log::Metadata metadata;
  bool started = false;   // the log has opened the entry (header written, slot created)
  bool dropped = false;   // the log let the entry go (no room for it): its later pieces go too
  bool lineOpen = false;  // the last piece taken did not end with a line end
  void* slot = nullptr;   // the log's own handle on the entry
};

// A log that takes whole pieces of entries under its own lock.
class BufferedLog : public Log {
 public:
  std::ostream& append(Metadata const& metadata) override;
  // Throws for an entry this log cannot take (the on-disk log: an unknown severity).
  virtual void validate(Metadata const&) {}
  // Adds `text` to the entry, opening it first when not yet started.
  virtual void commit(EntryState& entry, std::string const& text) = 0;
  // The global log became this one, or another one replaced it.
  virtual void installed() {}
  virtual void replaced() {}
};

class OnDiskLog : public BufferedLog {
 public:
  // How much a target that is not a regular file holds of entries its reader has not taken yet:
  // some seconds of a busy printer session.
  static constexpr std::size_t kBufferBound = std::size_t(8) << 20;
  // How long a log that is no longer written to (replaced, or the process ending) goes on waiting
  // for a reader that takes nothing.
  static constexpr std::chrono::milliseconds kEndWait{500};

  explicit OnDiskLog(std::string const& path, std::size_t bound = kBufferBound);
  // Writes out what is buffered, within kEndWait of the reader's last take, and ends the writer.
  ~OnDiskLog() override;
  void validate(Metadata const& metadata) override;
  void commit(EntryState& entry, std::string const& text) override;
  void installed() override;
  void replaced() override;
  bool isOpen() const { return fd_ >= 0; }

  // Waits until what was buffered when called has been written, or the reader has taken nothing
  // for kEndWait; later entries are still taken while there is room. At the process's exit.
  void finishWriting();

  enum class Target {
    Regular,  // a regular file: written on the logging thread, waiting as long as writes take
    Device,   // a character device (a terminal, the null device) of our own, non-blocking
    Socket,   // a socket: sends that never wait
    Stream,   // a FIFO or pipe of our own, non-blocking
    Shared,   // a descriptor whose blocking we may not change: written after poll, a pipe's atom
  };

 private:
  void commitBuffered(EntryState& entry, std::string const& text);
  // A count of the dropped entries into the buffer, when it has room. REQUIRES: mutex_.
  void noteDrops();
  bool fits(std::size_t bytes) const { return pending_.size() + inFlightLeft_ + bytes <= bound_; }
  bool writesHere() const;
  ssize_t writeOnce(char const* bytes, std::size_t length);
  // Starts the writer thread or wakes it. REQUIRES: mutex_.
  void kick();
  // Writes the eventfd the writer thread polls. REQUIRES: mutex_, a running writer.
  void wakeWriter();
  bool ending() const { return retired_ || closing_; }
  void serve();
  void waitForWork(bool forRoom, int timeoutMs);

  std::mutex mutex_;
  int fd_;  // the log file, written under mutex_; -1 when it could not be opened
  Target target_;
  std::size_t const bound_;
  // Of a target that is not a regular file, GUARDED_BY(mutex_):
  std::string pending_;           // taken, not yet handed to the writer
  std::string inFlight_;          // being written by the writer thread (read by it unlocked)
  std::size_t sent_ = 0;          // of inFlight_
  std::size_t inFlightLeft_ = 0;  // of inFlight_, not written yet
  std::uint64_t accepted_ = 0;    // bytes ever taken into the buffer
  std::uint64_t written_ = 0;     // bytes ever written out
  std::uint64_t dropped_ = 0;     // entries dropped since the last count was buffered
  std::chrono::steady_clock::time_point lastTaken_;    // the reader last took bytes
  std::chrono::steady_clock::time_point endingSince_;  // replaced, or the exit began
  bool writerRunning_ = false;
  bool writerIdle_ = false;           // waiting for entries, not for room
  bool retired_ = false;              // no longer the global log
  bool closing_ = false;              // the process is ending, or the log is destroyed
  int wake_ = -1;                     // an eventfd the writer thread polls beside the target
  std::condition_variable progress_;  // a write, or the writer's end
};

class InMemoryLog : public BufferedLog {
 public:
  struct Entry {
    explicit Entry(Metadata const& metadata) : metadata(metadata) {}
    Metadata metadata;
    std::string text;
  };

  void commit(EntryState& entry, std::string const& text) override;
  void flushLogToLog(Log* other) override;
  // A copy of the entries, oldest first.
  std::vector<Entry> entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> entries_;  // GUARDED_BY(mutex_); stable addresses
};

}  // namespace tressolin

#endif  // TRESSOLIN_SRC_LOG_IMPL_H
