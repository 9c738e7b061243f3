/*
 * Exposes the native printer finder to JavaScript as a class whose methods convert their arguments
 * on the JavaScript thread and hand back undefined or a Promise. Credential setters and the lookup
 * by address call the finder directly, while searching, connecting and reconnecting go through
 * runDetached, whose future FutureHelper turns into the Promise. Those threads hold a share of the
 * finder and never the wrapper, which may be collected while they run. Searches and stops form a
 * chain through lastCall_: each takes the previous link, publishes its own and releases it once
 * its native call is made.
 */
#include "printer_finder_wrapper.h"

#include <boost/thread/thread.hpp>
#include <utility>

#include "class_support.h"
#include "conversions.h"
#include "errors.h"
#include "module_data.h"
#include "printer_info_wrapper.h"
#include "printer_wrapper.h"
#include "tressolin/log.h"
#include "tressolin/printer.h"
#include "tressolin/printer_finder.h"

namespace tressolin_node {
namespace {

// bindNative in New and unwrapNative in unwrap must be given this same tag, or the class would not
// recognise its own objects.
constexpr napi_type_tag kTag = {0x27c5e8b19f3a6d40ULL, 0x9b03d6f25e81c7a4ULL};

// What connectPrinter's task hands over: the two futures, moved out on the JavaScript thread.
struct Connection {
  boost::future<std::shared_ptr<tressolin::Printer>> printer;
  boost::future<boost::optional<Json::Value>> authInfo;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Runs `work` on a detached thread of its own; the future holds its value or failure.
template <typename T, typename Work>
boost::future<T> runDetached(Work work) {
  // A packaged task stores an exception thrown by `work` in the future, so a failure becomes a
  // rejected Promise instead of ending the thread's process.
  boost::packaged_task<T()> task(std::move(work));
  // The future has to be taken before the task is moved into the thread, since the moved-from task
  // has no shared state left.
  boost::future<T> future = task.get_future();
  // Nobody joins this thread, so `work` must own what it uses; the callers capture shared pointers
  // and copies, not the wrapper.
  boost::thread(std::move(task)).detach();
  return future;
}

// Marks a call of the finder as made (returned or thrown), so the next one in the script's order
// may go.
struct Called {
  std::shared_ptr<boost::promise<void>> promise;
  // Runs on return and on exception alike, so a failing call cannot leave the next one waiting
  // forever. A promise takes a value once, hence one Called per promise.
  ~Called() { promise->set_value(); }
};

}  // namespace

template <>
struct ToJs<ConnectionPtr> {
  // Empties the Connection: both futures are moved out although the pointer is const, so a given
  // Connection can be converted once.
  static Napi::Value convert(Napi::Env env, ConnectionPtr const& connection) {
    Napi::Array both = Napi::Array::New(env, 2);
    both.Set(0u, FutureHelper<std::shared_ptr<tressolin::Printer>>::watch(
                     env, std::move(connection->printer)));
    // With the sync policy the continuation gets no thread of its own; it merely reshapes the
    // value, and `then` consumes the original future.
    both.Set(1u, FutureHelper<Json::Value>::watch(
                     env, connection->authInfo.then(
                              boost::launch::sync,
                              [](boost::future<boost::optional<Json::Value>> ready) {
                                // get() rethrows a failed future, which carries the failure on
                                // into the second Promise. An empty optional becomes a default
                                // Json::Value, that is JSON null.
                                boost::optional<Json::Value> info = ready.get();
                                return info ? *info : Json::Value();
                              })));
    return both;
  }
};

PrinterFinderWrapper::PrinterFinderWrapper()
    : finder_(std::make_shared<tressolin::PrinterFinder>()) {}

PrinterFinderWrapper::~PrinterFinderWrapper() {
  // Collected: nobody can stop its search any more, and the search's thread keeps the native
  // finder (whose destructor would stop it) alive. Stop it without waiting; its Promise settles.
  try {
    // The returned future is dropped. If the search has not been started yet, the stop is queued
    // behind it on a thread that holds its own share of the finder.
    stopInOrder();
  } catch (std::exception const& e) {
    // An exception leaving a destructor would terminate the process, so a failure is logged here,
    // and one that is not a std::exception is swallowed below.
    TRESSOLIN_LOG(Error) << "Could not stop the printer search of a collected PrinterFinder: "
                         << e.what() << std::endl;
  } catch (...) {
  }
  finder_.reset();
  // The search holds this helper only weakly, so from here on its lock() fails and further records
  // are dropped.
  discoveryHelper_.reset();
}

boost::future<void> PrinterFinderWrapper::stopInOrder() {
  boost::shared_future<void> before = lastCall_;
  // With no earlier call, or one already made, the stop is made right here. lastCall_ can stay as
  // it is, because a later findPrinters then has nothing left to wait for.
  if (!before.valid() || before.is_ready()) return finder_->stopFindingPrinters();
  // A search asked for earlier has not started yet: stop it once it has, not before.
  std::shared_ptr<tressolin::PrinterFinder> finder = finder_;
  auto called = std::make_shared<boost::promise<void>>();
  // Published before the thread starts, so a findPrinters that follows at once waits for this
  // stop. For find A, stop, find B the native calls are made in just that order, whichever thread
  // runs first.
  lastCall_ = called->get_future().share();
  return runDetached<void>([finder, before, called]() {
    before.wait();
    boost::future<void> stopped;
    {
      // The inner scope releases the next call as soon as the stop has been requested; the wait
      // for its completion comes after the scope and holds up nobody else.
      Called done{called};
      stopped = finder->stopFindingPrinters();
    }
    // Keeps the outer future pending until the search has really stopped, and passes on a failure
    // of the stop.
    stopped.get();
  });
}

void PrinterFinderWrapper::Init(Napi::Env env, Napi::Object exports) {
  // The entries are not marked static, so they land on the prototype; napi_default_method makes
  // them writable and configurable but not enumerable.
  napi_property_descriptor methods[] = {
      {"setClientSecret", nullptr, &SetClientSecret, nullptr, nullptr, nullptr, napi_default_method,
       nullptr},
      {"setGallivexInfo", nullptr, &SetGallivexInfo, nullptr, nullptr, nullptr, napi_default_method,
       nullptr},
      {"clearGallivexInfo", nullptr, &ClearGallivexInfo, nullptr, nullptr, nullptr,
       napi_default_method, nullptr},
      {"setUsernameOnly", nullptr, &SetUsernameOnly, nullptr, nullptr, nullptr, napi_default_method,
       nullptr},
      {"findPrinters", nullptr, &FindPrinters, nullptr, nullptr, nullptr, napi_default_method,
       nullptr},
      {"findByIp", nullptr, &FindByIp, nullptr, nullptr, nullptr, napi_default_method, nullptr},
      {"stopFindingPrinters", nullptr, &StopFindingPrinters, nullptr, nullptr, nullptr,
       napi_default_method, nullptr},
      {"connectPrinter", nullptr, &ConnectPrinter, nullptr, nullptr, nullptr, napi_default_method,
       nullptr},
      {"reconnectPrinter", nullptr, &ReconnectPrinter, nullptr, nullptr, nullptr,
       napi_default_method, nullptr},
  };
  napi_value cls = nullptr;
  NAPI_THROW_IF_FAILED_VOID(env, napi_define_class(env, "PrinterFinder", NAPI_AUTO_LENGTH, &New,
                                                   nullptr, std::size(methods), methods, &cls));
  // New needs this reference to construct an object when the class is called without `new`.
  moduleData(env).printerFinder = Napi::Persistent(Napi::Function(env, cls));
  exports.Set("PrinterFinder", Napi::Value(env, cls));
}

PrinterFinderWrapper& PrinterFinderWrapper::unwrap(Napi::Value value) {
  return unwrapNative<PrinterFinderWrapper>(value.Env(), value, kTag, "PrinterFinder");
}

napi_value PrinterFinderWrapper::New(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    // A plain call constructs through the stored class, which enters New a second time as a
    // construct call; the arguments are not passed on.
    if (!isConstructCall(info)) return moduleData(info.Env()).printerFinder.New({});
    Napi::Object self = info.This().As<Napi::Object>();
    bindNative(info.Env(), self, std::make_unique<PrinterFinderWrapper>(), kTag);
    return self;
  });
}

