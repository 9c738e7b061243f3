// Repeatable background work: a job runs on the host's worker pool, then a JavaScript callback is
// called on the JavaScript thread with the value stored in the callback's "__data" property, and
// the job runs again for as long as it answers that it should continue.
#ifndef NODEKOLV_ADDON_ASYNC_WORK_H
#define NODEKOLV_ADDON_ASYNC_WORK_H

#include <napi.h>

#include <memory>

namespace nodekolv_addon {

class V8AsyncWork {
 public:
  virtual ~V8AsyncWork() = default;
  // One run, on a pool thread; touches no JavaScript value.
  virtual void execute() = 0;
  // On the JavaScript thread, with what the callback returned.
  virtual bool shouldContinue(Napi::Env env, Napi::Value result);

  // Sets callback.__data to `data` and starts the job's first run. The job holds its own
  // reference to `data`, so the object lives while the job does whatever the callback's property
  // holds meanwhile. A failure thrown by `execute`, or by the callback, ends the job and reaches
  // the host as an uncaught exception.
  static void queue(Napi::Env env, std::unique_ptr<V8AsyncWork> job, Napi::Function callback,
                    Napi::Value data);
};

}  // namespace nodekolv_addon

#endif  // NODEKOLV_ADDON_ASYNC_WORK_H
