// The module "nodekolvAddon": getVersion and the addon's classes.
#include <napi.h>

#include "adapter.h"
#include "async_work.h"
#include "kvl/kvl.h"
#include "node_mesh.h"
#include "orienter.h"
#include "slice_orienter.h"
#include "toolpather.h"

namespace nodekolv_addon {
namespace {

Napi::Value getVersion(Napi::CallbackInfo const& info) {
  return Napi::String::New(info.Env(), kvl::KOLV_VERSION);
}

}  // namespace

// Node-API calls this once for each environment that loads the addon, so a worker thread gets its
// own set of classes. What require returns is the same exports object, filled in place.
Napi::Object initModule(Napi::Env env, Napi::Object exports) {
  exports.Set("getVersion", Napi::Function::New(env, getVersion, "getVersion"));
  NodeMesh::Init(env, &exports);
  Orienter::Init(env, &exports);
  SliceOrienter::Init(env, &exports);
  NodeToolpather::Init(env, &exports);
  listenForExit(env);
  return exports;
}

}  // namespace nodekolv_addon

namespace {
Napi::Object Init(Napi::Env env, Napi::Object exports) {
  return nodekolv_addon::initModule(env, exports);
}
}  // namespace

// Registers the global Init, which only forwards to initModule inside the addon's namespace.
NODE_API_MODULE(nodekolvAddon, Init)
