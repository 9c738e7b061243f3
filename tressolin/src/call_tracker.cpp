/*
 * Holds the promises of unanswered calls for each endpoint, so that they can be failed together. A
 * connection attaches a tracker; each call finds it, adds its promise and removes it by token once
 * answered, and end() takes what is left. The endpoint map and each tracker have separate mutexes,
 * never held together here, and promises are failed with neither held.
 */
#include "call_tracker.h"

#include <boost/thread/thread.hpp>
#include <vector>

#include "tressolin/connection.h"

namespace tressolin {
namespace {

// This mutex and the map below are never freed, so they still exist for calls made while static
// objects are being destroyed.
std::mutex& registryMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::unordered_map<JsonRpc const*, std::shared_ptr<CallTracker>>& registry() {
  static auto* map = new std::unordered_map<JsonRpc const*, std::shared_ptr<CallTracker>>;
  return *map;
}

void failAll(std::vector<std::shared_ptr<CallTracker::Promise>> const& calls,
             std::string const& reason) {
  for (auto const& promise : calls) {
    try {
      // One exception object per call: a future's waiter and its continuation may copy it on
      // different threads, so calls never share one.
      promise->set_exception(boost::copy_exception(DisconnectedError(reason)));
    } catch (boost::promise_already_satisfied const&) {
      // A send failure got there first.
    }
  }
}

}  // namespace

std::uint64_t CallTracker::add(std::shared_ptr<Promise> promise) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Zero cannot be a real token, because next_ starts at 1.
  if (ended_) return 0;
  std::uint64_t token = next_++;
  calls_.emplace(token, std::move(promise));
  return token;
}

bool CallTracker::remove(std::uint64_t token) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool removed = calls_.erase(token) > 0;
  // Calls taken by end() are not counted: with three tracked and one answered, settled_ stays 1
  // when the other two fail.
  if (removed) ++settled_;
  return removed;
}

std::uint64_t CallTracker::settled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settled_;
}

void CallTracker::end(std::string const& reason) {
  std::vector<std::shared_ptr<Promise>> calls;
  {
    // The promises move out under the lock and are failed after it is released; a continuation
    // calling add() or remove() would otherwise block on this mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return;
    ended_ = true;
    calls.reserve(calls_.size());
    for (auto& entry : calls_) calls.push_back(std::move(entry.second));
    calls_.clear();
  }
  if (calls.empty()) return;
  // end() runs on the service thread (or the disconnecting one); continuations of failed calls
  // must not run there.
  try {
    boost::thread([calls, reason] { failAll(calls, reason); }).detach();
  } catch (boost::thread_resource_error const&) {
    failAll(calls, reason);
  }
}

std::size_t CallTracker::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_.size();
}

std::shared_ptr<CallTracker> CallTracker::find(JsonRpc const* endpoint) {
  std::lock_guard<std::mutex> lock(registryMutex());
  auto it = registry().find(endpoint);
  return it == registry().end() ? nullptr : it->second;
}

std::shared_ptr<CallTracker> CallTracker::attach(JsonRpc const* endpoint) {
  auto tracker = std::make_shared<CallTracker>();
  std::lock_guard<std::mutex> lock(registryMutex());
  // Replaces a tracker left under the same address. Calls that hold the old one keep it alive
  // through their shared_ptr.
  registry()[endpoint] = tracker;
  return tracker;
}

void CallTracker::detach(JsonRpc const* endpoint) {
  std::lock_guard<std::mutex> lock(registryMutex());
  registry().erase(endpoint);
}

}  // namespace tressolin
