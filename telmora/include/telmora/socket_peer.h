// One end of a connected stream socket with its own service thread, shaped like the printer
// connection: the thread reads the socket in 4096-byte blocks and feeds the endpoint; any thread
// may write. For tests, examples and benchmarks that join two endpoints with a socket pair.
#ifndef TELMORA_SOCKET_PEER_H
#define TELMORA_SOCKET_PEER_H

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "telmora/jsonrpc.h"

class JsonRpcSocketPeer : public JsonRpcOutputStream {
 public:
  // Takes ownership of `fd`.
  explicit JsonRpcSocketPeer(int fd) : fd_(fd) {}
  JsonRpcSocketPeer(JsonRpcSocketPeer const&) = delete;
  JsonRpcSocketPeer& operator=(JsonRpcSocketPeer const&) = delete;
  ~JsonRpcSocketPeer() override {
    stop();
    ::close(fd_);
  }

  // Makes two connected peers of a new socket pair; throws on failure.
  static std::pair<std::shared_ptr<JsonRpcSocketPeer>, std::shared_ptr<JsonRpcSocketPeer>> pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
    }
    return {std::make_shared<JsonRpcSocketPeer>(fds[0]),
            std::make_shared<JsonRpcSocketPeer>(fds[1])};
  }

  // Sees every write before it is sent (one call per message or raw payload). Set before start.
  void setWriteObserver(std::function<void(char const*, unsigned long)> observer) {
    observer_ = std::move(observer);
  }

  // Connects the endpoint to this socket and starts the service thread. Register handlers first.
  // The thread ends at end of file, on a read error, or when feeding throws (kept in failure()).
  void start(std::shared_ptr<JsonRpcSocketPeer> const& self) {
    rpc.setOutputStream(self);
    service_ = std::thread([this] {
      char block[4096];
      for (;;) {
        ssize_t n = ::read(fd_, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        try {
          rpc.feedInput(block, static_cast<unsigned long>(n));
        } catch (std::exception const& e) {
          failure_ = e.what();
          break;
        }
      }
      ended_ = true;
    });
  }

  // Shuts the socket down and joins the service thread; safe to call twice.
  void stop() {
    if (!service_.joinable()) return;
    ::shutdown(fd_, SHUT_RDWR);
    service_.join();
  }

  void write(char const* bytes, unsigned long length) override {
    if (observer_) observer_(bytes, length);
    while (length > 0) {
      ssize_t n = ::send(fd_, bytes, length, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
      bytes += n;
      length -= static_cast<unsigned long>(n);
    }
  }

  bool ended() const { return ended_; }
  // The text of the exception that ended the service thread; read only once ended() is true.
  std::string const& failure() const { return failure_; }

  JsonRpc rpc;  // destroyed after the service thread has ended

 private:
  int fd_;
  std::function<void(char const*, unsigned long)> observer_;
  std::thread service_;
  std::atomic<bool> ended_{false};
  std::string failure_;
};

#endif  // TELMORA_SOCKET_PEER_H
