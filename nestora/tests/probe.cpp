// Scenarios that need a process of their own (start-up variants and exit), run by
// process_test.cpp. Each prints what it found; the exit code is 0 unless something unexpected
// was thrown.
#include <Python.h>
#include <nestora/asyncio.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

using namespace nestora;

namespace {

boost::future<Ref>* g_pending = nullptr;

// Registered before the loop exists, so it runs after the loop object is destroyed.
void reportPending() {
  if (!g_pending) return;
  if (g_pending->wait_for(boost::chrono::seconds(2)) != boost::future_status::ready) {
    std::cout << "pending: still waiting" << std::endl;
    return;
  }
  try {
    g_pending->get();
    std::cout << "pending: value" << std::endl;
  } catch (std::exception const& e) {
    std::string text = e.what();
    std::cout << "pending: " << text.substr(text.rfind('\n', text.size() - 2) + 1) << std::flush;
  }
}

int run(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "foreign") {
    Py_InitializeEx(0);
    PyThreadState* state = PyEval_SaveThread();
    auto token = get_interpreter_ref();
    std::cout << "token: " << (token ? "set" : "empty") << std::endl;
    Namespace ns;
    std::cout << "eval: " << toString(ns.eval("6 * 7")) << std::endl;
    PyEval_RestoreThread(state);
    Py_FinalizeEx();
    return 0;
  }
  if (mode == "home" && argc > 2) {
    try {
      initialize(argv[2]);
      Namespace ns;
      ns.exec("import sys, json");
      std::cout << "path0: " << toString(ns.eval("sys.path[0]")) << std::endl;
      std::cout << "json: " << toString(ns.eval("json.dumps([1])")) << std::endl;
    } catch (std::exception const& e) {
      std::cout << "error: " << e.what() << std::endl;
    }
    return 0;
  }
  if (mode == "badhome" && argc > 2) {
    for (int attempt = 1; attempt <= 2; ++attempt) {
      try {
        initialize(argv[2]);
        std::cout << "attempt " << attempt << ": started" << std::endl;
      } catch (std::exception const& e) {
        std::cout << "attempt " << attempt << ": " << e.what() << std::endl;
      }
    }
    return 0;
  }
  if (mode == "loops") {
    AsyncIO* seen[2] = {nullptr, nullptr};
    auto token = get_interpreter_ref();
    std::thread a([&] { seen[0] = &AsyncIO::get_asyncio(); });
    std::thread b([&] { seen[1] = &AsyncIO::get_asyncio(); });
    a.join();
    b.join();
    std::cout << "same: " << (seen[0] == seen[1] && seen[0] ? "yes" : "no") << std::endl;
    return 0;
  }
  if (mode == "shutdown" || mode == "shutdown-stubborn") {
    std::atexit(reportPending);
    AsyncIO& asyncio = AsyncIO::get_asyncio();
    Namespace ns;
    ns.exec(
        "import asyncio\n"
        "async def forever():\n    await asyncio.Event().wait()\n"
        "async def stubborn():\n"
        "    while True:\n"
        "        try:\n"
        "            await asyncio.sleep(100)\n"
        "        except asyncio.CancelledError:\n"
        "            pass\n");
    g_pending = new boost::future<Ref>(asyncio.async(ns.eval("forever()")));
    if (mode == "shutdown-stubborn") asyncio.async(ns.eval("stubborn()"));
    asyncio.loopCall(ns.eval("asyncio.sleep"), ns.eval("(0.01,)"));
    std::cout << "exiting" << std::endl;
    return 0;
  }
  if (mode == "finalise" && argc > 2) {
    // Where Python is started ("main", or a "thread" that ends long before the process does, as
    // a Node.js worker does, optionally after using the loop: "thread-loop") and how the process
    // exits ("lock": exit() while holding the interpreter lock). The starting thread imports
    // threading, as importing asyncio does; a Python exit function shows whether the interpreter
    // was finalised.
    std::string how = argv[2];
    auto start = [&] {
      auto token = get_interpreter_ref();
      Namespace ns;
      ns.exec(
          "import atexit, threading\n"
          "atexit.register(lambda: print('finalised', flush=True))\n");
      if (how == "thread-loop")
        AsyncIO::get_asyncio().loopCall(ns.eval("lambda: print('loop ran', flush=True)"),
                                        ns.eval("()"));
    };
    if (how == "main" || how == "lock")
      start();
    else
      std::thread(start).join();
    std::cout << "exiting" << std::endl;
    if (how == "lock") {
      GIL gil;
      std::exit(0);
    }
    return 0;
  }
  std::cerr << "usage: nestora_probe foreign|home <base>|badhome <base>|loops|shutdown[-stubborn]|"
               "finalise main|thread|thread-loop|lock\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (std::exception const& e) {
    std::cout << "unexpected: " << e.what() << std::endl;
    return 1;
  }
}
