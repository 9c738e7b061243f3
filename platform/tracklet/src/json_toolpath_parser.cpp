// The command loop over the toolpath reader: batches, the host's callbacks, the re-offer of refused
// commands and the one error state.
#include "tracklet/json_toolpath_parser.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "byte_source.h"
#include "toolpath_reader.h"

namespace Quilthaw {
namespace {

constexpr std::size_t kDefaultBatch = 1024;
constexpr std::size_t kMinBatch = 256;

bool Took(machine::Error e) {
  return e == machine::kOk || e == machine::kParseMore || e == machine::kLocalEmpty;
}

std::atomic<std::int64_t> toolpathStallLimitMs{safefile::kStallLimit.count()};

const char* KindName(tracklet::CommandKind kind) {
  switch (kind) {
    case tracklet::CommandKind::kMove:
      return "move";
    case tracklet::CommandKind::kDwell:
      return "dwell";
    case tracklet::CommandKind::kWaitTemperature:
      return "wait_temperature";
    default:
      return "command";
  }
}

// Decodes commands ahead of the host on a thread of its own, into a few fixed chunks handed over
// whole, so that decoding overlaps the host's work on the commands before. The host sees every
// command in file order and a read or syntax error at the place it was found, as if it read them
// itself. The chunks' records are reused, so a steady run allocates nothing. `dropped` is the
// source's stop condition: set when the host lets go, it ends a wait for a FIFO's silent writer.
class ReadAhead {
 public:
  ReadAhead(std::unique_ptr<tracklet::ToolpathReader> reader,
            std::shared_ptr<std::atomic<bool>> dropped)
      : reader_(std::move(reader)), dropped_(std::move(dropped)) {
    for (Chunk& chunk : chunks_) chunk.commands.resize(kChunkSize);
    thread_ = std::thread([this] { Produce(); });
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    dropped_->store(true);
    changed_.notify_all();
    thread_.join();
  }

  // The next command (valid until the next call), or null at the end of the toolpath and after an
  // error; *error is then the error's text, empty at a clean end.
  const tracklet::Command* Next(std::string* error) {
    for (;;) {
      if (current_) {
        if (position_ < current_->count) return &current_->commands[position_++];
        if (current_->last) {
          *error = current_->error;
          return nullptr;
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++released_;
        }
        changed_.notify_all();
        current_ = nullptr;
      }
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return published_ > released_; });
      }
      current_ = &chunks_[released_ % kChunks];
      position_ = 0;
    }
  }

 private:
  static constexpr std::size_t kChunks = 4;
  static constexpr std::size_t kChunkSize = 512;

  struct Chunk {
    std::vector<tracklet::Command> commands;
    std::size_t count = 0;
    bool last = false;  // the toolpath ends (or failed) after this chunk's commands
    std::string error;
  };

  void Produce() {
    for (std::size_t k = 0;; ++k) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || k - released_ < kChunks; });
        if (stop_) return;
      }
      Chunk& chunk = chunks_[k % kChunks];
      chunk.count = 0;
      try {
        while (chunk.count < kChunkSize && !chunk.last) {
          if (reader_->Next(&chunk.commands[chunk.count]))
            ++chunk.count;
          else
            chunk.last = true;
        }
      } catch (const std::exception& e) {  // tracklet::ParseError, read errors, allocation
        chunk.error = e.what();
        chunk.last = true;
      } catch (...) {
        chunk.error = "toolpath read failed";
        chunk.last = true;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        published_ = k + 1;
      }
      changed_.notify_all();
      if (chunk.last) return;
    }
  }

  std::unique_ptr<tracklet::ToolpathReader> reader_;  // the reading thread's alone
  std::shared_ptr<std::atomic<bool>> dropped_;
  std::array<Chunk, kChunks> chunks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t published_ = 0;  // chunks filled so far
  std::size_t released_ = 0;   // chunks the host is done with (written by the host only)
  bool stop_ = false;
  std::thread thread_;
  // The host's side.
  Chunk* current_ = nullptr;
  std::size_t position_ = 0;
};

}  // namespace

void SetToolpathStallLimitMs(std::int64_t milliseconds) {
  toolpathStallLimitMs.store(std::max<std::int64_t>(milliseconds, 0));
}

bool ToolpathTagFromName(const std::string& name, Palvorin::ToolpathTag* tag) {
  return tracklet::TagFromName(name, tag);
}

class JsonToolpathParserImpl {
 public:
  JsonToolpathParserImpl(const ParserInterface* callbacks, std::string path,
                         std::uint64_t axis_count, int stop_after)
      : path_(std::move(path)), axis_count_(axis_count), stop_after_(stop_after) {
    if (callbacks) callbacks_ = *callbacks;
  }

  machine::Error ParseNext();
  const std::string& error() const { return error_; }
  std::int64_t read() const { return read_; }

 private:
  enum class State { kFresh, kParsing, kDone, kFailed };

  machine::Error Fail(machine::Error code, std::string message) {
    state_ = State::kFailed;
    failure_ = code;
    error_ = std::move(message);
    return code;
  }
  std::string Name() const {
    return "command " + std::to_string(command_->index) + " (" + KindName(command_->kind) +
           ", line " + std::to_string(command_->line) + ")";
  }
  machine::Error Offer();
  machine::Error Deliver();
  // Reads the next command; false at the end or on an error (then state_ says which).
  bool ReadNext();

  ParserInterface callbacks_;
  std::string path_;
  std::uint64_t axis_count_;
  int stop_after_;
  std::unique_ptr<ReadAhead> reader_;
  const tracklet::Command* command_ = nullptr;
  State state_ = State::kFresh;
  machine::Error failure_ = machine::kOk;
  std::string error_;
  std::int64_t read_ = 0;
  std::int64_t resume_index_ = -1;
};

