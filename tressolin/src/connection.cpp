// The socket of a printer connection: synchronous connect, writes from any thread, cancel.
#include "tressolin/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>
#include <cerrno>

#include "connection_private.h"
#include "tressolin/address.h"
#include "tressolin/log.h"

namespace tressolin {
namespace {

// Longest local socket path accepted: the smallest limit of the platforms the library runs on.
constexpr std::size_t kMaxPipePath = 103;

// How often a write blocked on a full socket looks again whether the connection has ended.
constexpr int kWritePollMs = 100;

boost::system::system_error systemError(int code, char const* context) {
  return boost::system::system_error(
      boost::system::error_code(code, boost::system::system_category()), context);
}

}  // namespace

DisconnectedError::DisconnectedError() : std::runtime_error("Action on disconnected connection") {}

DisconnectedError::DisconnectedError(std::string reason)
    : std::runtime_error("Action on disconnected connection"), reason_(std::move(reason)) {}

Connection::Connection() : d_(new Private) {}

Connection::~Connection() {
  boost::system::error_code ignored;
  if (d_->socket.is_open()) d_->socket.close(ignored);
}

void Connection::connectTcp(std::string const& host, int port) {
  namespace ip = boost::asio::ip;
  std::string const where = host + ":" + std::to_string(port);
  boost::system::error_code error;
  // Numeric forms only: an IPv6 text (with an optional "%zone"), then dotted IPv4. No name lookup.
  ip::address address = ip::make_address_v6(host, error);
  if (error) address = ip::make_address_v4(host, error);
  if (error || port < 0 || port > 65535) boost::throw_exception(InvalidAddressError(where));

  ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  d_->socket.open(boost::asio::generic::stream_protocol(endpoint.protocol()), error);
  // A host that never answers would hold a blocking connect for minutes: connect without
  // blocking and wait for the outcome at most the connect time-out.
  // (Asio's own connect would wait for the outcome without a limit, so the system's is called.)
  if (!error) d_->socket.non_blocking(true, error);
  if (!error) {
    boost::asio::generic::stream_protocol::endpoint target(endpoint);
    if (::connect(d_->socket.native_handle(), target.data(),
                  static_cast<socklen_t>(target.size())) != 0) {
      error = boost::system::error_code(errno, boost::system::system_category());
    }
    if (error.value() == EINPROGRESS || error.value() == EAGAIN) {
      pollfd done{d_->socket.native_handle(), POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&done, 1,
                       static_cast<int>(std::max<std::chrono::milliseconds::rep>(
                           d_->connectTimeout.count(), 0)));
      } while (ready < 0 && errno == EINTR);
      int code = ETIMEDOUT;
      socklen_t length = sizeof code;
      if (ready > 0 &&
          ::getsockopt(d_->socket.native_handle(), SOL_SOCKET, SO_ERROR, &code, &length) != 0) {
        code = errno;
      }
      error = boost::system::error_code(code, boost::system::system_category());
    }
  }
  if (!error) d_->socket.non_blocking(false, error);
  if (error) {
    d_->socket.close(error);
    boost::throw_exception(InvalidAddressError(where));
  }
  // A request and its raw block go out as two writes; without this the second could wait for
  // the peer's delayed acknowledgement.
  d_->socket.set_option(ip::tcp::no_delay(true), error);
  d_->fd = d_->socket.native_handle();
  TRESSOLIN_LOG(Info) << "Socket connected." << std::endl;
}

void Connection::connectPipe(std::string const& path) {
  if (path.size() > kMaxPipePath) {
    boost::throw_exception(boost::system::system_error(
        boost::system::error_code(ENAMETOOLONG, boost::system::system_category())));
  }
  boost::asio::local::stream_protocol::endpoint endpoint(path);
  boost::system::error_code error;
  d_->socket.open(boost::asio::generic::stream_protocol(endpoint.protocol()), error);
  if (!error) d_->socket.connect(boost::asio::generic::stream_protocol::endpoint(endpoint), error);
  if (error) {
    boost::system::error_code ignored;
    d_->socket.close(ignored);
    boost::throw_exception(boost::system::system_error(error, "connect"));
  }
  d_->fd = d_->socket.native_handle();
  TRESSOLIN_LOG(Info) << "Socket connected." << std::endl;
}

void Connection::write(char const* bytes, unsigned long length) {
  while (length > 0) {
    // A cancelled connection must not report bytes it dropped as written.
    if (d_->cancelled.load()) boost::throw_exception(DisconnectedError());
    if (d_->disconnected.valid() && d_->disconnected.is_ready()) {
      boost::throw_exception(DisconnectedError(d_->endReason()));
    }
    if (d_->fd < 0) boost::throw_exception(systemError(EBADF, "send"));
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE, not a signal that ends the process.
    ssize_t sent = ::send(d_->fd, bytes, length, MSG_NOSIGNAL);
    if (sent < 0) {
      int code = errno;
      if (code == EINTR) continue;
      if (code == EAGAIN || code == EWOULDBLOCK) {
        // The service thread's read made the socket non-blocking: wait for room, looking up now and
        // then in case the connection ends meanwhile.
        pollfd room{d_->fd, POLLOUT, 0};
        ::poll(&room, 1, kWritePollMs);
        continue;
      }
      boost::throw_exception(systemError(code, "send"));
    }
    bytes += sent;
    length -= static_cast<unsigned long>(sent);
  }
}

void Connection::cancel() {
  d_->cancelled.store(true);
  if (!d_->socket.is_open()) boost::throw_exception(systemError(EBADF, "cancel"));
  boost::system::error_code ignored;
  d_->socket.cancel(ignored);
}

}  // namespace tressolin
