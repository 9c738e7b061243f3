// The bound of a file transfer's waits. The printer keeps answering the liveness probe while a
// transfer it has forgotten waits for a block, a term or a reply, so the connection alone never
// ends such a wait: each transfer gives up after `ConnectionLimits::transfer` without progress.
#ifndef TRESSOLIN_SRC_TRANSFER_WAIT_H
#define TRESSOLIN_SRC_TRANSFER_WAIT_H

#include <json/value.h>

#include <boost/thread/future.hpp>
#include <boost/throw_exception.hpp>
#include <chrono>
#include <stdexcept>
#include <string>

namespace tressolin {

inline std::string describeTransferLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// "TRANSFER stalled: no WAITEDFOR within LIMIT".
inline std::runtime_error transferStalled(std::string const& transfer, std::string const& waitedFor,
                                          std::chrono::milliseconds limit) {
  return std::runtime_error(transfer + " stalled: no " + waitedFor + " within " +
                            describeTransferLimit(limit));
}

// The reply to a transfer's request `step`, waited for at most `limit` (without limit when it is
// not positive). The future must be the call layer's own (not a continuation), so that dropping
// it after a time-out does not wait for the reply after all.
inline Json::Value awaitTransferReply(boost::future<Json::Value>& reply,
                                      std::chrono::milliseconds limit, std::string const& transfer,
                                      char const* step) {
  if (limit.count() > 0 &&
      reply.wait_for(boost::chrono::milliseconds(limit.count())) == boost::future_status::timeout) {
    boost::throw_exception(
        transferStalled(transfer, "answer to \"" + std::string(step) + "\"", limit));
  }
  return reply.get();
}

}  // namespace tressolin

#endif  // TRESSOLIN_SRC_TRANSFER_WAIT_H
