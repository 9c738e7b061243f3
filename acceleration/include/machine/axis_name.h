// machine::AxisName: the index of an axis. Axes 0 to 2 are the gantry axes; axis 3 + k drives
// toolhead k. Position, distance and tick-time lists are indexed by it.
#ifndef MACHINE_AXIS_NAME_H_
#define MACHINE_AXIS_NAME_H_

#include <cstdint>
#include <string>

#include "acceleration/export.h"  // defined in libvelomar

namespace machine {

enum AxisName : std::int32_t { x = 0, y = 1, z = 2, a = 3, b = 4, aa = 5, bb = 6 };

// Number of axes that have a name. A configuration may give more axes (up to 32); the per-axis
// values of those are keyed by the text AxisNameToString gives them.
inline constexpr unsigned kNamedAxisCount = 7;

}  // namespace machine

// "x", "y", "z", "a", "b", "aa", "bb"; any other value gives "<invalid axis N>" with N signed.
VELOMAR_EXPORT std::string AxisNameToString(machine::AxisName axis);

#endif  // MACHINE_AXIS_NAME_H_
