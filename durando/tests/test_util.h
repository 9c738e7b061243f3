// Shared helpers of the simulator's tests: fixture configurations, temporary toolpath files and a
// captured log.
#ifndef DURANDO_TESTS_TEST_UTIL_H_
#define DURANDO_TESTS_TEST_UTIL_H_

#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace durando_test {

Json::Value Fixture(const std::string& name);  // acceleration/tests/fixtures/<name>.json

class TempFile {
 public:
  explicit TempFile(const std::string& text);
  ~TempFile();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A generated cube toolpath (small), made once per test program.
const std::string& CubeToolpath();

// Runs the timing kind and answers the printed duration.
double Estimate(const Json::Value& config, const std::string& toolpath, bool real_world = false);

// Collects the text of every log record while it lives (no filter of its own).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Records() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace durando_test

#endif  // DURANDO_TESTS_TEST_UTIL_H_
