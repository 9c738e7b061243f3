// How the Python home and the package directory are derived from the library's directory. Internal
// functions, so this program links the library's objects; it starts no interpreter.
#include "../src/home.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "test_util.h"

using namespace nestora;
using nestora_test::thrownText;

namespace {

TEST(Home, PythonHomeFromBase) {
  EXPECT_EQ(detail::pythonHomeFor("/opt/app/lib"), L"/opt/app");
  EXPECT_EQ(detail::pythonHomeFor("/opt/app/lib/"), L"/opt/app");
  EXPECT_EQ(detail::pythonHomeFor("/opt/app/./lib"), L"/opt/app");
  std::string base1023 = "/" + std::string(1022, 'h') + "/lib";
  EXPECT_EQ(detail::pythonHomeFor(base1023).size(), 1023u);
  std::string base1024 = "/" + std::string(1023, 'h') + "/lib";
  EXPECT_EQ(thrownText([&] { detail::pythonHomeFor(base1024); }), "Python home too long");
  EXPECT_THROW(detail::pythonHomeFor("/opt/\xff/lib"), std::range_error);
  EXPECT_EQ(detail::packageDirFor("/opt/app"), "/opt/app/lib/python3.11/site-packages");
}

}  // namespace
