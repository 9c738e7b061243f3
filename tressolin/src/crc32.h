// The CRC-32 of zip and Ethernet (reflected polynomial 0x04C11DB7), as file transfers carry it.
// The register starts at kCrc32Start and the final value is the register XOR 0xFFFFFFFF, so a
// running register can be fed block by block.
#ifndef TRESSOLIN_SRC_CRC32_H
#define TRESSOLIN_SRC_CRC32_H

#include <cstddef>
#include <cstdint>

namespace tressolin {

constexpr std::uint32_t kCrc32Start = 0xFFFFFFFFu;

// The register after `length` more bytes.
std::uint32_t crc32Update(std::uint32_t crcRegister, void const* bytes, std::size_t length);

inline std::uint32_t crc32Final(std::uint32_t crcRegister) { return crcRegister ^ 0xFFFFFFFFu; }

}  // namespace tressolin

#endif  // TRESSOLIN_SRC_CRC32_H
