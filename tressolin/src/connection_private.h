// The socket behind a Connection: its own I/O loop (run by the service thread) and a stream socket
// of the generic protocol, so one type serves TCP and local sockets.
#ifndef TRESSOLIN_SRC_CONNECTION_PRIVATE_H
#define TRESSOLIN_SRC_CONNECTION_PRIVATE_H

#include <atomic>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/future.hpp>
#include <chrono>
#include <mutex>
#include <string>

#include "tressolin/connection.h"

namespace tressolin {

class Connection::Private {
 public:
  Private() : socket(io) {}

  boost::asio::io_context io;
  boost::asio::generic::stream_protocol::socket socket;
  // The descriptor, fixed once connected. Writes use it directly from any thread, so they never
  // touch the socket object that the service thread's read uses.
  int fd = -1;
  // How long connectTcp waits for the connect to complete; set before it is called.
  std::chrono::milliseconds connectTimeout = ConnectionLimits().connect;
  std::atomic<bool> cancelled{false};
  // The owner's end future; set before the endpoint can write, never changed afterwards.
  boost::shared_future<void> disconnected;

  // Why the connection ended by itself; set before the end future becomes ready.
  void setEndReason(std::string reason) {
    std::lock_guard<std::mutex> lock(reasonMutex_);
    endReason_ = std::move(reason);
  }
  std::string endReason() const {
    std::lock_guard<std::mutex> lock(reasonMutex_);
    return endReason_;
  }

 private:
  mutable std::mutex reasonMutex_;
  std::string endReason_;
};

}  // namespace tressolin

#endif  // TRESSOLIN_SRC_CONNECTION_PRIVATE_H
