#include "async_work.h"

#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

namespace nodekolv_addon {

namespace {

// What an environment's work must be stopped by when it goes.
struct Teardown {
  bool down = false;
  std::vector<std::weak_ptr<std::atomic<bool>>> flags;
  std::size_t pruneAt = 64;
};

// Environments of the process (the main thread's and workers'), each on its own thread. Never
// destroyed: a worker's environment may go while the process runs its exit.
std::mutex teardownMutex;
auto& teardowns = *new std::unordered_map<napi_env, Teardown>;

void raiseFlags(napi_env env) {
  std::lock_guard<std::mutex> lock(teardownMutex);
  auto const found = teardowns.find(env);
  if (found == teardowns.end()) return;
  found->second.down = true;
  for (auto const& weak : found->second.flags)
    if (auto flag = weak.lock()) flag->store(true);
  found->second.flags.clear();
}

Napi::Value onProcessExit(Napi::CallbackInfo const& info) {
  raiseFlags(info.Env());
  return info.Env().Undefined();
}

void onCleanup(void* raw) {
  auto* env = static_cast<napi_env>(raw);
  raiseFlags(env);
  std::lock_guard<std::mutex> lock(teardownMutex);
  teardowns.erase(env);
}

// The first time an environment hands over work: its cleanup hook, and a listener of the
// process's "exit" event, which comes first where the host waits for the pool before it runs the
// hooks (Node.js does at process.exit(), and in a worker that exits).
void watchEnvironment(Napi::Env env) {
  if (napi_add_env_cleanup_hook(env, onCleanup, static_cast<napi_env>(env)) != napi_ok) return;
  try {
    Napi::Value const process = env.Global().Get("process");
    if (!process.IsObject()) return;
    Napi::Value const on = process.As<Napi::Object>().Get("on");
    if (!on.IsFunction()) return;
    on.As<Napi::Function>().Call(
        process, {Napi::String::New(env, "exit"),
                  Napi::Function::New(env, onProcessExit, "nodekolvStopBackgroundWork")});
  } catch (Napi::Error const&) {
    // Without the listener the cleanup hook still stops the work, later.
  }
}

struct AsyncWorkRequest {
  napi_async_work work = nullptr;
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

void completeOnJsThread(napi_env env, napi_status status, void* raw) {
  auto* request = static_cast<AsyncWorkRequest*>(raw);
  napi_delete_async_work(env, request->work);
  request->work = nullptr;
  bool again = false;
  // Cancelled runs, and runs that end while the environment goes, call nothing.
  if (status == napi_ok && !tornDown(env)) {
    Napi::Env e(env);
    Napi::HandleScope scope(e);
    try {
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
      raiseUncaught(env, error.Value());
    } catch (std::exception const& error) {
      raiseUncaught(env, Napi::Error::New(e, error.what()).Value());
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

void stopAtTeardown(Napi::Env env, std::shared_ptr<std::atomic<bool>> const& flag) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(teardownMutex);
    auto const found = teardowns.find(env);
    first = found == teardowns.end();
    Teardown& t = first ? teardowns[env] : found->second;
    if (t.down) {
      flag->store(true);
      return;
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
}

bool tornDown(napi_env env) {
  std::lock_guard<std::mutex> lock(teardownMutex);
  auto const found = teardowns.find(env);
  return found != teardowns.end() && found->second.down;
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
                        Napi::Value data) {
  callback.Set("__data", data);
  auto request = std::make_unique<AsyncWorkRequest>();
  request->job = std::move(job);
  request->callback = Napi::Persistent(callback);
  if (data.IsObject() || data.IsFunction())
    request->data = Napi::Reference<Napi::Value>::New(data, 1);
  if (!queueRun(env, request.get())) throw Napi::Error::New(env, "could not queue background work");
  request.release();
}

}  // namespace nodekolv_addon
