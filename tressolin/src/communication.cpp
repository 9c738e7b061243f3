// The connection of one printer: the endpoint bound to its socket, the service thread that reads
// the socket in blocks of 4096 bytes and feeds the endpoint, and the end future.
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>
#include <chrono>
#include <string>

#include "communication_private.h"
#include "connection_private.h"
#include "current_failure.h"
#include "tressolin/address.h"

namespace tressolin {
namespace {

std::string failureText(boost::exception_ptr const& failure) {
  try {
    boost::rethrow_exception(failure);
  } catch (std::exception const& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The liveness probe's reply: any answer, an error included, shows the printer still reads and
// writes. The null of a torn-down endpoint is no answer.
class ProbeReply : public JsonRpcCallback {
 public:
  explicit ProbeReply(std::shared_ptr<std::atomic<bool>> answered)
      : answered_(std::move(answered)) {}
  void response(Json::Value const& message) override {
    if (!message.isNull()) answered_->store(true);
  }

 private:
  std::shared_ptr<std::atomic<bool>> answered_;
};

}  // namespace

// ---- Communication::Private

Communication::Private::Private()
    : tracker(CallTracker::attach(&endpoint)), disconnected(endPromise.get_future().share()) {}

Communication::Private::~Private() {
  CallTracker::detach(&endpoint);
  // Members go in reverse order: the endpoint's teardown answers the calls it still holds.
}

std::shared_ptr<Connection> Communication::Private::currentConnection() const {
  std::lock_guard<std::mutex> lock(connectionMutex);
  return connection;
}

bool Communication::Private::onServiceThread() const {
  return service.joinable() && std::this_thread::get_id() == service.get_id();
}

void Communication::Private::end(boost::exception_ptr const& failure) {
  // The failure's text, read while this thread is still the failure's only holder.
  std::string reason;
  if (failure) reason = failureText(failure);
  {
    std::lock_guard<std::mutex> lock(endMutex);
    if (ended) return;
    ended = true;
    if (failure) {
      if (auto held = currentConnection()) held->impl().setEndReason(reason);
      endPromise.set_exception(failure);
    } else {
      endPromise.set_value();
    }
  }
  // A failed connection will never answer: its waiting calls fail now rather than at teardown.
  if (failure) tracker->end(reason);
}

bool Communication::Private::sendProbe() {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  try {
    endpoint.invokeShared("ping", Json::Value(Json::objectValue),
                          std::make_shared<ProbeReply>(answered));
  } catch (...) {
    return false;  // the connection is ending: its end decides what the calls get
  }
  probeAnswered = std::move(answered);
  return true;
}

void Communication::Private::runWatchdog(std::shared_ptr<Connection> const& connection) {
  using Clock = std::chrono::steady_clock;
  auto const tick = std::max(std::chrono::milliseconds(5), std::min(limits.idle, limits.probe) / 4);
  std::uint64_t seen = tracker->settled();
  Clock::time_point quietSince = Clock::now();
  Clock::time_point probeSent;
  bool probing = false;
  std::unique_lock<std::mutex> lock(watchdogMutex);
  while (!watchdogStop && !disconnected.is_ready()) {
    watchdogWake.wait_for(lock, tick);
    if (watchdogStop) break;
    Clock::time_point now = Clock::now();
    std::uint64_t settled = tracker->settled();
    // A reply to any call, a probe answered or nothing to wait for: the printer is not in arrears.
    if (settled != seen || tracker->size() == 0 || (probing && probeAnswered->load())) {
      seen = settled;
      quietSince = now;
      probing = false;
      continue;
    }
    if (!probing) {
      if (now - quietSince < limits.idle) continue;
      lock.unlock();
      probing = sendProbe();
      lock.lock();
      probeSent = now;
      continue;
    }
    if (now - probeSent < limits.probe) continue;
    lock.unlock();
    auto const silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - quietSince);
    failed(connection,
           boost::copy_exception(std::runtime_error(
               "printer stopped answering: no reply for " + std::to_string(silent.count()) +
               " ms, nor to a \"ping\" sent " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::milliseconds>(now - probeSent).count()) +
               " ms ago")));
    return;
  }
}

void Communication::Private::stopWatchdog() {
  {
    std::lock_guard<std::mutex> lock(watchdogMutex);
    watchdogStop = true;
  }
  watchdogWake.notify_all();
  if (watchdog.joinable() && std::this_thread::get_id() != watchdog.get_id()) watchdog.join();
}

void Communication::Private::shutdown(bool failWaitingCalls) {
  std::lock_guard<std::mutex> serviceLock(serviceMutex);
  std::shared_ptr<Connection> held = currentConnection();
  if (held) {
    try {
      held->cancel();
    } catch (boost::system::system_error const&) {
      // The socket is already closed; there is no read to cancel.
    }
  }
  // After the cancel, so that a probe blocked on a full socket gives up.
  stopWatchdog();
  stopService(held);
  if (held) {
    std::lock_guard<std::mutex> lock(connectionMutex);
    connection.reset();
  }
  end(boost::exception_ptr());
  if (failWaitingCalls) tracker->end();
  if (onServiceThread() && !failWaitingCalls) {
    // Destroyed from a handler on its own service thread: the thread is still inside this
    // object's endpoint, so the object goes when the thread's loop has returned.
    service.detach();
    selfHold = shared_from_this();
  }
}

void Communication::Private::scheduleReadHandler(std::shared_ptr<Connection> const& connection) {
  Connection::Private& socket = connection->impl();
  // The handler keeps only a weak hold: the connection lives as long as the service thread that
  // runs its loop.
  std::weak_ptr<Connection> weak = connection;
  socket.socket.async_read_some(
      boost::asio::buffer(buffer, sizeof buffer),
      [this, weak](boost::system::error_code const& error, std::size_t count) {
        if (auto held = weak.lock()) readHandler(held, error, count);
      });
}

void Communication::Private::readHandler(std::shared_ptr<Connection> const& connection,
                                         boost::system::error_code const& error,
                                         std::size_t count) {
  if (error == boost::asio::error::operation_aborted) return;  // cancel(): the owner decides
  if (error) {
    failed(connection, boost::copy_exception(boost::system::system_error(error)));
    return;
  }
  if (count == 0) {
    failed(connection, boost::copy_exception(std::runtime_error("0 bytes read")));
    return;
  }
  try {
    endpoint.feedInput(buffer, count);
    scheduleReadHandler(connection);
  } catch (...) {
    failed(connection, currentFailure());
  }
}

void Communication::Private::failed(std::shared_ptr<Connection> const& connection,
                                    boost::exception_ptr const& failure) {
  end(failure);
  // Nobody reads this socket any more: shut it down so that the printer sees the end too, instead
  // of blocking on a full buffer. The descriptor stays open (writers may still hold it) until the
  // connection goes.
  int fd = connection->impl().fd;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void Communication::Private::runService(std::shared_ptr<Connection> const& connection) {
  try {
    connection->impl().io.run();
    end(boost::exception_ptr());
  } catch (...) {
    end(currentFailure());
  }
}

void Communication::Private::stopService(std::shared_ptr<Connection> const& connection) {
  if (connection) connection->impl().io.stop();
  if (!service.joinable()) return;
  // On the service thread itself the loop ends once the running handler returns; it cannot be
  // waited for here.
  if (onServiceThread()) return;
  service.join();
}

// ---- Communication

Communication::Communication() : d_(std::make_shared<Private>()) {
  disconnected = d_->disconnected;
}

// The endpoint's teardown (with the last reference to the private part) answers the calls still
// waiting with a null message.
Communication::~Communication() { d_->shutdown(false); }

void Communication::connect(Address const& address, ConnectionLimits const& limits) {
  std::lock_guard<std::mutex> serviceLock(d_->serviceMutex);
  if (d_->service.joinable() || d_->currentConnection()) {
    boost::throw_exception(std::runtime_error("Communication already connected"));
  }
  d_->limits = limits;
  std::shared_ptr<Connection> connection(address.createConnection(limits.connect));
  connection->impl().disconnected = disconnected;
  {
    std::lock_guard<std::mutex> lock(d_->connectionMutex);
    d_->connection = connection;
  }
  d_->endpoint.setOutputStream(connection);
  d_->scheduleReadHandler(connection);
  Private* self = d_.get();
  d_->service = std::thread([self, connection] {
    self->runService(connection);
    // Only set by a destructor that ran on this thread: free the object now that nothing of it
    // runs any more.
    std::shared_ptr<Private> last = std::move(self->selfHold);
  });
  if (limits.idle.count() > 0) {
    d_->watchdog = std::thread([self, connection] { self->runWatchdog(connection); });
  }
}

void Communication::disconnect() { d_->shutdown(true); }

bool Communication::isConnected() const {
  return d_->currentConnection() && !disconnected.is_ready();
}

JsonRpc& Communication::jsonRpc() { return d_->endpoint; }

ConnectionLimits Communication::limits() const { return d_->limits; }

}  // namespace tressolin
