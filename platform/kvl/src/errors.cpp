/*
 * Both exception types take their message by value and move it into their own message_.
 */
#include "kvl/errors.h"

#include <utility>

namespace kvl {

Exception::Exception(std::string message) : message_(std::move(message)) {}
Exception::~Exception() = default;

ConfigException::ConfigException(std::string message) : message_(std::move(message)) {}
ConfigException::~ConfigException() = default;

}  // namespace kvl
