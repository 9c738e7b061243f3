// The JavaScript class PrinterInfo: one printer's discovery record (tressolin::PrinterInfo), each
// object owning its own copy. Properties uid, address, name (the machine name), connType (the
// connection type's text: "network", "usb", "reflector", "invalid") and info (the other keys, as
// JSON through JSON.stringify and back), each readable and writable. `new PrinterInfo()` and a
// plain call give the empty record.
#ifndef TRESSOLIN_NODE_PRINTER_INFO_WRAPPER_H
#define TRESSOLIN_NODE_PRINTER_INFO_WRAPPER_H

#include <napi.h>

#include "bridge.h"
#include "tressolin/printer_info.h"

namespace tressolin_node {

class PrinterInfoWrapper {
 public:
  explicit PrinterInfoWrapper(tressolin::PrinterInfo const& record) : record_(record) {}

  // Makes the class and sets it on `exports` as "PrinterInfo".
  static void Init(Napi::Env env, Napi::Object exports);
  // A new PrinterInfo object holding a copy of `record`.
  static Napi::Object NewInstance(Napi::Env env, tressolin::PrinterInfo const& record);
  // The record of a PrinterInfo object; a TypeError for any other value (plain objects with the
  // same properties included).
  static tressolin::PrinterInfo const& recordOf(Napi::Value value);

 private:
  static napi_value New(napi_env env, napi_callback_info info);
  static napi_value Get(napi_env env, napi_callback_info info);
  static napi_value Set(napi_env env, napi_callback_info info);

  tressolin::PrinterInfo record_;
};

template <>
struct ToJs<tressolin::PrinterInfo> {
  static Napi::Value convert(Napi::Env env, tressolin::PrinterInfo const& record) {
    return PrinterInfoWrapper::NewInstance(env, record);
  }
};

}  // namespace tressolin_node

#endif  // TRESSOLIN_NODE_PRINTER_INFO_WRAPPER_H
