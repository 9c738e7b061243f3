// A test build of the module: the real module's exports plus `_test`, native hooks that let the
// JavaScript tests and the bridge benchmark drive the bridge, the failure mapping and the
// conversions from native threads without a printer. Never shipped.
#include <json/json.h>
#include <malloc.h>
#include <napi.h>

#include <algorithm>
#include <boost/exception/exception.hpp>
#include <boost/throw_exception.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "class_support.h"
#include "conversions.h"
#include "errors.h"
#include "printer_info_wrapper.h"
#include "printer_wrapper.h"
#include "tressolin/api_version.h"
#include "tressolin/connection.h"
#include "tressolin/printer.h"
#include "tressolin_node.h"

namespace tressolin_node {
namespace {

struct BoostOnly : virtual boost::exception {};  // a Boost exception that is no std::exception

// Throws the native failure named `kind`, as the library would (through boost::throw_exception).
[[noreturn]] void throwKind(std::string const& kind, std::string const& text) {
  if (kind == "disconnected") boost::throw_exception(tressolin::DisconnectedError());
  if (kind == "notSupported") boost::throw_exception(tressolin::MethodNotSupportedError(text));
  if (kind == "runtime") boost::throw_exception(std::runtime_error(text));
  if (kind == "int") throw 42;
  if (kind == "boostOnly") throw BoostOnly();
  throw std::logic_error("unknown failure kind " + kind);
}

double nowNs() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

// Runs `work` on a thread of its own after `delayMs` (now, when negative: on the calling thread).
void later(int delayMs, std::function<void()> work) {
  if (delayMs < 0) {
    work();
    return;
  }
  std::thread([delayMs, work = std::move(work)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    work();
  }).detach();
}

template <typename T>
Napi::Value settleLater(Napi::Env env, int delayMs, std::function<T()> make) {
  auto promise = std::make_shared<boost::promise<T>>();
  Napi::Value result = FutureHelper<T>::watch(env, promise->get_future());
  later(delayMs, [promise, make = std::move(make)] {
    try {
      if constexpr (std::is_void_v<T>) {
        make();
        promise->set_value();
      } else {
        promise->set_value(make());
      }
    } catch (...) {
      promise->set_exception(boost::current_exception());
    }
  });
  return result;
}

// _test.resolve(kind, value, delayMs): a Promise of `value` converted natively to `kind`, settled
// from another thread after delayMs (or from a future that is ready before the call returns, when
// delayMs is negative).
Napi::Value resolve(Napi::CallbackInfo const& info) {
  Napi::Env env = info.Env();
  std::string const kind = toText(info[0]);
  Napi::Value value = info[1];
  int const delay = toInt(info[2]);
  if (kind == "int") return settleLater<int>(env, delay, [v = toInt(value)] { return v; });
  if (kind == "unsigned") {
    auto v = static_cast<unsigned>(static_cast<long long>(toDouble(value)));
    return settleLater<unsigned>(env, delay, [v] { return v; });
  }
  if (kind == "double") return settleLater<double>(env, delay, [v = toDouble(value)] { return v; });
  if (kind == "bool") return settleLater<bool>(env, delay, [v = toBool(value)] { return v; });
  if (kind == "string")
    return settleLater<std::string>(env, delay, [v = toText(value)] { return v; });
  if (kind == "json")
    return settleLater<Json::Value>(env, delay, [v = toJson(value)] { return v; });
  if (kind == "void") return settleLater<void>(env, delay, [] {});
  if (kind == "shared") {
    auto promise = std::make_shared<boost::promise<void>>();
    Napi::Value result = watchShared(env, promise->get_future().share());
    later(delay, [promise] { promise->set_value(); });
    return result;
  }
  if (kind == "bytes") {
    std::string const text = toText(value);
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return settleLater<std::vector<std::uint8_t>>(env, delay, [bytes] { return bytes; });
  }
  throw std::logic_error("unknown result kind " + kind);
}

// _test.printerInfo(uid, address, machineName, connectionType, info, delayMs): a Promise of a
// PrinterInfo object made natively from those fields (info as JSON), settled from another thread.
Napi::Value printerInfo(Napi::CallbackInfo const& info) {
  tressolin::PrinterInfo record;
  record.uid = toText(info[0]);
  record.address = toText(info[1]);
  record.machineName = toText(info[2]);
  record.connectionType = static_cast<tressolin::PrinterInfo::ConnectionType>(toInt(info[3]));
  record.info = toJson(info[4]);
  return settleLater<tressolin::PrinterInfo>(info.Env(), toInt(info[5]),
                                             [record] { return record; });
}

// _test.recordOf(printerInfo): the native record a PrinterInfo object holds, as a plain object.
Napi::Value recordOf(Napi::CallbackInfo const& info) {
  tressolin::PrinterInfo const& record = PrinterInfoWrapper::recordOf(info[0]);
  Napi::Object result = Napi::Object::New(info.Env());
  result.Set("uid", Napi::String::New(info.Env(), record.uid));
  result.Set("address", Napi::String::New(info.Env(), record.address));
  result.Set("machineName", Napi::String::New(info.Env(), record.machineName));
  result.Set("connectionType", Napi::Number::New(info.Env(), record.connectionType));
  result.Set("info", cppToJsType(info.Env(), record.info));
  return result;
}

// _test.reject(kind, text, delayMs): a Promise failed with the native failure `kind`.
Napi::Value reject(Napi::CallbackInfo const& info) {
  std::string const kind = toText(info[0]);
  std::string const text = toText(info[1]);
  return settleLater<int>(info.Env(), toInt(info[2]),
                          [kind, text]() -> int { throwKind(kind, text); });
}

// _test.throwNative(kind, text): a binding whose body fails natively.
napi_value throwNative(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    throwKind(toText(info[0]), toText(info[1]));
  });
}

