// The process-wide asyncio event loop thread, and the Python callables that carry Boost promises
// into Python ("Future" and "Callback").
//
// One loop runs for the whole process on a thread of its own. async() schedules a coroutine on it
// from any thread and returns a future of its result; loopCall() runs a callable there and waits.
// Everything the loop runs (coroutines and the native callbacks they call) runs with the
// interpreter lock held. A thread on the loop must never wait for a future of async(): the loop
// cannot run the coroutine while its own thread waits.
#ifndef NESTORA_ASYNCIO_H
#define NESTORA_ASYNCIO_H

#include <nestora/nestora.h>

#include <boost/thread/future.hpp>
#include <memory>
#include <utility>

#include "nestora/export.h"

namespace nestora {

// A "Future" instance, to be registered as an asyncio future's done callback, and the future it
// fulfils on its first call: with the asyncio future's result, or with its exception as
// nestora::Exception. Dropped uncalled, it fails the future with boost::broken_promise.
NESTORA_EXPORT std::pair<Ref, boost::future<Ref>> Future();

// A "Callback" instance and the future it makes ready (once) on its first call, whatever the
// arguments. Dropped uncalled, it fails the future with boost::broken_promise.
NESTORA_EXPORT std::pair<Ref, boost::future<void>> Callback();

class NESTORA_EXPORT AsyncIO {
 public:
  // The process-wide loop, started on the first call (concurrent first calls start one loop). A
  // failed start throws its reason and leaves nothing behind; the next call tries again.
  static AsyncIO& get_asyncio();

  // Schedules a coroutine (or any awaitable asyncio accepts) on the loop and returns at once. The
  // future holds the result, or the coroutine's exception as nestora::Exception; an object asyncio
  // refuses as a task fails it the same way, with asyncio's TypeError. Throws nestora::Exception
  // when the loop has ended. Nothing times out.
  boost::future<Ref> async(Ref const& coroutine);

  // Calls fn(*args) on the loop thread and returns its result; an awaitable result is awaited
  // there. On the loop thread itself fn runs at once. A Python exception is thrown as
  // nestora::Exception. The caller may hold the interpreter lock: the wait gives it up.
  Ref loopCall(Ref const& fn, Ref const& args);

  // Asks the loop to stop after the callbacks already queued.
  void stop_loop();

  // Stops the loop and waits up to 0.5 s for its thread to end. When it has not ended, the
  // interpreter is left alive (finalising it under a running thread would crash the process).
  ~AsyncIO();

  AsyncIO(AsyncIO const&) = delete;
  AsyncIO& operator=(AsyncIO const&) = delete;

 private:
  AsyncIO();
  void run_loop(Ref const& startSignal);

  std::shared_ptr<Interpreter> interpreter_;
  boost::future<void> loopEnd_;
  // Written by the loop thread before it signals the start, only read afterwards.
  Ref loop;
  Ref async_fn;
  Ref loop_call_fn;
};

}  // namespace nestora

#endif
