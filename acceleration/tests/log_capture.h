// Captures the planner's log records for a test: severity, channel and message of each record.
#ifndef ACCELERATION_TESTS_LOG_CAPTURE_H_
#define ACCELERATION_TESTS_LOG_CAPTURE_H_

#include <algorithm>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct LogRecord {
  boost::log::trivial::severity_level severity;
  std::string channel;
  std::string message;
};

// The sink registers with the process-wide logging core on construction and leaves it on
// destruction, so an object captures the records that pass the core's filter during its lifetime.
// Two live captures both receive each such record.
class LogCapture {
 public:
  LogCapture()
      : backend_(boost::make_shared<Backend>()), sink_(boost::make_shared<Sink>(backend_)) {
    boost::log::core::get()->add_sink(sink_);
  }
  // The core holds its own reference to the sink, so without this call capturing would go on after
  // the object is gone.
  ~LogCapture() { boost::log::core::get()->remove_sink(sink_); }

  std::vector<LogRecord> records() const {
    std::lock_guard<std::mutex> lock(backend_->mutex);
    // Returns a copy made under the lock, so callers can walk it while logging continues.
    return backend_->records;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(backend_->mutex);
    backend_->records.clear();
  }
  // Messages at one severity, in order.
  std::vector<std::string> messages(boost::log::trivial::severity_level sev) const {
    std::vector<std::string> out;
    for (const auto& r : records())
      if (r.severity == sev) out.push_back(r.message);
    return out;
  }
  bool contains(boost::log::trivial::severity_level sev, const std::string& text) const {
    const auto m = messages(sev);
    // Compares the whole message; a substring does not match.
    return std::find(m.begin(), m.end(), text) != m.end();
  }
  std::size_t count(boost::log::trivial::severity_level sev, const std::string& text) const {
    const auto m = messages(sev);
    return static_cast<std::size_t>(std::count(m.begin(), m.end(), text));
  }

 private:
  struct Backend : boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
    void consume(const boost::log::record_view& rec) {
      LogRecord r;
      if (auto s = boost::log::extract<boost::log::trivial::severity_level>("Severity", rec))
        r.severity = *s;
      // A record without a channel is kept, with channel left empty.
      if (auto c = boost::log::extract<std::string>("Channel", rec)) r.channel = *c;
      if (auto m = rec[boost::log::expressions::smessage]) r.message = *m;
      // The frontend already serializes consume calls; this mutex guards records against the
      // readers above, which bypass the frontend.
      std::lock_guard<std::mutex> lock(mutex);
      records.push_back(std::move(r));
    }
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
  };
  using Sink = boost::log::sinks::synchronous_sink<Backend>;
  boost::shared_ptr<Backend> backend_;
  boost::shared_ptr<Sink> sink_;
};

#endif  // ACCELERATION_TESTS_LOG_CAPTURE_H_
