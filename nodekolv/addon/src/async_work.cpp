#include "async_work.h"

#include <dlfcn.h>
#include <uv.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace nodekolv_addon {

namespace {

// Every so often while background work runs, the environment's watch asks whether JavaScript
// can still run there.
constexpr std::uint64_t kWatchIntervalMs = 50;

// An environment's watch: an unreferenced timer on its loop, which never keeps the loop alive.
// Only the environment's own thread touches it.
struct Watch {
  napi_env env = nullptr;
  uv_timer_t timer{};
  napi_ref probe = nullptr;  // a function that does nothing
  napi_async_cleanup_hook_handle hook = nullptr;
  std::size_t running = 0;  // work in flight
};

// What an environment's work must be stopped by when it goes.
struct Teardown {
  bool down = false;
  std::vector<std::weak_ptr<std::atomic<bool>>> flags;
  std::size_t pruneAt = 64;
  // The slots of its requests on the pool: each holds the request's current work, null between
  // runs. Touched on the environment's own thread only (under teardownMutex).
  std::unordered_set<napi_async_work const*> queued;
  Watch* watch = nullptr;  // null until set up, and once the cleanup hook has run
};

// Environments of the process (the main thread's and workers'), each on its own thread. Never
// destroyed: a worker's environment may go while the process runs its exit.
std::mutex teardownMutex;
auto& teardowns = *new std::unordered_map<napi_env, Teardown>;
// Set once the process exits: every environment goes, those still to come too.
bool processGoing = false;  // under teardownMutex

// Under teardownMutex: raises the flags of the environment's work, on any thread.
void raiseFlagsLocked(Teardown& t) {
  t.down = true;
  for (auto const& weak : t.flags)
    if (auto flag = weak.lock()) flag->store(true);
  t.flags.clear();
}

// On the environment's own thread: its work is stopped, and what still waits for a pool thread is
// taken out of the pool's queue, which may hold other environments' work before it for as long as
// that takes. A request that has started is not cancelled; its raised flag ends it at its next
// check.
void stopHere(napi_env env) {
  std::vector<napi_async_work> waiting;
  {
    std::lock_guard<std::mutex> lock(teardownMutex);
    auto const found = teardowns.find(env);
    if (found == teardowns.end()) return;
    Teardown& t = found->second;
    raiseFlagsLocked(t);
    if (t.watch != nullptr) uv_timer_stop(&t.watch->timer);
    for (napi_async_work const* slot : t.queued)
      if (*slot != nullptr) waiting.push_back(*slot);
  }
  // Its completion comes later, on this loop, with napi_cancelled.
  for (napi_async_work work : waiting) napi_cancel_async_work(env, work);
}

// The process exits: every environment goes (the host ends the workers one after the other, each
// waiting for its own work, which may wait in the pool's queue behind the others'), so the work of
// every environment is stopped at once. Other environments' loops are theirs: their watches stop
// their timers and take their waiting requests out of the queue when their turn comes, and until
// then the raised flags end those requests as soon as a pool thread takes them.
void stopEverywhere(napi_env here) {
  {
    std::lock_guard<std::mutex> lock(teardownMutex);
    processGoing = true;
    for (auto& entry : teardowns) raiseFlagsLocked(entry.second);
  }
  stopHere(here);
}

// Whether the environment is the main thread's, whose end is the process's: Node.js runs it on the
// default loop, workers on loops of their own.
bool isMainEnvironment(napi_env env) {
  uv_loop_t* loop = nullptr;
  return napi_get_uv_event_loop(env, &loop) == napi_ok && loop == uv_default_loop();
}

Napi::Value onProcessExit(Napi::CallbackInfo const& info) {
  try {
    if (isMainEnvironment(info.Env())) {
      stopEverywhere(info.Env());
    } else {
      stopHere(info.Env());
    }
  } catch (...) {
    // Nothing may leave into the host, least of all while the process exits.
  }
  return Napi::Value();
}

napi_value doNothing(napi_env, napi_callback_info) { return nullptr; }

// Whether the environment still runs JavaScript: once it is stopping, the host refuses every call
// into it (without running anything), and a terminated worker's is stopping before it waits for
// the pool. `probe` is a function that does nothing; on the environment's thread, in a handle
// scope.
bool callsIntoJavaScript(napi_env env, napi_value probe) {
  napi_value receiver = nullptr, result = nullptr;
  if (napi_get_undefined(env, &receiver) != napi_ok) return true;  // no answer: assume it does
  if (napi_call_function(env, receiver, probe, 0, nullptr, &result) == napi_ok) return true;
  napi_value ignored = nullptr;
  napi_get_and_clear_last_exception(env, &ignored);
  return false;
}

bool runsJavaScript(Watch const& watch) {
  napi_env const env = watch.env;
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return true;  // no answer: assume it does
  napi_value function = nullptr;
  bool runs = true;
  if (napi_get_reference_value(env, watch.probe, &function) == napi_ok && function != nullptr)
    runs = callsIntoJavaScript(env, function);
  napi_close_handle_scope(env, scope);
  return runs;
}

void onWatchTick(uv_timer_t* timer) {
  auto* watch = static_cast<Watch*>(timer->data);
  if (!runsJavaScript(*watch)) stopHere(watch->env);
}

void onWatchClosed(uv_handle_t* handle) {
  auto* watch = static_cast<Watch*>(handle->data);
  napi_remove_async_cleanup_hook(watch->hook);
  delete watch;
}

// The environment's cleanup: its remaining work is stopped, and the watch's timer closed before
// the host closes the loop, which waits for this hook until the timer has closed.
void onCleanup(napi_async_cleanup_hook_handle, void* raw) {
  auto* watch = static_cast<Watch*>(raw);
  stopHere(watch->env);
  {
    std::lock_guard<std::mutex> lock(teardownMutex);
    teardowns.erase(watch->env);
  }
  napi_delete_reference(watch->env, watch->probe);
  watch->probe = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(&watch->timer), onWatchClosed);
}

