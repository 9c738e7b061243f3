/*
 * Throws Stopped when the caller's callback asks; a null or empty one never stops.
 */
#include "wrenna/stop.h"

namespace LibWrenna {

char const* Stopped::what() const noexcept { return "stopped at the caller's request"; }

void throwIfStopped(StopAsked const* stop) {
  if (stop != nullptr && *stop && (*stop)()) throw Stopped();
}

}  // namespace LibWrenna
