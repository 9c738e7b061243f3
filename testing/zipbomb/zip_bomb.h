// Zip bombs for the readers' tests, made in memory in milliseconds: an entry of N MiB of one byte
// is a deflate stream of N copies of one fully flushed block of 1 MiB of that byte (about 1 kB
// each, so the archive keeps the deflate ratio a real bomb has), and its CRC-32 is combined, not
// computed over the bytes. Nothing of it is ever inflated unless a reader does.
#ifndef TESTING_ZIP_BOMB_H
#define TESTING_ZIP_BOMB_H

#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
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
  // The compressed size both headers declare; 0: the size of `deflated`.
  std::uint64_t claimedCompressed = 0;
  // Index of an earlier entry of the archive whose local header and data this entry's central
  // header points at (none of its own is written); -1: its own. The names must be equally long,
  // as a reader compares the name lengths of both headers.
  int dataOf = -1;
  // The central header's comment for this entry, which no reader inflates: long ones keep the
  // central headers apart.
  std::string comment;
  // The central header's fields that hold 0xffffffff (0xffff for the disk) and leave their value
  // to a zip64 extended information field, in its order: any of 'u' (inflated size), 'c'
  // (compressed size), 'o' (the local header's offset), 'd' (the disk). Info-ZIP's `zip -fz`
  // writes "u". Such an entry's local header holds 0xffffffff for both sizes and both in a zip64
  // field of its own, and the archive ends in zip64 records, as `zip -fz` writes them.
  std::string zip64;
  // Bytes cut off the end of the central zip64 field (its length says so): a damaged field.
  std::size_t zip64Cut = 0;
  std::uint16_t flags = 0;  // the general purpose flag, in both headers
};

