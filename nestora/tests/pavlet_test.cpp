// Our Python package called the way the printer library calls it: imported names, argument lists
// built with the embedding interface's value formats, coroutines run on the loop thread.
#include <Python.h>
#include <nestora/asyncio.h>

#include <mutex>
#include <thread>

#include "test_util.h"

using namespace nestora;
using nestora_test::thrownText;

namespace {

class PavletTest : public nestora_test::Python {
 protected:
  // The imported control module is cached by the interpreter, so its state outlasts ns and is
  // shared between tests; hence the reset here and again in TearDown. The names bound here are the
  // ones call() looks up.
  void SetUp() override {
    Python::SetUp();
    ns.exec(
        "from pavlet.auth import tressolin_auth as auth_fn\n"
        "from pavlet.auth import tressolin_reauth as reauth_fn\n"
        "from pavlet.reflector import do_reflector_call\n"
        "from pavlet.detect import PalvorinDetector as detect_cls\n"
        "import pavlet.control as control, pavlet.tokens as tokens\n"
        "control.reset()\n"
        "control.set_printers([\n"
        "  {'uid': '12ab:0007:SER1', 'address': 'tcp:127.0.0.1:9999', 'connection_type': "
        "'network',\n"
        "   'machine_name': 'Bench', 'ssl_port': '8443'},\n"
        "  {'uid': '12ab:0008:SER2', 'address': 'pipe:/tmp/p', 'connection_type': 'usb'},\n"
        "  {'uid': '12ab:0009:SER3', 'address': '', 'connection_type': 'reflector'}])\n");
  }
  void TearDown() override {
    ns.exec("control.reset()");
    Python::TearDown();
  }

  // Builds the arguments by Py_BuildValue's rules and calls the named object. A null pointer for
  // "s" becomes None, and "O" adds its own reference, so callers pass lend(). For a coroutine
  // function the result is a coroutine that has not started; run() drives it. A format of one item
  // that is itself a tuple would be taken as the whole argument list.
  Ref call(char const* name, char const* format, ...) {
    Ref fn = ns.eval(name);
    GIL gil;
    va_list args;
    va_start(args, format);
    Ref built(Py_VaBuildValue(format, args));
    va_end(args);
    // A format of one item builds that item, not a tuple.
    Ref tuple = PyTuple_Check(built.lend()) ? built : Ref(PyTuple_Pack(1, built.lend()));
    return Ref(PyObject_CallObject(fn, tuple));
  }
  // Blocks until the coroutine ends and rethrows its failure. Do not hold the interpreter lock
  // here, as the loop thread needs it to make progress.
  Ref run(Ref const& coroutine) { return AsyncIO::get_asyncio().async(coroutine).get(); }

