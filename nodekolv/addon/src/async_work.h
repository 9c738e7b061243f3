// Repeatable background work: a job runs on the host's worker pool, then a JavaScript callback is
// called on the JavaScript thread with the value stored in the callback's "__data" property, and
// the job runs again for as long as it answers that it should continue.
#ifndef NODEKOLV_ADDON_ASYNC_WORK_H
#define NODEKOLV_ADDON_ASYNC_WORK_H

#include <napi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "values.h"

namespace nodekolv_addon {

class V8AsyncWork {
 public:
  virtual ~V8AsyncWork() = default;
  // One run, on a pool thread; touches no JavaScript value.
  virtual void execute() = 0;
  // On the JavaScript thread, with what the callback returned.
  virtual bool shouldContinue(Napi::Env env, Napi::Value result);
  // On the JavaScript thread after each run, before the callback.
  virtual void afterRun(Napi::Env env);

  // Sets callback.__data to `data` and starts the job's first run. The job holds its own
  // reference to `data`, so the object lives while the job does whatever the callback's property
  // holds meanwhile. A run whose `execute` fails ends the job: the callback is called once more,
  // with an Error of the failure's text as a second argument, and what it returns is ignored. A
  // callback that throws ends the job and its exception reaches the host as an uncaught one.
  // `stop` is raised when the environment goes (stopAtTeardown), and a run still waiting for a
  // pool thread then is taken out of the pool's queue; the job ends without its callback.
  static void queue(Napi::Env env, std::unique_ptr<V8AsyncWork> job, Napi::Function callback,
                    Napi::Value data, std::shared_ptr<std::atomic<bool>> const& stop);
};

// Work on the pool must not outlive its environment: at process.exit() the host waits for the
// pool's work, running and queued, before it exits, and a worker that ends (by itself, terminated,
// or with the process) waits for its own, for as long as a slicing run or a search step takes, and
// for as long as the pool's other work runs before a request of its own that still waits in the
// pool's queue. The flag is raised when the environment goes, and from then on no completion of
// this addon calls into that environment; `slot`, which holds the work's current napi_async_work
// (null between runs), lets the teardown take a run that waits for a pool thread out of the queue.
// What sees the environment go: its process's "exit" event (listenForExit); the environment's
// cleanup hooks, where the host runs them before waiting; and, while the work runs, a watch on the
// environment's loop (made when the module is loaded there), which a worker that ends turns while
// it waits although it emits no "exit" and runs its hooks only after the wait. The main thread's
// "exit" is the process's: then the work of every environment is stopped at once, since the host
// ends the workers one after the other. The work holds the returned object from its queueing until
// it has ended (on the JavaScript thread); while any such is held, the watch runs.
class WorkInFlight {
 public:
  WorkInFlight() = default;
  WorkInFlight(napi_env env, napi_async_work const* slot);
  WorkInFlight(WorkInFlight&& other) noexcept
      : env_(std::exchange(other.env_, nullptr)), slot_(std::exchange(other.slot_, nullptr)) {}
  WorkInFlight& operator=(WorkInFlight&& other) noexcept;
  WorkInFlight(WorkInFlight const&) = delete;
  WorkInFlight& operator=(WorkInFlight const&) = delete;
  ~WorkInFlight();