// _test.argument(kind, value): what the argument conversion of `kind` makes of `value`: texts and
// numbers as themselves, JSON as the compact text sent to a printer, optional kinds as
// {given, value}.
Napi::Value argument(Napi::CallbackInfo const& info) {
  Napi::Env env = info.Env();
  std::string const kind = toText(info[0]);
  Napi::Value value = info[1];
  if (kind == "text") return Napi::String::New(env, toText(value));
  if (kind == "int") return Napi::Number::New(env, toInt(value));
  if (kind == "unsigned") return Napi::Number::New(env, toUnsigned(value));
  if (kind == "double") return Napi::Number::New(env, toDouble(value));
  if (kind == "bool") return Napi::Boolean::New(env, toBool(value));
  if (kind == "json") {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Napi::String::New(env, Json::writeString(writer, toJson(value)));
  }
  if (kind == "optionalBool" || kind == "optionalText") {
    Napi::Object result = Napi::Object::New(env);
    if (kind == "optionalBool") {
      auto given = optionalArgument<bool>(value, toBool);
      result.Set("given", given.has_value());
      if (given) result.Set("value", *given);
    } else {
      auto given = optionalArgument<std::string>(value, toText);
      result.Set("given", given.has_value());
      if (given) result.Set("value", *given);
    }
    return result;
  }
  throw std::logic_error("unknown argument kind " + kind);
}

// _test.notCallable(value): the error a binding throws for a callback that is not callable.
Napi::Value notCallable(Napi::CallbackInfo const& info) {
  return ObjectNotCallableException(info.Env(), info[0]);
}

// A callback slot, as a printer's notification member holds one: the JavaScript side owns the
// helper, producer threads hold it weakly. Callback arguments: (producer, sequence, ns since the
// steady clock's epoch when the set was handed in).
using Probe = CallbackHelper<int, int, double>;

class Slot : public Napi::ObjectWrap<Slot> {
 public:
  static Napi::Function Define(Napi::Env env) {
    return DefineClass(env, "Slot",
                       {InstanceMethod("set", &Slot::Set), InstanceMethod("unset", &Slot::Unset),
                        InstanceMethod("push", &Slot::Push), InstanceMethod("fire", &Slot::Fire),
                        InstanceMethod("fireJoined", &Slot::FireJoined)});
  }

  explicit Slot(Napi::CallbackInfo const& info) : Napi::ObjectWrap<Slot>(info) {
    if (info[0].IsFunction())
      helper_ = std::make_shared<Probe>(info.Env(), info[0].As<Napi::Function>());
  }

 private:
  void Set(Napi::CallbackInfo const& info) {
    helper_ = std::make_shared<Probe>(info.Env(), callableArgument(info[0]));
  }
  void Unset(Napi::CallbackInfo const&) { helper_.reset(); }
  // Hands in one set on the JavaScript thread (delivered on a later turn).
  void Push(Napi::CallbackInfo const& info) {
    if (helper_) (*helper_)(-1, toInt(info[0]), nowNs());
  }
  // fire(producers, perProducer[, pauseUs]): producer threads that hand in their sets (pausing
  // between two sets) and end; returns at once.
  void Fire(Napi::CallbackInfo const& info) {
    start(toInt(info[0]), toInt(info[1]), toInt(info[2]), false);
  }
  // The same, returning once every producer has handed in all its sets (none delivered yet).
  void FireJoined(Napi::CallbackInfo const& info) {
    start(toInt(info[0]), toInt(info[1]), 0, true);
  }

  void start(int producers, int perProducer, int pauseUs, bool join) {
    std::weak_ptr<Probe> target = helper_;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([target, p, perProducer, pauseUs] {
        for (int i = 0; i < perProducer; ++i) {
          if (pauseUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
          if (auto helper = target.lock()) (*helper)(p, i, nowNs());
        }
      });
    }
    for (auto& thread : threads) {
      if (join) {
        thread.join();
      } else {
        thread.detach();
      }
    }
  }

  std::shared_ptr<Probe> helper_;
};

