#include "safefile/zip_layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace safefile {
namespace {

// Every place comes from minizip: where it reads an entry's central header (noted by the source as
// the handle goes to the entry), where the entry's data starts (unzGetCurrentFileZStreamPos64
// once it is open) and the sizes it reports. Both count from the start of the file, so bytes
// before the first entry need no reckoning here.
constexpr std::uint64_t kLocalHeader = 30, kCentralHeader = 46;
// The only methods minizip inflates and checks.
constexpr std::uint64_t kStored = 0, kDeflated = Z_DEFLATED;
// The general purpose flag's bits of an encrypted entry: bit 0, and bit 6 (strong encryption),
// which marks one whether or not bit 0 is set with it.
constexpr std::uint64_t kEncrypted = 1 | 0x40;
// What a central header holds where its zip64 extended information field (id 1) has the value.
constexpr std::uint64_t kInZip64 = 0xffffffff, kDiskInZip64 = 0xffff;
constexpr unsigned kZip64Id = 1;
// The least extra field that can hold a local header's offset in a zip64 field: its id, its
// length and the offset.
constexpr std::uint64_t kLeastZip64WithOffset = 4 + 8;
// A name's length is a 16-bit field.
constexpr std::size_t kLongestName = 0xffff;

char const kDamaged[] = "damaged zip directory";

// An end record counting 0xffff entries may stand for more: writers that know no zip64 records
// cap the count there. minizip then never reports the end of the list but reads on until a header
// is no central one, and so reports an archive of exactly 65,535 entries (whose zip64 records, if
// any, count them truly) as damaged after its last entry.
constexpr std::uint64_t kCountOverflow = 0xffff;

// Whether the bytes at `at` begin an end record or a zip64 end record: where the walk stopped is
// where the directory ends.
bool endsDirectory(int fd, std::int64_t at) {
  if (at < 0) return false;
  char signature[4];
  ssize_t const n = ::pread(fd, signature, sizeof signature, static_cast<off_t>(at));
  return n == static_cast<ssize_t>(sizeof signature) &&
         (std::memcmp(signature, "PK\x05\x06", 4) == 0 ||
          std::memcmp(signature, "PK\x06\x06", 4) == 0);
}

unsigned little(unsigned char const* at, int bytes) {
  unsigned value = 0;
  for (int i = bytes; i-- > 0;) value = (value << 8) | at[i];
  return value;
}

// The central header fields of `info` that say their value is in the zip64 field (the offset of the
// local header is not among minizip's public fields).
unsigned sizesInZip64(unz_file_info64 const& info) {
  return (info.uncompressed_size == kInZip64 ? kZip64Uncompressed : 0u) |
         (info.compressed_size == kInZip64 ? kZip64Compressed : 0u) |
         (info.disk_num_start == kDiskInZip64 ? kZip64Disk : 0u);
}

// Whether the central header at `header` holds 0xffffffff for its local header's offset.
bool offsetInZip64(int fd, std::uint64_t header) {
  unsigned char field[4];
  return ::pread(fd, field, sizeof field, static_cast<off_t>(header + 42)) ==
             static_cast<ssize_t>(sizeof field) &&
         little(field, 4) == kInZip64;
}

enum class Zip64Field { kAbsent, kRead, kDamaged };

// The current entry's sizes with the values its zip64 field holds for those that `fields` leaves to
// it. The field holds, in this order, the inflated size, the compressed size and the local header's
// offset (8 bytes each) and the disk (4 bytes), each only where the central header says so; a
// field longer than that is read as far as needed. The extra field is the one minizip read from
// the central header. Sizes the field does not hold are left as they are.
Zip64Field zip64Sizes(unzFile zip, unz_file_info64 const& shown, unsigned fields,
                      std::uint64_t* uncompressed, std::uint64_t* compressed) {
  std::vector<unsigned char> extra(shown.size_file_extra);
  if (extra.empty()) return Zip64Field::kAbsent;
  unz_file_info64 info;
  if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, extra.data(), extra.size(), nullptr, 0) !=
          UNZ_OK ||
      info.size_file_extra != extra.size())
    return Zip64Field::kDamaged;
  std::size_t at = 0;
  while (extra.size() - at >= 4) {
    unsigned const id = little(&extra[at], 2), length = little(&extra[at + 2], 2);
    at += 4;
    if (length > extra.size() - at) return Zip64Field::kDamaged;  // a field running past the end
    if (id != kZip64Id) {
      at += length;
      continue;
    }
    std::size_t const needed = ((fields & kZip64Uncompressed) ? 8 : 0) +
                               ((fields & kZip64Compressed) ? 8 : 0) +
                               ((fields & kZip64Offset) ? 8 : 0) + ((fields & kZip64Disk) ? 4 : 0);
    if (length < needed) return Zip64Field::kDamaged;
    auto value64 = [&] {
      std::uint64_t const value =
          little(&extra[at], 4) | (std::uint64_t(little(&extra[at + 4], 4)) << 32);
      at += 8;
      return value;
    };
    if (fields & kZip64Uncompressed) *uncompressed = value64();
    if (fields & kZip64Compressed) *compressed = value64();
    return Zip64Field::kRead;
  }
  return Zip64Field::kAbsent;
}

