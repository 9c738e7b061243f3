// Small, real fakes for the endpoint's interfaces, shared by the telmora tests.
#ifndef TELMORA_TESTS_TEST_SUPPORT_H
#define TELMORA_TESTS_TEST_SUPPORT_H

#include <json/reader.h>
#include <json/writer.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "telmora/function_handlers.h"
#include "telmora/jsonrpc.h"

namespace telmora_test {

// Throws on bad JSON, so a typing error in a test shows up at once instead of as a null value.
// Comments in the text are not collected.
inline Json::Value parse(std::string const& text) {
  Json::Value value;
  Json::Reader reader;
  if (!reader.parse(text, value, false))
    throw std::runtime_error("test JSON does not parse: " + text);
  return value;
}

// The line feed that FastWriter adds is left out, so the text can be compared exactly or spliced
// into a larger message.
inline std::string compact(Json::Value const& value) {
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  return writer.write(value);
}

// Keeps every write call as one string; can be told to fail.
class StringOutput : public JsonRpcOutputStream {
 public:
  // The failure check comes before the append, so a failed write leaves no entry. The lock allows
  // writes from several threads.
  void write(char const* bytes, unsigned long length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failing_) throw std::runtime_error("write failed");
    writes_.emplace_back(bytes, length);
  }
  void setFailing(bool failing) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_ = failing;
  }
  // Returns a copy made under the lock, so a test can walk through it while other threads still
  // write.
  std::vector<std::string> writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  // Every write parsed as one JSON message.
  std::vector<Json::Value> messages() const {
    std::vector<Json::Value> out;
    // Works on the copy without holding the lock. A raw payload that is not JSON makes parse
    // throw, so such tests use writes() instead.
    for (auto const& w : writes()) out.push_back(parse(w));
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.clear();
  }

 private:
  mutable std::mutex mutex_;
  bool failing_ = false;
  std::vector<std::string> writes_;
};

// Handlers made of a function.
using FunctionMethod = JsonRpcFunctionMethod;
using FunctionNotification = JsonRpcFunctionNotification;

// Records every response message it gets (null for an abandoned call).
class RecordingCallback : public JsonRpcCallback {
 public:
  // Several callbacks can share one log, which then shows the order in which they were called. The
  // log is not owned and must outlive the callbacks, including any null answers at teardown.
  explicit RecordingCallback(int tag = 0, std::vector<std::pair<int, Json::Value>>* log = nullptr)
      : tag_(tag), log_(log) {}
  void response(Json::Value const& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
    // The mutex belongs to this callback alone, so callbacks sharing a log must not be answered
    // from different threads at the same time.
    if (log_) log_->emplace_back(tag_, message);
  }
  std::vector<Json::Value> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  int tag_;
  std::vector<std::pair<int, Json::Value>>* log_;
  std::vector<Json::Value> messages_;
};

class FunctionCallback : public JsonRpcCallback {
 public:
  // The function must not be empty, as calling an empty std::function throws.
  explicit FunctionCallback(std::function<void(Json::Value const&)> fn) : fn_(std::move(fn)) {}
  void response(Json::Value const& message) override { fn_(message); }

 private:
  std::function<void(Json::Value const&)> fn_;
};

// The function is moved to the heap under shared ownership, so it can outlive the caller that
// armed it.
inline RawHandler makeRawHandler(std::function<void(char*, unsigned long)> fn) {
  return std::make_shared<std::function<void(char*, unsigned long)>>(std::move(fn));
}

}  // namespace telmora_test

#endif  // TELMORA_TESTS_TEST_SUPPORT_H
