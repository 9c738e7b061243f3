// API version parsing, text form and comparison.
#include "tressolin/api_version.h"

#include <boost/throw_exception.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tressolin {

MethodNotSupportedError::MethodNotSupportedError(std::string const& text)
    : std::runtime_error("Method unsupported: " + text) {}

std::vector<unsigned> VectorVersion(std::string const& text) {
  std::vector<unsigned> version;
  // Building a stream costs more than reading a version with it: each thread keeps one.
  thread_local std::istringstream stream;
  thread_local std::string piece;
  stream.clear();
  stream.str(text);
  // A final "." starts no piece; an empty piece anywhere else fails the conversion.
  while (std::getline(stream, piece, '.')) {
    int number = 0;
    try {
      number = std::stoi(piece);
    } catch (std::logic_error const&) {  // invalid_argument or out_of_range
      BOOST_THROW_EXCEPTION(std::runtime_error("VectorVersion: Bad version string: " + text));
    }
    // A negative piece wraps into the unsigned component: -1 is 4294967295.
    version.push_back(static_cast<unsigned>(number));
  }
  return version;
}

std::string versionToString(std::vector<unsigned> const& version) {
  std::string text;
  for (unsigned component : version) {
    if (!text.empty()) text += '.';
    text += std::to_string(component);
  }
  return text;
}

bool versionAtLeast(std::vector<unsigned> const& version, std::vector<unsigned> const& minimum) {
  // std::vector's ordering is exactly the rule: lexicographic, a proper prefix lower.
  return !(version < minimum);
}

}  // namespace tressolin