 private:
  napi_env env_ = nullptr;
  napi_async_work const* slot_ = nullptr;
};
// Once the work is queued, on the environment's thread.
[[nodiscard]] WorkInFlight stopAtTeardown(Napi::Env env,
                                          std::shared_ptr<std::atomic<bool>> const& flag,
                                          napi_async_work const* slot);
// Adds the listener of the environment's process "exit" event, ahead of every listener already
// there, and sets up the environment's watch; when the module is loaded, so that the main thread's
// stops the workers' work too, and so that work queued once the environment refuses calls is
// still watched.
void listenForExit(Napi::Env env);
// Whether the environment is going (see stopAtTeardown); once the process exits, every one is.
bool tornDown(napi_env env);

// Thrown by a synchronous call that stopped because its environment is going; nothing reaches
// JavaScript then (guarded drops it when the host refuses the throw).
struct EnvironmentGoing {};

// Whether the environment of a synchronous call is going, asked while the call runs: the teardown
// above, or the host refusing calls into JavaScript, as it does for a terminated worker (which
// runs no "exit" listener, and whose loop, where the watch looks, is held by the call). Made on
// the JavaScript thread at the call's start; `asked()` is cheap: on that thread it looks at most
// every kSyncStopCheckMs, elsewhere (a helper thread of the same call) it gives the last answer.
// The main thread's calls are never stopped: nothing waits for that thread, and the calls that an
// application makes in its "exit" listeners (saving a mesh, say) must run to their end. Lives for
// the call only.
class EnvironmentStop {
 public:
  explicit EnvironmentStop(Napi::Env env);
  EnvironmentStop(EnvironmentStop const&) = delete;
  EnvironmentStop& operator=(EnvironmentStop const&) = delete;
  bool asked() const;
  // Throws EnvironmentGoing once asked() answers true.
  void check() const {
    if (asked()) throw EnvironmentGoing{};
  }
  // A predicate for the libraries' stoppable reads, valid while this object is.
  std::function<bool()> predicate() const {
    return [this] { return asked(); };
  }
  // Runs `work(flag)` on a helper thread while this thread looks at the environment, raising
  // `flag` once it goes, and returns what the work returns (or rethrows what it threw). For the
  // libraries' calls that take only a flag: their stops would never be raised while this thread
  // is inside them. Calls in a row find the helper thread of the call before (runOnHelperThread).
  // On the main thread, or without a thread to be had, the work runs here, unstoppable.
  template <typename Work>
  auto whileWatching(Work&& work) const -> decltype(work(std::declval<std::atomic<bool>&>()));

  static constexpr std::int64_t kSyncStopCheckMs = 50;

 private:
  bool look() const;

  napi_env env_;
  std::thread::id thread_;
  bool stoppable_;              // false on the main thread
  napi_value probe_ = nullptr;  // a function that does nothing
  mutable std::atomic<bool> going_{false};
  mutable std::chrono::steady_clock::time_point nextLook_;
};

// How long a helper thread waits for its next task before it ends (see runOnHelperThread).
constexpr std::chrono::milliseconds kHelperIdle{500};

// A task handed to a helper thread: finished once it has run and its thread is idle again.
class HelperTask {
 public:
  void finish();
  // Whether it has finished, waiting for it at most `time`.
  bool waitFor(std::chrono::milliseconds time);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
};

// Runs `task` (which must not throw) on a helper thread: an idle one if there is one, else a new
// one (so as many as calls run at once). A helper that has had no task for kHelperIdle ends, so
// a burst of calls leaves no thread behind. Null when no thread can be had.
std::shared_ptr<HelperTask> runOnHelperThread(std::function<void()> task);

template <typename Work>
auto EnvironmentStop::whileWatching(Work&& work) const
    -> decltype(work(std::declval<std::atomic<bool>&>())) {
  std::atomic<bool> flag{false};
  if (!stoppable_) return work(flag);
  std::packaged_task<decltype(work(flag))()> task([&] { return work(flag); });
  auto result = task.get_future();
  // The helper is done with `task` before the run finishes.
  auto const run = runOnHelperThread([&task] { task(); });
  if (run == nullptr) {
    task();
    return result.get();
  }
  while (!run->waitFor(std::chrono::milliseconds(kSyncStopCheckMs))) {
    try {
      if (!flag.load() && look()) flag.store(true);
    } catch (...) {
      // No answer this time; the work must be waited for whatever happens.
    }
  }
  return result.get();
}

// Per step without limits, a background step stops after this long so that it can report.
inline constexpr std::int64_t kUnboundedBackgroundStepMs = 250;
// A background step runs as a row of search calls of a few iterations each, so that a teardown
// stops it between two of them. The calls share the step's time limit as the search counts time
// (whole seconds of its clock, summed over the calls), and the search state carries over from
// call to call, so the candidates and counters are those of one call. A call's iteration count
// doubles while calls end sooner than this, so a cheap problem is not slowed by the snapshot each
// call takes.
inline constexpr std::int64_t kBackgroundCallMs = 20;
inline constexpr std::int64_t kMaxBackgroundCallIterations = 1 << 16;

// A search limit argument: missing, undefined, null or false is -1 (no limit); so is a limit of
// 2^53 or more (Infinity, 1e300): past every whole number a number holds exactly, and no step
// would ever reach it.
std::int64_t limitArgument(Napi::CallbackInfo const& info, std::size_t i);

// One search step over a search core (`Core` has a `search` and `step(timeMs, iterations)`), with
// its stepMutex held by the caller, as a row of search calls (see kBackgroundCallMs) that ends at
// the step's limits or once `stopped()` answers true between two calls.
template <typename Core, typename Stopped>
void stepInCalls(Core& core, std::int64_t timeMs, std::int64_t iterations, Stopped&& stopped) {
  using Clock = std::chrono::steady_clock;
  std::int64_t const firstIteration = core.search.numIterations();
  std::int64_t const firstTime = core.search.totalTimeMs();
  std::int64_t spent = 0, done = 0, perCall = 1;
  do {
    std::int64_t const calls = iterations < 0 ? perCall : std::min(perCall, iterations - done);
    auto const start = Clock::now();
    core.step(timeMs < 0 ? -1 : timeMs - spent, calls);
    if (Clock::now() - start < std::chrono::milliseconds(kBackgroundCallMs))
      perCall = std::min(perCall * 2, kMaxBackgroundCallIterations);
    spent = core.search.totalTimeMs() - firstTime;
    done = core.search.numIterations() - firstIteration;
  } while (!stopped() && (timeMs < 0 || spent < timeMs) && (iterations < 0 || done < iterations));
}

// One search step on the pool over a search core shared with its JavaScript object: `Core` has a
// `stepMutex` and `step(timeMs, iterations)`, called under it.
template <typename Core>
class SearchAsyncWork : public V8AsyncWork {
 public:
  SearchAsyncWork(std::shared_ptr<Core> owner, std::int64_t timeMs, std::int64_t iterations,
                  std::function<void(Napi::Env)> afterStep, std::shared_ptr<std::atomic<bool>> stop)
      : owner_(std::move(owner)),
        timeMs_(timeMs),
        iterations_(iterations),
        afterStep_(std::move(afterStep)),
        stop_(std::move(stop)) {}
  void execute() override {
    // Stopped while it waited for a pool thread: not one call.
    if (stop_->load()) return;
    std::lock_guard<std::mutex> lock(owner_->stepMutex);
    stepInCalls(*owner_, timeMs_, iterations_, [this] { return stop_->load(); });
  }
  bool shouldContinue(Napi::Env, Napi::Value result) override { return result.ToBoolean().Value(); }
  void afterRun(Napi::Env env) override {
    if (afterStep_) afterStep_(env);
  }

