// Any sink replaces Boost.Log's default console output; this one drops everything, so test runs
// stay quiet while LogCapture sinks still see every record.
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

namespace {
struct Discard : boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
  void consume(const boost::log::record_view&) {}
};
const bool installed = [] {
  boost::log::core::get()->add_sink(
      boost::make_shared<boost::log::sinks::synchronous_sink<Discard>>());
  return true;
}();
}  // namespace
