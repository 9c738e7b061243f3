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
// The general purpose flag's bit of an encrypted entry.
constexpr std::uint64_t kEncrypted = 1;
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
    if (vet) {
      std::string problem = vet(entry);
      if (!problem.empty()) return problem;
    }

    // One that cannot fit is never inflated whole; the readers refuse it by its size alone, and it
    // stays out of the spans and the sum. One whose local header does not open is never inflated,
    // but counts towards the sum.
    bool const fits = info.compressed_size <= size;
    if (fits) compressedTotal += info.compressed_size;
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
      if (fits) spans.push_back({begin, dataBegin + info.compressed_size, entries.size()});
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
      name.compare(0, entry.name.size(), entry.name) != 0 ||
      info.compressed_size != entry.compressedSize ||
      info.uncompressed_size != entry.uncompressedSize || info.crc != entry.crc ||
      info.compression_method != entry.method)
    return CheckedOpen::kChanged;
  // Without bzip2 built in, minizip hands out the stored bytes of a bzip2 entry as its content,
  // unchecked; other methods it cannot inflate at all. Without a password it hands out an
  // encrypted entry's stored bytes, the cipher's header first, which a stream read would deliver
  // before the CRC-32 fails at the end. Either way the entry cannot be read.
  if (entry.method != kStored && entry.method != kDeflated) return CheckedOpen::kDoesNotOpen;
  if ((info.flag & kEncrypted) != 0) return CheckedOpen::kDoesNotOpen;
  if (entry.dataStart < 0) return CheckedOpen::kDoesNotOpen;
  if (unzOpenCurrentFile(zip) != UNZ_OK) return CheckedOpen::kChanged;
  if (unzGetCurrentFileZStreamPos64(zip) != static_cast<std::uint64_t>(entry.dataStart)) {
    unzCloseCurrentFile(zip);
    return CheckedOpen::kChanged;
  }
  return CheckedOpen::kOpened;
}

}  // namespace safefile
