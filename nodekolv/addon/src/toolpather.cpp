#include "toolpather.h"

#include <json/value.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <ostream>
#include <utility>

#include "async_work.h"
#include "chunk_stack.h"
#include "kvl/kvl.h"
#include "safefile/standard_output_stream.h"

namespace nodekolv_addon {

ProgressHelper::ProgressHelper(std::function<void(std::string const&)> sink)
    : std::stringbuf(std::ios_base::in | std::ios_base::out), sink_(std::move(sink)) {}

ProgressHelper::~ProgressHelper() = default;

int ProgressHelper::sync() {
  std::string text = str();
  // A flush with nothing written since the last one has nothing to report, and must not replace
  // a text still waiting for delivery.
  if (text.empty()) return 0;
  if (!sink_) throw std::bad_function_call();
  sink_(text);
  str(std::string());
  return 0;
}

std::string describeCurrentException() {
  try {
    throw;
  } catch (std::exception const& e) {
    return std::string("ERROR: (std::exception) ") + e.what();
  } catch (kvl::Exception const& e) {
    return std::string("ERROR: ") + e.message();
  } catch (kvl::ConfigException const& e) {
    return std::string("ERROR: (Config)") + e.message();
  } catch (char const* text) {
    return std::string("ERROR: (char*) ") + (text != nullptr ? text : "");
  } catch (...) {
    return "ERROR: unknown failure";
  }
}

namespace {

// What a job shares with its cancel function, which may outlive it.
struct JobState {
  std::atomic<bool> cancelled{false};
  // A cancel and a slicing run's commit are one decision: a cancel that comes once the run puts
  // its output in place settles nothing, and the run's own end settles the Promise.
  kvl::CommitDecision decision{cancelled};
  bool completed = false;            // JavaScript thread only
  napi_deferred deferred = nullptr;  // null once the Promise is settled
};

// Settles the job's Promise unless a cancel has settled it already.
void settle(napi_env env, JobState& state, bool resolve, napi_value value) {
  napi_deferred const deferred = std::exchange(state.deferred, nullptr);
  if (deferred == nullptr) return;
  if (resolve) {
    napi_resolve_deferred(env, deferred, value);
  } else {
    napi_reject_deferred(env, deferred, value);
  }
}

using StateHandle = std::shared_ptr<JobState>;

Napi::Value cancelJob(Napi::CallbackInfo const& info) {
  return Napi::Value(info.Env(), guarded(info.Env(), [&]() -> napi_value {
                       Napi::Env env = info.Env();
                       auto* handle = static_cast<StateHandle*>(info.Data());
                       if (handle != nullptr && *handle && !(*handle)->completed) {
                         JobState& state = **handle;
                         if (state.decision.cancel())
                           settle(env, state, false, Napi::Error::New(env, "Cancelled").Value());
                       }
                       return env.Undefined();
                     }));
}

Napi::Function makeCancelFunction(Napi::Env env, StateHandle state) {
  auto held = std::make_unique<StateHandle>(std::move(state));
  Napi::Function cancel = Napi::Function::New(env, cancelJob, "cancelFunc", held.get());
  NAPI_THROW_IF_FAILED(
      env,
      napi_add_finalizer(
          env, cancel, held.get(),
          [](napi_env, void* p, void*) { delete static_cast<StateHandle*>(p); }, nullptr, nullptr),
      Napi::Function());
  held.release();
  return cancel;
}

// One job on the worker pool: execute there, then complete on the JavaScript thread.
class Job {
 public:
  virtual ~Job() = default;
  // Pool thread; a failure is caught by the caller and described in errorText.
  virtual void execute() = 0;
  // JavaScript thread, after execute: settles the Promise.
  virtual void complete(Napi::Env env) = 0;
  // JavaScript thread, after complete: frees the job, now or once its progress channel closes.
  virtual void dispose() { delete this; }

  StateHandle state = std::make_shared<JobState>();
  std::string errorText;
  napi_async_work work = nullptr;
  WorkInFlight inFlight;

