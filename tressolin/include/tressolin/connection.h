// A printer connection: the stream socket to the printer's control service (`Connection`) and its
// owner `Communication`, which binds the JSON-RPC endpoint to the socket, runs the service thread
// that reads the socket and feeds the endpoint, and publishes how the connection ended.
//
// Threads: everything the printer sends (replies, notifications, requests, raw payloads) is handled
// on the service thread; requests are written on the threads that make them. `disconnect` and the
// destructor wait for the service thread: never call them from a handler or callback running on it.
#ifndef TRESSOLIN_CONNECTION_H
#define TRESSOLIN_CONNECTION_H

#include <boost/thread/future.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "telmora/jsonrpc.h"
#include "tressolin/export.h"

namespace tressolin {

class Address;

// "Action on disconnected connection": the connection or printer state is gone. When the
// connection ended by itself, reason() says why (the end future's failure text: "End of file",
// the input limit, a printer that stopped answering); otherwise it is empty.
class TRESSOLIN_EXPORT DisconnectedError : public std::runtime_error {
 public:
  DisconnectedError();
  explicit DisconnectedError(std::string reason);
  std::string const& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The time limits of one connection.
struct TRESSOLIN_EXPORT ConnectionLimits {
  // A TCP connect that has not completed by then fails as an invalid address (local sockets
  // connect at once or fail).
  std::chrono::milliseconds connect{10000};
  // Liveness: while calls wait and no reply has come for `idle`, the printer is sent a "ping"; one
  // unanswered after `probe` more ends the connection (reason "printer stopped answering ..."), so
  // every waiting call fails with DisconnectedError. A call the printer works on for long stays
  // waiting as long as the printer answers the probes. Zero `idle` turns the check off.
  std::chrono::milliseconds idle{15000};
  std::chrono::milliseconds probe{15000};
  // A file transfer that makes no progress for this long (no reply to its requests, no block and
  // no "get_term" of a download) fails with an error naming what it waited for, and a download
  // removes its partial file. Zero turns the bound off. Other calls keep no time limit.
  std::chrono::milliseconds transfer{60000};
};

// One stream socket, TCP or local; the output stream of its endpoint.
class TRESSOLIN_EXPORT Connection : public JsonRpcOutputStream {
 public:
  Connection();
  Connection(Connection const&) = delete;
  Connection& operator=(Connection const&) = delete;
  ~Connection() override;  // closes the socket

  // Connects synchronously. A host that is not a numeric IPv4 or IPv6 address (an IPv6 address may
  // carry a "%zone"), or any failure to connect, throws InvalidAddressError "Invalid address:
  // HOST:PORT"; no name is ever looked up. The connect gives up after the connection's connect
  // time-out (ConnectionLimits().connect unless Address::createConnection was given another).
  void connectTcp(std::string const& host, int port);
  // A path over 103 bytes throws boost::system::system_error (ENAMETOOLONG); a failed connect
  // throws boost::system::system_error "connect: <reason>".
  void connectPipe(std::string const& path);

  // Writes every byte, blocking while the socket's buffer is full. Throws DisconnectedError once
  // the connection has ended or has been cancelled (bytes not yet sent are then not sent), and
  // boost::system::system_error "send: <reason>" for a failed send. Safe on any thread; the
  // endpoint keeps one message whole.
  void write(char const* bytes, unsigned long length) override;

  // Stops writing and cancels the pending read. Throws boost::system::system_error "cancel: ..."
  // (EBADF) when the socket is not open.
  void cancel();

  class TRESSOLIN_HIDDEN Private;
  Private& impl() { return *d_; }

 private:
  std::unique_ptr<Private> d_;
};

// The connection of one printer: its endpoint, its socket and its service thread.
class TRESSOLIN_EXPORT Communication {
 public:
  Communication();
  Communication(Communication const&) = delete;
  Communication& operator=(Communication const&) = delete;
  // As disconnect(), then the endpoint goes, answering every call still waiting.
  ~Communication();

  // Connects to `address` and starts the service thread (and the liveness check). Connect errors
  // pass through and nothing is started. Called once: a second call throws std::runtime_error
  // "Communication already connected".
  void connect(Address const& address, ConnectionLimits const& limits = ConnectionLimits());
  // Ends the connection at the owner's request: the end future becomes ready without an exception,
  // calls still waiting fail with DisconnectedError, later writes with JsonRpcInvalidOutputStream.
  // Repeating it does nothing.
  void disconnect();
  // True while a connection is held and it has not ended.
  bool isConnected() const;
  JsonRpc& jsonRpc();
  // As given to connect().
  ConnectionLimits limits() const;

  // The end of the connection: ready without an exception after disconnect() or destruction;
  // failed when the peer closed ("End of file"), the socket failed, a read gave 0 bytes ("0 bytes
  // read"), handling the received bytes threw (that exception), or the printer stopped answering
  // (std::runtime_error "printer stopped answering: ..."). Every call still waiting then fails with
  // DisconnectedError, whose reason() is that failure's text.
  boost::shared_future<void> disconnected;

  class TRESSOLIN_HIDDEN Private;

 private:
  std::shared_ptr<Private> d_;
};

}  // namespace tressolin

#endif  // TRESSOLIN_CONNECTION_H
