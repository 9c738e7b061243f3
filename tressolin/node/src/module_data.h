// What the module keeps per Node.js environment (the main thread and each worker thread load it
// anew, and a second load in one process gets its own copy): the error classes and the class
// functions that native code instantiates. Held as Node-API instance data, so nothing here is
// process-wide and every handle is released when its environment ends.
#ifndef TRESSOLIN_NODE_MODULE_DATA_H
#define TRESSOLIN_NODE_MODULE_DATA_H

#include <napi.h>

namespace tressolin_node {

enum class ErrorClass {
  Disconnected,
  MethodNotSupported,
  AuthRejected,
  AuthTimedOut,
  Unauthorized,
  AuthNoCloud
};
inline constexpr int kErrorClassCount = 6;

struct ModuleData {
  Napi::FunctionReference errorClasses[kErrorClassCount];
  Napi::FunctionReference printerInfo;
  Napi::FunctionReference printerFinder;
  Napi::FunctionReference printer;
  Napi::FunctionReference quilthawError;
};

// This environment's data; created on first use, on the JavaScript thread.
ModuleData& moduleData(Napi::Env env);

}  // namespace tressolin_node

#endif  // TRESSOLIN_NODE_MODULE_DATA_H