// An environment's watch and cleanup hook: when the module is loaded there, else the first time it
// hands over work.
void watchEnvironment(Napi::Env env) {
  auto watch = std::make_unique<Watch>();
  watch->env = env;
  uv_loop_t* loop = nullptr;
  napi_value probe = nullptr;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || loop == nullptr ||
      napi_create_function(env, "nodekolvProbe", NAPI_AUTO_LENGTH, doNothing, nullptr, &probe) !=
          napi_ok ||
      napi_create_reference(env, probe, 1, &watch->probe) != napi_ok) {
    return;
  }
  uv_timer_init(loop, &watch->timer);
  watch->timer.data = watch.get();
  uv_unref(reinterpret_cast<uv_handle_t*>(&watch->timer));
  if (napi_add_async_cleanup_hook(env, onCleanup, watch.get(), &watch->hook) != napi_ok) {
    // Without a hook the timer could outlive the loop: close it now.
    napi_delete_reference(env, watch->probe);
    uv_close(reinterpret_cast<uv_handle_t*>(&watch.release()->timer),
             [](uv_handle_t* handle) { delete static_cast<Watch*>(handle->data); });
    return;
  }
  std::lock_guard<std::mutex> lock(teardownMutex);
  teardowns[env].watch = watch.release();
}

struct AsyncWorkRequest {
  napi_async_work work = nullptr;
  WorkInFlight inFlight;  // from the first run's queueing to the job's end
  std::unique_ptr<V8AsyncWork> job;
  Napi::FunctionReference callback;
  Napi::Reference<Napi::Value> data;
  std::string failure;  // what the last run threw, if anything
};

void raiseUncaught(napi_env env, napi_value error) { napi_fatal_exception(env, error); }

