// Long work of the library (reading a mesh, preparing a group for slicing) can be stopped by its
// caller, from another thread: the work asks the caller's predicate between bounded pieces of it
// (a few thousand facets, vertices or shells) and, once it answers true, throws Stopped and keeps
// nothing of what it was making.
#ifndef WRENNA_STOP_H
#define WRENNA_STOP_H

#include <exception>
#include <functional>

#include "wrenna/export.h"

namespace LibWrenna {

// Asked on the working thread and on helper threads of the same work: it must be cheap and safe
// to call from any thread (the load of an atomic flag). An empty function never stops.
using StopAsked = std::function<bool()>;

class WRENNA_EXPORT Stopped : public std::exception {
 public:
  char const* what() const noexcept override;
};

// Throws Stopped when `stop` is given, not empty, and answers true.
WRENNA_EXPORT void throwIfStopped(StopAsked const* stop);

}  // namespace LibWrenna

#endif  // WRENNA_STOP_H
