/*
 * Lets any thread wake the JavaScript thread and ties the channel's life to Node-API. open() hands
 * over a heap-held shared_ptr, callJs reaches the object through it to run deliver(), and finalize
 * frees it. open_ and tsfn_ change only under lock_, so wakeLocked() never uses a released handle.
 */
#include "bridge.h"

namespace tressolin_node {
namespace detail {

namespace {
using Holder = std::shared_ptr<Wakeup>;
}

void Wakeup::open(Napi::Env env, napi_value function) {
  auto* holder = new Holder(shared_from_this());
  std::lock_guard<std::mutex> guard(lock_);
  // Queue size 0 means no limit, so a non-blocking call is never refused as full; the thread count
  // of 1 is given up by close().
  napi_status status = napi_create_threadsafe_function(
      env, function, nullptr, Napi::String::New(env, "tressolin bridge"), 0, 1, holder,
      &Wakeup::finalize, holder, &Wakeup::callJs, &tsfn_);
  if (status != napi_ok) {
    // Without a created function finalize never runs, so the holder is freed here.
    delete holder;
    NAPI_THROW_IF_FAILED_VOID(env, status);
  }
  open_.store(true, std::memory_order_release);
}

void Wakeup::close() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!open_.load(std::memory_order_relaxed)) return;
  open_.store(false, std::memory_order_release);
  napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
}

bool Wakeup::wakeLocked() {
  if (!open_.load(std::memory_order_relaxed)) return false;
  return napi_call_threadsafe_function(tsfn_, nullptr, napi_tsfn_nonblocking) == napi_ok;
}

void Wakeup::callJs(napi_env env, napi_value function, void* context, void*) {
  if (env == nullptr) return;  // the thread-safe function is being torn down
  Holder& self = *static_cast<Holder*>(context);
  try {
    Napi::HandleScope scope(env);
    self->deliver(Napi::Env(env), Napi::Value(env, function));
  } catch (...) {
    // Nothing may leave into Node-API; a delivery that failed natively has nobody to tell.
  }
}

void Wakeup::finalize(napi_env, void* data, void*) {
  auto* holder = static_cast<Holder*>(data);
  {
    std::lock_guard<std::mutex> guard((*holder)->lock_);
    (*holder)->open_.store(false, std::memory_order_release);
    (*holder)->tsfn_ = nullptr;
  }
  // Done after the guard's block, since this may destroy the object and its mutex.
  delete holder;
}

}  // namespace detail
}  // namespace tressolin_node
