// The process-wide asyncio loop thread.
//
// The loop object, its scheduling function and its call-and-wait function are made by a small
// Python text run on the loop thread. Start-up is a handshake: the loop's first callback is a
// "Callback" start signal, and the constructing thread waits (without the interpreter lock) for
// either that signal or the end of the loop thread. At shutdown the loop is stopped, pending tasks
// are cancelled so their futures fail with their reason, and the loop thread gets 0.5 s to end.
#include "nestora/asyncio.h"

#include <Python.h>

#include <atomic>
#include <boost/thread/thread.hpp>
#include <boost/throw_exception.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace nestora {

namespace {

constexpr char const* kLoopText = R"PY(
import asyncio
import inspect
import threading

loop = asyncio.new_event_loop()
asyncio.set_event_loop(loop)
loop_thread_id = threading.get_ident()

def async_fn(coro, callback):
    if loop.is_closed():
        raise RuntimeError("The asyncio loop has ended")
    def schedule():
        try:
            task = asyncio.ensure_future(coro, loop=loop)
        except BaseException as error:
            # Refused as a task: hand the reason on now rather than leaving the callback to the
            # garbage collector (the loop's own report would keep it in a reference cycle).
            failed = loop.create_future()
            failed.set_exception(error)
            callback(failed)
            return
        task.add_done_callback(callback)
    loop.call_soon_threadsafe(schedule)

def is_loop_thread():
    return threading.get_ident() == loop_thread_id

def loop_call_fn(fn, args):
    if is_loop_thread():
        return fn(*args)
    if not loop.is_running():
        raise RuntimeError("The asyncio loop is not running")
    box = [threading.Event()]
    def done(future):
        box.append(future)
        box[0].set()
    async def call():
        result = fn(*args)
        if inspect.isawaitable(result):
            result = await result
        return result
    async_fn(call(), done)
    box[0].wait()
    return box[1].result()

loop.call_soon_threadsafe(start_callback)
)PY";

// Run on the loop thread once run_forever() has returned: what asyncio.run does at its end.
constexpr char const* kFinishText = R"PY(
pending = [t for t in asyncio.all_tasks(loop) if not t.done()]
for t in pending:
    t.cancel()
if pending:
    loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
loop.run_until_complete(loop.shutdown_asyncgens())
loop.close()
)PY";

std::atomic<AsyncIO*> g_instance{nullptr};
std::mutex g_instanceMutex;
// The interpreter of a loop that would not end, kept for the rest of the process. Held from a
// global, so leak checkers see it as kept on purpose rather than lost; volatile, because the
// compiler would otherwise drop a store that nothing reads.
std::shared_ptr<Interpreter>* volatile g_keptInterpreter = nullptr;

void destroyInstance() { delete g_instance.exchange(nullptr); }

}  // namespace

AsyncIO& AsyncIO::get_asyncio() {
  if (AsyncIO* instance = g_instance.load(std::memory_order_acquire)) return *instance;
  // Never wait for this mutex with the interpreter lock held: its holder needs that lock to
  // start the loop.
  UnlockGIL unlock;
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  if (AsyncIO* instance = g_instance.load(std::memory_order_acquire)) return *instance;
  std::unique_ptr<AsyncIO> instance(new AsyncIO());
  g_instance.store(instance.release(), std::memory_order_release);
  std::atexit(destroyInstance);
  return *g_instance.load();
}

AsyncIO::AsyncIO() : interpreter_(get_interpreter_ref()) {
  auto signal = Callback();
  boost::promise<void> endPromise;
  loopEnd_ = endPromise.get_future();
  // The loop thread gets its own reference to the start signal, and gives up every reference it
  // holds before it reports its end, so nothing touches Python after the end is visible.
  PyObject* signalForThread = signal.first.copy();
  boost::thread([this, signalForThread, end = std::move(endPromise)]() mutable {
    try {
      Ref startSignal(signalForThread);
      run_loop(startSignal);
    } catch (...) {
      end.set_exception(boost::current_exception());
      return;
    }
    end.set_value();
  }).detach();
  signal.first.clear();

  {
    UnlockGIL unlock;
    boost::wait_for_any(signal.second, loopEnd_);
  }
  if (loopEnd_.is_ready()) {
    loopEnd_.get();  // rethrows what ended the loop thread
    boost::throw_exception(std::runtime_error("Asyncio loop terminated early"));
  }
  signal.second.get();
}

void AsyncIO::run_loop(Ref const& startSignal) {
  GIL gil;
  Namespace ns;
  ns.assign("start_callback", startSignal);
  ns.exec(kLoopText);
  loop = ns.eval("loop");
  async_fn = ns.eval("async_fn");
  loop_call_fn = ns.eval("loop_call_fn");
  // The loop gives up the interpreter lock whenever it waits for work.
  Ref result(PyObject_CallMethod(loop, "run_forever", nullptr));
  ns.exec(kFinishText);
}

boost::future<Ref> AsyncIO::async(Ref const& coroutine) {
  GIL gil;
  auto future = Future();
  Ref scheduled(
      PyObject_CallFunctionObjArgs(async_fn, coroutine.lend(), future.first.lend(), nullptr));
  return std::move(future.second);
}

Ref AsyncIO::loopCall(Ref const& fn, Ref const& args) {
  GIL gil;
  return Ref(PyObject_CallFunctionObjArgs(loop_call_fn, fn.lend(), args.lend(), nullptr));
}

void AsyncIO::stop_loop() {
  GIL gil;
  Namespace ns;
  ns.assign("loop", loop);
  ns.exec("loop.call_soon_threadsafe(loop.stop)");
}

AsyncIO::~AsyncIO() {
  bool ended = true;
  if (loop) {
    try {
      stop_loop();
    } catch (...) {
      // Already closed, or the interpreter refuses the lock: the wait below decides.
    }
    auto deadline = boost::chrono::steady_clock::now() + boost::chrono::nanoseconds(500000000);
    ended = loopEnd_.wait_until(deadline) == boost::future_status::ready;
  }
  if (!ended) {
    // The loop thread still runs Python: keep everything it may use, the interpreter included,
    // alive for the rest of the process.
    if (loop_call_fn) loop_call_fn.move();
    if (async_fn) async_fn.move();
    if (loop) loop.move();
    g_keptInterpreter = new std::shared_ptr<Interpreter>(std::move(interpreter_));
    return;
  }
  try {
    loop_call_fn.clear();
    async_fn.clear();
    loop.clear();
  } catch (...) {
  }
  loopEnd_ = boost::future<void>();
  interpreter_.reset();
}

}  // namespace nestora
