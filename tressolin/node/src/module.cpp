// Registers the module with the host under the name "tressolin".
#include "tressolin_node.h"

namespace {
Napi::Object Init(Napi::Env env, Napi::Object exports) {
  return tressolin_node::InitModule(env, exports);
}
}  // namespace

NODE_API_MODULE(tressolin, Init)