void runOnPool(napi_env, void* raw) {
  auto* request = static_cast<AsyncWorkRequest*>(raw);
  try {
    request->job->execute();
  } catch (std::exception const& e) {
    request->failure = e.what();
    if (request->failure.empty()) request->failure = "background work failed";
  } catch (...) {
    request->failure = "background work failed";
  }
}

bool queueRun(napi_env env, AsyncWorkRequest* request);

// The uncaught exception of a failed completion; whatever fails here is dropped (the environment
// is going, or memory ran out): nothing may leave into the host.
void raiseUncaughtText(napi_env env, char const* text) noexcept {
  napi_value message = nullptr, error = nullptr;
  if (napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &message) == napi_ok &&
      napi_create_error(env, nullptr, message, &error) == napi_ok) {
    raiseUncaught(env, error);
  }
}

void completeOnJsThread(napi_env env, napi_status status, void* raw) {
  auto* request = static_cast<AsyncWorkRequest*>(raw);
  napi_delete_async_work(env, request->work);
  request->work = nullptr;
  bool again = false;
  // Cancelled runs, and runs that end while the environment goes, call nothing.
  if (status == napi_ok && !tornDown(env)) {
    Napi::Env e(env);
    try {
      Napi::HandleScope scope(e);
      request->job->afterRun(e);
      Napi::Function callback = request->callback.Value();
      // A failed run ends the job: its callback learns why, beside the usual argument.
      bool const failed = !request->failure.empty();
      napi_value arguments[2] = {callback.Get("__data"), nullptr};
      if (failed) arguments[1] = Napi::Error::New(e, request->failure).Value();
      napi_value result = nullptr;
      napi_status const called =
          napi_call_function(env, callback, callback, failed ? 2 : 1, arguments, &result);
      if (called == napi_ok) {
        again = !failed && request->job->shouldContinue(e, Napi::Value(env, result));
      } else {
        napi_value error = nullptr;
        if (napi_get_and_clear_last_exception(env, &error) == napi_ok && error != nullptr) {
          raiseUncaught(env, error);
        }
      }
    } catch (Napi::Error const& error) {
      napi_value value = nullptr;
      try {
        value = error.Value();
      } catch (...) {
      }
      if (value != nullptr) raiseUncaught(env, value);
    } catch (std::exception const& error) {
      raiseUncaughtText(env, error.what());
    } catch (...) {
      raiseUncaughtText(env, "unknown native failure");
    }
  }
  if (again && queueRun(env, request)) return;
  delete request;
}

bool queueRun(napi_env env, AsyncWorkRequest* request) {
  napi_value name = nullptr;
  if (napi_create_string_utf8(env, "nodekolv:search", NAPI_AUTO_LENGTH, &name) != napi_ok)
    return false;
  if (napi_create_async_work(env, nullptr, name, runOnPool, completeOnJsThread, request,
                             &request->work) != napi_ok) {
    return false;
  }
  if (napi_queue_async_work(env, request->work) != napi_ok) {
    napi_delete_async_work(env, request->work);
    request->work = nullptr;
    return false;
  }
  return true;
}

}  // namespace

WorkInFlight stopAtTeardown(Napi::Env env, std::shared_ptr<std::atomic<bool>> const& flag,
                            napi_async_work const* slot) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(teardownMutex);
    auto const found = teardowns.find(env);
    first = found == teardowns.end();
    Teardown& t = first ? teardowns[env] : found->second;
    if (t.down || processGoing) {
      t.down = true;
      flag->store(true);
      return WorkInFlight();
    }
    if (t.flags.size() >= t.pruneAt) {
      t.flags.erase(std::remove_if(t.flags.begin(), t.flags.end(),
                                   [](auto const& weak) { return weak.expired(); }),
                    t.flags.end());
      t.pruneAt = std::max<std::size_t>(64, 2 * t.flags.size());
    }
    t.flags.push_back(flag);
  }
  if (first) watchEnvironment(env);
  return WorkInFlight(env, slot);
}

