// The JavaScript printer module "tressolin": its entry fills the exports object in this order:
// setLog, the six error classes, PrinterInfo, QuilthawError.
#ifndef TRESSOLIN_NODE_TRESSOLIN_NODE_H
#define TRESSOLIN_NODE_TRESSOLIN_NODE_H

#include <napi.h>

namespace tressolin_node {

// JavaScript thread; called once per load of the module (per environment).
Napi::Object InitModule(Napi::Env env, Napi::Object exports);

}  // namespace tressolin_node

#endif  // TRESSOLIN_NODE_TRESSOLIN_NODE_H