 protected:
  void rejectWithErrorText(Napi::Env env) {
    settle(env, *state, false, Napi::Error::New(env, errorText).Value());
  }
};

void executeJob(napi_env, void* data) {
  auto* job = static_cast<Job*>(data);
  // Cancelled while it waited for a pool thread (or its environment went): nothing to do.
  if (job->state->cancelled.load()) return;
  try {
    job->execute();
  } catch (...) {
    job->errorText = describeCurrentException();
  }
}

void completeJob(napi_env env, napi_status status, void* data) {
  auto* job = static_cast<Job*>(data);
  napi_delete_async_work(env, job->work);
  job->work = nullptr;
  // A run that ends while the environment goes (stopped by its teardown) settles nothing.
  if (status == napi_ok && !tornDown(env)) {
    Napi::Env e(env);
    try {
      Napi::HandleScope scope(e);
      try {
        job->complete(e);
      } catch (Napi::Error const& error) {
        settle(env, *job->state, false, error.Value());
      } catch (std::exception const& error) {
        settle(env, *job->state, false, Napi::Error::New(e, error.what()).Value());
      }
    } catch (...) {
      // The failure could not be made into a rejection (the environment is going): nobody
      // waits for it, and nothing may leave into the host.
    }
  }
  job->state->completed = true;
  job->dispose();
}

// Queues the job and returns {<promiseKey>: Promise, cancelFunc}.
Napi::Object startJob(Napi::Env env, std::unique_ptr<Job> job, char const* promiseKey) {
  Napi::Object result = Napi::Object::New(env);
  Napi::Function cancel = makeCancelFunction(env, job->state);
  napi_value name = Napi::String::New(env, "nodekolv:slice");
  NAPI_THROW_IF_FAILED(
      env,
      napi_create_async_work(env, nullptr, name, executeJob, completeJob, job.get(), &job->work),
      result);
  napi_value promise = nullptr;
  napi_status status = napi_create_promise(env, &job->state->deferred, &promise);
  if (status == napi_ok) status = napi_queue_async_work(env, job->work);
  if (status != napi_ok) {
    napi_delete_async_work(env, job->work);
    if (job->state->deferred != nullptr) {
      settle(env, *job->state, false,
             Napi::Error::New(env, "could not queue the slicing job").Value());
    }
    throw Napi::Error::New(env, "could not queue the slicing job");
  }
  // The environment's teardown cancels the run, so the process's exit need not wait for it.
  job->inFlight = stopAtTeardown(
      env, std::shared_ptr<std::atomic<bool>>(job->state, &job->state->cancelled), &job->work);
  job.release();  // the pool owns it now; completeJob frees it
  result.Set(promiseKey, Napi::Value(env, promise));
  result.Set("cancelFunc", cancel);
  return result;
}

// The way from a run's progress stream to its JavaScript function. Held by the job and by its
// thread-safe function, either of which can go first: the host finalises the function when the
// environment goes away, perhaps while the run still writes progress on the pool.
struct ProgressChannel {
  // Pool thread: keeps the newest text; queues a delivery unless one is already waiting.
  void post(std::string const& text) {
    std::lock_guard<std::mutex> lock(mutex);
    latest = text;
    if (pending || !open) return;  // a waiting delivery will carry this text
    pending = napi_call_threadsafe_function(function, nullptr, napi_tsfn_nonblocking) == napi_ok;
  }

  // JavaScript thread: calls the progress function with the newest text, if one is waiting.
  void deliver(Napi::Env env) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!pending || finished || progress.IsEmpty()) return;
      text = std::move(latest);
      pending = false;
    }
    Napi::HandleScope scope(env);
    napi_value argument = Napi::String::New(env, text);
    napi_value result = nullptr;
    if (napi_call_function(env, env.Global(), progress.Value(), 1, &argument, &result) != napi_ok) {
      // The job goes on; the host reports the callback's exception as uncaught.
      napi_value error = nullptr;
      if (napi_get_and_clear_last_exception(env, &error) == napi_ok && error != nullptr) {
        napi_fatal_exception(env, error);
      }
    }
  }

  // JavaScript thread: no more deliveries, and the function's reference is dropped.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
    }
    progress.Reset();
  }

  std::mutex mutex;
  std::string latest;
  bool pending = false;   // a text is stored that no delivery has carried yet
  bool open = true;       // the thread-safe function may be called
  bool finished = false;  // deliveries stop
  napi_threadsafe_function function = nullptr;
  Napi::FunctionReference progress;  // JavaScript thread only
};