WorkInFlight::WorkInFlight(napi_env env, napi_async_work const* slot) : env_(env), slot_(slot) {
  std::lock_guard<std::mutex> lock(teardownMutex);
  auto const found = teardowns.find(env);
  if (found == teardowns.end()) return;
  if (slot_ != nullptr) found->second.queued.insert(slot_);
  if (found->second.watch == nullptr) return;
  Watch& watch = *found->second.watch;
  if (watch.running++ == 0 && !found->second.down)
    uv_timer_start(&watch.timer, onWatchTick, kWatchIntervalMs, kWatchIntervalMs);
}

WorkInFlight& WorkInFlight::operator=(WorkInFlight&& other) noexcept {
  if (this != &other) {
    WorkInFlight gone(std::move(*this));
    env_ = std::exchange(other.env_, nullptr);
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

WorkInFlight::~WorkInFlight() {
  if (env_ == nullptr) return;
  std::lock_guard<std::mutex> lock(teardownMutex);
  auto const found = teardowns.find(env_);
  if (found == teardowns.end()) return;
  if (slot_ != nullptr) found->second.queued.erase(slot_);
  if (found->second.watch == nullptr) return;
  Watch& watch = *found->second.watch;
  if (watch.running > 0 && --watch.running == 0) uv_timer_stop(&watch.timer);
}

void listenForExit(Napi::Env env) {
  // The watch is made now, while JavaScript surely runs here: a worker ended from the main thread
  // just before its first queueing refuses the watch's probe from then on, and its work would run
  // unwatched until it ended by itself, with the worker waiting for it.
  watchEnvironment(env);
  try {
    Napi::Value const process = env.Global().Get("process");
    if (!process.IsObject()) return;
    // First in line: a listener before it that throws, or that calls process.exit(), would keep
    // the others from running, and the process would wait for the work.
    Napi::Value const prepend = process.As<Napi::Object>().Get("prependListener");
    if (!prepend.IsFunction()) return;
    prepend.As<Napi::Function>().Call(
        process, {Napi::String::New(env, "exit"),
                  Napi::Function::New(env, onProcessExit, "nodekolvStopBackgroundWork")});
  } catch (Napi::Error const&) {
    // Without the listener the watch and the cleanup hook still stop the work, later.
  }
}

bool tornDown(napi_env env) {
  std::lock_guard<std::mutex> lock(teardownMutex);
  if (processGoing) return true;
  auto const found = teardowns.find(env);
  return found != teardowns.end() && found->second.down;
}

EnvironmentStop::EnvironmentStop(Napi::Env env)
    : env_(env),
      thread_(std::this_thread::get_id()),
      stoppable_(!isMainEnvironment(env)),
      nextLook_(std::chrono::steady_clock::now() + std::chrono::milliseconds(kSyncStopCheckMs)) {
  // In the call's own handle scope, so that it lives as long as the call.
  if (stoppable_ && napi_create_function(env_, "nodekolvProbe", NAPI_AUTO_LENGTH, doNothing,
                                         nullptr, &probe_) != napi_ok)
    probe_ = nullptr;
}

bool EnvironmentStop::asked() const {
  if (!stoppable_) return false;
  if (going_.load(std::memory_order_relaxed)) return true;
  if (std::this_thread::get_id() != thread_) return false;
  if (std::chrono::steady_clock::now() < nextLook_) return false;
  return look();
}

// On the call's thread.
bool EnvironmentStop::look() const {
  nextLook_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSyncStopCheckMs);
  bool going = tornDown(env_);
  if (!going) {
    napi_handle_scope scope = nullptr;
    if (probe_ != nullptr && napi_open_handle_scope(env_, &scope) == napi_ok) {
      going = !callsIntoJavaScript(env_, probe_);
      napi_close_handle_scope(env_, scope);
    }
  }
  if (going) going_.store(true);
  return going;
}

namespace {

// A helper thread and the task it runs; all of it under helpersMutex.
struct HelperThread {
  std::condition_variable wake;
  std::function<void()> task;  // empty while idle
  std::shared_ptr<HelperTask> done;
};

std::mutex helpersMutex;
// Never destroyed: a helper may still be ending while the process exits.
auto& idleHelpers = *new std::vector<HelperThread*>;

// A helper wakes after kHelperIdle to end, running the module's code: the module stays loaded
// from the first helper on, even once every environment that loaded it has gone.
void keepModuleLoaded() {
  static bool const kept = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&keepModuleLoaded), &info) == 0 || info.dli_fname == nullptr)
      return false;
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
  }();
  static_cast<void>(kept);
}

