// Errors of the geometry library. All derive from std::runtime_error and are thrown with
// boost::throw_exception, so they keep their type across futures and library boundaries.
#ifndef GARVEL_ERRORS_H
#define GARVEL_ERRORS_H

#include <stdexcept>
#include <string>

#include "garvel/export.h"

namespace garvel {

// A coordinate that cannot be turned into the 64-bit fixed point of the clipping library (not
// finite, or beyond the integer range once scaled by 65536).
class GARVEL_EXPORT CoordinateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The clipping library reported that an operation failed, or an operation was given arguments
// it cannot work on (a Minkowski pattern without points).
class GARVEL_EXPORT ClippingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A containment tree was asked to hold a loop without points.
class GARVEL_EXPORT ContainmentException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace garvel

#endif
