// The JavaScript class Printer: one connected printer (tressolin::Printer). Its objects are made
// only by the module (connecting through a PrinterFinder); `new Printer()` throws. The generated
// base (printer_codegen_wrapper.h) brings the 112 methods, their support checks and the
// notification setters; this class adds the connection state, file transfers and camera frames:
//
//   disconnectEvent            (per-object getter) the same Promise on every read: null once the
//                              connection ends by disconnect() or teardown, the cause otherwise;
//                              its rejection is observed here, so a read alone ends no process
//   disconnect(), isConnected(), address(), apiVersion()    ("1.8.0"; "" without a version)
//   Put(id, localPath, remotePath, blockSize?, progress?)   Promise of null; progress(percent)
//   cancelPut(id)
//   Get(remotePath, localPath, blockSize = 131072)          Promise of null
//   setCameraFrameNotification(fn), unsetCameraFrameNotification()   fn(ArrayBuffer of a JPEG)
#ifndef TRESSOLIN_NODE_PRINTER_WRAPPER_H
#define TRESSOLIN_NODE_PRINTER_WRAPPER_H

#include <napi.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bridge.h"
#include "printer_codegen_wrapper.h"

namespace tressolin_node {

class PrinterWrapper final : public PrinterCodegenWrapper {
 public:
  explicit PrinterWrapper(std::shared_ptr<tressolin::Printer> printer);
  // Releases the printer first (when this held the last reference, its connection is torn down
  // here), so no forwarder of it runs once the bridges go.
  ~PrinterWrapper() override;

  // Makes the class and sets it on `exports` as "Printer".
  static void Init(Napi::Env env, Napi::Object exports);
  // A new Printer object for `printer`.
  static Napi::Object NewInstance(Napi::Env env,
                                  std::shared_ptr<tressolin::Printer> const& printer);
  // The wrapper of a Printer object; a TypeError for any other value.
  static PrinterWrapper& unwrap(Napi::Value value);

 private:
  friend class PrinterCodegenWrapper;

  static napi_value New(napi_env env, napi_callback_info info);
  static napi_value DisconnectEvent(napi_env env, napi_callback_info info);
  static napi_value Disconnect(napi_env env, napi_callback_info info);
  static napi_value IsConnected(napi_env env, napi_callback_info info);
  static napi_value Address(napi_env env, napi_callback_info info);
  static napi_value ApiVersion(napi_env env, napi_callback_info info);
  static napi_value Put(napi_env env, napi_callback_info info);
  static napi_value CancelPut(napi_env env, napi_callback_info info);
  static napi_value Get(napi_env env, napi_callback_info info);
  static napi_value SetCameraFrameNotification(napi_env env, napi_callback_info info);
  static napi_value UnsetCameraFrameNotification(napi_env env, napi_callback_info info);

  Napi::ObjectReference disconnectEventPromise_;
  std::shared_ptr<CallbackHelper<std::vector<std::uint8_t>>> cameraFrameNotificationCallback_;
};

template <>
struct ToJs<std::shared_ptr<tressolin::Printer>> {
  static Napi::Value convert(Napi::Env env, std::shared_ptr<tressolin::Printer> const& printer) {
    return PrinterWrapper::NewInstance(env, printer);
  }
};

}  // namespace tressolin_node

#endif  // TRESSOLIN_NODE_PRINTER_WRAPPER_H
