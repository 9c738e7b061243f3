/*
 * Presents a connected native printer to JavaScript, adding connection state, file transfer and
 * camera frames to the members that the base class contributes. Only native code can make such an
 * object: NewInstance passes a tagged token to the constructor, which refuses other calls. Each
 * method finds its wrapper through unwrap, converts its arguments and calls the shared native
 * printer, with transfers returned as Promises. Progress values and camera frames travel through
 * CallbackHelper objects; an upload's helper is shared by that upload's callbacks, whereas the
 * frame helper belongs to the wrapper and is held weakly by the printer's callback.
 */
#include "printer_wrapper.h"

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "class_support.h"
#include "conversions.h"
#include "errors.h"
#include "module_data.h"
#include "tressolin/api_version.h"
#include "tressolin/printer.h"

namespace tressolin_node {
namespace {

// Ties bindNative in New to unwrapNative in unwrap; both must use the same tag.
constexpr napi_type_tag kTag = {0x8d2f4a61c03b9e57ULL, 0x1e7ab5c94f620d38ULL};
// Tags the External through which NewInstance hands the printer to the constructor: only the
// module can make a Printer.
constexpr napi_type_tag kTokenTag = {0x4b71e90a36cd5f28ULL, 0xa2c8073e5b914df6ULL};

// 128 * 1024. Used by Get only; Put without a block size passes an empty optional and leaves the
// choice to the native printer.
constexpr unsigned long kDefaultGetBlockSize = 131072;

// A block size from JavaScript: a whole number from 1 to 2147483647, checked before any unsigned
// conversion could wrap a negative or huge value into a plausible one.
unsigned long blockSizeArgument(Napi::Value value) {
  double const number = toDouble(value);
  // Written as a negated range test so that NaN, for which every comparison is false, is refused
  // too. 0 and 2147483648 fail the range, and 1.5 fails because its floor is 1.
  if (!(number >= 1 && number <= 2147483647.0) || std::floor(number) != number) {
    throw Napi::RangeError::New(value.Env(),
                                "Block size must be a whole number from 1 to 2147483647");
  }
  // Exact, since the value is whole, and it fits even where unsigned long has 32 bits.
  return static_cast<unsigned long>(number);
}

// Starts an upload; a local file whose size cannot be read is refused with a text that says
// which argument is wrong (the file system's own text names only the path).
template <typename Start>
boost::future<void> startUpload(std::string const& localPath, Start start) {
  // Covers only what `start` throws before it returns; a failure during the transfer stays in the
  // future and keeps its own text.
  try {
    return start();
  } catch (std::filesystem::filesystem_error const& e) {
    throw std::runtime_error("Put: localPath \"" + localPath +
                             "\" cannot be read: " + e.code().message());
  }
}

napi_value ignore(napi_env, napi_callback_info) { return nullptr; }

// Gives `promise` a rejection handler that does nothing. Anything that reads every property of a
// Printer (JSON.stringify, a loop over its keys) makes the disconnect Promise; when the printer
// then ends the connection, a rejection that nobody observes must not end the process. Whoever
// awaits the Promise or chains on it still gets the rejection, and their own chains report it as
// usual.
void observeRejection(Napi::Env env, Napi::Object promise) {
  napi_value handler = nullptr;
  NAPI_THROW_IF_FAILED_VOID(
      env, napi_create_function(env, "ignore", NAPI_AUTO_LENGTH, &ignore, nullptr, &handler));
  // The first argument is undefined, so fulfilment is left alone. The Promise that `then` returns
  // is dropped; it is fulfilled even on rejection, because the handler returns normally.
  promise.Get("then").As<Napi::Function>().Call(promise, {env.Undefined(), handler});
}

}  // namespace

// Gives the base class its object through PrinterWrapper::unwrap, so a call on a foreign `this`
// meets the same tag check as the methods here.
PrinterCodegenWrapper& PrinterCodegenWrapper::holder(Napi::CallbackInfo const& info) {
  return PrinterWrapper::unwrap(info.This());
}

PrinterWrapper::PrinterWrapper(std::shared_ptr<tressolin::Printer> printer)
    : PrinterCodegenWrapper(std::move(printer)) {}

PrinterWrapper::~PrinterWrapper() {
  // Drops this wrapper's share first, while the frame helper still exists; the native printer
  // lives on if someone else holds a share.
  printer.reset();
  disconnectEventPromise_.Reset();
  cameraFrameNotificationCallback_.reset();
}

void PrinterWrapper::Init(Napi::Env env, Napi::Object exports) {
  std::vector<napi_property_descriptor> members;
  // The base class's members and those added below go into one list, because a class gets its
  // prototype members in a single napi_define_class call.
  PrinterCodegenWrapper::addMembers(members);
  auto add = [&members](char const* name, napi_callback method) {
    // napi_default_jsproperty makes the methods writable, enumerable and configurable, so a for-in
    // loop over a Printer lists them too.
    members.push_back(
        {name, nullptr, method, nullptr, nullptr, nullptr, napi_default_jsproperty, nullptr});
  };
  add("disconnect", &Disconnect);
  add("isConnected", &IsConnected);
  add("address", &Address);
  add("apiVersion", &ApiVersion);
  add("Put", &Put);
  add("cancelPut", &CancelPut);
  add("Get", &Get);
  add("setCameraFrameNotification", &SetCameraFrameNotification);
  add("unsetCameraFrameNotification", &UnsetCameraFrameNotification);
  napi_value cls = nullptr;
  NAPI_THROW_IF_FAILED_VOID(env, napi_define_class(env, "Printer", NAPI_AUTO_LENGTH, &New, nullptr,
                                                   members.size(), members.data(), &cls));
  moduleData(env).printer = Napi::Persistent(Napi::Function(env, cls));
  exports.Set("Printer", Napi::Value(env, cls));
}

Napi::Object PrinterWrapper::NewInstance(Napi::Env env,
                                         std::shared_ptr<tressolin::Printer> const& printer) {
  // Points at the caller's shared_ptr itself. New copies that pointer, and with it takes a share,
  // before this function returns, so the token need not own anything.
  auto token = Napi::External<std::shared_ptr<tressolin::Printer>>::New(
      env, const_cast<std::shared_ptr<tressolin::Printer>*>(&printer));
  if (napi_type_tag_object(env, token, &kTokenTag) != napi_ok) throw Napi::Error::New(env);
  // The token is passed twice because New demands exactly two arguments that are the same object.
  return moduleData(env).printer.New({token, token});
}

PrinterWrapper& PrinterWrapper::unwrap(Napi::Value value) {
  return unwrapNative<PrinterWrapper>(value.Env(), value, kTag, "Printer");
}

napi_value PrinterWrapper::New(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    bool fromModule = false;
    // Each test guards the next: the type tag is read only from an External, and the data only
    // after the tag matches. Whatever fails, a call without `new` included, ends at the throw
    // below.
    if (isConstructCall(info) && info.Length() == 2 && info[0].IsExternal() &&
        napi_check_object_type_tag(env, info[0], &kTokenTag, &fromModule) == napi_ok &&
        fromModule && info[1].StrictEquals(info[0])) {
      auto const& printer =
          *info[0].As<Napi::External<std::shared_ptr<tressolin::Printer>>>().Data();
      Napi::Object self = info.This().As<Napi::Object>();
      // An own property of each object, enumerable but without a setter and not configurable, so a
      // script can neither replace nor delete it.
      napi_property_descriptor disconnectEvent = {"disconnectEvent", nullptr, nullptr,
                                                  &DisconnectEvent,  nullptr, nullptr,
                                                  napi_enumerable,   nullptr};
      NAPI_THROW_IF_FAILED(env, napi_define_properties(env, self, 1, &disconnectEvent), nullptr);
      bindNative(info.Env(), self, std::make_unique<PrinterWrapper>(printer), kTag);
      return self;
    }
    throw Napi::Error::New(info.Env(), "Cannot directly instantiate a Printer");
  });
}

