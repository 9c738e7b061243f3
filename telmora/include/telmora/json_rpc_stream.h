// The input side of a JSON-RPC endpoint: a sink for the bytes of one message stream, fed exactly as
// they arrive (any block size, split anywhere). The stream format is described in
// telmora/README.md ("Message stream").
#ifndef TELMORA_JSON_RPC_STREAM_H
#define TELMORA_JSON_RPC_STREAM_H

#include <functional>
#include <memory>
#include <string>

#include "telmora/export.h"

// A handler for one raw payload: called once with the payload's bytes and their count. The bytes
// are valid only until the handler returns.
using RawHandler = std::shared_ptr<std::function<void(char* bytes, unsigned long length)>>;

class TELMORA_EXPORT JsonRpcStream {
 public:
  virtual ~JsonRpcStream() = default;

  // Processes the bytes in order. A block may end anywhere; the state carries over to the next
  // call. Exceptions of the handlers run meanwhile pass out unchanged; the rest of the block is
  // then skipped and the stream starts over with the next byte fed.
  virtual void feed(char const* bytes, unsigned long length) = 0;
  virtual void feed(std::string const& bytes) = 0;

  // End of input: a partly gathered message text is dispatched as it is; an incomplete raw payload
  // is dropped without calling its handler.
  virtual void feedeof() = 0;
};

#endif  // TELMORA_JSON_RPC_STREAM_H
