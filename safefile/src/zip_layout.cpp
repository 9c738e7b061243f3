#include "safefile/zip_layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace safefile {
namespace {

// The directory is found and walked as minizip does, so that the entries checked here are those
// the readers open: the last end record in the archive's final 64 kB, the zip64 end record its
// locator names, and offsets counted from where the directory really ends (an archive may carry
// bytes before its first entry, as self-extracting ones do).
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kLocalHeader = 30, kCentralHeader = 46, kEndRecord = 22, kLocator = 20;
constexpr std::size_t kZip64EndRecord = 56;
constexpr std::uint64_t kMax32 = 0xffffffffu;

char const kDamaged[] = "damaged zip directory";

bool readAt(int fd, std::uint64_t offset, void* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t const n =
        ::pread(fd, static_cast<char*>(out) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint64_t get(unsigned char const* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes; i-- > 0;) value = (value << 8) | at[i];
  return value;
}

// A window over the central directory, so that a directory of any declared size is walked in
// memory of 1 MiB.
class Directory {
 public:
  Directory(int fd, std::uint64_t begin, std::uint64_t size)
      : fd_(fd), begin_(begin), size_(size) {}

  // The n bytes at pos of the directory; null when they run past its end or cannot be read.
  unsigned char const* at(std::uint64_t pos, std::size_t n) {
    if (pos > size_ || size_ - pos < n) return nullptr;
    if (pos < bufferAt_ || pos - bufferAt_ + n > buffer_.size()) {
      std::size_t const want =
          static_cast<std::size_t>(std::min<std::uint64_t>(std::max(n, kWindow), size_ - pos));
      buffer_.resize(want);
      bufferAt_ = pos;
      if (!readAt(fd_, begin_ + pos, buffer_.data(), want)) {
        buffer_.clear();
        return nullptr;
      }
    }
    return buffer_.data() + (pos - bufferAt_);
  }

  std::string name(std::uint64_t pos, std::size_t n) {
    unsigned char const* bytes = at(pos, n);
    return bytes ? std::string(reinterpret_cast<char const*>(bytes), n) : std::string("?");
  }

 private:
  static constexpr std::size_t kWindow = 1 << 20;
  int fd_;
  std::uint64_t begin_, size_;
  std::vector<unsigned char> buffer_;
  std::uint64_t bufferAt_ = 0;
};

struct Span {
  std::uint64_t begin, end;  // the local header through the last byte of data
  std::uint64_t name;        // where the entry's name stands in the directory
  std::size_t nameSize;
};

}  // namespace

std::string zipLayoutProblem(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return kDamaged;
  std::uint64_t const size = static_cast<std::uint64_t>(st.st_size);
  if (size < kEndRecord) return kDamaged;

  std::uint64_t const tailSize = std::min<std::uint64_t>(size, 0xffff + kEndRecord);
  std::vector<unsigned char> tail(static_cast<std::size_t>(tailSize));
  if (!readAt(fd, size - tailSize, tail.data(), tail.size())) return kDamaged;
  std::size_t at = tail.size() - kEndRecord + 1;
  while (at-- > 0 && get(&tail[at], 4) != kEndSignature) {
  }
  if (at == static_cast<std::size_t>(-1)) return kDamaged;
  std::uint64_t directoryEnd = size - tailSize + at;  // where the directory's end record starts
  std::uint64_t entries = get(&tail[at + 10], 2);
  std::uint64_t directorySize = get(&tail[at + 12], 4);
  std::uint64_t directoryOffset = get(&tail[at + 16], 4);
  bool zip64 = false;

  if (directoryEnd >= kLocator) {
    unsigned char locator[kLocator];
    unsigned char record[kZip64EndRecord];
    if (readAt(fd, directoryEnd - kLocator, locator, kLocator) &&
        get(locator, 4) == kZip64LocatorSignature) {
      std::uint64_t const recordAt = get(locator + 8, 8);
      if (size >= kZip64EndRecord && recordAt <= size - kZip64EndRecord &&
          readAt(fd, recordAt, record, kZip64EndRecord) && get(record, 4) == kZip64EndSignature) {
        directoryEnd = recordAt;
        zip64 = true;
        entries = get(record + 32, 8);
        directorySize = get(record + 40, 8);
        directoryOffset = get(record + 48, 8);
      }
    }
  }
  if (directorySize > directoryEnd || directoryOffset > directoryEnd - directorySize)
    return kDamaged;
  std::uint64_t const base = directoryEnd - directorySize - directoryOffset;
  std::uint64_t const directoryBegin = directoryEnd - directorySize;

  Directory directory(fd, directoryBegin, directorySize);
  // The end record (zip64 or not) that names the directory belongs to it too.
  std::uint64_t const protectedEnd = directoryEnd + (zip64 ? kZip64EndRecord : kEndRecord);

  std::vector<Span> spans;
  std::uint64_t compressedTotal = 0;
  std::uint64_t pos = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    unsigned char const* header = directory.at(pos, kCentralHeader);
    if (!header || get(header, 4) != kCentralSignature) return kDamaged;
    std::uint64_t compressed = get(header + 20, 4);
    std::uint64_t uncompressed = get(header + 24, 4);
    std::size_t const nameSize = static_cast<std::size_t>(get(header + 28, 2));
    std::size_t const extraSize = static_cast<std::size_t>(get(header + 30, 2));
    std::size_t const commentSize = static_cast<std::size_t>(get(header + 32, 2));
    std::uint64_t offset = get(header + 42, 4);
    std::uint64_t const namePos = pos + kCentralHeader;
    // The fixed part has been read whole: the window may move now.
    unsigned char const* extra = directory.at(namePos + nameSize, extraSize + commentSize);
    if (!extra) return kDamaged;

    // The zip64 extra field holds, in this order, the sizes and offset whose 32-bit fields are
    // all ones.
    for (std::size_t e = 0; e + 4 <= extraSize;) {
      std::size_t const id = static_cast<std::size_t>(get(extra + e, 2));
      std::size_t const length = static_cast<std::size_t>(get(extra + e + 2, 2));
      std::size_t const dataAt = e + 4;
      if (id == 0x0001) {
        std::size_t field = dataAt;
        auto take = [&](std::uint64_t& value) {
          if (value != kMax32 || field + 8 > dataAt + length || field + 8 > extraSize) return;
          value = get(extra + field, 8);
          field += 8;
        };
        take(uncompressed);
        take(compressed);
        take(offset);
      }
      e = dataAt + length;
    }
    pos = namePos + nameSize + extraSize + commentSize;

    // One that cannot fit is never inflated whole; the readers refuse it by its size alone.
    if (compressed > size) continue;
    compressedTotal += compressed;

    unsigned char local[kLocalHeader];
    if (offset > size || !readAt(fd, base + offset, local, kLocalHeader) ||
        get(local, 4) != kLocalSignature || get(local + 26, 2) != nameSize)
      continue;  // does not open: never inflated
    std::uint64_t const dataBegin = base + offset + kLocalHeader + nameSize + get(local + 28, 2);
    spans.push_back({base + offset, dataBegin + compressed, namePos, nameSize});
  }

  std::stable_sort(spans.begin(), spans.end(),
                   [](Span const& a, Span const& b) { return a.begin < b.begin; });
  Span const* reaching = nullptr;  // the span reaching furthest so far
  for (Span const& span : spans) {
    if (reaching && span.begin < reaching->end) {
      // Named in directory order.
      Span const& first = reaching->name < span.name ? *reaching : span;
      Span const& second = reaching->name < span.name ? span : *reaching;
      return "zip entries " + directory.name(first.name, first.nameSize) + " and " +
             directory.name(second.name, second.nameSize) + " share their data";
    }
    if (span.begin < protectedEnd && directoryBegin < span.end)
      return "zip entry " + directory.name(span.name, span.nameSize) +
             " overlaps the zip directory";
    if (!reaching || span.end > reaching->end) reaching = &span;
  }
  if (compressedTotal > size)
    return "zip entries declare more compressed data than the archive holds";
  return std::string();
}

}  // namespace safefile