napi_value PrinterWrapper::DisconnectEvent(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    PrinterWrapper& self = unwrap(info.This());
    // The Promise is made on the first read and reused, so printer.disconnectEvent ===
    // printer.disconnectEvent holds and the rejection handler is attached once.
    if (self.disconnectEventPromise_.IsEmpty()) {
      Napi::Object promise =
          watchShared(info.Env(), self.printer->disconnectEvent).As<Napi::Object>();
      // A strong reference keeps the Promise alive between reads, until the wrapper is destroyed.
      self.disconnectEventPromise_ = Napi::Persistent(promise);
      observeRejection(info.Env(), promise);
    }
    return self.disconnectEventPromise_.Value();
  });
}

napi_value PrinterWrapper::Disconnect(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    // Calls straight into the printer and returns undefined; a script that wants to know when the
    // connection has ended uses disconnectEvent.
    unwrap(info.This()).printer->disconnect();
    return info.Env().Undefined();
  });
}

napi_value PrinterWrapper::IsConnected(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    return cppToJsType(info.Env(), unwrap(info.This()).printer->isConnected());
  });
}

napi_value PrinterWrapper::Address(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    return cppToJsType(info.Env(), unwrap(info.This()).printer->address());
  });
}

napi_value PrinterWrapper::ApiVersion(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    return cppToJsType(info.Env(),
                       tressolin::versionToString(unwrap(info.This()).printer->apiVersion()));
  });
}

