// The asyncio loop thread.
#include <Python.h>
#include <nestora/asyncio.h>

#include <atomic>
#include <thread>

#include "test_util.h"

using namespace nestora;
using nestora_test::eval;
using nestora_test::thrownText;

namespace {

// The loop is one object for the whole process, while each test gets its own ns, so Python names
// defined by one test do not reach the next.
class AsyncIOTest : public nestora_test::Python {
 protected:
  AsyncIO& asyncio = AsyncIO::get_asyncio();
  Namespace ns;

  // The expression has to yield a tuple, since loopCall takes it as the argument list: one
  // argument is written "(1,)", none "()".
  Ref tuple(char const* python) { return ns.eval(python); }
};

TEST_F(AsyncIOTest, OneInstance) { EXPECT_EQ(&AsyncIO::get_asyncio(), &asyncio); }

TEST_F(AsyncIOTest, ConcurrentUseFromManyThreads) {
  ns.exec("import threading\nasync def double(x):\n    return 2 * x\n");
  Ref dbl = ns.eval("double");
  std::atomic<int> sum{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The guard ends with this lambda, before get() blocks. A worker waiting there with the
        // interpreter lock held would keep the loop thread from running double().
        Ref coro = [&] {
          GIL gil;
          return Ref(PyObject_CallFunction(dbl, "i", t * 100 + i));
        }();
        Ref value = AsyncIO::get_asyncio().async(coro).get();
        sum += std::stoi(toString(value));
      }
    });
  for (auto& t : threads) t.join();
  // Worker t sends t * 100 to t * 100 + 24, so t = 2, i = 5 sends 205 and gets 410 back. The total
  // is 32400; a lost result would lower it.
  int expected = 0;
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 25; ++i) expected += 2 * (t * 100 + i);
  EXPECT_EQ(sum.load(), expected);
}

TEST_F(AsyncIOTest, LoopCallReturnsValueFromTheLoopThread) {
  ns.exec("import threading");
  Ref ident = ns.eval("threading.get_ident");
  std::string loopThread = toString(asyncio.loopCall(ident, tuple("()")));
  EXPECT_NE(loopThread, toString(ns.eval("threading.get_ident()")));
  EXPECT_EQ(toString(asyncio.loopCall(ns.eval("max"), tuple("(3, 9, 4)"))), "9");
  // An awaitable result is awaited on the loop.
  ns.exec("async def seven():\n    return 7\n");
  EXPECT_EQ(toString(asyncio.loopCall(ns.eval("seven"), tuple("()"))), "7");
  // Holding the lock across loopCall is allowed.
  GIL gil;
  // Passes only if loopCall gives up the lock while it waits, because the loop thread needs it to
  // run ident.
  EXPECT_EQ(toString(asyncio.loopCall(ident, tuple("()"))), loopThread);
}

TEST_F(AsyncIOTest, LoopCallOnTheLoopThreadRunsAtOnce) {
  ns.exec("import threading");
  Ref ident = ns.eval("threading.get_ident");
  std::string inner, outer;
  Ref nested = Function([&](Ref const&) {
    // Scheduling here would wait for the loop on the loop's own thread and never return.
    inner = toString(AsyncIO::get_asyncio().loopCall(ident, Ref(PyTuple_New(0))));
    // No guard is needed here: Python calls a Function object with the interpreter lock already
    // held.
    outer = toString(Ref(PyObject_CallNoArgs(ident)));
  });
  asyncio.loopCall(nested, tuple("()"));
  // A Function swallows native exceptions, so a failed inner loopCall would leave both strings
  // empty, and the comparison below would then pass.
  EXPECT_FALSE(inner.empty());
  EXPECT_EQ(inner, outer);
}

TEST_F(AsyncIOTest, LoopCallRaises) {
  ns.exec("class Boom(Exception):\n    pass\ndef boom():\n    raise Boom('loop')\n");
  std::string text = thrownText([&] { asyncio.loopCall(ns.eval("boom"), tuple("()")); });
  EXPECT_NE(text.find("Boom: loop"), std::string::npos) << text;
  EXPECT_NE(thrownText([&] { asyncio.loopCall(ns.eval("len"), tuple("(1,)")); }).find("TypeError"),
            std::string::npos);
}

TEST_F(AsyncIOTest, AsyncResultsAndFailures) {
  ns.exec(
      "import asyncio\n"
      "async def pair():\n    await asyncio.sleep(0)\n    return ('a', 1)\n"
      "async def fail():\n    raise LookupError('nothing here')\n"
      "never = asyncio.Event()\n"  // referenced from here, so the task lives until shutdown cancels
                                   // it
      "async def forever():\n    await never.wait()\n");
  EXPECT_EQ(toString(asyncio.async(ns.eval("pair()")).get()), "('a', 1)");
  auto failed = asyncio.async(ns.eval("fail()"));
  // async() returned normally; the coroutine's exception is kept in the future and rethrown by
  // get().
  std::string text = thrownText([&] { failed.get(); });
  EXPECT_NE(text.find("LookupError: nothing here"), std::string::npos) << text;
  // Error() formats the whole traceback, so the text also names the coroutine's frame.
  EXPECT_NE(text.find("in fail"), std::string::npos) << text;

  // asyncio refuses a plain value as a task: the future fails with the reason.
  auto refused = asyncio.async(ns.eval("5"));
  EXPECT_NE(thrownText([&] { refused.get(); }).find("TypeError"), std::string::npos);

  auto waiting = asyncio.async(ns.eval("forever()"));
  EXPECT_EQ(waiting.wait_for(boost::chrono::milliseconds(50)), boost::future_status::timeout);
  // An empty Ref is refused by the call itself, not through the returned future like the plain
  // value above.
  EXPECT_THROW(asyncio.async(Ref()), std::runtime_error);
}

TEST_F(AsyncIOTest, NativeCallbacksRunOnTheLoopWithTheLock) {
  ns.exec(
      "import asyncio\n"
      "async def report(cb, n):\n"
      "    for i in range(n):\n"
      "        cb({'i': i})\n"
      "        await asyncio.sleep(0)\n"
      "    return n\n");
  // These are written on the loop thread without a mutex. That works because they are read only
  // after get() returns, and report() finishes after its last cb call.
  std::vector<Json::Value> seen;
  std::thread::id loopThread;
  bool locked = true;
  Ref cb = Function([&](Ref const& args) {
    // Checked before the guard below is taken, which would make the answer true in any case.
    locked = locked && PyGILState_Check();
    loopThread = std::this_thread::get_id();
    GIL gil;
    seen.push_back(toJson(Ref(takeRef(PyTuple_GetItem(args, 0)))));
  });
  ns.assign("cb", cb);
  EXPECT_EQ(toString(asyncio.async(ns.eval("report(cb, 3)")).get()), "3");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2]["i"].asInt(), 2);
  EXPECT_TRUE(locked);
  EXPECT_NE(loopThread, std::this_thread::get_id());
}

}  // namespace
