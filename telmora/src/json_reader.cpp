#include "json_reader.h"

#include <algorithm>
#include <cstring>

#include "telmora/jsonrpc.h"

namespace {

// Whitespace kept between messages before it is dropped: it never changes what a message parses to,
// and a peer that idles with line feeds must not grow the buffer without end.
constexpr unsigned long kMaxIdleWhitespace = 4096;

// A buffer that grew past this for one large message is released afterwards rather than kept at its
// largest size for the life of the connection. Ordinary messages stay far below it, so their
// buffers keep their capacity and are not reallocated.
constexpr std::size_t kKeptCapacity = 1ul << 20;

void releaseIfLarge(std::string& buffer) {
  if (buffer.capacity() > kKeptCapacity) std::string().swap(buffer);
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that change the state inside a value; everything else is skipped in a tight loop.
struct ValueClass {
  bool table[256] = {};
  constexpr ValueClass() {
    table[static_cast<unsigned char>('"')] = true;
    table[static_cast<unsigned char>('{')] = true;
    table[static_cast<unsigned char>('[')] = true;
    table[static_cast<unsigned char>('}')] = true;
    table[static_cast<unsigned char>(']')] = true;
  }
};
constexpr ValueClass kValueBytes;

// Bytes that end a run inside a string.
struct StringClass {
  bool table[256] = {};
  constexpr StringClass() {
    table[static_cast<unsigned char>('"')] = true;
    table[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringClass kStringBytes;

}  // namespace

JsonReader::JsonReader(JsonMessageSink& owner)
    : owner_(owner),
      maxMessageBytes_(JsonRpcLimits().maxMessageBytes),
      maxRawBytes_(JsonRpcLimits().maxRawBytes) {}

void JsonReader::setLimits(unsigned long maxMessageBytes, unsigned long maxRawBytes) {
  maxMessageBytes_ = maxMessageBytes;
  maxRawBytes_ = maxRawBytes;
}

void JsonReader::feed(char byte) { feed(&byte, 1); }

void JsonReader::feed(std::string const& bytes) { feed(bytes.data(), bytes.size()); }

void JsonReader::feed(char const* bytes, unsigned long length) {
  try {
    process(bytes, length);
  } catch (...) {
    // Whatever failed, the next byte fed starts a new message.
    reset();
    throw;
  }
}

void JsonReader::feedeof() {
  try {
    if (state_ == kRaw) {
      reset();  // an incomplete raw payload is dropped, never read as text
      return;
    }
    flush();
  } catch (...) {
    reset();
    throw;
  }
}

void JsonReader::process(char const* p, unsigned long n) {
  unsigned long i = 0;
  while (i < n) {
    if (state_ == kRaw) {
      unsigned long take = std::min(expected_ - received_, n - i);
      std::memcpy(raw_.get() + received_, p + i, take);
      received_ += take;
      i += take;
      if (received_ == expected_) finishRawBlocks();
      continue;
    }

    // The state lives in a local while scanning: the bracket stack's stores could otherwise alias
    // it.
    unsigned long start = i;
    bool complete = false;
    State st = state_;
    while (i < n && !complete) {
      if (st == kValue) {
        while (i < n && !kValueBytes.table[static_cast<unsigned char>(p[i])]) ++i;
        if (i == n) break;
        char c = p[i++];
        if (c == '"') {
          st = kString;
        } else if (c == '{' || c == '[') {
          brackets_.push_back(c);
        } else {
          char open = brackets_.back();
          brackets_.pop_back();
          bool matches = (open == '{') ? c == '}' : c == ']';
          if (!matches || brackets_.empty()) complete = true;
        }
      } else if (st == kString) {
        while (i < n && !kStringBytes.table[static_cast<unsigned char>(p[i])]) ++i;
        if (i == n) break;
        st = p[i++] == '"' ? kValue : kEscape;
      } else if (st == kEscape) {
        ++i;
        st = kString;
      } else {  // idle; raw mode begins only after a flush, never inside this loop
        unsigned char c = p[i++];
        if (c == '{' || c == '[') {
          brackets_.push_back(static_cast<char>(c));
          st = kValue;
        } else if (!isSpace(c)) {
          complete = true;  // a stray byte or top-level scalar is dispatched at once
        }
      }
    }
    state_ = st;
    append(p + start, i - start);
    if (complete) {
      flush();
    } else if (state_ == kIdle && text_.size() > kMaxIdleWhitespace) {
      text_.clear();
    }
  }
}

void JsonReader::append(char const* bytes, unsigned long length) {
  if (text_.size() + length > maxMessageBytes_) {
    throw JsonRpcInputLimitExceeded("JSON-RPC message longer than " +
                                    std::to_string(maxMessageBytes_) + " bytes");
  }
  text_.append(bytes, length);
}

void JsonReader::flush() {
  taken_.swap(text_);
  reset();
  if (!taken_.empty()) owner_.dispatch(taken_);
  releaseIfLarge(taken_);
  checkRawLimit();
  enterRawIfArmed();
}

void JsonReader::reset() {
  state_ = kIdle;
  text_.clear();
  releaseIfLarge(text_);
  brackets_.clear();
  rawHandler_.reset();
  raw_.reset();
  expected_ = 0;
  received_ = 0;
}

void JsonReader::setRawHandler(RawHandler handler, unsigned long length) {
  rawHandler_.reset();
  raw_.reset();
  expected_ = 0;
  received_ = 0;
  rawRefused_ = false;
  if (!handler) return;
  if (length > maxRawBytes_) {
    // Reported once the calling handler returns: a notification handler's exceptions are only
    // printed, and the payload must never be read as text instead.
    rawRefused_ = true;
    refusedRaw_ = length;
    return;
  }
  rawHandler_ = std::move(handler);
  raw_.reset(new char[std::max(length, 1ul)]);
  expected_ = length;
}

void JsonReader::checkRawLimit() {
  if (!rawRefused_) return;
  rawRefused_ = false;
  throw JsonRpcInputLimitExceeded("raw payload of " + std::to_string(refusedRaw_) +
                                  " bytes exceeds the limit of " + std::to_string(maxRawBytes_) +
                                  " bytes");
}

void JsonReader::enterRawIfArmed() {
  if (!rawHandler_) return;
  state_ = kRaw;
  if (expected_ == 0) finishRawBlocks();
}

void JsonReader::finishRawBlocks() {
  while (state_ == kRaw && received_ == expected_) {
    // The handler may arm the next block; its own buffer stays valid until it returns.
    RawHandler handler = std::move(rawHandler_);
    std::unique_ptr<char[]> block = std::move(raw_);
    unsigned long count = expected_;
    rawHandler_.reset();
    expected_ = 0;
    received_ = 0;
    if (handler && *handler) (*handler)(block.get(), count);
    checkRawLimit();
    if (!rawHandler_) {
      reset();
      return;
    }
  }
}