 private:
  std::shared_ptr<Core> owner_;
  std::int64_t timeMs_;
  std::int64_t iterations_;
  std::function<void(Napi::Env)> afterStep_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// `_searchOrientations(timeMs, iterations[, callback])` of a search class: with a callback, steps
// run on the pool (see V8AsyncWork::queue) and undefined is returned; without, one step runs here,
// after any step running on the pool, and `answer()` gives the result (a step stopped by the end
// of its environment throws EnvironmentGoing instead). A step without limits is
// refused here, bounded on the pool. `afterStep(env)` runs on the JavaScript thread after every
// step, wherever it ran; it must stay valid while the search object's JavaScript side lives (a
// background job holds that object).
template <typename Core, typename Answer, typename AfterStep>
Napi::Value searchOrientations(Napi::CallbackInfo const& info, std::shared_ptr<Core> const& core,
                               Answer&& answer, AfterStep afterStep) {
  Napi::Env env = info.Env();
  std::int64_t timeMs = limitArgument(info, 0);
  std::int64_t const iterations = limitArgument(info, 1);
  if (info.Length() >= 3) {
    if (!info[2].IsFunction())
      throw Napi::TypeError::New(env, "the search callback must be a function");
    if (timeMs < 0 && iterations < 0) timeMs = kUnboundedBackgroundStepMs;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    V8AsyncWork::queue(
        env, std::make_unique<SearchAsyncWork<Core>>(core, timeMs, iterations, afterStep, stop),
        info[2].As<Napi::Function>(), info.This(), stop);
    return env.Undefined();
  }
  if (timeMs < 0 && iterations < 0) {
    throw StringFailure{
        "a search step on the JavaScript thread needs a time or an iteration limit"};
  }
  {
    // In bounded calls as on the pool, so that the end of the environment stops the step.
    EnvironmentStop const stop(env);
    std::lock_guard<std::mutex> lock(core->stepMutex);
    stepInCalls(*core, timeMs, iterations, [&stop] { return stop.asked(); });
    stop.check();
  }
  afterStep(env);
  return answer();
}

}  // namespace nodekolv_addon

#endif  // NODEKOLV_ADDON_ASYNC_WORK_H
