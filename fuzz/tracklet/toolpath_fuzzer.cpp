// Feeds arbitrary bytes to the toolpath reader as a whole file: every input must end in commands or
// a ParseError, never a crash, a hang or unbounded memory. The first byte picks the axis count.
#include <cstddef>
#include <cstdint>

#include "toolpath_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t axes = size ? 1 + data[0] % 7 : 4;
  tracklet::ToolpathReader reader(
      tracklet::MemorySource(reinterpret_cast<const char*>(data) + (size ? 1 : 0),
                             size ? size - 1 : 0),
      axes);
  tracklet::Command command;
  try {
    while (reader.Next(&command)) {
      if (command.kind == tracklet::CommandKind::kMove && command.position.size() != axes)
        __builtin_trap();
    }
  } catch (const tracklet::ParseError&) {
  }
  return 0;
}
