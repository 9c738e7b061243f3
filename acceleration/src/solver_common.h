// What the iterative and the exact solver both read of a block.
#pragma once

#include <cstddef>

#include "bot_settings.h"
#include "records.h"

namespace acceleration {

// Whether an axis takes part in the junction limits (the settings name the axes that do).
inline bool AxisInJunction(const Block& b, std::size_t axis) {
  return b.settings && axis < 32 && (b.settings->junction_axes >> axis & 1u);
}

}  // namespace acceleration