napi_value PrinterFinderWrapper::SetClientSecret(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    PrinterFinderWrapper& self = unwrap(info.This());
    self.finder_->setClientSecret(toText(info[0]));
    return info.Env().Undefined();
  });
}

napi_value PrinterFinderWrapper::SetGallivexInfo(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    PrinterFinderWrapper& self = unwrap(info.This());
    // Both texts are converted before the finder is touched, so a token that fails to convert
    // leaves the previous credentials in place.
    std::string const username = toText(info[0]);
    std::string const token = toText(info[1]);
    self.finder_->setGallivexInfo(username, token);
    return info.Env().Undefined();
  });
}

napi_value PrinterFinderWrapper::ClearGallivexInfo(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    unwrap(info.This()).finder_->clearGallivexInfo();
    return info.Env().Undefined();
  });
}

napi_value PrinterFinderWrapper::SetUsernameOnly(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    PrinterFinderWrapper& self = unwrap(info.This());
    self.finder_->setUsernameOnly(toText(info[0]));
    return info.Env().Undefined();
  });
}

napi_value PrinterFinderWrapper::FindPrinters(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    PrinterFinderWrapper& self = unwrap(info.This());
    // Checked before any state changes, so a bad argument neither replaces the current helper nor
    // adds a link to the chain.
    Napi::Function callback = callableArgument(info[0]);
    using Helper = CallbackHelper<tressolin::PrinterInfo>;
    // Replacing the helper drops the previous search's one. That search may still run, but its
    // weak pointer no longer locks, so its records go nowhere.
    self.discoveryHelper_ = std::make_shared<Helper>(info.Env(), callback);
    std::weak_ptr<Helper> bridge = self.discoveryHelper_;
    std::shared_ptr<tressolin::PrinterFinder> finder = self.finder_;
    // The previous link must be read before lastCall_ is overwritten below; otherwise the thread
    // would wait for its own promise and never start.
    boost::shared_future<void> before = self.lastCall_;
    auto called = std::make_shared<boost::promise<void>>();
    self.lastCall_ = called->get_future().share();
    boost::future<void> search = runDetached<void>([finder, bridge, before, called]() {
      // However the search ends, its bridge stops keeping the loop alive; records already queued
      // are still delivered.
      struct Finish {
        std::weak_ptr<Helper> bridge;
        // `finish` is declared first in the lambda and so destroyed last, after ended.get() has
        // returned or thrown. If the helper has been replaced, there is nothing to finish.
        ~Finish() {
          if (auto helper = bridge.lock()) helper->finish();
        }
      } finish{bridge};
      // The finder's first search has no predecessor, and waiting on an invalid future would
      // throw.
      if (before.valid()) before.wait();
      boost::future<void> ended;
      {
        // Released once findPrinters has returned its future, while the search itself goes on.
        // Holding it until the end would block the very stop meant to end the search.
        Called done{called};
        ended = finder->findPrinters([bridge](tressolin::PrinterInfo&& record) {
          if (auto helper = bridge.lock()) (*helper)(std::move(record));
        });
      }
      // Blocks only this thread; a search that fails rethrows here and rejects the Promise.
      ended.get();
    });
    return FutureHelper<void>::watch(info.Env(), std::move(search));
  });
}

