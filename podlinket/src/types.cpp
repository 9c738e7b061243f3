/*
 * Maps model names, tool names and tool identification numbers onto shared type numbers, so that a
 * print file can be compared with a printer. Tool names go through one table and identification
 * numbers through fixed ranges; ToolTypeFits then compares the resulting types. Input that is not
 * recognised yields a fallback number, not an error.
 */
#include "types.h"

#include <cerrno>
#include <cstdlib>

namespace LibPodlinket {
namespace {

struct ToolTypeName {
  const char* code;
  const char* display;
};

// Index is the tool type number.
const ToolTypeName kToolTypes[] = {
    {"unknown", "Unknown"},
    {"tk20", "Extrudix"},
    {"tk30", "Extrudix+"},
    {"tk30_tuf", "Tough PLA Extrudix+"},
    {"tk40", "Model Q1 Vortane Extruder"},
    {"tk40_s", "Support Q2 Vortane Extruder"},
    {"tk40_hi", "Model Q1X Vortane Extruder"},
    {"tk40_hi_s", "Support Q2X Vortane Extruder"},
    {"tk40_x", "Pemrow Experimental Extruder"},
};

}  // namespace

uint32_t BotTypeFromName(std::string const& name) {
  auto underscore = name.rfind('_');
  if (underscore == std::string::npos) return name == "scrivel" ? 229u : kUnknownBotType;
  // Accepts what strtol with base 16 accepts: blanks, a sign, a "0x" prefix, trailing junk.
  std::string digits = name.substr(underscore + 1);
  // strtol sets errno on overflow but does not clear it, so a stale ERANGE would reject a good
  // name. "p_5" gives 5; "p_" has no digits, gives 0 and is refused.
  errno = 0;
  long value = std::strtol(digits.c_str(), nullptr, 16);
  if (errno == ERANGE || value < 1 || value > 0xFFFF) return kUnknownBotType;
  return static_cast<uint32_t>(value);
}

uint32_t ToolTypeFromName(std::string const& name) {
  for (uint32_t i = 0; i < sizeof kToolTypes / sizeof kToolTypes[0]; ++i)
    if (name == kToolTypes[i].code || name == kToolTypes[i].display) return i;
  return 0;
}

uint32_t ToolTypeFromToolId(int32_t id) {
  if (id < 0 || id > 104) return 0;
  if (id >= 100) return static_cast<uint32_t>(id - 96);  // 100..104 -> 4..8
  if (id == 99) return 2;
  if (id >= 23) return 0;
  if (id == 0) return 0;
  if (id <= 7 || (id >= 9 && id <= 13)) return 1;
  if (id == 8) return 2;
  // 14..22 alternate: even ids are the tough tool (3), odd ones the plus tool (2).
  return id % 2 == 0 ? 3u : 2u;
}

bool ToolTypeFits(uint32_t fileType, uint32_t printerType) {
  if (printerType == 0) return true;
  // Printer type 0 has already passed, so a file of type 0 fits just printer types 1 and 2.
  if (fileType == 0) return printerType <= 2;
  if (fileType == 1) return printerType == 1;
  return printerType == fileType;
}

}  // namespace LibPodlinket
