// The two logs of the library and the per-thread entry buffer that keeps entries whole.
#ifndef TRESSOLIN_SRC_LOG_IMPL_H
#define TRESSOLIN_SRC_LOG_IMPL_H

#include <atomic>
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
  // Around fork(): what the log holds across it, and what the child does before it goes on (the
  // log's lock may be held there by a thread that is not in the child).
  virtual void lockForFork() {}
  virtual void unlockInParent() {}
  virtual void afterForkInChild() = 0;

 protected:
  // In a forked child: whether a thread of the parent held `mutex` at the fork.
  static bool heldAtFork(std::mutex& mutex);
  // Every log is known to the fork handlers from the end of its construction to the start of its
  // destruction.
  void enlist();
  void delist();
};
class OnDiskLog : public BufferedLog {
 public:
  using Clock = std::chrono::steady_clock;
  // How much a target that is not a regular file holds of entries its reader has not taken yet:
  // some seconds of a busy printer session.
  static constexpr std::size_t kBufferBound = std::size_t(8) << 20;
  // How long a log that is no longer written to (replaced, or the process ending) goes on waiting
  // for a reader that takes nothing: longer than a reader behind a slow pipeline (tee, which
  // reads a block each time its own output has drained) leaves between two reads.
  static constexpr std::chrono::milliseconds kEndWait{2000};
  // How often a writer waiting for room looks whether the log's end has begun.
  static constexpr std::chrono::milliseconds kRoomLook{250};
  // How long an answer to whether SIGPIPE is ignored is kept.
  static constexpr std::chrono::milliseconds kSigpipeLook{100};

  explicit OnDiskLog(std::string const& path, std::size_t bound = kBufferBound);
  // Writes out what is buffered, within kEndWait of the reader's last take, and ends the writer.
  ~OnDiskLog() override;
  void validate(Metadata const& metadata) override;
  void commit(EntryState& entry, std::string const& text) override;
  void installed() override;
  void replaced() override;
  void lockForFork() override;
  void unlockInParent() override;
  void afterForkInChild() override;
  bool isOpen() const { return fd_ >= 0; }

  // The log's end (the process's exit, or its destruction), from `since` on: what was buffered
  // by then is written for as long as the reader takes bytes, and given up once it has taken
  // nothing for kEndWait since the later of `since` and its last take, or at once when the target
  // can take nothing at all (an error other than a full target). Later entries are still taken
  // while there is room. `beginEnding` of every log first, then `finishWriting` of each, so that
  // one exit waits one kEndWait however many logs there are.
  void beginEnding(Clock::time_point since);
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
  // Whether the logging thread writes an entry itself when nothing waits before it: into a target
  // that never waits and cannot raise SIGPIPE. REQUIRES: mutex_.
  bool writesHere();
  // A count of the dropped entries into the buffer, when it has room. REQUIRES: mutex_.
  void noteDrops();
  bool fits(std::size_t bytes) const { return pending_.size() + inFlightLeft_ + bytes <= bound_; }
  // One write of the target. `guarded`: on a thread that SIGPIPE may reach, held back for it.
  ssize_t writeOnce(char const* bytes, std::size_t length, bool guarded);
  // The next entry that is buffered starts here. REQUIRES: mutex_.
  void markStart();
  // How much of the `available` bytes from written_ on the next write takes. REQUIRES: mutex_.
  std::size_t nextWrite(std::size_t available);
  // What the buffers hold is given up. REQUIRES: mutex_.
  void dropBuffers();
  // Writes what is pending on the calling thread, with SIGPIPE held back, as far as the target
  // takes it without waiting; false once it fails otherwise than by being full. REQUIRES: mutex_,
  // no writer thread.
  bool writePendingHere();
  // Starts the writer thread. REQUIRES: mutex_, none running.
  void startWriter();
  bool ending() const { return retired_ || closing_; }
  // Made before a fork that led to this process (a forked child's log): written by the threads
  // that log, with no writer thread.
  bool ownThreads() const;
  // What is left of kEndWait since the reader last took bytes or the end began. REQUIRES: mutex_.
  Clock::duration endWaitLeft() const;
  void serve();

  std::mutex mutex_;
  int fd_;  // the log file, written under mutex_; -1 when it could not be opened
  Target target_;
  std::size_t const bound_;
  unsigned const generation_;  // forkGeneration when made
  // Of a target that is not a regular file, GUARDED_BY(mutex_):
  std::string pending_;                // taken, not yet handed to the writer
  std::string inFlight_;               // being written by the writer thread (read by it unlocked)
  std::size_t sent_ = 0;               // of inFlight_
  std::size_t inFlightLeft_ = 0;       // of inFlight_, not written yet
  std::uint64_t accepted_ = 0;         // bytes ever taken into the buffer
  std::uint64_t written_ = 0;          // bytes ever written out, or given up
  std::vector<std::uint64_t> starts_;  // where buffered entries start (of accepted_), into a pipe
  std::size_t startsPassed_ = 0;       // of starts_, those written already
  std::uint64_t endTarget_ = 0;        // of accepted_, what the end writes out
  std::uint64_t dropped_ = 0;          // entries dropped since the last count was buffered
  Clock::time_point lastTaken_;        // the reader last took bytes
  Clock::time_point endingSince_;      // replaced, or the exit began
  Clock::time_point sigpipeAskedAt_;   // of sigpipeIgnored_
  bool sigpipeIgnored_ = false;
  bool writerRunning_ = false;
  bool writerIdle_ = false;  // waiting for entries, not for room
  bool retired_ = false;     // no longer the global log
  bool closing_ = false;     // the process is ending, or the log is destroyed
  // A writer thread runs: writerRunning_, read by the fork handler without the lock.
  std::atomic<bool> writing_{false};
  bool lockedForFork_ = false;        // mutex_ held across a fork
  std::condition_variable work_;      // entries for an idle writer, or the log's end
  std::condition_variable progress_;  // a write, or the writer's end
};

class InMemoryLog : public BufferedLog {
 public:
  struct Entry {
    explicit Entry(Metadata const& metadata) : metadata(metadata) {}
    Metadata metadata;
    std::string text;
  };

  InMemoryLog();
  ~InMemoryLog() override;
  void commit(EntryState& entry, std::string const& text) override;
  void flushLogToLog(Log* other) override;
  void afterForkInChild() override;
  // A copy of the entries, oldest first.
  std::vector<Entry> entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> entries_;  // GUARDED_BY(mutex_); stable addresses
};

}  // namespace tressolin

#endif  // TRESSOLIN_SRC_LOG_IMPL_H
