// Zip bombs for the readers' tests, made in memory in milliseconds: an entry of N MiB of zeros is
// a deflate stream of N copies of one fully flushed block of 1 MiB of zeros (about 1 kB each, so
// the archive keeps the deflate ratio a real bomb has), and its CRC-32 is combined, not computed
// over the zeros. Nothing of it is ever inflated unless a reader does.
#ifndef TESTING_ZIP_BOMB_H
#define TESTING_ZIP_BOMB_H

#include <sys/resource.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zip_bomb {

struct Entry {
  std::string name;
  std::string deflated;    // raw deflate stream
  std::uint32_t crc = 0;   // of the inflated bytes
  std::uint64_t size = 0;  // inflated; declared as such in both headers (below 4 GiB)
};

// `mib` MiB of zeros.
inline Entry zeros(std::string name, unsigned mib) {
  std::string const block(1u << 20, '\0');
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string flushed(8192, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
  z.avail_in = static_cast<uInt>(block.size());
  z.next_out = reinterpret_cast<Bytef*>(&flushed[0]);
  z.avail_out = static_cast<uInt>(flushed.size());
  // A full flush ends the block on a byte boundary and forgets the window: copies of it chain.
  int const status = deflate(&z, Z_FULL_FLUSH);
  flushed.resize(flushed.size() - z.avail_out);
  deflateEnd(&z);
  if (status != Z_OK || z.avail_in != 0) throw std::runtime_error("deflate");

  Entry entry;
  entry.name = std::move(name);
  entry.size = std::uint64_t(mib) << 20;
  uLong const blockCrc =
      crc32(0L, reinterpret_cast<Bytef const*>(block.data()), static_cast<uInt>(block.size()));
  uLong crc = 0;
  for (unsigned i = 0; i < mib; ++i) {
    entry.deflated += flushed;
    crc = i == 0 ? blockCrc : crc32_combine(crc, blockCrc, static_cast<z_off_t>(block.size()));
  }
  entry.deflated += std::string("\x03\x00", 2);  // the final, empty, fixed-code block
  entry.crc = static_cast<std::uint32_t>(crc);
  return entry;
}

// A plain entry with `text` deflated.
inline Entry text(std::string name, std::string const& bytes) {
  std::string out(compressBound(static_cast<uLong>(bytes.size())) + 64, '\0');
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  Entry entry;
  entry.name = std::move(name);
  entry.deflated = std::move(out);
  entry.crc = static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<Bytef const*>(bytes.data()), static_cast<uInt>(bytes.size())));
  entry.size = bytes.size();
  return entry;
}

namespace detail {
inline void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}
}  // namespace detail

// The process's peak resident size so far: below a bomb's size, nothing of one was ever inflated.
inline std::uint64_t peakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
}

// The archive of `entries`, each deflated (method 8), with a central directory and end record.
inline std::string archive(std::vector<Entry> const& entries) {
  using detail::put;
  std::string out, central;
  for (Entry const& e : entries) {
    std::uint64_t const offset = out.size();
    put(out, 0x04034b50, 4);
    put(out, 20, 2);  // version needed
    put(out, 0, 2);   // flags
    put(out, 8, 2);   // deflated
    put(out, 0, 4);   // time and date
    put(out, e.crc, 4);
    put(out, e.deflated.size(), 4);
    put(out, e.size, 4);
    put(out, e.name.size(), 2);
    put(out, 0, 2);
    out += e.name;
    out += e.deflated;

    put(central, 0x02014b50, 4);
    put(central, 20, 2);  // made by
    put(central, 20, 2);  // needed
    put(central, 0, 2);
    put(central, 8, 2);
    put(central, 0, 4);
    put(central, e.crc, 4);
    put(central, e.deflated.size(), 4);
    put(central, e.size, 4);
    put(central, e.name.size(), 2);
    put(central, 0, 2);  // extra
    put(central, 0, 2);  // comment
    put(central, 0, 2);  // disk
    put(central, 0, 2);  // internal attributes
    put(central, 0, 4);  // external attributes
    put(central, offset, 4);
    central += e.name;
  }
  std::uint64_t const centralAt = out.size();
  out += central;
  put(out, 0x06054b50, 4);
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, entries.size(), 2);
  put(out, entries.size(), 2);
  put(out, central.size(), 4);
  put(out, centralAt, 4);
  put(out, 0, 2);
  return out;
}

}  // namespace zip_bomb

#endif  // TESTING_ZIP_BOMB_H
