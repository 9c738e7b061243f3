// Palvorin::ToolpathTag: the kind of a toolpath move, as the toolpath parser tags it. The display
// names are also the keys of the machine configuration's "bead_mode" object.
#ifndef PALVORIN_TOOLPATH_TAG_H_
#define PALVORIN_TOOLPATH_TAG_H_

#include <cstdint>
#include <string>

#include "acceleration/export.h"  // defined in libvelomar

namespace Palvorin {

enum ToolpathTag : std::uint32_t {
  Anchor = 0,
  BacklashCompensation = 1,
  Bridge = 2,
  Connection = 3,
  FlickMove = 4,
  Infill = 5,
  Inset = 6,
  Outline = 7,
  LeakyTravelMove = 8,
  TravelMove = 9,
  TrailingExtrusionMove = 10,
  Spur = 11,
  Support = 12,
  Retract = 13,
  Restart = 14,
  Flick = 15,
  Purge = 16,
  LongRetract = 17,
  LongRestart = 18,
  BeadModeExternal = 19,
  BeadModeExternalThick = 20,
  BeadModeExternalThicker = 21,
  BeadModeExternalThickest = 22,
  BeadModeInternal = 23,
  BeadModeInternalThick = 24,
  BeadModeInternalThicker = 25,
  BeadModeInternalThickest = 26,
  BeadModeUser1 = 27,
  BeadModeUser2 = 28,
  BeadModeUser3 = 29,
  BeadModeUser4 = 30,
};

inline constexpr unsigned kToolpathTagCount = 31;

// Display names, indexed by tag. Header-only so the toolpath parser can use it without linking
// the planner.
inline constexpr const char* kToolpathTagNames[kToolpathTagCount] = {
    "Anchor",
    "Backlash Compensation",
    "Bridge",
    "Connection",
    "Flick Move",
    "Infill",
    "Inset",
    "Outline",
    "Leaky Travel Move",
    "Travel Move",
    "Trailing Extrusion Move",
    "Spur",
    "Support",
    "Retract",
    "Restart",
    "Flick",
    "Purge",
    "Long Retract",
    "Long Restart",
    "BeadMode External",
    "BeadMode External Thick",
    "BeadMode External Thicker",
    "BeadMode External Thickest",
    "BeadMode Internal",
    "BeadMode Internal Thick",
    "BeadMode Internal Thicker",
    "BeadMode Internal Thickest",
    "BeadMode User1",
    "BeadMode User2",
    "BeadMode User3",
    "BeadMode User4",
};

}  // namespace Palvorin

// The display name ("Anchor" ... "BeadMode User4"); the empty text for any value above 30.
VELOMAR_EXPORT std::string ToolpathTagToString(unsigned tag);

#endif  // PALVORIN_TOOLPATH_TAG_H_
