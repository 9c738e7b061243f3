#include "safefile/zip_layout.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace safefile {
namespace {

// Every place comes from minizip: where it reads an entry's central header (noted by the source as
// the handle goes to the entry), where the entry's data starts (unzGetCurrentFileZStreamPos64
// once it is open) and the sizes it reports. Both count from the start of the file, so bytes
// before the first entry need no reckoning here.
constexpr std::uint64_t kLocalHeader = 30, kCentralHeader = 46;

char const kDamaged[] = "damaged zip directory";

struct Span {
  std::uint64_t begin, end;  // the local header through the last byte of data
  std::uint64_t index;       // in directory order
  unz64_file_pos at;         // where minizip finds the entry again, for its name
};

std::string nameOf(unzFile zip, Span const& span) {
  unz64_file_pos at = span.at;
  unz_file_info64 info;
  if (unzGoToFilePos64(zip, &at) != UNZ_OK ||
      unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
    return "?";
  std::vector<char> name(info.size_filename + 1, '\0');
  if (unzGetCurrentFileInfo64(zip, &info, name.data(), name.size(), nullptr, 0, nullptr, 0) !=
      UNZ_OK)
    return "?";
  return std::string(name.data(), info.size_filename);
}

}  // namespace

std::string zipLayoutProblem(ZipSource& source, unzFile zip) {
  struct stat st;
  if (!zip || ::fstat(source.fd(), &st) != 0 || st.st_size < 0) return kDamaged;
  std::uint64_t const size = static_cast<std::uint64_t>(st.st_size);
  unz_global_info64 global;
  if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) return kDamaged;
  if (global.number_entry == 0) return std::string();  // nothing to inflate

  std::vector<Span> spans;
  std::uint64_t compressedTotal = 0;
  std::uint64_t directoryBegin = std::numeric_limits<std::uint64_t>::max(), directoryEnd = 0;
  source.takeFirstRead();
  int status = unzGoToFirstFile(zip);
  for (std::uint64_t index = 0; status == UNZ_OK; ++index) {
    // Going to the entry, minizip read its central header, starting where it stands.
    std::int64_t const headerAt = source.takeFirstRead();
    unz_file_info64 info;
    unz64_file_pos at;
    if (headerAt < 0 ||
        unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK ||
        unzGetFilePos64(zip, &at) != UNZ_OK)
      return kDamaged;
    std::uint64_t const header = static_cast<std::uint64_t>(headerAt);
    directoryBegin = std::min(directoryBegin, header);
    directoryEnd = std::max(directoryEnd, header + kCentralHeader + info.size_filename +
                                              info.size_file_extra + info.size_file_comment);

    // One that cannot fit is never inflated whole; the readers refuse it by its size alone. One
    // whose local header does not open is never inflated, but counts towards the sum.
    if (info.compressed_size <= size) {
      compressedTotal += info.compressed_size;
      if (unzOpenCurrentFile(zip) == UNZ_OK) {
        // The data follows the local header, its name (as long as the central one, or minizip
        // refuses it) and its extra field.
        std::uint64_t const dataBegin = unzGetCurrentFileZStreamPos64(zip);
        int const localExtra = unzGetLocalExtrafield(zip, nullptr, 0);
        unzCloseCurrentFile(zip);
        std::uint64_t const headerSize =
            kLocalHeader + info.size_filename + static_cast<std::uint64_t>(std::max(localExtra, 0));
        std::uint64_t const begin = dataBegin >= headerSize ? dataBegin - headerSize : 0;
        spans.push_back({begin, dataBegin + info.compressed_size, index, at});
      }
    }
    source.takeFirstRead();
    status = unzGoToNextFile(zip);
  }
  if (status != UNZ_END_OF_LIST_OF_FILE) return kDamaged;

  std::stable_sort(spans.begin(), spans.end(),
                   [](Span const& a, Span const& b) { return a.begin < b.begin; });
  Span const* reaching = nullptr;  // the span reaching furthest so far
  for (Span const& span : spans) {
    if (reaching && span.begin < reaching->end) {
      Span const& first = reaching->index < span.index ? *reaching : span;
      Span const& second = reaching->index < span.index ? span : *reaching;
      return "zip entries " + nameOf(zip, first) + " and " + nameOf(zip, second) +
             " share their data";
    }
    if (span.begin < directoryEnd && directoryBegin < span.end)
      return "zip entry " + nameOf(zip, span) + " overlaps the zip directory";
    if (!reaching || span.end > reaching->end) reaching = &span;
  }
  if (compressedTotal > size)
    return "zip entries declare more compressed data than the archive holds";
  return std::string();
}

}  // namespace safefile
