// Display names of toolpath tags and axes.
#include <string>

#include "machine/axis_name.h"
#include "palvorin/toolpath_tag.h"

std::string ToolpathTagToString(unsigned tag) {
  static const char* const kNames[Palvorin::kToolpathTagCount] = {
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
  return tag < Palvorin::kToolpathTagCount ? kNames[tag] : std::string();
}

std::string AxisNameToString(machine::AxisName axis) {
  static const char* const kNames[machine::kNamedAxisCount] = {"x", "y", "z", "a", "b", "aa", "bb"};
  const auto index = static_cast<std::uint32_t>(axis);
  if (index < machine::kNamedAxisCount) return kNames[index];
  return "<invalid axis " + std::to_string(static_cast<std::int32_t>(axis)) + ">";
}
