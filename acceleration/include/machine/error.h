// machine::Error: the system's error codes (256 is kOk), built from the one list in
// error_codes.def. Header-only, so the planner, the time estimator and the printer error catalogue
// share the table without linking each other.
//
// Codes are identifiers; callers only compare them. Where an operation combines several steps it
// reports the largest code among them (see Worst).
#ifndef MACHINE_ERROR_H_
#define MACHINE_ERROR_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace machine {

enum Error : std::int32_t {
#define MACHINE_ERROR(name, number) name = number,
#include "machine/error_codes.def"
};

// One entry of the code table, in the order of error_codes.def (ascending numbers).
struct ErrorEntry {
  const char* name;
  std::int32_t number;
};

inline constexpr ErrorEntry kErrorTable[] = {
#define MACHINE_ERROR(name, number) {#name, number},
#include "machine/error_codes.def"
};

inline constexpr std::size_t kErrorCount = sizeof(kErrorTable) / sizeof(kErrorTable[0]);

// The code's name without namespace ("kOk" for 256), or nullptr for a number that has no name.
inline const char* ErrorName(std::int64_t code) {
  switch (code) {
#define MACHINE_ERROR(name, number) \
  case number:                      \
    return #name;
#include "machine/error_codes.def"
    default:
      return nullptr;
  }
}

// The larger of two codes: how results of several steps are combined.
inline Error Worst(Error a, Error b) { return a < b ? b : a; }

}  // namespace machine

// "machine::" and the name for every named code from 256 up; "machine::Unknown or not implemented"
// for every other value, the printer codes below 256 included.
inline std::string MachineErrorToString(std::uint32_t code) {
  if (code >= 256) {
    if (const char* name = machine::ErrorName(code)) return std::string("machine::") + name;
  }
  return "machine::Unknown or not implemented";
}

#endif  // MACHINE_ERROR_H_
