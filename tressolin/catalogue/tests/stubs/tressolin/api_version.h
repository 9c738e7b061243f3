// Stand-in: API version parsing, its text form and the refusal of a gated method.
#ifndef STUB_TRESSOLIN_API_VERSION_H
#define STUB_TRESSOLIN_API_VERSION_H

#include <stdexcept>
#include <string>
#include <vector>

namespace tressolin {

class MethodNotSupportedError : public std::runtime_error {
 public:
  explicit MethodNotSupportedError(std::string const& text);
};

std::vector<unsigned> VectorVersion(std::string const& text);
std::string versionToString(std::vector<unsigned> const& version);

}  // namespace tressolin

#endif
