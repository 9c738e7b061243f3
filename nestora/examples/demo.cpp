// nestora_demo: starts the embedded interpreter, runs our package's printer detector on the
// asyncio loop thread, prints the printers it reports as JSON, then shows a Python error as the
// traceback text it arrives with.
#include <Python.h>
#include <json/writer.h>
#include <nestora/asyncio.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

// Events flow from the detector through a C++ callback into a JSON array that main polls. The
// callback runs on the loop thread, so the array is shared under a mutex, and each direct use of
// the Python C API here is preceded by a GIL guard.
int main() {
  try {
    auto interpreter = nestora::get_interpreter_ref();
    nestora::AsyncIO& asyncio = nestora::AsyncIO::get_asyncio();

    nestora::Namespace ns;
    ns.exec(
        "import sys\n"
        "import pavlet.control as control\n"
        "from pavlet.detect import PalvorinDetector as detect_cls\n"
        "control.set_printers([\n"
        "  {'uid': '12ab:0007:BENCH01', 'address': 'tcp:127.0.0.1:9999', 'connection_type': "
        "'network',\n"
        "   'machine_name': 'Bench printer', 'ssl_port': '8443'},\n"
        "  {'uid': '12ab:0008:DESK02', 'address': 'pipe:/tmp/desk02', 'connection_type': "
        "'usb'}])\n");
    std::cout << "Python " << nestora::toString(ns.eval("sys.version.split()[0]"))
              << ", packages from " << nestora::toString(ns.eval("sys.path[0]")) << "\n";

    std::mutex mutex;
    Json::Value found(Json::arrayValue);
    nestora::Ref callback = nestora::Function([&](nestora::Ref const& args) {
      nestora::GIL gil;  // already held on the loop thread; the guard nests
      // PyTuple_GetItem returns a borrowed reference: the tuple still owns the item.
      Json::Value record =
          nestora::toJson(nestora::Ref(nestora::takeRef(PyTuple_GetItem(args, 0))));
      // Taken while the GIL is held. Main does not ask for the GIL while holding this mutex, so
      // the two threads cannot block each other.
      std::lock_guard<std::mutex> lock(mutex);
      found.append(record);
    });
    // The lambda limits the guard to building the tuple, so it is gone before the loop call and
    // the wait below.
    nestora::Ref arguments = [&] {
      nestora::GIL gil;
      return nestora::Ref(PyTuple_Pack(1, callback.lend()));
    }();
    nestora::Ref detector = asyncio.loopCall(ns.eval("detect_cls"), arguments);
    // Waits up to about one second for two records, then goes on with what has arrived. The inner
    // block unlocks before each sleep so the callback can append.
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (found.size() >= 2) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    nestora::Ref shutDown = [&] {
      nestora::GIL gil;
      return nestora::Ref(PyObject_CallMethod(detector, "shut_it_down", nullptr));
    }();
    // Waits for the shutdown to finish before the results are printed.
    asyncio.async(shutDown).get();
    {
      std::lock_guard<std::mutex> lock(mutex);
      std::cout << "Printers reported on the loop thread:\n" << Json::StyledWriter().write(found);
    }

    ns.exec(
        "async def authenticate():\n"
        "    from pavlet.auth import tressolin_auth\n"
        "    return await tressolin_auth('127.0.0.1', 'ann', None, None, None)\n");
    // Caught here so that the expected failure is printed and the program still returns 0; other
    // exceptions reach the outer handler and return 1.
    try {
      asyncio.async(ns.eval("authenticate()")).get();
    } catch (nestora::Exception const& e) {
      std::cout << "\nA failed authentication arrives as nestora::Exception with the traceback:\n"
                << e.what();
    }
    return 0;
  } catch (std::exception const& e) {
    std::cerr << "nestora_demo: " << e.what() << "\n";
    return 1;
  }
}
