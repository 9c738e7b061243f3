// A library of ours that links libnestora, for loading with RTLD_LOCAL the way the Node.js addon
// is loaded. Its entry point starts the interpreter, imports extension modules of the standard
// library and runs a coroutine on the loop thread.
#include <nestora/asyncio.h>

#include <string>

extern "C" __attribute__((visibility("default"))) char const* nestora_rtld_probe_run() {
  static std::string result;
  try {
    auto token = nestora::get_interpreter_ref();
    nestora::Namespace ns;
    ns.exec(
        "import _asyncio, _json, _struct, json\n"
        "async def answer():\n    return json.dumps({'ok': [1, 2]})\n");
    nestora::Ref value = nestora::AsyncIO::get_asyncio().async(ns.eval("answer()")).get();
    result = "ok " + nestora::toString(value);
  } catch (std::exception const& e) {
    result = std::string("error ") + e.what();
  }
  return result.c_str();
}
