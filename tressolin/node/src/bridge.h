// The bridge from the printer library's threads to the JavaScript thread.
//
// FutureHelper<T>::watch turns a boost::future<T> into a Promise: the future's continuation (run
// inline, wherever the future becomes ready: it only stores the outcome and wakes the JavaScript
// thread) hands the outcome over, and the Promise is settled on the JavaScript thread, always on a
// later turn of the event loop, even for a future that is ready already.
//
// CallbackHelper<Args...> carries argument sets from any thread to one JavaScript function: each
// set is queued under a short lock and the function is called once per set, in the order the sets
// were handed in, on the JavaScript thread. Wake-ups coalesce (one drain delivers every set queued
// by then). Destroying the helper, on any thread, drops the sets not yet delivered; a set is never
// delivered after that. A JavaScript exception thrown by the function reaches the host as an
// uncaught exception, and delivery goes on with the next set.
//
// Each pending Promise and each live CallbackHelper holds a Node-API thread-safe function on the
// loop of the environment that made it, which keeps that loop (and so the process or the worker)
// alive until the Promise settles or the helper is destroyed. When the environment ends first (a
// worker terminated), later outcomes and sets are dropped without touching it.
#ifndef TRESSOLIN_NODE_BRIDGE_H
#define TRESSOLIN_NODE_BRIDGE_H

#include <napi.h>

#include <atomic>
#include <boost/thread/future.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "conversions.h"
#include "errors.h"

namespace tressolin_node {

// How a result or callback argument of type T becomes a JavaScript value: cppToJsType by default;
// the module's own classes specialise it.
template <typename T>
struct ToJs {
  static Napi::Value convert(Napi::Env env, T const& value) { return cppToJsType(env, value); }
};

namespace detail {

// One wake-up channel to the JavaScript thread: a thread-safe function and whether it still takes
// calls. Shared by the bridge object and by Node-API (which keeps it until it has finalised the
// thread-safe function), so it outlives both ends.
class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  Wakeup() = default;
  Wakeup(Wakeup const&) = delete;
  Wakeup& operator=(Wakeup const&) = delete;
  virtual ~Wakeup() = default;

  // JavaScript thread: creates the thread-safe function (calling `function`, which may be null).
  void open(Napi::Env env, napi_value function);
  // Any thread: closes the channel once; later wake-ups are refused.
  void close();
  bool isOpen() const { return open_.load(std::memory_order_acquire); }

 protected:
  // REQUIRES: lock_ held. Wakes the JavaScript thread; false when the channel is closed.
  bool wakeLocked();
  // JavaScript thread, after a wake-up; `function` is what open() was given.
  virtual void deliver(Napi::Env env, Napi::Value function) = 0;

  std::mutex lock_;

 private:
  static void callJs(napi_env env, napi_value function, void* context, void* data);
  static void finalize(napi_env env, void* data, void* hint);

  napi_threadsafe_function tsfn_ = nullptr;  // guarded by lock_
  std::atomic<bool> open_{false};            // written under lock_
};

}  // namespace detail

template <typename T>
class FutureHelper final : public detail::Wakeup {
 public:
  // JavaScript thread: the Promise of `future`'s outcome (its value converted by ToJs<T>, null for
  // void; a failure rejects with GetJSError, as does a future that no continuation can watch).
  static Napi::Value watch(Napi::Env env, boost::future<T> future) {
    std::shared_ptr<FutureHelper> self(new FutureHelper());
    napi_value promise = nullptr;
    NAPI_THROW_IF_FAILED(env, napi_create_promise(env, &self->deferred_, &promise), Napi::Value());
    try {
      self->open(env, nullptr);
    } catch (...) {
      // Never returned to JavaScript: settle it quietly so the resolver is released.
      napi_resolve_deferred(env, self->deferred_, env.Undefined());
      throw;
    }
    try {
      // Boost would dereference the missing state of such a future instead of throwing.
      if (!future.valid()) boost::throw_exception(boost::future_uninitialized());
      future.then(boost::launch::sync,
                  [self](boost::future<T> ready) { self->arrive(std::move(ready)); });
    } catch (...) {
      // No continuation will ever settle it (a future without a state, or no memory): reject now
      // and let the loop go.
      napi_reject_deferred(env, self->deferred_, GetJSError(env, std::current_exception()));
      self->close();
    }
    return Napi::Value(env, promise);
  }

 private:
  FutureHelper() = default;

  void arrive(boost::future<T>&& ready) {
    std::lock_guard<std::mutex> guard(lock_);
    outcome_ = std::move(ready);
    wakeLocked();
  }