// `mib` MiB of the byte `fill`, then the text `tail` (in a block of its own).
inline Entry filled(std::string name, unsigned mib, char fill, std::string const& tail = "") {
  std::string const block(1u << 20, fill);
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
  if (tail.empty()) {
    entry.deflated += std::string("\x03\x00", 2);  // the final, empty, fixed-code block
  } else {
    z_stream t{};
    deflateInit2(&t, 6, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string out(compressBound(static_cast<uLong>(tail.size())) + 64, '\0');
    t.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(tail.data()));
    t.avail_in = static_cast<uInt>(tail.size());
    t.next_out = reinterpret_cast<Bytef*>(&out[0]);
    t.avail_out = static_cast<uInt>(out.size());
    if (deflate(&t, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(out.size() - t.avail_out);
    deflateEnd(&t);
    entry.deflated += out;
    uLong const tailCrc =
        crc32(0L, reinterpret_cast<Bytef const*>(tail.data()), static_cast<uInt>(tail.size()));
    crc = mib == 0 ? tailCrc : crc32_combine(crc, tailCrc, static_cast<z_off_t>(tail.size()));
    entry.size += tail.size();
  }
  entry.crc = static_cast<std::uint32_t>(crc);
  return entry;
}

// `mib` MiB of zeros.
inline Entry zeros(std::string name, unsigned mib) { return filled(std::move(name), mib, '\0'); }

// The same entry with bytes after its deflate stream, which no reader inflates, so that it
// declares only `ratio` times its compressed size: a bomb that a ratio bound alone lets through.
inline Entry atRatio(Entry entry, std::uint64_t ratio) {
  std::uint64_t const compressed = entry.size / ratio + 1;
  if (entry.deflated.size() < compressed)
    entry.deflated.resize(static_cast<std::size_t>(compressed), '\0');
  return entry;
}

// A central entry named `name` over the local header and data of entry `index` of the archive.
inline Entry sharing(std::string name, Entry const& target, int index) {
  Entry entry = target;
  entry.name = std::move(name);
  entry.dataOf = index;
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

namespace detail {
inline bool has(std::string const& fields, char field) {
  return fields.find(field) != std::string::npos;
}

// A zip64 extended information field of `values` (8 bytes each, but for a disk's 4).
inline std::string zip64Field(std::vector<std::pair<std::uint64_t, int>> const& values,
                              std::size_t cut = 0) {
  std::string data;
  for (auto const& [value, bytes] : values) put(data, value, bytes);
  data.resize(data.size() - std::min(cut, data.size()));
  std::string field;
  put(field, 1, 2);
  put(field, data.size(), 2);
  return field + data;
}

inline void centralHeader(std::string& central, Entry const& e, std::string const& name,
                          std::uint64_t compressed, std::uint64_t offset,
                          std::string const& comment) {
  std::string const& z = e.zip64;
  std::vector<std::pair<std::uint64_t, int>> values;
  if (has(z, 'u')) values.push_back({e.size, 8});
  if (has(z, 'c')) values.push_back({compressed, 8});
  if (has(z, 'o')) values.push_back({offset, 8});
  if (has(z, 'd')) values.push_back({0, 4});
  std::string const extra = z.empty() ? "" : zip64Field(values, e.zip64Cut);
  constexpr std::uint64_t kInZip64 = 0xffffffff;
  put(central, 0x02014b50, 4);
  put(central, z.empty() ? 20 : 45, 2);  // made by
  put(central, z.empty() ? 20 : 45, 2);  // needed
  put(central, e.flags, 2);
  put(central, 8, 2);
  put(central, 0, 4);
  put(central, e.crc, 4);
  put(central, has(z, 'c') ? kInZip64 : compressed, 4);
  put(central, has(z, 'u') ? kInZip64 : e.size, 4);
  put(central, name.size(), 2);
  put(central, extra.size(), 2);
  put(central, comment.size(), 2);
  put(central, has(z, 'd') ? 0xffff : 0, 2);  // disk
  put(central, 0, 2);                         // internal attributes
  put(central, 0, 4);                         // external attributes
  put(central, has(z, 'o') ? kInZip64 : offset, 4);
  central += name;
  central += extra;
  central += comment;
}

// A "Vm...:" line of /proc/self/status in bytes, 0 where there is none.
inline std::uint64_t statusBytes(std::string const& key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      std::uint64_t kb = 0;
      status >> kb;
      return kb * 1024;
    }
  }
  return 0;
}
}  // namespace detail

// Starts a new measure of the peak resident size (Linux clears its "VmHWM" to the current size);
// false where the system cannot, or where the measure says nothing of the code under test: under
// ThreadSanitizer every byte the program touches has four bytes of shadow in the resident size.
inline bool resetPeakResident() {
#if defined(__SANITIZE_THREAD__)
  return false;
#else
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  return clear.good() && detail::statusBytes("VmHWM:") != 0;
#endif
}

// The process's resident size now.
inline std::uint64_t residentBytes() { return detail::statusBytes("VmRSS:"); }

// The process's peak resident size since the last reset, or since it started: below a bomb's
// size, nothing of one was ever inflated.
inline std::uint64_t peakResidentBytes() {
  if (std::uint64_t const hwm = detail::statusBytes("VmHWM:")) return hwm;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
}

// For tests that edit an archive's headers in place: the offsets of every header that starts with
// `signature` ("PK\x03\x04" local, "PK\x01\x02" central), and a little-endian 32-bit field.
inline std::vector<std::size_t> headers(std::string const& zip, char const* signature) {
  std::vector<std::size_t> at;
  for (std::size_t p = zip.find(signature, 0, 4); p != std::string::npos;
       p = zip.find(signature, p + 1, 4))
    at.push_back(p);
  return at;
}
inline void put32(std::string& zip, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    zip[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// How an archive can carry two central directories over the same local headers: one of only the
// entries that own their data, which a reader finds that looks for a zip64 locator right before the
// end record and trusts what it says, and one of every entry, which minizip walks.
enum class Wrapping {
  None,  // one directory
  // The end record names the directory of the entries that own their data; a zip64 locator in its
  // comment names a zip64 end record, and through it the directory of all. minizip takes the last
  // locator in the archive's final 64 KiB, so it walks all.
  LocatorInComment,
  // A zip64 locator right before the end record names the directory of the entries that own their
  // data, but says the archive spans two disks; minizip ignores such a locator and walks the end
  // record's directory of all.
  LocatorOfTwoDisks,
};

namespace detail {
// The local headers and data of `entries`, and central directories of all of them and of those that
// own their data, with offsets from the start of `locals`.
struct Parts {
  std::string locals, central, ownCentral;
  std::uint64_t count = 0, ownCount = 0;
  bool zip64 = false;  // an entry leaves a field to its zip64 field
};

inline Parts parts(std::vector<Entry> const& entries) {
  Parts p;
  std::vector<std::uint64_t> offsets;
  for (Entry const& own : entries) {
    if (own.dataOf >= 0) {
      if (static_cast<std::size_t>(own.dataOf) >= offsets.size() ||
          entries[static_cast<std::size_t>(own.dataOf)].name.size() != own.name.size())
        throw std::invalid_argument("zip_bomb::archive: bad shared entry");
    }
    Entry const& e = own.dataOf >= 0 ? entries[static_cast<std::size_t>(own.dataOf)] : own;
    std::uint64_t const offset =
        own.dataOf >= 0 ? offsets[static_cast<std::size_t>(own.dataOf)] : p.locals.size();
    offsets.push_back(offset);
    std::uint64_t const compressed = e.claimedCompressed ? e.claimedCompressed : e.deflated.size();
    ++p.count;
    if (own.dataOf >= 0) {
      centralHeader(p.central, e, own.name, compressed, offset, own.comment);
      continue;
    }
    bool const zip64 = !e.zip64.empty();
    p.zip64 = p.zip64 || zip64;
    std::string const extra = zip64 ? zip64Field({{e.size, 8}, {compressed, 8}}) : "";
    std::string& out = p.locals;
    put(out, 0x04034b50, 4);
    put(out, zip64 ? 45 : 20, 2);  // version needed
    put(out, e.flags, 2);
    put(out, 8, 2);  // deflated
    put(out, 0, 4);  // time and date
    put(out, e.crc, 4);
    put(out, zip64 ? 0xffffffff : compressed, 4);
    put(out, zip64 ? 0xffffffff : e.size, 4);
    put(out, e.name.size(), 2);
    put(out, extra.size(), 2);
    out += e.name;
    out += extra;
    out += e.deflated;
    centralHeader(p.central, e, e.name, compressed, offset, e.comment);
    centralHeader(p.ownCentral, e, e.name, compressed, offset, e.comment);
    ++p.ownCount;
  }
  return p;
}

inline void endRecord(std::string& out, std::uint64_t count, std::uint64_t size,
                      std::uint64_t offset, std::string const& comment = "") {
  put(out, 0x06054b50, 4);
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, count, 2);
  put(out, count, 2);
  put(out, size, 4);
  put(out, offset, 4);
  put(out, comment.size(), 2);
  out += comment;
}

inline void zip64EndRecord(std::string& out, std::uint64_t count, std::uint64_t size,
                           std::uint64_t offset) {
  put(out, 0x06064b50, 4);
  put(out, 44, 8);  // the size of the rest of the record
  put(out, 45, 2);  // made by
  put(out, 45, 2);  // needed
  put(out, 0, 4);   // this disk
  put(out, 0, 4);   // the disk of the directory
  put(out, count, 8);
  put(out, count, 8);
  put(out, size, 8);
  put(out, offset, 8);
}

inline std::string zip64Locator(std::uint64_t recordAt, std::uint32_t disks) {
  std::string out;
  put(out, 0x07064b50, 4);
  put(out, 0, 4);  // the disk of the zip64 end record
  put(out, recordAt, 8);
  put(out, disks, 4);
  return out;
}
}  // namespace detail

// The archive of `entries`, each deflated (method 8), with a central directory and end record;
// wrapped, with the second directory `wrapping` says.
inline std::string archive(std::vector<Entry> const& entries, Wrapping wrapping = Wrapping::None) {
  using detail::endRecord;
  detail::Parts const p = detail::parts(entries);
  std::string out = p.locals;
  std::uint64_t const allAt = out.size();
  switch (wrapping) {
    case Wrapping::None:
      out += p.central;
      if (p.zip64) {
        // As `zip -fz` ends an archive: zip64 records, and an end record whose directory offset
        // leaves its value to them.
        std::uint64_t const recordAt = out.size();
        detail::zip64EndRecord(out, p.count, p.central.size(), allAt);
        out += detail::zip64Locator(recordAt, 1);
        endRecord(out, p.count, p.central.size(), 0xffffffff);
      } else {
        endRecord(out, p.count, p.central.size(), allAt);
      }
      break;
    case Wrapping::LocatorInComment: {
      // Each directory ends where the end record naming it starts, so that neither has bytes before
      // the first entry.
      out += p.central;
      std::uint64_t const recordAt = out.size();
      detail::zip64EndRecord(out, p.count, p.central.size(), allAt);
      std::uint64_t const ownAt = out.size();
      out += p.ownCentral;
      endRecord(out, p.ownCount, p.ownCentral.size(), ownAt, detail::zip64Locator(recordAt, 1));
      break;
    }
    case Wrapping::LocatorOfTwoDisks: {
      std::uint64_t const ownAt = out.size();
      out += p.ownCentral;
      std::uint64_t const centralAt = out.size();
      out += p.central;
      std::uint64_t const recordAt = out.size();
      detail::zip64EndRecord(out, p.ownCount, recordAt - ownAt, ownAt);
      out += detail::zip64Locator(recordAt, 2);
      // The directory of all "holds" the zip64 records too, so that it ends at the end record.
      endRecord(out, p.count, out.size() - centralAt, centralAt);
      break;
    }
  }
  return out;
}

// A project of `manifest` and `count` mesh entries "a0.stl", "a1.stl", ... over one local header
// of `mib` MiB of zeros at 100 to 1 (the most a project entry may declare).
inline std::string sharedMeshesProject(std::string const& manifest, unsigned mib = 200,
                                       int count = 10, Wrapping wrapping = Wrapping::None) {
  Entry const bomb = atRatio(zeros("a0.stl", mib), 100);
  std::vector<Entry> entries{text("manifest.json", manifest), bomb};
  for (int i = 1; i < count; ++i)
    entries.push_back(sharing("a" + std::to_string(i) + ".stl", bomb, 1));
  return archive(entries, wrapping);
}

// A print file whose previews stand on the data of others: two local headers of `mib` MiB each at
// 100 to 1 (64 MiB is the most a preview may declare), under six preview names. Every entry keeps
// within its own bounds; together they would inflate the same bytes again and again.
inline std::string sharedPreviewsPrintFile(unsigned mib = 64, Wrapping wrapping = Wrapping::None) {
  Entry const large = atRatio(zeros("thumbnail_320x200.png", mib), 100);
  Entry const isometric = atRatio(zeros("isometric_thumbnail_120x120.png", mib), 100);
  return archive(
      {text("print.gcode", "G28\n"), text("meta.json", "{}"), text("thumbnail_55x40.png", "s"),
       text("thumbnail_110x80.png", "m"), large, sharing("thumbnail_140x106.png", large, 4),
       sharing("thumbnail_212x300.png", large, 4), isometric,
       sharing("isometric_thumbnail_320x320.png", isometric, 7),
       sharing("isometric_thumbnail_640x640.png", isometric, 7)},
      wrapping);
}

}  // namespace zip_bomb

#endif
