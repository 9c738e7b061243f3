// Shared helpers of the nestora tests: the interpreter is started once per test process.
#ifndef NESTORA_TESTS_TEST_UTIL_H
#define NESTORA_TESTS_TEST_UTIL_H

#include <Python.h>
#include <gtest/gtest.h>
#include <nestora/nestora.h>

#include <string>

namespace nestora_test {

inline void startInterpreter() {
  static auto token = nestora::get_interpreter_ref();
  (void)token;
}

class Python : public ::testing::Test {
 protected:
  void SetUp() override { startInterpreter(); }
  // Whatever a test did, failures included, the interpreter lock is not left held.
  void TearDown() override { EXPECT_FALSE(PyGILState_Check()) << "interpreter lock left held"; }
};

// Evaluates a Python expression in a fresh namespace (after running `setup`).
inline nestora::Ref eval(std::string const& expression, std::string const& setup = std::string()) {
  nestora::Namespace ns;
  if (!setup.empty()) ns.exec(setup.c_str());
  return ns.eval(expression.c_str());
}

// What a callable throws, as text ("" when nothing).
template <typename F>
std::string thrownText(F&& f) {
  try {
    f();
  } catch (std::exception const& e) {
    return e.what();
  }
  return std::string();
}

}  // namespace nestora_test

#endif
