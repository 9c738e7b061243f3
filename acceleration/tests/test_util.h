// Helpers shared by the planner's tests: fixture loading.
#ifndef ACCELERATION_TESTS_TEST_UTIL_H_
#define ACCELERATION_TESTS_TEST_UTIL_H_

#include <json/json.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

// Malformed text throws with the parser's message, so a broken fixture stops the test instead of
// passing on a null value.
inline Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors))
    throw std::runtime_error("bad test JSON: " + errors);
  return value;
}

inline Json::Value LoadFixture(const std::string& name) {
  std::ifstream in(std::string(VELOMAR_FIXTURES) + "/" + name);
  // Checked before reading, so a missing file is reported by name and not as a parse error on
  // empty text.
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseJson(ss.str());
}

#endif  // ACCELERATION_TESTS_TEST_UTIL_H_