machine::Error JsonToolpathParserImpl::Offer() {
  void* ctx = callbacks_.context;
  switch (command_->kind) {
    case tracklet::CommandKind::kMove:
      return callbacks_.move(ctx, command_->position, command_->relative, command_->tags,
                             static_cast<std::int32_t>(command_->index), command_->feedrate);
    case tracklet::CommandKind::kDwell:
      return callbacks_.delay(ctx, static_cast<std::int32_t>(command_->index), command_->seconds);
    case tracklet::CommandKind::kWaitTemperature:
      return callbacks_.wait_for_temperature(ctx, command_->tool,
                                             static_cast<std::int32_t>(command_->index));
    default:
      return machine::kOk;
  }
}

machine::Error JsonToolpathParserImpl::Deliver() {
  const bool has_callback = (command_->kind == tracklet::CommandKind::kMove && callbacks_.move) ||
                            (command_->kind == tracklet::CommandKind::kDwell && callbacks_.delay) ||
                            (command_->kind == tracklet::CommandKind::kWaitTemperature &&
                             callbacks_.wait_for_temperature);
  if (!has_callback) return machine::kOk;  // parsed and skipped
  auto iterate = [this]() -> machine::Error {
    if (!callbacks_.iterate) return machine::kOk;
    const machine::Error e = callbacks_.iterate(callbacks_.context);
    // kNotReady: the host's output is busy; nothing is lost and the next iteration goes on.
    if (Took(e) || e == machine::kNotReady) return machine::kOk;
    return Fail(e, Name() + ": iteration failed with " + MachineErrorToString(e));
  };
  machine::Error e = Offer();
  // kNotReady: the host's buffer is full. Make room and offer the same command again.
  for (int offers = 1; e == machine::kNotReady; ++offers) {
    if (offers == JsonToolpathParser::kMaxOffers)
      return Fail(e, Name() + ": still refused with " + MachineErrorToString(e) + " after " +
                         std::to_string(offers) + " offers");
    if (iterate() != machine::kOk) return failure_;
    e = Offer();
  }
  if (!Took(e)) return Fail(e, Name() + ": refused with " + MachineErrorToString(e));
  return iterate();
}

bool JsonToolpathParserImpl::ReadNext() {
  std::string error;
  command_ = reader_->Next(&error);
  if (!command_) {
    if (error.empty())
      state_ = State::kDone;
    else
      Fail(machine::kJsonToolpathParseError, std::move(error));
    return false;
  }
  ++read_;
  if (command_->index > std::numeric_limits<std::int32_t>::max()) {
    Fail(machine::kJsonToolpathParseError, Name() + ": too many commands");
    return false;
  }
  return true;
}

machine::Error JsonToolpathParserImpl::ParseNext() {
  if (state_ == State::kDone) return machine::kJsonToolpathNothingParsed;
  if (state_ == State::kFailed) return failure_;
  void* ctx = callbacks_.context;
  if (state_ == State::kFresh) {
    if (axis_count_ < 1 || axis_count_ > 7)
      return Fail(machine::kJsonToolpathParseError,
                  "axis count " + std::to_string(axis_count_) + " not supported (1 to 7 axes)");
    try {
      // Read inside the caller's process: a FIFO's writer that sends nothing for the stall limit
      // ends the read, and so does dropping the parser.
      auto dropped = std::make_shared<std::atomic<bool>>(false);
      auto source =
          tracklet::OpenFileSource(path_, {std::chrono::milliseconds(toolpathStallLimitMs.load()),
                                           [dropped] { return dropped->load(); }});
      reader_ = std::make_unique<ReadAhead>(
          std::make_unique<tracklet::ToolpathReader>(std::move(source), axis_count_),
          std::move(dropped));
    } catch (const std::exception& e) {
      return Fail(machine::kJsonToolpathParseError, e.what());
    }
    if (callbacks_.query_resume_index)
      resume_index_ = static_cast<std::int32_t>(callbacks_.query_resume_index(ctx));
    state_ = State::kParsing;
  }
  if (callbacks_.query_stop) {
    bool stop = false;
    callbacks_.query_stop(ctx, &stop);
    if (stop) {
      state_ = State::kDone;
      return machine::kJsonToolpathNothingParsed;
    }
  }
  const std::size_t batch = callbacks_.buffer_size
                                ? std::max<std::size_t>(kMinBatch, callbacks_.buffer_size(ctx))
                                : kDefaultBatch;
  std::size_t n = 0;
  for (; n < batch; ++n) {
    if (!ReadNext()) break;
    if (stop_after_ >= 0 && command_->index > stop_after_) {
      state_ = State::kDone;
      break;
    }
    if (command_->index <= resume_index_) continue;
    const machine::Error e = Deliver();
    if (e != machine::kOk) return e;
  }
  if (state_ == State::kFailed) return failure_;
  if (state_ == State::kDone && n == 0) return machine::kJsonToolpathNothingParsed;
  return machine::kParseMore;
}

JsonToolpathParser::JsonToolpathParser(const ParserInterface* callbacks, std::string path,
                                       std::uint64_t axis_count, int stop_after)
    : impl_(std::make_unique<JsonToolpathParserImpl>(callbacks, std::move(path), axis_count,
                                                     stop_after)) {}
JsonToolpathParser::~JsonToolpathParser() = default;
machine::Error JsonToolpathParser::ParseNext() { return impl_->ParseNext(); }
const std::string& JsonToolpathParser::GetError() const { return impl_->error(); }
std::int64_t JsonToolpathParser::CommandsRead() const { return impl_->read(); }

}  // namespace Quilthaw
