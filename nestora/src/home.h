// Internal: how the Python home and the package directory are derived (exposed for tests).
#ifndef NESTORA_SRC_HOME_H
#define NESTORA_SRC_HOME_H

#include <string>

namespace nestora {
namespace detail {

// The Python home for `base` (the parent of the base directory) as wide text; throws
// std::range_error for a base that is not UTF-8 and std::runtime_error "Python home too long"
// for 1024 wide characters or more.
std::wstring pythonHomeFor(std::string const& base);

// "<home>/lib/python3.X/site-packages": where our own Python packages lie below a home.
std::string packageDirFor(std::string const& home);

// The interpreter's build-time prefix ("/usr" on Debian).
std::string buildPrefix();

}  // namespace detail
}  // namespace nestora

#endif
