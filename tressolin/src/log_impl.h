// The two logs of the library and the per-thread entry buffer that keeps entries whole.
#ifndef TRESSOLIN_SRC_LOG_IMPL_H
#define TRESSOLIN_SRC_LOG_IMPL_H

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
  std::mutex mutex_;
  int const fd_;  // the log file, written under mutex_; -1 when it could not be opened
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
