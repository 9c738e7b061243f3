// Display names of toolpath tags and axes.
#include <string>

#include "machine/axis_name.h"
#include "palvorin/toolpath_tag.h"

std::string ToolpathTagToString(unsigned tag) {
  // A tag at or past the count gives an empty string instead of reading beyond the table.
  return tag < Palvorin::kToolpathTagCount ? Palvorin::kToolpathTagNames[tag] : std::string();
}

std::string AxisNameToString(machine::AxisName axis) {
  static const char* const kNames[machine::kNamedAxisCount] = {"x", "y", "z", "a", "b", "aa", "bb"};
  // Unsigned, so one comparison also rejects negatives: -1 becomes 4294967295, fails it, and
  // prints as "<invalid axis -1>".
  const auto index = static_cast<std::uint32_t>(axis);
  if (index < machine::kNamedAxisCount) return kNames[index];
  return "<invalid axis " + std::to_string(static_cast<std::int32_t>(axis)) + ">";
}
