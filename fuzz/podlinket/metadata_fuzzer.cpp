// meta.json texts from outside: each input becomes the metadata entry of an otherwise valid
// print file (a stored zip built here), so the fuzzer spends its time in the metadata reading
// rather than in finding a valid archive.
#include <zlib.h>

#include <cstring>
#include <vector>

#include "exercise.h"

namespace {

void put16(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(v & 0xFF);
  out->push_back((v >> 8) & 0xFF);
}
void put32(std::vector<uint8_t>* out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A zip of stored entries (method 0), without a comment.
std::vector<uint8_t> storedZip(std::vector<std::pair<std::string, std::string>> const& entries) {
  std::vector<uint8_t> out, central;
  for (auto const& [name, data] : entries) {
    uint32_t crc =
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    uint32_t offset = static_cast<uint32_t>(out.size());
    put32(&out, 0x04034b50);
    put16(&out, 20);
    put16(&out, 0);
    put16(&out, 0);
    put32(&out, 0);
    put32(&out, crc);
    put32(&out, static_cast<uint32_t>(data.size()));
    put32(&out, static_cast<uint32_t>(data.size()));
    put16(&out, static_cast<uint32_t>(name.size()));
    put16(&out, 0);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());
    put32(&central, 0x02014b50);
    put16(&central, 20);
    put16(&central, 20);
    put16(&central, 0);
    put16(&central, 0);
    put32(&central, 0);
    put32(&central, crc);
    put32(&central, static_cast<uint32_t>(data.size()));
    put32(&central, static_cast<uint32_t>(data.size()));
    put16(&central, static_cast<uint32_t>(name.size()));
    put32(&central, 0);  // extra and comment lengths
    put32(&central, 0);  // disk number, internal attributes
    put32(&central, 0);  // external attributes
    put32(&central, offset);
    central.insert(central.end(), name.begin(), name.end());
  }
  uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put32(&out, 0x06054b50);
  put32(&out, 0);
  put16(&out, static_cast<uint32_t>(entries.size()));
  put16(&out, static_cast<uint32_t>(entries.size()));
  put32(&out, static_cast<uint32_t>(central.size()));
  put32(&out, centralOffset);
  put16(&out, 0);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string meta(reinterpret_cast<const char*>(data), size);
  auto zip =
      storedZip({{"print.gcode", "G28\n"}, {"meta.json", meta}, {"thumbnail_55x40.png", "p"}});
  exerciseReader(zip.data(), zip.size());
  return 0;
}
