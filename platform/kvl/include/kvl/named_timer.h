// Named stopwatches: each name accumulates the microseconds between its start and stop calls
// (steady clock). A value: copy freely, use one object from one thread at a time.
#ifndef KVL_NAMED_TIMER_H
#define KVL_NAMED_TIMER_H

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "kvl/export.h"

namespace kvl {

class KVL_EXPORT NamedTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts (or restarts) the named stopwatch.
  void start(std::string const& name);
  // Adds the time since its start to the name's total; a name that is not running is left alone.
  void stop(std::string const& name);
  // Adds microseconds to the name's total directly.
  void add(std::string const& name, std::int64_t micros);
  // Adds every total of another timer to this one's.
  void merge(NamedTimer const& other);

  // Accumulated time per name, microseconds.
  std::map<std::string, std::int64_t> const& getTimesMicros() const { return times_; }
  // Accumulated time per name in whole milliseconds (cut toward zero). Defined in
  // src/addon_ops.cpp (object library kvl_addon_ops), which the addon and libkvl's tests link.
  std::map<std::string, std::int64_t> getTimesMillis() const;

 private:
  std::map<std::string, Clock::time_point> started_;
  std::map<std::string, std::int64_t> times_;
};

// Times a scope under one name.
class KVL_EXPORT ScopedTimer {
 public:
  ScopedTimer(NamedTimer& timer, std::string name) : timer_(timer), name_(std::move(name)) {
    timer_.start(name_);
  }
  ~ScopedTimer() { timer_.stop(name_); }
  ScopedTimer(ScopedTimer const&) = delete;
  ScopedTimer& operator=(ScopedTimer const&) = delete;

 private:
  NamedTimer& timer_;
  std::string name_;
};

}  // namespace kvl

#endif