napi_value PrinterWrapper::Put(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    PrinterWrapper& self = unwrap(info.This());
    // The arguments are converted in order before the upload starts, so a bad one throws without
    // anything having been sent.
    int const id = toInt(info[0]);
    std::string const localPath = toPath(info[1], "localPath");
    std::string const remotePath = toText(info[2]);
    bool const sizeGiven = isGiven(info[3]);
    unsigned long const size = sizeGiven ? blockSizeArgument(info[3]) : 0;
    // The two-argument form is conditional: with false the optional is empty and the placeholder 0
    // is ignored, so 0 never goes out as a block size.
    boost::optional<unsigned long const> const blockSize(sizeGiven, size);
    if (!isGiven(info[4])) {
      // Capturing by reference is fine here, since startUpload runs the lambda before it returns.
      return FutureHelper<void>::watch(info.Env(), startUpload(localPath, [&] {
                                         return self.printer->Put(id, localPath, remotePath,
                                                                  blockSize);
                                       }));
    }
    // Refused here rather than failing at every progress call as an uncaught exception.
    Napi::Function callback = callableArgument(info[4]);
    // Owned jointly by the forwarder and the continuation below, not by the wrapper, so several
    // uploads can each report to their own callback.
    auto progress = std::make_shared<CallbackHelper<int>>(info.Env(), callback);
    // Captures the helper strongly, unlike the camera callback: nothing else would keep it alive
    // while the upload reports progress.
    tressolin::Printer::PutMethod::Progress forwarder = [progress](int const&& percent) {
      (*progress)(int(percent));
    };
    // Throws when the upload cannot start; `progress` then goes with this frame, closing its
    // wake-up handle.
    boost::future<void> upload = startUpload(localPath, [&] {
      return self.printer->Put(id, localPath, remotePath, blockSize, std::move(forwarder));
    });
    // Once the upload has ended the progress values already queued are still delivered, and then
    // the helper stops keeping the loop alive.
    return FutureHelper<void>::watch(
        info.Env(), upload.then(boost::launch::sync, [progress](boost::future<void> ended) {
          // Must come before get(), which rethrows the failure of an upload and would skip it,
          // leaving the helper to keep the event loop alive.
          progress->finish();
          ended.get();
        }));
  });
}

napi_value PrinterWrapper::CancelPut(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    PrinterWrapper& self = unwrap(info.This());
    // The number is the id the script gave to Put, which is how the upload to cancel is found.
    self.printer->Put.cancel(toInt(info[0]));
    return info.Env().Undefined();
  });
}

napi_value PrinterWrapper::Get(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    PrinterWrapper& self = unwrap(info.This());
    // The remote path comes first here and the local path second, the reverse of Put's order.
    std::string const remotePath = toText(info[0]);
    std::string const localPath = toPath(info[1], "localPath");
    unsigned long const blockSize =
        isGiven(info[2]) ? blockSizeArgument(info[2]) : kDefaultGetBlockSize;
    // Called without startUpload, so an error thrown at the start keeps its own text.
    return FutureHelper<void>::watch(info.Env(),
                                     self.printer->Get(remotePath, localPath, blockSize));
  });
}

napi_value PrinterWrapper::SetCameraFrameNotification(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    PrinterWrapper& self = unwrap(info.This());
    Napi::Function callback = callableArgument(info[0]);
    using Helper = CallbackHelper<std::vector<std::uint8_t>>;
    // A second call replaces the helper, and the callback registered earlier can no longer lock
    // its weak pointer, so its frames are dropped.
    self.cameraFrameNotificationCallback_ = std::make_shared<Helper>(info.Env(), callback);
    std::weak_ptr<Helper> bridge = self.cameraFrameNotificationCallback_;
    // Were the helper captured strongly, the printer's callback would keep it alive even after the
    // wrapper has let go of it.
    self.printer->setCameraFrameNotification([bridge](std::vector<std::uint8_t>&& frame) {
      if (auto helper = bridge.lock()) (*helper)(std::move(frame));
    });
    return info.Env().Undefined();
  });
}

napi_value PrinterWrapper::UnsetCameraFrameNotification(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    PrinterWrapper& self = unwrap(info.This());
    // The printer is told first and the helper released afterwards; a frame still on its way then
    // finds the weak pointer empty and is discarded.
    self.printer->unsetCameraFrameNotification();
    self.cameraFrameNotificationCallback_.reset();
    return info.Env().Undefined();
  });
}

}  // namespace tressolin_node
