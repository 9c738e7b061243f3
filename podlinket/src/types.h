// Translations between the texts of "meta.json" and the numbers of the printer check: printer
// model names, tool type names and the tool identification numbers printers report. Internal to
// the library (hidden from its exports); tests compile types.cpp themselves.
#ifndef PODLINKET_SRC_TYPES_H
#define PODLINKET_SRC_TYPES_H

#include <cstdint>
#include <string>

namespace LibPodlinket {

constexpr uint32_t kUnknownBotType = 9999;

// Model number from the hexadecimal digits after the last "_" (1 to 0xFFFF), 229 for "scrivel",
// else kUnknownBotType.
__attribute__((visibility("hidden"))) uint32_t BotTypeFromName(std::string const& name);
// Tool type number 0 to 8 from a model code or display name (exact case); 0 when unknown.
__attribute__((visibility("hidden"))) uint32_t ToolTypeFromName(std::string const& name);
// Tool type number 0 to 8 of a printer's tool identification number.
__attribute__((visibility("hidden"))) uint32_t ToolTypeFromToolId(int32_t id);
// Whether a print file's tool type fits a printer's tool type.
__attribute__((visibility("hidden"))) bool ToolTypeFits(uint32_t fileType, uint32_t printerType);

}  // namespace LibPodlinket

#endif