void serveTasks(HelperThread* helper) {
  {
    std::unique_lock<std::mutex> lock(helpersMutex);
    for (;;) {
      if (!helper->wake.wait_for(lock, kHelperIdle,
                                 [helper] { return static_cast<bool>(helper->task); })) {
        // Still among the idle ones: a helper is taken from there and given its task at once.
        idleHelpers.erase(std::find(idleHelpers.begin(), idleHelpers.end(), helper));
        break;
      }
      std::function<void()> task = std::move(helper->task);
      std::shared_ptr<HelperTask> const done = std::move(helper->done);
      helper->task = nullptr;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      // Idle again before the caller learns that its task is done, so that its next call finds
      // this thread instead of making another.
      idleHelpers.push_back(helper);
      lock.unlock();
      done->finish();
      lock.lock();
    }
  }
  delete helper;
}

}  // namespace

void HelperTask::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

bool HelperTask::waitFor(std::chrono::milliseconds time) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, time, [this] { return finished_; });
}

std::shared_ptr<HelperTask> runOnHelperThread(std::function<void()> task) {
  auto done = std::make_shared<HelperTask>();
  std::unique_lock<std::mutex> lock(helpersMutex);
  if (!idleHelpers.empty()) {
    HelperThread* const helper = idleHelpers.back();
    idleHelpers.pop_back();
    helper->task = std::move(task);
    helper->done = done;
    // Under the lock: once it is let go the helper may see its task, run it, idle out and be gone.
    helper->wake.notify_one();
    return done;
  }
  lock.unlock();
  keepModuleLoaded();
  auto made = std::make_unique<HelperThread>();
  made->task = std::move(task);
  made->done = done;
  try {
    std::thread(serveTasks, made.get()).detach();
  } catch (std::system_error const&) {
    return nullptr;
  }
  made.release();
  return done;
}

std::int64_t limitArgument(Napi::CallbackInfo const& info, std::size_t i) {
  if (info.Length() <= i || isAbsentOrFalse(info[i])) return -1;
  constexpr std::int64_t kBeyondEveryLimit = std::int64_t(1) << 53;
  std::int64_t const limit = toInt64(info[i]);
  return limit >= kBeyondEveryLimit ? -1 : limit;
}

bool V8AsyncWork::shouldContinue(Napi::Env, Napi::Value) { return false; }
void V8AsyncWork::afterRun(Napi::Env) {}

void V8AsyncWork::queue(Napi::Env env, std::unique_ptr<V8AsyncWork> job, Napi::Function callback,
                        Napi::Value data, std::shared_ptr<std::atomic<bool>> const& stop) {
  callback.Set("__data", data);
  auto request = std::make_unique<AsyncWorkRequest>();
  request->job = std::move(job);
  request->callback = Napi::Persistent(callback);
  if (data.IsObject() || data.IsFunction())
    request->data = Napi::Reference<Napi::Value>::New(data, 1);
  if (!queueRun(env, request.get())) throw Napi::Error::New(env, "could not queue background work");
  request->inFlight = stopAtTeardown(env, stop, &request->work);
  request.release();
}

}  // namespace nodekolv_addon
