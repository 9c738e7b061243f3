// One connected printer.
//
// A printer is created asynchronously: a create function copies its arguments, starts a connect
// thread and returns a future at once. The connect thread opens the connection, passes the cloud
// relay's packet ("auth_packet") when asked to, performs the "handshake", reads the printer's API
// version from its reply, authenticates with an access token ("authenticate") when asked to, and
// only then builds the printer. Every failure on the way (a bad address, a refused connection, an
// error reply, a malformed "api_version", a failed token, a printer that does not answer within
// the creation time limit, 30 s by default: `PrinterInit::creationTimeout`) ends up in the future,
// and the connection is closed before the future becomes ready.
//
// The printer's methods are the version-gated method objects of its base, one per catalogue method
// (`printer->Ping()`, `printer->Authorize.isSupported()`); its incoming messages reach callbacks set
// through the notification members (`printer->stateNotification.setCallback(...)`).
//
// Threads: callbacks run on the connection's service thread. `disconnect` and the destruction of
// the printer wait for that thread, so never call `disconnect` there; releasing the last reference
// there is tolerated (the teardown then finishes once the callback has returned), but costs the
// callback's thread its wait-free return.
#ifndef TRESSOLIN_PRINTER_H
#define TRESSOLIN_PRINTER_H

#include <boost/thread/future.hpp>
#include <json/value.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "printer_codegen.h"  // generated: tressolin::PrinterCodegen
#include "tressolin/connection.h"  // ConnectionLimits

namespace tressolin {

struct PrinterPrivate;
class Printer;

// The creation record, copied into the connect thread.
struct PrinterInit {
  std::string address;
  bool tokenAuth = false;   // "authenticate" with `token` after the handshake
  bool packetAuth = false;  // "auth_packet" with `authPacket` before the handshake
  boost::shared_future<std::string> token;
  Json::Value authPacket;
  // Receives the handshake reply, before the token is awaited (so the token may be computed from
  // it); empty unless the creation came through handshakeTokenAuth.
  std::shared_ptr<boost::promise<Json::Value>> handshakeResult;
  // The connection's limits (connect time, liveness of calls).
  ConnectionLimits limits;
  // Creation fails with std::runtime_error "Printer creation timed out: ..." when the connect, the
  // relay packet, the handshake and the authentication have not all been answered within this
  // time. The wait for the caller's token is not counted: it is the caller's to bound.
  std::chrono::milliseconds creationTimeout{30000};
};

class Printer : public PrinterCodegen {
 public:
  using Future = boost::future<std::shared_ptr<Printer>>;

  static Future createNoAuth(std::string const& address);
  static Future createPacketAuth(std::string const& address, Json::Value const& authPacket);
  static Future createTokenAuth(std::string const& address, boost::future<std::string>&& token);
  static Future createTokenAuth(std::string const& address, std::string const& token);
  // Second: the handshake reply, ready before the token is awaited. If creation fails before the
  // handshake it ends in boost::broken_promise once the printer future is released; so wait on
  // the printer future, not on this one alone.
  static std::pair<Future, boost::future<Json::Value>> handshakeTokenAuth(
      std::string const& address, boost::future<std::string>&& token);

  // Runs on the connect thread; `state` is connected and carries its API version.
  explicit Printer(std::shared_ptr<PrinterPrivate> state);
  Printer(Printer const&) = delete;
  Printer& operator=(Printer const&) = delete;
  virtual ~Printer();

  // Ends the connection: disconnectEvent becomes ready (without an exception unless it had
  // already failed), later calls fail in their futures with "Invalid JsonRpcOutputStream". Calls
  // already waiting stay pending until the printer is destroyed. Repeating it does nothing.
  void disconnect();
  bool isConnected() const;
  std::string address() const;
  std::vector<unsigned> apiVersion() const;

  // Ready when the connection ends: without an exception after disconnect() or teardown, with
  // the cause when it ended by itself (the printer closed it, a socket error, ...).
  boost::shared_future<void> disconnectEvent;

 private:
  void setPrivate();
  // The printer's own readers of "get_raw" and "get_term": the bytes that follow every "get_raw"
  // belong to a download and must be taken off the stream whoever else listens.
  void setGetCallbacks();

  std::shared_ptr<PrinterPrivate> printerPrivate;
};

// Starts the connect thread for `init` and returns the future of its printer.
Printer::Future createPrinter(PrinterInit const& init);

}  // namespace tressolin

#endif  // TRESSOLIN_PRINTER_H