class SliceJob : public Job {
 public:
  explicit SliceJob(std::string texts[6]) {
    for (int i = 0; i < 6; ++i) texts_[i] = std::move(texts[i]);
  }
  // JavaScript thread. A job that never ran (it could not be queued) still lets its channel go.
  ~SliceJob() override {
    if (progress_) releaseProgress();
  }

  // With a progress function, flushed progress text reaches it on the JavaScript thread; a text
  // that a newer one replaced before delivery is never delivered.
  void openProgress(Napi::Env env, Napi::Function progress) {
    auto channel = std::make_shared<ProgressChannel>();
    channel->progress = Napi::Persistent(progress);
    auto held = std::make_unique<std::shared_ptr<ProgressChannel>>(channel);
    NAPI_THROW_IF_FAILED_VOID(
        env, napi_create_threadsafe_function(
                 env, nullptr, nullptr, Napi::String::New(env, "nodekolv:progress"), 0, 1,
                 held.get(), &SliceJob::onChannelFinalized, channel.get(), &SliceJob::onProgress,
                 &channel->function));
    held.release();
    progress_ = std::move(channel);
  }

  void execute() override {
    std::string const* t = texts_;
    if (!progress_) {
      // Without a progress function the progress goes to the standard output, written as the
      // output file is: a reader that takes nothing ends a line's write at the stall limit, and a
      // cancel, the process's exit or the environment's end stops it within 100 ms. A line that
      // did not arrive is lost with the later ones; the run goes on.
      safefile::StandardOutputStream out(
          {safefile::kStallLimit, [&cancelled = state->cancelled] { return cancelled.load(); }});
      kvl::runVantoliKolv(t[0], t[1], out, state->decision, t[2], t[3], t[4], t[5]);
      return;
    }
    ProgressHelper buffer([this](std::string const& text) { progress_->post(text); });
    std::ostream stream(&buffer);
    kvl::runVantoliKolv(t[0], t[1], stream, state->decision, t[2], t[3], t[4], t[5]);
    stream.flush();
  }

  void complete(Napi::Env env) override {
    if (progress_) {
      // The newest text, if not yet delivered, comes before the outcome.
      progress_->deliver(env);
      releaseProgress();
    }
    if (!errorText.empty()) {
      rejectWithErrorText(env);
    } else {
      settle(env, *state, true, env.Null());
    }
  }

 private:
  void releaseProgress() {
    bool open = false;
    {
      std::lock_guard<std::mutex> lock(progress_->mutex);
      open = std::exchange(progress_->open, false);
    }
    progress_->close();
    if (open) napi_release_threadsafe_function(progress_->function, napi_tsfn_release);
  }

  static void onProgress(napi_env env, napi_value, void* context, void*) {
    if (env == nullptr || tornDown(env)) return;
    try {
      static_cast<ProgressChannel*>(context)->deliver(Napi::Env(env));
    } catch (...) {
      // A text that cannot be made (the environment is going) has nobody to reach.
    }
  }

  static void onChannelFinalized(napi_env, void* data, void*) {
    std::unique_ptr<std::shared_ptr<ProgressChannel>> held(
        static_cast<std::shared_ptr<ProgressChannel>*>(data));
    {
      std::lock_guard<std::mutex> lock((*held)->mutex);
      (*held)->open = false;
    }
    (*held)->close();
  }

  std::string texts_[6];
  std::shared_ptr<ProgressChannel> progress_;
};

class ChunkStackJob : public Job {
 public:
  ChunkStackJob(std::string first, std::string second, int mode)
      : first_(std::move(first)), second_(std::move(second)), mode_(mode) {}

