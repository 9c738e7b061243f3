/*
 * Gives the tests their configurations, toolpath files, one-call estimates and a log capture.
 * Boost.Log's core is shared by the whole process: a start-up initialiser filters it down to fatal
 * records, and a LogCapture lifts that filter while it lives and puts it back when it ends.
 */
#include "test_util.h"

#include <unistd.h>

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "durando/acceleration_simulator.h"

namespace durando_test {

namespace {
// Keep the planner's and the simulator's records off the console.
void Quiet() {
  boost::log::core::get()->set_filter(boost::log::trivial::severity >= boost::log::trivial::fatal);
}
const bool kQuiet = (Quiet(), true);
}  // namespace

// Parses the file anew on each call, so a test may alter its copy freely.
Json::Value Fixture(const std::string& name) {
  std::ifstream in(std::string(DURANDO_FIXTURES) + "/" + name + ".json");
  Json::Value v;
  in >> v;
  return v;
}

TempFile::TempFile(const std::string& text) {
  // mkstemp writes the chosen name into this array, so it cannot be a literal.
  char name[] = "/tmp/durando_test.XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::close(fd);
  path_ = name;
  // The unnamed stream closes at the end of the statement, so the text is on disk before the
  // constructor returns.
  std::ofstream(path_, std::ios::binary) << text;
}
TempFile::~TempFile() { std::remove(path_.c_str()); }

const std::string& CubeToolpath() {
  static TempFile file("");
  // Runs once, after the file it writes to exists. A failure is remembered too: later calls throw
  // without trying again.
  static bool made = [] {
    const std::string cmd = std::string("/usr/bin/python3.11 ") + DURANDO_MAKE_TOOLPATH +
                            " --size 6 --layers 4 -o " + file.path();
    return std::system(cmd.c_str()) == 0;
  }();
  if (!made) throw std::runtime_error("make_toolpath.py failed");
  return file.path();
}

double Estimate(const Json::Value& config, const std::string& toolpath, bool real_world) {
  auto out = std::make_shared<std::stringstream>();
  AccelerationSimulator::CalculateTimeEstimate(config, toolpath, out, real_world);
  return std::stod(out->str());
}

namespace {
class Collector
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
 public:
  void consume(const boost::log::record_view& rec) {
    // Records may read the list from the test's thread while another thread logs.
    std::lock_guard<std::mutex> lock(mutex);
    if (auto m = rec[boost::log::aux::default_attribute_names::message()].extract<std::string>())
      records.push_back(*m);
  }
  std::mutex mutex;
  std::vector<std::string> records;
};
}  // namespace

// The backend is declared first because the sink's initialiser uses it.
struct LogCapture::Impl {
  boost::shared_ptr<Collector> backend = boost::make_shared<Collector>();
  boost::shared_ptr<boost::log::sinks::synchronous_sink<Collector>> sink =
      boost::make_shared<boost::log::sinks::synchronous_sink<Collector>>(backend);
};

LogCapture::LogCapture() : impl_(std::make_unique<Impl>()) {
  (void)kQuiet;
  boost::log::core::get()->reset_filter();
  boost::log::core::get()->add_sink(impl_->sink);
}
LogCapture::~LogCapture() {
  boost::log::core::get()->remove_sink(impl_->sink);
  // Restores the quiet filter regardless of other captures, so lifetimes should not overlap.
  Quiet();
}
std::vector<std::string> LogCapture::Records() const {
  std::lock_guard<std::mutex> lock(impl_->backend->mutex);
  return impl_->backend->records;
}

}  // namespace durando_test
