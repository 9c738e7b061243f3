// Writes that never end the caller's process with SIGPIPE. A write to a pipe whose reader has
// gone raises it, and its default action ends the whole process: for the call it is held back on
// this thread, and taken back if the call raised it, so the call sees EPIPE (or the stream's
// error) and the process goes on. A SIGPIPE that was already pending stays pending.
#ifndef SAFEFILE_SRC_NO_SIGPIPE_H
#define SAFEFILE_SRC_NO_SIGPIPE_H

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace safefile {
namespace detail {

template <typename Write>
auto withoutSigpipe(Write&& write) -> decltype(write()) {
  sigset_t pipe, previous, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  sigpending(&pending);
  bool const pendingBefore = sigismember(&pending, SIGPIPE) == 1;
  auto const result = write();
  int const error = errno;
  sigpending(&pending);
  if (!pendingBefore && sigismember(&pending, SIGPIPE) == 1) {
    timespec const now{0, 0};
    ::sigtimedwait(&pipe, nullptr, &now);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return result;
}

}  // namespace detail
}  // namespace safefile

#endif
