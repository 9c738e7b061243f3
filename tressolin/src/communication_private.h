// The inside of a Communication: endpoint, read buffer, service thread and the end of the
// connection. Tests reach readHandler here to drive outcomes a real socket cannot produce.
#ifndef TRESSOLIN_SRC_COMMUNICATION_PRIVATE_H
#define TRESSOLIN_SRC_COMMUNICATION_PRIVATE_H

#include <atomic>
#include <boost/system/error_code.hpp>
#include <boost/thread/future.hpp>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "call_tracker.h"
#include "telmora/jsonrpc.h"
#include "tressolin/connection.h"

namespace tressolin {

class Communication::Private : public std::enable_shared_from_this<Communication::Private> {
 public:
  Private();
  ~Private();

  // Starts a read of up to 4096 bytes into the buffer, completing in readHandler.
  void scheduleReadHandler(std::shared_ptr<Connection> const& connection);
  void readHandler(std::shared_ptr<Connection> const& connection,
                   boost::system::error_code const& error, std::size_t count);
  // The service thread's body.
  void runService(std::shared_ptr<Connection> const& connection);
  // Stops the I/O loop and waits for the service thread (unless called on it).
  // REQUIRES: serviceMutex held.
  void stopService(std::shared_ptr<Connection> const& connection);
  bool onServiceThread() const;  // REQUIRES: serviceMutex held

  // The connection ended by failure: decides the end and shuts the socket down.
  void failed(std::shared_ptr<Connection> const& connection, boost::exception_ptr const& failure);
  // Decides the end future, once: `failure` null for a requested end. A failure also fails the
  // calls still waiting.
  void end(boost::exception_ptr const& failure);
  // disconnect (failing the waiting calls) and destruction (leaving them to the endpoint's
  // teardown).
  void shutdown(bool failWaitingCalls);

  std::shared_ptr<Connection> currentConnection() const;

  // The liveness check's thread: probes a printer that has left calls waiting without a reply,
  // and ends the connection when the probe goes unanswered too.
  void runWatchdog(std::shared_ptr<Connection> const& connection);
  void stopWatchdog();  // REQUIRES: serviceMutex held
  // Sends one "ping" whose reply (any reply) sets probeAnswered. False when it cannot be sent.
  bool sendProbe();

  char buffer[4096];
  JsonRpc endpoint;
  std::shared_ptr<CallTracker> tracker;
  boost::promise<void> endPromise;
  boost::shared_future<void> disconnected;

  std::mutex endMutex;
  bool ended = false;  // GUARDED_BY(endMutex)

  mutable std::mutex connectionMutex;
  std::shared_ptr<Connection> connection;  // GUARDED_BY(connectionMutex)

  std::mutex serviceMutex;  // serialises connect, disconnect and destruction
  std::thread service;      // GUARDED_BY(serviceMutex)

  ConnectionLimits limits;  // set by connect, before the threads start
  std::thread watchdog;     // GUARDED_BY(serviceMutex)
  std::mutex watchdogMutex;
  std::condition_variable watchdogWake;
  bool watchdogStop = false;                         // GUARDED_BY(watchdogMutex)
  std::shared_ptr<std::atomic<bool>> probeAnswered;  // of the probe in flight, if any
  // Set when the owner is destroyed on the service thread itself: the thread then frees this
  // object once its I/O loop has returned.
  std::shared_ptr<Private> selfHold;
};

}  // namespace tressolin

#endif  // TRESSOLIN_SRC_COMMUNICATION_PRIVATE_H
