// The framer: cuts one incoming byte stream into message texts by following brackets and strings,
// and hands raw payloads that follow a message to the handler that message armed. Format:
// telmora/README.md ("Message stream").
//
// Runs on the feeding thread only and takes no locks.
#ifndef TELMORA_SRC_JSON_READER_H
#define TELMORA_SRC_JSON_READER_H

#include <memory>
#include <string>

#include "telmora/json_rpc_stream.h"

// Receives each complete message text. The endpoint's private part is the one sink in the library;
// tests and benchmarks use their own.
class JsonMessageSink {
 public:
  virtual ~JsonMessageSink() = default;
  virtual void dispatch(std::string const& text) = 0;
};

class JsonReader : public JsonRpcStream {
 public:
  enum State { kIdle = 0, kValue = 1, kString = 2, kEscape = 3, kRaw = 4 };

  explicit JsonReader(JsonMessageSink& owner);
  JsonReader(JsonReader const&) = delete;
  JsonReader& operator=(JsonReader const&) = delete;

  void feed(char byte);
  void feed(char const* bytes, unsigned long length) override;
  void feed(std::string const& bytes) override;
  void feedeof() override;

  // Arms `handler` for the next `length` raw bytes. Takes effect when the dispatch or raw handler
  // that calls it returns. An empty handler disarms.
  void setRawHandler(RawHandler handler, unsigned long length);

  void setLimits(unsigned long maxMessageBytes, unsigned long maxRawBytes);

  State state() const { return state_; }
  std::string const& buffered() const { return text_; }
  // The memory both text buffers hold; after a message of over 1 MiB they are released.
  std::size_t heldCapacity() const { return text_.capacity() + taken_.capacity(); }

 private:
  void process(char const* bytes, unsigned long length);
  void append(char const* bytes, unsigned long length);
  void flush();
  void reset();
  void enterRawIfArmed();
  void finishRawBlocks();
  void checkRawLimit();

  JsonMessageSink& owner_;
  State state_ = kIdle;
  std::string brackets_;  // opening brackets not yet closed, innermost last
  std::string text_;      // bytes gathered since the last dispatch
  std::string taken_;     // the text being dispatched; kept apart so both buffers keep capacity
  RawHandler rawHandler_;
  std::unique_ptr<char[]> raw_;
  unsigned long expected_ = 0;
  unsigned long received_ = 0;
  unsigned long refusedRaw_ = 0;  // a raw announcement over the limit, reported after its handler
  bool rawRefused_ = false;
  unsigned long maxMessageBytes_;
  unsigned long maxRawBytes_;
};

#endif  // TELMORA_SRC_JSON_READER_H
