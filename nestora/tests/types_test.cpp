// The "Function", "Future" and "Callback" callables.
#include <Python.h>
#include <nestora/asyncio.h>

#include "test_util.h"

using namespace nestora;
using nestora_test::thrownText;

namespace {

class TypesTest : public nestora_test::Python {};

TEST_F(TypesTest, FunctionPassesArgumentsAndSwallowsFailures) {
  // Declared before ns, so that it outlives the function that writes to it by reference.
  std::string seen;
  Namespace ns;
  ns.assign("record", Function([&](Ref const& args) { seen = toString(args); }));
  ns.assign("fail", Function([](Ref const&) { throw std::runtime_error("native failure"); }));
  // Here the failure starts as a Python error and passes through the native function as a C++
  // exception; it is swallowed like the plain one.
  ns.assign("fail_python", Function([](Ref const&) {
              Namespace inner;
              inner.exec("1 / 0");
            }));
  // The keyword argument is accepted but not handed on: seen holds the positional tuple alone.
  EXPECT_EQ(toString(ns.eval("record(1, 'two', k=3)")), "None");
  EXPECT_EQ(seen, "(1, 'two')");
  EXPECT_EQ(toString(ns.eval("fail()")), "None");
  EXPECT_EQ(toString(ns.eval("fail_python()")), "None");
  EXPECT_FALSE([] {
    GIL gil;
    return PyErr_Occurred() != nullptr;
  }());
  EXPECT_EQ(toString(ns.eval("type(record).__name__")), "Function");
  // An instance made from Python holds no function and does nothing.
  EXPECT_EQ(toString(ns.eval("type(record)()(1)")), "None");
  EXPECT_NE(thrownText([&] { ns.eval("type(record)(1)"); }).find("TypeError"), std::string::npos);
}

TEST_F(TypesTest, CallbackFiresOnce) {
  auto callback = Callback();
  Namespace ns;
  ns.assign("cb", callback.first);
  EXPECT_FALSE(callback.second.is_ready());
  EXPECT_EQ(toString(ns.eval("cb(1, 2)")), "None");
  EXPECT_TRUE(callback.second.is_ready());
  // A promise can be set only once, so the second call must leave it alone and still return None.
  EXPECT_EQ(toString(ns.eval("cb()")), "None");
  EXPECT_NO_THROW(callback.second.get());
}

TEST_F(TypesTest, FutureTakesResultOrException) {
  Namespace ns;
  // The futures are settled by hand and the loop never runs; each is passed to the callable
  // directly, the way asyncio calls a done callback.
  ns.exec(
      "import asyncio\n"
      "loop = asyncio.new_event_loop()\n"
      "ok = loop.create_future()\n"
      "ok.set_result((1, 'x'))\n"
      "bad = loop.create_future()\n"
      "bad.set_exception(KeyError('missing'))\n"
      "cancelled = loop.create_future()\n"
      "cancelled.cancel()\n");
  auto good = Future();
  ns.assign("f", good.first);
  ns.exec("f(ok)\nf(bad)");  // the second call does nothing
  EXPECT_EQ(toString(good.second.get()), "(1, 'x')");

  // A new pair for each case, since a callable that has settled its future ignores further calls.
  auto failed = Future();
  ns.assign("f", failed.first);
  ns.exec("f(bad)");
  EXPECT_NE(thrownText([&] { failed.second.get(); }).find("KeyError: 'missing'"),
            std::string::npos);

  auto cancelled = Future();
  ns.assign("f", cancelled.first);
  ns.exec("f(cancelled)");
  EXPECT_THROW(cancelled.second.get(), nestora::Exception);

  auto noArgument = Future();
  ns.assign("f", noArgument.first);
  // A call without an argument must still settle the future, here with the IndexError, or its
  // waiter would block for good.
  ns.exec("f()");
  EXPECT_NE(thrownText([&] { noArgument.second.get(); }).find("IndexError"), std::string::npos);
  ns.exec("loop.close()");
  EXPECT_FALSE([] {
    GIL gil;
    return PyErr_Occurred() != nullptr;
  }());
}

// The futures are moved out and outlive the block, while the callables holding the promises die in
// it uncalled. get() then throws instead of waiting forever.
TEST_F(TypesTest, DroppedUncalledBreaksThePromise) {
  boost::future<Ref> future;
  boost::future<void> callback;
  {
    auto f = Future();
    auto c = Callback();
    future = std::move(f.second);
    callback = std::move(c.second);
  }
  EXPECT_THROW(future.get(), boost::broken_promise);
  EXPECT_THROW(callback.get(), boost::broken_promise);
}

}  // namespace
