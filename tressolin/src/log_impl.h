// The two logs of the library and the per-thread entry buffer that keeps entries whole.
#ifndef TRESSOLIN_SRC_LOG_IMPL_H
#define TRESSOLIN_SRC_LOG_IMPL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "tressolin/log.h"

namespace tressolin {

// `t` in the local time's ctime form, without its line feed.
std::string ctimeText(std::time_t t);

// One entry on its way into a log, kept by the thread that writes it.
struct EntryState {
  explicit EntryState(Log::Metadata const& metadata) : metadata(metadata) {}
  Log::Metadata metadata;
  bool started = false;  // the log has taken the entry's first piece
  bool dropped = false;  // the log let the entry go (no room for it): its later pieces go too
  std::uint64_t id = 0;  // the log's own handle on the entry
};

// A log that takes the pieces of entries under its own lock.
class BufferedLog : public Log {
 public:
  std::ostream& append(Metadata const& metadata) override;
  // Throws for an entry this log cannot take (the on-disk log: an unknown severity).
  virtual void validate(Metadata const&) {}
  // Adds `text` to the entry, opening it first when not yet started. `ends`: nothing more is
  // waited for before the entries after it (its line ended, or its thread opened the next one).
  // `global`: the piece is for the global log, and is not taken (false) once this log is no
  // longer it.
  virtual bool take(EntryState& entry, std::string const& text, bool ends, bool global) = 0;
  // Replays the entries into `other`. REQUIRES: mutex.
  virtual void replayLocked(Log*) {}
  // Another log became the global log (called without the lock).
  virtual void replaced() {}
  // In a forked child, when a thread that is not in the child held `mutex` at the fork: the lock
  // is made anew, and what it guarded, which that thread may have been changing, is let go.
  virtual void setAsideInChild() = 0;

  std::mutex mutex;
  bool retired = false;  // GUARDED_BY(mutex): replaced as the global log
  // The fork handler walks every log without a lock (a thread holding one is not in the child):
  // the list is changed by single stores, so it is whole at any moment.
  std::atomic<BufferedLog*> next{nullptr};

 protected:
  // Every log is known to the fork handler and the exit from the end of its construction to the
  // start of its destruction.
  void enlist();
  void delist();
};

class OnDiskLog : public BufferedLog {
 public:
  using Clock = std::chrono::steady_clock;
  // How much a log holds of entries its target has not taken yet: some seconds of a busy printer
  // session.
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
  // Writes out what is held, within kEndWait of the reader's last take, and ends the writer.
  ~OnDiskLog() override;
  void validate(Metadata const& metadata) override;
  bool take(EntryState& entry, std::string const& text, bool ends, bool global) override;
  void replaced() override;
  void setAsideInChild() override;
  bool isOpen() const { return fd_ >= 0; }

  // The log's end (the process's exit, or its destruction), from `since` on: what is held by then
  // (a count of the dropped entries included) is written for as long as the reader takes bytes,
  // and given up once it has taken nothing for kEndWait since the later of `since` and its last
  // take, or at once when the target can take nothing at all. `beginEnding` of every log first,
  // then `finishWriting` of each, so that one exit waits one kEndWait however many logs there are.
  void beginEnding(Clock::time_point since);
  void finishWriting();

  enum class Target {
    Regular,  // a regular file: written on the thread that logs, waiting as long as writes take
    Device,   // a character device (a terminal, the null device) of our own, non-blocking
    Socket,   // a socket: sends that never wait
    Stream,   // a FIFO or pipe of our own, non-blocking
    Shared,   // a descriptor whose blocking we may not change: written after poll, a pipe's atom
  };

 private:
  struct Entry {
    std::string bytes;
    std::size_t sent = 0;
    bool open = true;  // more of it may come: the entries after it wait
  };
  // Entries, oldest first: a vector read from a moving front, so that a queue that has been written
  // out holds little or no memory (a log that was replaced stays allocated for good).
  class EntryQueue {
   public:
    bool empty() const { return head_ == items_.size(); }
    std::size_t size() const { return items_.size() - head_; }
    Entry& front() { return items_[head_]; }
    Entry& back() { return items_.back(); }
    Entry& operator[](std::size_t i) { return items_[head_ + i]; }
    std::vector<Entry>::iterator begin() { return items_.begin() + std::ptrdiff_t(head_); }
    std::vector<Entry>::iterator end() { return items_.end(); }
    void push_back(Entry&& entry) { items_.push_back(std::move(entry)); }
    void pop_front() {
      items_[head_] = Entry{};
      if (++head_ == items_.size()) {
        if (items_.capacity() > 256) std::vector<Entry>().swap(items_);
        items_.clear();
        head_ = 0;
      } else if (head_ >= 1024 && head_ * 2 >= items_.size()) {
        items_.erase(items_.begin(), begin());
        head_ = 0;
      }
    }
    void release() {
      std::vector<Entry>().swap(items_);
      head_ = 0;
    }

