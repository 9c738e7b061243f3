// API version parsing, text form and comparison.
#include "tressolin/api_version.h"

#include <boost/throw_exception.hpp>
#include <climits>

namespace tressolin {

MethodNotSupportedError::MethodNotSupportedError(std::string const& text)
    : std::runtime_error("Method unsupported: " + text) {}

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One piece, [begin, end), read as std::stoi reads it, but refusing a negative number. False when
// it does not start with a number or leaves the range 0..INT_MAX.
bool readPiece(char const* begin, char const* end, unsigned& out) {
  char const* p = begin;
  while (p != end && isBlank(*p)) ++p;
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  if (p == end || *p < '0' || *p > '9') return false;
  long long value = 0;
  for (; p != end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT_MAX + 1ll) return false;  // out of range either way; stop before overflow
  }
  if (negative) {
    // "-0" is zero; any other negative component would wrap into a huge unsigned version.
    if (value != 0) return false;
  } else if (value > INT_MAX) {
    return false;
  }
  out = static_cast<unsigned>(value);
  return true;
}

}  // namespace

std::vector<unsigned> VectorVersion(std::string const& text) {
  std::vector<unsigned> version;
  char const* p = text.data();
  char const* const end = p + text.size();
  // Pieces end at a "." or at the end of the text; a final "." starts no piece.
  while (p != end) {
    char const* dot = p;
    while (dot != end && *dot != '.') ++dot;
    unsigned value = 0;
    if (!readPiece(p, dot, value)) {
      BOOST_THROW_EXCEPTION(std::runtime_error("VectorVersion: Bad version string: " + text));
    }
    version.push_back(value);
    p = dot == end ? end : dot + 1;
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