  void deliver(Napi::Env env, Napi::Value) override {
    boost::future<T> outcome;
    {
      std::lock_guard<std::mutex> guard(lock_);
      outcome = std::move(outcome_);
    }
    if (!outcome.valid()) return;
    napi_value settled = nullptr;
    bool resolved = false;
    try {
      settled = convertOutcome(env, outcome);
      resolved = true;
    } catch (Napi::Error const& e) {
      settled = e.Value();
    } catch (...) {
      settled = GetJSError(env, std::current_exception());
    }
    if (resolved) {
      napi_resolve_deferred(env, deferred_, settled);
    } else {
      napi_reject_deferred(env, deferred_, settled);
    }
    close();
  }

  static Napi::Value convertOutcome(Napi::Env env, boost::future<T>& outcome) {
    if constexpr (std::is_void_v<T>) {
      outcome.get();
      return env.Null();
    } else {
      return ToJs<T>::convert(env, outcome.get());
    }
  }

  napi_deferred deferred_ = nullptr;  // JavaScript thread only; settled once, in deliver
  boost::future<T> outcome_;          // guarded by lock_
};

// The Promise of a shared future without a value: null once it is ready, or its failure.
inline Napi::Value watchShared(Napi::Env env, boost::shared_future<void> future) {
  return FutureHelper<void>::watch(
      env, future.then(boost::launch::sync, [](boost::shared_future<void> ready) { ready.get(); }));
}

template <typename... Args>
class CallbackHelper {
 public:
  // JavaScript thread. The caller has checked that `callback` is callable where that matters.
  CallbackHelper(Napi::Env env, Napi::Function callback) : state_(std::make_shared<State>()) {
    state_->open(env, callback);
  }
  CallbackHelper(CallbackHelper const&) = delete;
  CallbackHelper& operator=(CallbackHelper const&) = delete;
  // Any thread. Sets not yet delivered are dropped, unless finish() came first.
  ~CallbackHelper() {
    if (!finished_.load(std::memory_order_acquire)) state_->release();
  }

  // Any thread: queues one set and wakes the JavaScript thread. Never waits for JavaScript.
  void operator()(Args... args) const { state_->push(std::move(args)...); }

  // Any thread, once the producer is done: the sets queued so far are still delivered, then the
  // wake-up channel closes, so the helper no longer keeps the loop alive.
  void finish() {
    finished_.store(true, std::memory_order_release);
    state_->finish();
  }

 private:
  class State final : public detail::Wakeup {
   public:
    void push(Args&&... args) {
      std::lock_guard<std::mutex> guard(lock_);
      if (!isOpen()) return;
      queue_.emplace_back(std::move(args)...);
      if (!wakePending_) wakePending_ = wakeLocked();
    }

    void release() {
      {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.clear();
      }
      close();
    }

    void finish() {
      bool idle = false;
      {
        std::lock_guard<std::mutex> guard(lock_);
        finishing_ = true;
        idle = queue_.empty() && !wakePending_;
      }
      if (idle) close();
    }

   private:
    void deliver(Napi::Env env, Napi::Value function) override {
      std::deque<std::tuple<Args...>> sets;
      {
        std::lock_guard<std::mutex> guard(lock_);
        sets.swap(queue_);
        wakePending_ = false;
      }
      Napi::Function callback = function.As<Napi::Function>();
      for (auto& set : sets) {
        if (!isOpen()) return;  // released meanwhile, perhaps by the callback itself
        Napi::HandleScope scope(env);
        std::vector<napi_value> arguments = std::apply(
            [&](auto const&... values) {
              return std::vector<napi_value>{ToJs<Args>::convert(env, values)...};
            },
            set);
        // Called through the plain C interface: while a worker thread is being terminated the
        // call fails with no exception to fetch, and node-addon-api's Error for that case would
        // abort the process.
        napi_value ignored = nullptr;
        napi_status const status = napi_call_function(env, env.Global(), callback, arguments.size(),
                                                      arguments.data(), &ignored);
        if (status == napi_pending_exception) {
          // An exception of the callback is the host's to handle as uncaught, like one thrown by
          // any event listener; the next set is still delivered.
          napi_value error = nullptr;
          if (napi_get_and_clear_last_exception(env, &error) != napi_ok ||
              napi_fatal_exception(env, error) != napi_ok)
            return;
        } else if (status != napi_ok) {
          return;  // the environment no longer runs JavaScript
        }
      }
      bool done = false;
      {
        std::lock_guard<std::mutex> guard(lock_);
        done = finishing_ && queue_.empty() && !wakePending_;
      }
      if (done) close();
    }

    std::deque<std::tuple<Args...>> queue_;  // guarded by lock_
    bool wakePending_ = false;               // guarded by lock_
    bool finishing_ = false;                 // guarded by lock_
  };

  std::shared_ptr<State> state_;
  std::atomic<bool> finished_{false};
};

}  // namespace tressolin_node

#endif  // TRESSOLIN_NODE_BRIDGE_H