struct Span {
  std::uint64_t begin, end;  // the local header through the last byte of data
  std::size_t index;         // in directory order
};

}  // namespace

std::string zipLayoutProblem(ZipSource& source, unzFile zip,
                             std::vector<CheckedZipEntry>* entriesOut, ZipEntryVet const& vet) {
  std::vector<CheckedZipEntry> own;
  std::vector<CheckedZipEntry>& entries = entriesOut ? *entriesOut : own;
  entries.clear();
  struct stat st;
  if (!zip || ::fstat(source.fd(), &st) != 0 || st.st_size < 0) return kDamaged;
  std::uint64_t const size = static_cast<std::uint64_t>(st.st_size);
  unz_global_info64 global;
  if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) return kDamaged;
  if (global.number_entry == 0) return std::string();  // nothing to inflate
  // As many as the directory counts, but no more than central headers fit the file.
  entries.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(global.number_entry, size / kCentralHeader)));

  std::vector<Span> spans;
  // minizip writes each name into it; nothing beyond a name's length is read.
  std::unique_ptr<char[]> const name(new char[kLongestName + 1]);
  std::uint64_t compressedTotal = 0;
  std::uint64_t directoryBegin = std::numeric_limits<std::uint64_t>::max(), directoryEnd = 0;
  source.takeFirstRead();
  int status = unzGoToFirstFile(zip);
  while (status == UNZ_OK) {
    // Going to the entry, minizip read its central header, starting where it stands.
    std::int64_t const headerAt = source.takeFirstRead();
    unz_file_info64 info;
    CheckedZipEntry entry;
    if (headerAt < 0 ||
        unzGetCurrentFileInfo64(zip, &info, name.get(), kLongestName + 1, nullptr, 0, nullptr, 0) !=
            UNZ_OK ||
        unzGetFilePos64(zip, &entry.at) != UNZ_OK)
      return kDamaged;
    std::uint64_t const header = static_cast<std::uint64_t>(headerAt);
    directoryBegin = std::min(directoryBegin, header);
    directoryEnd = std::max(directoryEnd, header + kCentralHeader + info.size_filename +
                                              info.size_file_extra + info.size_file_comment);
    entry.name.assign(name.get(), std::min<std::size_t>(info.size_filename, kLongestName));
    entry.compressedSize = info.compressed_size;
    entry.uncompressedSize = info.uncompressed_size;
    entry.crc = info.crc;
    entry.method = info.compression_method;
    // Info-ZIP's `zip -fz` leaves the inflated size of every entry to its zip64 field. minizip
    // reads no zip64 field, so the values come from it here; it reads the entry's data as far as
    // its compressed size and from its local header, so an entry that leaves either of those to
    // the field cannot be read. An ordinary extra field too short for an offset is never read.
    unsigned fields = sizesInZip64(info);
    if ((fields != 0 || info.size_file_extra >= kLeastZip64WithOffset) &&
        offsetInZip64(source.fd(), header))
      fields |= kZip64Offset;
    if (fields != 0) {
      switch (zip64Sizes(zip, info, fields, &entry.uncompressedSize, &entry.compressedSize)) {
        case Zip64Field::kAbsent:
          break;
        case Zip64Field::kDamaged:
          entry.zip64 = fields;
          entry.unreadable = "zip entry " + entry.name + " has a damaged zip64 extra field";
          break;
        case Zip64Field::kRead:
          entry.zip64 = fields;
          if (fields & kZip64Compressed)
            entry.unreadable = "zip entry " + entry.name +
                               ": a compressed size given only in the zip64 extra field is not "
                               "supported";
          else if (fields & kZip64Offset)
            entry.unreadable = "zip entry " + entry.name +
                               ": a local header offset given only in the zip64 extra field is "
                               "not supported";
          break;
      }
    }
    if (vet) {
      std::string problem = vet(entry);
      if (!problem.empty()) return problem;
    }

    // One that cannot fit is never inflated whole; the readers refuse it by its size alone, and it
    // stays out of the spans and the sum. One whose local header does not open is never inflated,
    // but counts towards the sum.
    bool const fits = entry.compressedSize <= size;
    if (fits) compressedTotal += entry.compressedSize;
    if (unzOpenCurrentFile(zip) == UNZ_OK) {
      // The data follows the local header, its name (as long as the central one, or minizip
      // refuses it) and its extra field.
      std::uint64_t const dataBegin = unzGetCurrentFileZStreamPos64(zip);
      int const localExtra = unzGetLocalExtrafield(zip, nullptr, 0);
      unzCloseCurrentFile(zip);
      entry.dataStart = static_cast<std::int64_t>(dataBegin);
      std::uint64_t const headerSize =
          kLocalHeader + info.size_filename + static_cast<std::uint64_t>(std::max(localExtra, 0));
      std::uint64_t const begin = dataBegin >= headerSize ? dataBegin - headerSize : 0;
      if (fits) spans.push_back({begin, dataBegin + entry.compressedSize, entries.size()});
    }
    entries.push_back(std::move(entry));
    source.takeFirstRead();
    status = unzGoToNextFile(zip);
  }
  if (status != UNZ_END_OF_LIST_OF_FILE &&
      !(global.number_entry == kCountOverflow && entries.size() >= kCountOverflow &&
        endsDirectory(source.fd(), source.takeFirstRead())))
    return kDamaged;

  std::stable_sort(spans.begin(), spans.end(),
                   [](Span const& a, Span const& b) { return a.begin < b.begin; });
  Span const* reaching = nullptr;  // the span reaching furthest so far
  for (Span const& span : spans) {
    if (reaching && span.begin < reaching->end) {
      std::size_t const first = std::min(reaching->index, span.index);
      std::size_t const second = std::max(reaching->index, span.index);
      return "zip entries " + entries[first].name + " and " + entries[second].name +
             " share their data";
    }
    if (span.begin < directoryEnd && directoryBegin < span.end)
      return "zip entry " + entries[span.index].name + " overlaps the zip directory";
    if (!reaching || span.end > reaching->end) reaching = &span;
  }
  if (compressedTotal > size)
    return "zip entries declare more compressed data than the archive holds";
  return std::string();
}

