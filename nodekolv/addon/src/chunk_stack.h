// NodeChunkStack and NodeChunk: read access from JavaScript to a stack of horizontal slices
// (chunks) that a slicing job computed. Neither class is exported: stacks come from the
// NodeToolpather's slice jobs and chunks from a stack's getAllChunks.
#ifndef NODEKOLV_ADDON_CHUNK_STACK_H
#define NODEKOLV_ADDON_CHUNK_STACK_H

#include <cstdint>
#include <type_traits>
#include <utility>

#include "adapter.h"
#include "kvl/kvl.h"

namespace nodekolv_addon {

class NodeChunkStack : public V8Adapter<NodeChunkStack> {
 public:
  static constexpr napi_type_tag kTypeTag{0x6e6f64656b6f6c76ULL, 0x436875536b537461ULL};
  static ClassDescription describeClass();
  static NodeChunkStack* v8New(Napi::CallbackInfo const& info);

  // A new JavaScript stack object that takes `stack` over (leaving it moved-from).
  static Napi::Object adopt(Napi::Env env, kvl::ChunkStack& stack);

  explicit NodeChunkStack(kvl::ChunkStack&& stack) : stack_(std::move(stack)) {}
  NodeChunkStack() = default;
  std::int64_t nativeBytes() const;

 private:
  Napi::Value v8GetMinX(Napi::CallbackInfo const& info);
  Napi::Value v8GetMaxX(Napi::CallbackInfo const& info);
  Napi::Value v8GetMinY(Napi::CallbackInfo const& info);
  Napi::Value v8GetMaxY(Napi::CallbackInfo const& info);
  Napi::Value v8GetLowerZ(Napi::CallbackInfo const& info);
  Napi::Value v8GetUpperZ(Napi::CallbackInfo const& info);
  Napi::Value v8GetAllChunks(Napi::CallbackInfo const& info);

  kvl::ChunkStack stack_;
};

class NodeChunk : public V8Adapter<NodeChunk> {
 public:
  // One entry of the stack's chunk list, as the slicer library hands it out.
  using ChunkRef = std::decay_t<decltype(std::declval<kvl::ChunkStack const&>().getAllChunks()[0])>;

  static constexpr napi_type_tag kTypeTag{0x6e6f64656b6f6c76ULL, 0x436875436e6b2121ULL};
  static ClassDescription describeClass();
  static NodeChunk* v8New(Napi::CallbackInfo const& info);

  // A new chunk object for `chunk` of the stack `owner`, which it keeps alive: `hold` is the key
  // of the chunk's own property that holds the stack (see NodeChunkStack::v8GetAllChunks).
  static Napi::Object make(Napi::Env env, ChunkRef const& chunk, Napi::Object owner,
                           Napi::Symbol hold);

  explicit NodeChunk(ChunkRef chunk) : chunk_(std::move(chunk)) {}

 private:
  Napi::Value v8GetRegion(Napi::CallbackInfo const& info);
  Napi::Value v8GetPosition(Napi::CallbackInfo const& info);

  // Points into the storage of the stack that the chunk's JavaScript object holds.
  ChunkRef chunk_;
};

}  // namespace nodekolv_addon

#endif  // NODEKOLV_ADDON_CHUNK_STACK_H