  void execute() override {
    switch (mode_) {
      case 1:
        chunkStack_ = kvl::createBasicSlice(first_, second_, state->cancelled);
        break;
      case 2:
        chunkStack_ = kvl::createRegionedSlice(first_, second_, state->cancelled);
        break;
      default:
        chunkStack_ = kvl::createFilledSlice(first_, second_, state->cancelled);
        break;
    }
  }

  void complete(Napi::Env env) override {
    if (!errorText.empty()) {
      rejectWithErrorText(env);
    } else if (state->deferred != nullptr) {
      settle(env, *state, true, NodeChunkStack::adopt(env, chunkStack_));
    }
  }

 private:
  std::string first_;
  std::string second_;
  int mode_;
  kvl::ChunkStack chunkStack_;
};

void checkArgumentCount(Napi::CallbackInfo const& info) {
  if (info.Length() < 2) {
    throw StringFailure{"Expected at least 2 args; got " + std::to_string(info.Length()) + "\n"};
  }
}

}  // namespace

NodeToolpather::ClassDescription NodeToolpather::describeClass() {
  ClassDescription d;
  d.className = "NodeToolpather";
  d.factory = &NodeToolpather::v8New;
  d.methods = {{"createBasicSlice", &NodeToolpather::v8CreateBasicSlice},
               {"createFilledSlice", &NodeToolpather::v8CreateFilledSlice},
               {"createRegionedSlice", &NodeToolpather::v8CreateRegionedSlice},
               {"getMetaData", &NodeToolpather::v8GetMetaData},
               {"runVantoliKolv", &NodeToolpather::v8RunVantoliKolv}};
  return d;
}

NodeToolpather* NodeToolpather::v8New(Napi::CallbackInfo const&) { return new NodeToolpather; }

Napi::Value NodeToolpather::v8RunVantoliKolv(Napi::CallbackInfo const& info) {
  checkArgumentCount(info);
  Napi::Env env = info.Env();
  std::string texts[6] = {toText(info[0]), toText(info[1])};
  for (std::size_t i = 3; i < 7; ++i) {
    if (i < info.Length() && info[i].IsString())
      texts[i - 1] = info[i].As<Napi::String>().Utf8Value();
  }
  auto job = std::make_unique<SliceJob>(texts);
  if (info.Length() > 2 && info[2].IsFunction()) {
    job->openProgress(env, info[2].As<Napi::Function>());
  }
  return startJob(env, std::move(job), "sliceCompletionPromise");
}

Napi::Value NodeToolpather::v8CreateSlice(Napi::CallbackInfo const& info, int mode) {
  checkArgumentCount(info);
  return startJob(info.Env(),
                  std::make_unique<ChunkStackJob>(toText(info[0]), toText(info[1]), mode),
                  "chunkStackPromise");
}

Napi::Value NodeToolpather::v8CreateBasicSlice(Napi::CallbackInfo const& info) {
  return v8CreateSlice(info, 1);
}
Napi::Value NodeToolpather::v8CreateRegionedSlice(Napi::CallbackInfo const& info) {
  return v8CreateSlice(info, 2);
}
Napi::Value NodeToolpather::v8CreateFilledSlice(Napi::CallbackInfo const& info) {
  return v8CreateSlice(info, 3);
}

Napi::Value NodeToolpather::v8GetMetaData(Napi::CallbackInfo const& info) {
  checkArgumentCount(info);
  std::string const first = toText(info[0]);
  std::string const second = toText(info[1]);
  std::string text;
  // On this thread, which looks whether its environment goes where the library asks its stop (a
  // worker's; the main thread's call is never stopped).
  EnvironmentStop const stop(info.Env());
  try {
    text = kvl::getMetadata(first, second, stop.predicate()).toStyledString();
  } catch (...) {
    if (stop.asked()) throw EnvironmentGoing{};
    throw StringFailure{describeCurrentException()};
  }
  if (stop.asked()) throw EnvironmentGoing{};
  return jsonParse(info.Env(), text);
}

}  // namespace nodekolv_addon