napi_value PrinterFinderWrapper::FindByIp(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    PrinterFinderWrapper& self = unwrap(info.This());
    // Not part of the lastCall_ chain: a lookup neither waits for a pending search or stop nor
    // delays one.
    return FutureHelper<tressolin::PrinterInfo>::watch(info.Env(),
                                                       self.finder_->findByIp(toText(info[0])));
  });
}

napi_value PrinterFinderWrapper::StopFindingPrinters(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    return FutureHelper<void>::watch(info.Env(), unwrap(info.This()).stopInOrder());
  });
}

napi_value PrinterFinderWrapper::ConnectPrinter(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    PrinterFinderWrapper& self = unwrap(info.This());
    // Copied on the JavaScript thread, because the script may change or drop the PrinterInfo while
    // the connection is being made. A wrong argument throws here, before a thread exists.
    tressolin::PrinterInfo record = PrinterInfoWrapper::recordOf(info[0]);
    std::shared_ptr<tressolin::PrinterFinder> finder = self.finder_;
    return FutureHelper<ConnectionPtr>::watch(
        info.Env(), runDetached<ConnectionPtr>([finder, record]() {
          // Waits for neither future, so the outer Promise settles once the attempt is under way,
          // and the script can act on the auth info before the printer is ready.
          auto started = finder->connectPrinter(record);
          return std::make_shared<Connection>(
              Connection{std::move(started.first), std::move(started.second)});
        }));
  });
}

napi_value PrinterFinderWrapper::ReconnectPrinter(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    PrinterFinderWrapper& self = unwrap(info.This());
    tressolin::PrinterInfo record = PrinterInfoWrapper::recordOf(info[0]);
    // No auth info (undefined or null) goes out as JSON null, not as the text "undefined"/"null".
    Json::Value authInfo;
    // The text is wrapped as a JSON string, not parsed: "{}" goes out as a two-character string,
    // not as an object.
    if (isGiven(info[1]) && !info[1].IsNull()) authInfo = Json::Value(toText(info[1]));
    std::shared_ptr<tressolin::PrinterFinder> finder = self.finder_;
    return FutureHelper<std::shared_ptr<tressolin::Printer>>::watch(
        info.Env(), runDetached<std::shared_ptr<tressolin::Printer>>([finder, record, authInfo]() {
          // Waits on this thread for the whole reconnect, so the script gets one Promise of the
          // printer rather than a nested pair.
          return finder->reconnectPrinter(record, authInfo).get();
        }));
  });
}

}  // namespace tressolin_node