CheckedOpen openCheckedEntry(unzFile zip, CheckedZipEntry const& entry) {
  if (!zip) return CheckedOpen::kChanged;
  unz64_file_pos at = entry.at;
  if (unzGoToFilePos64(zip, &at) != UNZ_OK) return CheckedOpen::kChanged;
  unz_file_info64 info;
  std::string name(entry.name.size() + 1, '\0');
  if (unzGetCurrentFileInfo64(zip, &info, &name[0], name.size(), nullptr, 0, nullptr, 0) !=
          UNZ_OK ||
      info.size_filename != entry.name.size() ||
      name.compare(0, entry.name.size(), entry.name) != 0)
    return CheckedOpen::kChanged;
  // The sizes as the check took them, from the zip64 field where the header leaves them to it.
  std::uint64_t compressed = info.compressed_size, uncompressed = info.uncompressed_size;
  unsigned const fields = sizesInZip64(info) | (entry.zip64 & kZip64Offset);
  if ((fields & ~kZip64Offset) != 0 &&
      zip64Sizes(zip, info, fields, &uncompressed, &compressed) == Zip64Field::kDamaged &&
      entry.unreadable.empty())
    return CheckedOpen::kChanged;
  if (compressed != entry.compressedSize || uncompressed != entry.uncompressedSize ||
      info.crc != entry.crc || info.compression_method != entry.method)
    return CheckedOpen::kChanged;
  // Without bzip2 built in, minizip hands out the stored bytes of a bzip2 entry as its content,
  // unchecked; other methods it cannot inflate at all. Without a password it hands out an
  // encrypted entry's stored bytes, the cipher's header first, which a stream read would deliver
  // before the CRC-32 fails at the end. Either way the entry cannot be read.
  if (entry.method != kStored && entry.method != kDeflated) return CheckedOpen::kDoesNotOpen;
  if ((info.flag & kEncrypted) != 0) return CheckedOpen::kDoesNotOpen;
  if (!entry.unreadable.empty()) return CheckedOpen::kDoesNotOpen;
  if (entry.dataStart < 0) return CheckedOpen::kDoesNotOpen;
  // The CRC-32 of no bytes is 0. An entry that declares none with another CRC-32 has lost its size
  // (both headers 0, the central one 0 beside a local 0xffffffff, a zip64 field of 0) and not its
  // data: minizip would inflate nothing of it and report the mismatch only when it is closed, which
  // a reader that takes an empty entry for read, or merely opens it, never asks.
  if (entry.uncompressedSize == 0 && entry.crc != 0) return CheckedOpen::kDoesNotOpen;
  if (unzOpenCurrentFile(zip) != UNZ_OK) return CheckedOpen::kChanged;
  if (unzGetCurrentFileZStreamPos64(zip) != static_cast<std::uint64_t>(entry.dataStart)) {
    unzCloseCurrentFile(zip);
    return CheckedOpen::kChanged;
  }
  return CheckedOpen::kOpened;
}

CheckedEntryReader::CheckedEntryReader(unzFile zip, CheckedZipEntry const& entry)
    : zip_(zip),
      ownCrc_((entry.zip64 & kZip64Uncompressed) != 0),
      size_(entry.uncompressedSize),
      expectedCrc_(entry.crc),
      crc_(crc32(0L, Z_NULL, 0)) {}

int CheckedEntryReader::read(void* buffer, unsigned n) {
  int const got = unzReadCurrentFile(zip_, buffer, n);
  if (got > 0) {
    if (ownCrc_) crc_ = crc32(crc_, static_cast<Bytef const*>(buffer), static_cast<uInt>(got));
    read_ += static_cast<std::uint64_t>(got);
  }
  return got;
}

int CheckedEntryReader::close() {
  int status = unzCloseCurrentFile(zip_);
  if (status == UNZ_OK && ownCrc_ && read_ == size_ && crc_ != expectedCrc_) status = UNZ_CRCERROR;
  ownCrc_ = false;
  return status;
}

}  // namespace safefile
