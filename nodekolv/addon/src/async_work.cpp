#include "async_work.h"

#include <exception>
#include <string>

namespace nodekolv_addon {

namespace {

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
  if (status == napi_ok) {  // cancelled runs (environment teardown) call nothing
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

std::int64_t limitArgument(Napi::CallbackInfo const& info, std::size_t i) {
  if (info.Length() <= i || isAbsentOrFalse(info[i])) return -1;
  return toInt64(info[i]);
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