  Namespace ns;
};

TEST_F(PavletTest, AuthAndReauth) {
  Ref result = run(call("auth_fn", "ssOss", "127.0.0.1", "ann", Py_None, "secret", nullptr));
  std::string token, info;
  {
    GIL gil;
    char const *t = nullptr, *i = nullptr;
    // The parsed pointers refer to memory owned by the strings in result, so the text is copied
    // out. ASSERT leaves the test on failure, before null pointers could be copied.
    ASSERT_TRUE(PyArg_ParseTuple(result, "ss", &t, &i)) << toString(result);
    token = t;
    info = i;
  }
  ns.assign("token", Ref([&] {
              GIL g;
              return PyUnicode_FromString(token.c_str());
            }()));
  EXPECT_EQ(toString(ns.eval("tokens.check_access_token(token, 'SER1')")), "ann");
  // Shows that both Py_None for the port and the null last argument arrived as None.
  EXPECT_EQ(toString(ns.eval("control.calls('auth')[0][1]")),
            "{'ip': '127.0.0.1', 'username': 'ann', 'port': None, 'client_secret': 'secret', "
            "'gallivex_token': None}");

  // "O" expects an object, so the port is made a Python int first.
  Ref port = [] {
    GIL g;
    return Ref(PyLong_FromLong(8443));
  }();
  Ref again = run(call("reauth_fn", "ssOsss", "127.0.0.1", "ann", port.lend(), "secret", nullptr,
                       info.c_str()));
  ns.assign("again", again);
  EXPECT_EQ(toString(ns.eval("tokens.check_access_token(str(again), 'SER1')")), "ann");
}

TEST_F(PavletTest, AuthFailuresNameTheirClass) {
  for (char const* name : {"AuthRejectedException", "AuthTimedOutException",
                           "UnauthorizedException", "AuthNoCloudException"}) {
    ns.exec(("control.set_outcome('auth', '" + std::string(name) + "')").c_str());
    auto future = AsyncIO::get_asyncio().async(
        call("auth_fn", "ssOss", "127.0.0.1", "ann", Py_None, "s", "g"));
    std::string text = thrownText([&] { future.get(); });
    // A formatted traceback puts the module before the class name, so this also checks where the
    // class is defined.
    EXPECT_NE(text.find("pavlet.auth." + std::string(name)), std::string::npos) << text;
  }
  // Clears the forced outcome; otherwise the next failure would not come from the credential
  // check.
  ns.exec("control.set_outcome('auth', None)");
  // No credentials at all: unauthorized, from the package's own checks.
  auto future = AsyncIO::get_asyncio().async(
      call("auth_fn", "ssOss", "127.0.0.1", "ann", Py_None, nullptr, nullptr));
  EXPECT_NE(thrownText([&] { future.get(); }).find("pavlet.auth.UnauthorizedException"),
            std::string::npos);
}

TEST_F(PavletTest, ReflectorCall) {
  Json::Value packet = toJson(run(call("do_reflector_call", "ss", "gx-token", "SER3")));
  EXPECT_EQ(packet["relay"].asString(), "127.0.0.1:9998");
  EXPECT_EQ(packet["printer_id"].asString(), "SER3");
  EXPECT_TRUE(packet["call_id"].isString());
  EXPECT_TRUE(packet["client_code"].isString());
  auto noCloud = AsyncIO::get_asyncio().async(call("do_reflector_call", "ss", nullptr, "SER3"));
  EXPECT_NE(thrownText([&] { noCloud.get(); }).find("pavlet.auth.AuthNoCloudException"),
            std::string::npos);
}

TEST_F(PavletTest, DetectorReportsOnTheLoopThread) {
  // SetUp lists two local printers and one of type 'reflector'. Two records are expected without a
  // token, three with one.
  for (bool withToken : {false, true}) {
    std::mutex mutex;
    std::vector<Json::Value> found;
    std::vector<std::thread::id> threads;
    Ref callback = Function([&](Ref const& args) {
      GIL gil;
      Json::Value record = toJson(Ref(takeRef(PyTuple_GetItem(args, 0))));
      // Taken after the interpreter lock. The test thread does no Python work while it holds this
      // mutex, so the two locks cannot block each other.
      std::lock_guard<std::mutex> lock(mutex);
      found.push_back(record);
      threads.push_back(std::this_thread::get_id());
    });
    // Py_BuildValue with "O" alone would return the callback itself, so the one-argument tuple is
    // made with PyTuple_Pack.
    Ref arguments = [&] {
      GIL gil;
      return withToken ? Ref(Py_BuildValue("Os", callback.lend(), "gx-token"))
                       : Ref(PyTuple_Pack(1, callback.lend()));
    }();
    Ref detector = AsyncIO::get_asyncio().loopCall(ns.eval("detect_cls"), arguments);
    size_t expected = withToken ? 3 : 2;
    // Up to 30 s: the records come within milliseconds, later only on a loaded machine.
    for (int i = 0; i < 6000; ++i) {
      {
        // The inner block releases the mutex before the sleep, so the callback can add records
        // meanwhile.
        std::lock_guard<std::mutex> lock(mutex);
        if (found.size() >= expected) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Ref shutDown = [&] {
      GIL gil;
      return Ref(PyObject_CallMethod(detector, "shut_it_down", nullptr));
    }();
    // The callback refers to this pass's local variables, so the detector has to be stopped before
    // they go out of scope. Taking the mutex before this call could leave the loop thread stuck in
    // the callback.
    run(shutDown);
    std::lock_guard<std::mutex> lock(mutex);
    // The wait above ends at expected or more records; the exact count here also catches extra
    // ones.
    ASSERT_EQ(found.size(), expected);
    EXPECT_EQ(found[0]["uid"].asString(), "12ab:0007:SER1");
    EXPECT_EQ(found[0]["machine_name"].asString(), "Bench");
    EXPECT_EQ(found[0]["connection_type"].asString(), "network");
    // The second printer was set up without a machine_name, and the key has to be absent from its
    // record.
    EXPECT_FALSE(found[1].isMember("machine_name"));
    for (auto const& id : threads) EXPECT_NE(id, std::this_thread::get_id());
  }
  // No reset happens between the two passes, so both detector calls are recorded, in order.
  EXPECT_EQ(toString(ns.eval("[a['gallivex_token'] for _, a in control.calls('detect')]")),
            "[None, 'gx-token']");
}

}  // namespace