// A pool of native threads that settle futures handed to them, for the round-trip benchmark:
// _test.startPool(n); _test.pooled(i) -> Promise of i settled by a pool thread; _test.stopPool().
class Pool {
 public:
  explicit Pool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> guard(lock_);
        wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::unique_ptr<Pool> pool;  // the benchmark runs on the main thread only

// _test.nativePing(printer, total, inFlight): the printer's Ping round trips made from a native
// thread, as a C++ caller makes them, `inFlight` outstanding at a time; a Promise of the elapsed
// nanoseconds.
Napi::Value nativePing(Napi::CallbackInfo const& info) {
  std::shared_ptr<tressolin::Printer> printer = PrinterWrapper::unwrap(info[0]).printer;
  int const total = toInt(info[1]);
  std::size_t const inFlight = static_cast<std::size_t>(std::max(1, toInt(info[2])));
  return settleLater<double>(info.Env(), 0, [printer, total, inFlight] {
    double const started = nowNs();
    std::deque<boost::future<bool>> pending;
    int issued = 0;
    for (; issued < total && pending.size() < inFlight; ++issued)
      pending.push_back(printer->Ping());
    while (!pending.empty()) {
      pending.front().get();
      pending.pop_front();
      if (issued < total) {
        pending.push_back(printer->Ping());
        ++issued;
      }
    }
    return nowNs() - started;
  });
}

// _test.nativeStateNotifications(printer, count): takes the printer's "state_notification"
// natively in place of any callback; a Promise of [ns of the first, ns of the count-th] arrival
// (steady clock, as process.hrtime). The native callback stays until the next set or unset.
Napi::Value nativeStateNotifications(Napi::CallbackInfo const& info) {
  std::shared_ptr<tressolin::Printer> printer = PrinterWrapper::unwrap(info[0]).printer;
  struct Count {
    int wanted = 0;
    int seen = 0;  // the library calls a notification's callback on one thread at a time
    double first = 0;
    boost::promise<Json::Value> done;
  };
  auto count = std::make_shared<Count>();
  count->wanted = std::max(1, toInt(info[1]));
  Napi::Value result = FutureHelper<Json::Value>::watch(info.Env(), count->done.get_future());
  printer->stateNotification.setCallback([count](Json::Value&&) {
    double const now = nowNs();
    if (count->seen == 0) count->first = now;
    if (++count->seen != count->wanted) return;
    Json::Value both(Json::arrayValue);
    both.append(count->first);
    both.append(now);
    count->done.set_value(both);
  });
  return result;
}

}  // namespace

Napi::Object InitTestkit(Napi::Env env, Napi::Object exports) {
  InitModule(env, exports);
  Napi::Object test = Napi::Object::New(env);
  auto wrap = [&](char const* name, Napi::Value (*body)(Napi::CallbackInfo const&)) {
    test.Set(name, Napi::Function::New(
                       env,
                       [body](Napi::CallbackInfo const& info) -> Napi::Value {
                         try {
                           return body(info);
                         } catch (Napi::Error const&) {
                           throw;
                         } catch (...) {
                           ThrowJSError(info.Env(), std::current_exception());
                           return Napi::Value();
                         }
                       },
                       name));
  };
  wrap("resolve", resolve);
  wrap("reject", reject);
  wrap("argument", argument);
  wrap("printerInfo", printerInfo);
  wrap("recordOf", recordOf);
  wrap("notCallable", notCallable);
  wrap("nowNs", [](Napi::CallbackInfo const& info) -> Napi::Value {
    return Napi::Number::New(info.Env(), nowNs());
  });
  wrap("startPool", [](Napi::CallbackInfo const& info) -> Napi::Value {
    pool = std::make_unique<Pool>(toInt(info[0]));
    return info.Env().Undefined();
  });
  wrap("stopPool", [](Napi::CallbackInfo const& info) -> Napi::Value {
    pool.reset();
    return info.Env().Undefined();
  });
  wrap("pooled", [](Napi::CallbackInfo const& info) -> Napi::Value {
    if (!pool) throw std::logic_error("startPool first");
    auto promise = std::make_shared<boost::promise<int>>();
    Napi::Value result = FutureHelper<int>::watch(info.Env(), promise->get_future());
    pool->post([promise, v = toInt(info[0])] { promise->set_value(v); });
    return result;
  });
  // _test.watchStateless(): the Promise of a future without a shared state, to which no
  // continuation can be attached.
  wrap("watchStateless", [](Napi::CallbackInfo const& info) -> Napi::Value {
    return FutureHelper<int>::watch(info.Env(), boost::future<int>());
  });
  // _test.mallocInUse(): the bytes that the C library's allocator has handed out and not had back
  // (mallinfo2: from its arenas and mapped alone), for the log's growth per call.
  wrap("mallocInUse", [](Napi::CallbackInfo const& info) -> Napi::Value {
    struct mallinfo2 const m = mallinfo2();
    return Napi::Number::New(info.Env(), static_cast<double>(m.uordblks + m.hblkhd));
  });
  wrap("nativePing", nativePing);
  wrap("nativeStateNotifications", nativeStateNotifications);
  test.Set("throwNative", rawFunction(env, "throwNative", throwNative));
  test.Set("Slot", Slot::Define(env));
  exports.Set("_test", test);
  return exports;
}

}  // namespace tressolin_node

namespace {
Napi::Object Init(Napi::Env env, Napi::Object exports) {
  return tressolin_node::InitTestkit(env, exports);
}
}  // namespace

NODE_API_MODULE(tressolin_testkit, Init)
