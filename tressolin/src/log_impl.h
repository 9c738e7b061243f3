// The two logs of the library and the per-thread entry buffer that keeps entries whole.
#ifndef TRESSOLIN_SRC_LOG_IMPL_H
#define TRESSOLIN_SRC_LOG_IMPL_H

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
  bool started = false;  // the log has opened the entry (header written, slot created)
  bool dropped =
      false;  // the log let the entry go (a reader that took nothing): its later pieces go too
  void* slot = nullptr;  // the log's own handle on the entry
};

// A log that takes whole pieces of entries under its own lock.
class BufferedLog : public Log {
 public:
  std::ostream& append(Metadata const& metadata) override;
  // Throws for an entry this log cannot take (the on-disk log: an unknown severity).
  virtual void validate(Metadata const&) {}
  // Adds `text` to the entry, opening it first when not yet started.
  virtual void commit(EntryState& entry, std::string const& text) = 0;
};

class OnDiskLog : public BufferedLog {
 public:
  explicit OnDiskLog(std::string const& path);
  ~OnDiskLog() override;
  void validate(Metadata const& metadata) override;
  void commit(EntryState& entry, std::string const& text) override;
  bool isOpen() const { return fd_ >= 0; }

 private:
  // A target that is not a regular file (a FIFO, a pipe, a terminal, a socket) is written only as
  // far as it takes bytes, and entries it does not take are dropped and counted. REQUIRES: mutex_.
  void commitUnwaited(EntryState& entry, std::string const& text);
  std::size_t put(char const* bytes, std::size_t length);
  bool finishEarlier();
  bool hasRoom() const;
  void letGo(EntryState& entry, bool first, std::string const& piece, std::size_t taken);

  std::mutex mutex_;
  int const fd_;        // the log file, written under mutex_; -1 when it could not be opened
  bool const regular_;  // a regular file: every entry is written, waiting as long as writes take
  // Of a target that is not a regular file, GUARDED_BY(mutex_):
  bool stalled_ = false;  // its reader took nothing within the wait: the next writes do not wait
  std::uint64_t dropped_ = 0;  // entries not written since the target last took them
  std::string unfinished_;     // the rest of the entry a stall cut, to be written before anything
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
