#include "crc32.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace tressolin {

// zlib keeps the register inverted between calls; its tables compute several bytes per step,
// which keeps the checksum well below the cost of moving the bytes over a socket.
std::uint32_t crc32Update(std::uint32_t crcRegister, void const* bytes, std::size_t length) {
  uLong crc = crcRegister ^ 0xFFFFFFFFu;
  auto const* p = static_cast<Bytef const*>(bytes);
  while (length > 0) {
    uInt step = static_cast<uInt>(std::min<std::size_t>(length, UINT_MAX));
    crc = ::crc32(crc, p, step);
    p += step;
    length -= step;
  }
  return static_cast<std::uint32_t>(crc) ^ 0xFFFFFFFFu;
}

}  // namespace tressolin
