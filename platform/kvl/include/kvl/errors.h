// The slicer's own failures. Neither type derives from std::exception, and they are unrelated to
// each other, so a caller can tell a bad configuration from any other slicer failure by the type it
// catches.
#ifndef KVL_ERRORS_H
#define KVL_ERRORS_H

#include <string>

#include "kvl/export.h"

namespace kvl {

// A slicing failure that is not the configuration's fault: a model that cannot be read, has no
// height or would take more than 10 million layers, a malformed orientation text, a reserved text
// that is not empty, a group that cannot be oriented.
class KVL_EXPORT Exception {
 public:
  explicit Exception(std::string message);
  virtual ~Exception();
  char const* message() const noexcept { return message_.c_str(); }

 private:
  std::string message_;
};

// A configuration that cannot be read or holds a bad setting; the message names the setting (or
// the file) and what is wrong with it.
class KVL_EXPORT ConfigException {
 public:
  explicit ConfigException(std::string message);
  virtual ~ConfigException();
  char const* message() const noexcept { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace kvl

#endif
