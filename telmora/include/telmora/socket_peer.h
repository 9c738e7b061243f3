// One end of a connected stream socket with its own service thread, shaped like the printer
// connection: the thread reads the socket in 4096-byte blocks and feeds the endpoint; any thread
// may write. For tests, examples and benchmarks that join two endpoints with a socket pair.
//
// The peer is owned through shared pointers, and its last one may go on any thread, the service
// thread too: a handler that drops its own peer, or a write of a reply that the peer's owner let go
// meanwhile. Between reads the service thread holds only a weak reference, and a strong one while
// it feeds a block, so on that thread the peer is destroyed only once feedInput has returned. A
// destructor running there lets the thread go instead of joining it, and the thread then touches
// nothing of the peer; on any other thread it shuts the socket down and joins the thread.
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
  // On the service thread (the peer's last reference went there, after a block was fed) the
  // thread is detached, not joined: it ends without touching the peer again.
  ~JsonRpcSocketPeer() override {
    if (servedHere() == this) {
      service_.detach();
    } else {
      stop();
    }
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
  // The thread ends at end of file, on a read error, when feeding throws (kept in failure()), or
  // once the peer is gone. The endpoint holds `self` weakly, as the thread does, so neither keeps
  // the peer alive.
  void start(std::shared_ptr<JsonRpcSocketPeer> const& self) {
    // Input may be waiting: the thread can feed it, and a handler let the caller's reference go,
    // before the thread object is stored. Held here, the peer then goes on this thread, once it is.
    std::shared_ptr<JsonRpcSocketPeer> const keep = self;
    rpc.setOutputStream(self);
    std::weak_ptr<JsonRpcSocketPeer> weak = self;
    // The descriptor is closed only by the destructor, after this thread has been joined or on
    // this thread itself, so the thread never reads a number that has been reused meanwhile.
    int const fd = fd_;
    JsonRpcSocketPeer const* const served = this;  // only compared, never followed
    service_ = std::thread([weak, fd, served] {
      servedHere() = served;
      char block[4096];
      for (;;) {
        ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        std::shared_ptr<JsonRpcSocketPeer> peer = weak.lock();
        if (!peer) return;  // its destructor is running elsewhere and waits for this thread
        if (n <= 0) {
          peer->ended_ = true;
          return;  // `peer` may be the last reference: the destructor then detaches this thread
        }
        try {
          peer->rpc.feedInput(block, static_cast<unsigned long>(n));
        } catch (std::exception const& e) {
          peer->failure_ = e.what();
          peer->ended_ = true;
          return;
        }
        peer.reset();  // the last reference may go here, once the block has been fed
        if (weak.expired()) return;
      }
    });
  }

  // Shuts the socket down and joins the service thread; safe to call twice. Called on the service
  // thread itself (from a handler), it shuts the socket down and returns: the thread ends once the
  // handler has returned, and a later stop() or the destructor on another thread joins it.
  void stop() {
    if (servedHere() == this) {
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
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

  JsonRpc rpc;  // destroyed after the service thread has ended, or on it once it fed its last block

 private:
  // The peer whose service thread the calling thread is, set by that thread before anything else
  // (so it holds before the thread object is stored); null on every other thread.
  static JsonRpcSocketPeer const*& servedHere() {
    static thread_local JsonRpcSocketPeer const* served = nullptr;
    return served;
  }

  int fd_;
  std::function<void(char const*, unsigned long)> observer_;
  std::thread service_;
  std::atomic<bool> ended_{false};
  std::string failure_;
};

#endif  // TELMORA_SOCKET_PEER_H
