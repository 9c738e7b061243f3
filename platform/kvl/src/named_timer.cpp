/*
 * Keeps running totals in microseconds by name, so that repeated spans, ready-made amounts and
 * other timers' totals add up.
 */
#include "kvl/named_timer.h"

namespace kvl {

void NamedTimer::start(std::string const& name) { started_[name] = Clock::now(); }

// Without a matching start this does nothing; the start is used up, so a second stop adds nothing.
void NamedTimer::stop(std::string const& name) {
  auto const it = started_.find(name);
  if (it == started_.end()) return;
  times_[name] +=
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - it->second).count();
  started_.erase(it);
}

void NamedTimer::add(std::string const& name, std::int64_t micros) { times_[name] += micros; }

void NamedTimer::merge(NamedTimer const& other) {
  for (auto const& entry : other.times_) times_[entry.first] += entry.second;
}

}  // namespace kvl
