#include "tressolin_node.h"

#include "conversions.h"
#include "errors.h"
#include "module_data.h"
#include "printer_finder_wrapper.h"
#include "printer_info_wrapper.h"
#include "printer_wrapper.h"
#include "quilthaw_error_wrapper.h"
#include "tressolin/log.h"

namespace tressolin_node {

ModuleData& moduleData(Napi::Env env) {
  ModuleData* data = env.GetInstanceData<ModuleData>();
  if (data == nullptr) {
    data = new ModuleData();
    env.SetInstanceData(data);
  }
  return *data;
}

namespace {

// setLog(path): replays what the global log kept into a new on-disk log at `path` (truncated) and
// makes it the global log. A file that cannot be opened throws "Failed to open log file <path>"
// and leaves the global log as it was.
napi_value setLog(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo args(env, info);
    std::string const path = toPath(args[0], "path");
    tressolin::Log* log = tressolin::createOnDiskLog(path);
    tressolin::Log::setGlobalLog(log, tressolin::Log::Yes);
    return Napi::Env(env).Undefined();
  });
}

}  // namespace

Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  moduleData(env);
  exports.Set("setLog", rawFunction(env, "setLog", setLog));
  InitErrors(env, exports);
  PrinterInfoWrapper::Init(env, exports);
  PrinterFinderWrapper::Init(env, exports);
  PrinterWrapper::Init(env, exports);
  QuilthawErrorWrapper::Init(env, exports);
  return exports;
}

}  // namespace tressolin_node