   private:
    std::vector<Entry> items_;
    std::size_t head_ = 0;
  };
  // Who writes: the writer thread; a thread that logs while SIGPIPE cannot end the process; any
  // other thread, with SIGPIPE held back.
  enum class Writer { Thread, Caller, Guarded };

  // A forked child takes over a log made before the fork: the parent's entries are the parent's to
  // write, and its writer thread is not here. REQUIRES: mutex.
  void adopt();
  // Made before a fork that led to this process: written by the threads that log, with no writer
  // thread.
  bool ownThreads() const;
  // A regular file gets every entry: only the entries behind one whose line has not ended wait in
  // its queue, and they wait for that thread, not for a reader.
  bool fits(std::size_t bytes) const {
    return target_ == Target::Regular || held_ + bytes <= bound_;
  }
  // Queues the count of the dropped entries; without `always`, only when it fits. REQUIRES: mutex.
  bool noteDrops(bool always);
  // Writes the queue from its front for as long as the target takes bytes at once. 0 once nothing
  // is left to write now (the queue is empty, or its front waits for more of an open entry),
  // otherwise the error that stopped it (EAGAIN: no room). REQUIRES: `lock` on mutex.
  int writeQueued(std::unique_lock<std::mutex>& lock, Writer who);
  // Whether a thread that logs writes the queue itself: into a target that never waits and cannot
  // raise SIGPIPE. REQUIRES: mutex.
  bool writesHere();
  // Starts the writer thread. REQUIRES: mutex, none running.
  void startWriter();
  void serve();
  bool ending() const { return retired || closing_; }
  // What is left of kEndWait since the reader last took bytes or the end began. REQUIRES: mutex.
  Clock::duration endWaitLeft() const;
  void dropQueue();

  int fd_;  // -1 when the target could not be opened
  Target target_;
  std::size_t const bound_;
  unsigned const generation_;  // the fork generation when made
  // GUARDED_BY(mutex):
  unsigned adopted_;             // the fork generation whose entries the queue holds
  EntryQueue queue_;             // entries not yet written whole, oldest first
  std::uint64_t firstId_ = 0;    // the id of queue_.front()
  std::uint64_t nextId_ = 0;     // the id of the next entry queued
  std::uint64_t endId_ = 0;      // the end writes the entries before this one
  std::size_t held_ = 0;         // bytes of the queue not written yet
  std::uint64_t dropped_ = 0;    // entries dropped since the last count was queued
  std::size_t inFlight_ = 0;     // entries from the front the writer thread writes without the lock
  Clock::time_point lastTaken_;  // the target last took bytes
  Clock::time_point endingSince_;     // replaced, or the end began
  Clock::time_point sigpipeAskedAt_;  // of sigpipeIgnored_
  bool sigpipeIgnored_ = false;
  bool writerRunning_ = false;
  bool writerIdle_ = false;           // waiting for entries, not for room
  bool closing_ = false;              // the process is ending, or the log is destroyed
  bool abandoned_ = false;            // the destructor no longer waits for the writer's work
  std::condition_variable work_;      // entries for an idle writer, or the log's end
  std::condition_variable progress_;  // a write at the end, or the writer's end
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
  bool take(EntryState& entry, std::string const& text, bool ends, bool global) override;
  void flushLogToLog(Log* other) override;
  void replayLocked(Log* other) override;
  void setAsideInChild() override;
  // A copy of the entries, oldest first.
  std::vector<Entry> entries();

 private:
  std::vector<Entry> entries_;  // GUARDED_BY(mutex)
};

}  // namespace tressolin

#endif  // TRESSOLIN_SRC_LOG_IMPL_H
