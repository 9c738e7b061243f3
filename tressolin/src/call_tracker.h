// The calls still waiting on one connection, so that they fail when the connection ends instead of
// waiting for a reply that can no longer come. The endpoint keeps its own table of pending calls,
// which only its teardown empties; this one lets the connection fail them as soon as it ends.
#ifndef TRESSOLIN_SRC_CALL_TRACKER_H
#define TRESSOLIN_SRC_CALL_TRACKER_H

#include <json/value.h>

#include <boost/thread/future.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class JsonRpc;

namespace tressolin {

class CallTracker {
 public:
  using Promise = boost::promise<Json::Value>;

  // Tracks a call; 0 when the connection has already ended (the call's write then fails).
  std::uint64_t add(std::shared_ptr<Promise> promise);
  // Stops tracking; false when end() has already taken the call.
  bool remove(std::uint64_t token);
  // Fails every tracked call with DisconnectedError (carrying `reason`), from a thread of its own;
  // later add() calls return 0. Only the first call does anything.
  void end(std::string const& reason = std::string());
  std::size_t size() const;
  // How many tracked calls have been answered (or otherwise settled) so far: the liveness check's
  // sign of a printer at work.
  std::uint64_t settled() const;

  // The tracker of the connection that owns `endpoint`, if any. attach/detach: by that connection.
  static std::shared_ptr<CallTracker> find(JsonRpc const* endpoint);
  static std::shared_ptr<CallTracker> attach(JsonRpc const* endpoint);
  static void detach(JsonRpc const* endpoint);

 private:
  mutable std::mutex mutex_;
  bool ended_ = false;                                                 // GUARDED_BY(mutex_)
  std::uint64_t next_ = 1;                                             // GUARDED_BY(mutex_)
  std::uint64_t settled_ = 0;                                          // GUARDED_BY(mutex_)
  std::unordered_map<std::uint64_t, std::shared_ptr<Promise>> calls_;  // GUARDED_BY(mutex_)
};

}  // namespace tressolin

#endif  // TRESSOLIN_SRC_CALL_TRACKER_H
