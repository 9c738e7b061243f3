#include "chunk_stack.h"

#include "native_size.h"

namespace nodekolv_addon {

namespace {

// Native code hands a stack or a chunk to the class's constructor as an External pointing at it.
// The pointer is also left here, on the JavaScript thread, for the duration of that one call: an
// External from anywhere else (another addon, or one kept from an earlier call) is refused
// instead of being read as ours.
thread_local void const* pendingHandoff = nullptr;

template <typename T>
T* takeHandoff(Napi::CallbackInfo const& info) {
  if (info.Length() != 1 || !info[0].IsExternal()) return nullptr;
  void* data = info[0].As<Napi::External<void>>().Data();
  if (data == nullptr || data != pendingHandoff) return nullptr;
  pendingHandoff = nullptr;
  return static_cast<T*>(data);
}

template <typename Class, typename T>
Napi::Object constructWith(Napi::Env env, T* handed) {
  pendingHandoff = handed;
  struct Clear {
    ~Clear() { pendingHandoff = nullptr; }
  } clear;
  void* data = const_cast<void*>(static_cast<void const*>(handed));
  return Class::NewInstance(env, {Napi::External<void>::New(env, data)});
}

Napi::Array point(Napi::Env env, garvel::Vector2 const& p) {
  Napi::Array xy = Napi::Array::New(env, 2);
  xy.Set(0u, Napi::Number::New(env, p.x));
  xy.Set(1u, Napi::Number::New(env, p.y));
  return xy;
}

}  // namespace

NodeChunkStack::ClassDescription NodeChunkStack::describeClass() {
  ClassDescription d;
  d.className = "NodeChunkStack";
  d.factory = &NodeChunkStack::v8New;
  d.methods = {
      {"getMinX", &NodeChunkStack::v8GetMinX},          {"getMaxX", &NodeChunkStack::v8GetMaxX},
      {"getMinY", &NodeChunkStack::v8GetMinY},          {"getMaxY", &NodeChunkStack::v8GetMaxY},
      {"getLowerZ", &NodeChunkStack::v8GetLowerZ},      {"getUpperZ", &NodeChunkStack::v8GetUpperZ},
      {"getAllChunks", &NodeChunkStack::v8GetAllChunks}};
  return d;
}

NodeChunkStack* NodeChunkStack::v8New(Napi::CallbackInfo const& info) {
  if (info.Length() != 1) return new NodeChunkStack();
  auto* handed = takeHandoff<kvl::ChunkStack>(info);
  if (handed == nullptr) throw StringFailure{"NodeChunkStack: not a native chunk stack"};
  return new NodeChunkStack(std::move(*handed));
}

std::int64_t NodeChunkStack::nativeBytes() const { return stackBytes(stack_); }

Napi::Object NodeChunkStack::adopt(Napi::Env env, kvl::ChunkStack& stack) {
  return constructWith<NodeChunkStack>(env, &stack);
}

Napi::Value NodeChunkStack::v8GetMinX(Napi::CallbackInfo const& info) {
  return Napi::Number::New(info.Env(), stack_.getMinX());
}
Napi::Value NodeChunkStack::v8GetMaxX(Napi::CallbackInfo const& info) {
  return Napi::Number::New(info.Env(), stack_.getMaxX());
}
Napi::Value NodeChunkStack::v8GetMinY(Napi::CallbackInfo const& info) {
  return Napi::Number::New(info.Env(), stack_.getMinY());
}
Napi::Value NodeChunkStack::v8GetMaxY(Napi::CallbackInfo const& info) {
  return Napi::Number::New(info.Env(), stack_.getMaxY());
}
Napi::Value NodeChunkStack::v8GetLowerZ(Napi::CallbackInfo const& info) {
  return Napi::Number::New(info.Env(), stack_.getLowerZ());
}
Napi::Value NodeChunkStack::v8GetUpperZ(Napi::CallbackInfo const& info) {
  return Napi::Number::New(info.Env(), stack_.getUpperZ());
}

// A chunk holds its stack through a property of its JavaScript object, so that the collector
// sees the link: a stack and its chunks, dropped together, go in one collection. Held from native
// code instead, the stack would be a root until the chunks' finalisers had run, and live through
// one more collection with all its native memory. The property cannot be removed or changed, and
// its key is a symbol of the call's own, so it shows in no listing of names or keys.
Napi::Value NodeChunkStack::v8GetAllChunks(Napi::CallbackInfo const& info) {
  Napi::Env env = info.Env();
  Napi::Object self = info.This().As<Napi::Object>();
  Napi::Symbol const hold = Napi::Symbol::New(env, "NodeChunkStack");
  return toJsArray(env, stack_.getAllChunks(), [&](NodeChunk::ChunkRef const& chunk) {
    return NodeChunk::make(env, chunk, self, hold);
  });
}

NodeChunk::ClassDescription NodeChunk::describeClass() {
  ClassDescription d;
  d.className = "NodeChunk";
  d.factory = &NodeChunk::v8New;
  d.methods = {{"getRegion", &NodeChunk::v8GetRegion}, {"getPosition", &NodeChunk::v8GetPosition}};
  return d;
}

NodeChunk* NodeChunk::v8New(Napi::CallbackInfo const& info) {
  auto* handed = takeHandoff<ChunkRef const>(info);
  if (handed == nullptr) throw StringFailure{"need chunk"};
  return new NodeChunk(*handed);
}

Napi::Object NodeChunk::make(Napi::Env env, ChunkRef const& chunk, Napi::Object owner,
                             Napi::Symbol hold) {
  Napi::EscapableHandleScope scope(env);
  Napi::Object object = constructWith<NodeChunk>(env, &chunk);
  object.DefineProperty(Napi::PropertyDescriptor::Value(hold, owner, napi_default));
  return scope.Escape(object).As<Napi::Object>();
}

Napi::Value NodeChunk::v8GetRegion(Napi::CallbackInfo const& info) {
  Napi::Env env = info.Env();
  garvel::Region const& region = chunk_->getRegion();
  auto const& loops = region.getLoops();
  Napi::Array out = Napi::Array::New(env, loops.size());
  std::uint32_t i = 0;
  for (garvel::Loop const& loop : loops) {
    Napi::HandleScope scope(env);
    Napi::Array points = Napi::Array::New(env, loop.size());
    std::uint32_t k = 0;
    for (auto it = loop.begin(); it != loop.end() && k < loop.size(); ++it)
      points.Set(k++, point(env, *it));
    out.Set(i++, points);
  }
  return out;
}

Napi::Value NodeChunk::v8GetPosition(Napi::CallbackInfo const& info) {
  Napi::Env env = info.Env();
  auto const& position = chunk_->getPosition();
  Napi::Object out = Napi::Object::New(env);
  out.DefineProperties({
      Napi::PropertyDescriptor::Value("lower_z", Napi::Number::New(env, position.lower_z),
                                      napi_enumerable),
      Napi::PropertyDescriptor::Value("upper_z", Napi::Number::New(env, position.upper_z),
                                      napi_enumerable),
      Napi::PropertyDescriptor::Value(
          "nozzle_offset", Napi::Number::New(env, position.nozzle_offset), napi_enumerable),
  });
  return out;
}

}  // namespace nodekolv_addon
