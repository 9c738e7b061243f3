// The module "nodekolvAddon": getVersion and the addon's classes.
#include <napi.h>

#include "adapter.h"
#include "node_mesh.h"
#include "orienter.h"

#ifndef NODEKOLV_SLICER_VERSION
#define NODEKOLV_SLICER_VERSION "unknown"
#endif

namespace nodekolv_addon {
namespace {

// The slicer classes come with the slicer library; until it is built here, constructing one
// fails with a plain message instead of the export being missing.
template <char const* Name>
class Unavailable : public V8Adapter<Unavailable<Name>> {
 public:
  static typename V8Adapter<Unavailable>::ClassDescription describeClass() {
    typename V8Adapter<Unavailable>::ClassDescription d;
    d.className = Name;
    d.factory = [](Napi::CallbackInfo const&) -> Unavailable* {
      throw StringFailure{std::string(Name) +
                          " is not available: this build has no slicer library"};
    };
    return d;
  }
  static constexpr napi_type_tag kTypeTag{0x6e6f64656b6f6c76ULL, sizeof(Name)};
};

char const kSliceOrienter[] = "SliceOrienter";
char const kNodeToolpather[] = "NodeToolpather";

Napi::Value getVersion(Napi::CallbackInfo const& info) {
  return Napi::String::New(info.Env(), NODEKOLV_SLICER_VERSION);
}

}  // namespace

Napi::Object initModule(Napi::Env env, Napi::Object exports) {
  exports.Set("getVersion", Napi::Function::New(env, getVersion, "getVersion"));
  NodeMesh::Init(env, &exports);
  Orienter::Init(env, &exports);
  Unavailable<kSliceOrienter>::Init(env, &exports);
  Unavailable<kNodeToolpather>::Init(env, &exports);
  return exports;
}

}  // namespace nodekolv_addon

namespace {
Napi::Object Init(Napi::Env env, Napi::Object exports) {
  return nodekolv_addon::initModule(env, exports);
}
}  // namespace

NODE_API_MODULE(nodekolvAddon, Init)
