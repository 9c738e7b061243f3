// The JavaScript class PrinterFinder (tressolin::PrinterFinder): credentials, discovery, lookup by
// IP address, and connecting to a printer described by a PrinterInfo. `PrinterFinder()` without
// `new` makes one too; arguments are ignored.
//
//   setClientSecret(secret), setGallivexInfo(username, token), clearGallivexInfo(),
//   setUsernameOnly(username)
//   findPrinters(callback)       Promise of null when this search ends; callback(PrinterInfo) per
//                                printer found (only while this is the finder's latest search)
//   stopFindingPrinters()        Promise of null once the search has stopped
//   findByIp(ip)                 Promise of a PrinterInfo
//   connectPrinter(info)         Promise of [Promise of a Printer, Promise of the auth info
//                                or null]
//   reconnectPrinter(info, auth) Promise of a Printer; auth a text, or undefined/null
//
// Nothing here waits on the JavaScript thread: discovery, connecting and reconnecting run on
// threads of their own, which hold what they need (a share of the finder, a copy of the record).
#ifndef TRESSOLIN_NODE_PRINTER_FINDER_WRAPPER_H
#define TRESSOLIN_NODE_PRINTER_FINDER_WRAPPER_H

#include <napi.h>

#include <boost/thread/future.hpp>
#include <memory>

#include "bridge.h"
#include "tressolin/printer_info.h"

namespace tressolin {
class PrinterFinder;
}

namespace tressolin_node {

class PrinterFinderWrapper {
 public:
  PrinterFinderWrapper();
  ~PrinterFinderWrapper();

  // Makes the class and sets it on `exports` as "PrinterFinder".
  static void Init(Napi::Env env, Napi::Object exports);

 private:
  static napi_value New(napi_env env, napi_callback_info info);
  static napi_value SetClientSecret(napi_env env, napi_callback_info info);
  static napi_value SetGallivexInfo(napi_env env, napi_callback_info info);
  static napi_value ClearGallivexInfo(napi_env env, napi_callback_info info);
  static napi_value SetUsernameOnly(napi_env env, napi_callback_info info);
  static napi_value FindPrinters(napi_env env, napi_callback_info info);
  static napi_value FindByIp(napi_env env, napi_callback_info info);
  static napi_value StopFindingPrinters(napi_env env, napi_callback_info info);
  static napi_value ConnectPrinter(napi_env env, napi_callback_info info);
  static napi_value ReconnectPrinter(napi_env env, napi_callback_info info);

  static PrinterFinderWrapper& unwrap(Napi::Value value);
  // Stops the search, after a findPrinters whose thread has not yet started it.
  boost::future<void> stopInOrder();

  std::shared_ptr<tressolin::PrinterFinder> finder_;
  std::shared_ptr<CallbackHelper<tressolin::PrinterInfo>> discoveryHelper_;
  // findPrinters and stopFindingPrinters run on threads of their own but reach the finder in the
  // script's order: each waits until the previous call has been made. JavaScript thread only.
  boost::shared_future<void> lastCall_;
};

}  // namespace tressolin_node

#endif  // TRESSOLIN_NODE_PRINTER_FINDER_WRAPPER_H
