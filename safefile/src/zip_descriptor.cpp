#include "safefile/zip_descriptor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

namespace safefile {
namespace {

thread_local int lastError = 0;

// Reads ahead of this size serve minizip's header reads of one to eight bytes; larger reads (its
// 16 KiB blocks of entry data) go straight to the file. Two windows, as a walk over the entries
// goes back and forth between the central directory and the local headers.
constexpr std::size_t kReadAhead = 4096;

struct Window {
  std::unique_ptr<char[]> bytes;
  uint64_t at = 0;
  std::size_t size = 0;
  bool holds(uint64_t pos) const { return pos >= at && pos - at < size; }
};

struct FdStream {
  explicit FdStream(int descriptor) : fd(descriptor) {}
  int fd;
  uint64_t pos = 0;
  int error = 0;
  // A reading handle's: where its source notes reads, and the bytes read ahead (none for a
  // writing handle's).
  std::int64_t* firstRead = nullptr;
  Window ahead[2];
  int lastUsed = 0;
};

voidpf ZCALLBACK fdOpen(voidpf opaque, const void* /*filename*/, int /*mode*/) {
  int fd = *static_cast<int*>(opaque);
  if (fd < 0) return nullptr;
  return new (std::nothrow) FdStream(fd);
}

// Up to size bytes at offset; fewer at the end of the file or on an error, noted in s.
std::size_t preadFully(FdStream* s, char* buf, std::size_t size, uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(s->fd, buf + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      s->error = errno;
      lastError = errno;
      break;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

uLong ZCALLBACK fdRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<FdStream*>(stream);
  if (s->firstRead && *s->firstRead < 0) *s->firstRead = static_cast<std::int64_t>(s->pos);
  char* out = static_cast<char*>(buf);
  Window const& recent = s->ahead[s->lastUsed];
  if (recent.holds(s->pos) && size <= recent.size - (s->pos - recent.at)) {
    // The common case: minizip reading a header field by field.
    char const* from = recent.bytes.get() + (s->pos - recent.at);
    if (size == 1)
      *out = *from;
    else
      std::memcpy(out, from, size);
    s->pos += size;
    return size;
  }
  if (!s->ahead[0].bytes || size >= kReadAhead) {
    std::size_t const done = preadFully(s, out, size, s->pos);
    s->pos += done;
    return static_cast<uLong>(done);
  }
  std::size_t done = 0;
  while (done < size) {
    int w = s->ahead[s->lastUsed].holds(s->pos) ? s->lastUsed : 1 - s->lastUsed;
    if (!s->ahead[w].holds(s->pos)) {
      w = 1 - s->lastUsed;  // the one used less recently
      s->ahead[w].at = s->pos;
      s->ahead[w].size = preadFully(s, s->ahead[w].bytes.get(), kReadAhead, s->pos);
      if (s->ahead[w].size == 0) break;
    }
    s->lastUsed = w;
    Window const& window = s->ahead[w];
    std::size_t const from = static_cast<std::size_t>(s->pos - window.at);
    std::size_t const n = std::min<std::size_t>(size - done, window.size - from);
    std::memcpy(out + done, window.bytes.get() + from, n);
    done += n;
    s->pos += n;
  }
  return static_cast<uLong>(done);
}

uLong ZCALLBACK fdWrite(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* s = static_cast<FdStream*>(stream);
  uLong done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(s->fd, static_cast<const char*>(buf) + done, size - done,
                         static_cast<off_t>(s->pos));
    if (n < 0) {
      if (errno == EINTR) continue;
      s->error = errno;
      lastError = errno;
      break;
    }
    if (n == 0) {
      s->error = EIO;
      lastError = EIO;
      break;
    }
    done += static_cast<uLong>(n);
    s->pos += static_cast<uint64_t>(n);
  }
  for (Window& window : s->ahead) window.size = 0;  // what was read ahead may be overwritten
  return done;
}

ZPOS64_T ZCALLBACK fdTell(voidpf, voidpf stream) { return static_cast<FdStream*>(stream)->pos; }

long ZCALLBACK fdSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<FdStream*>(stream);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      base = 0;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = s->pos;
      break;
    case ZLIB_FILEFUNC_SEEK_END: {
      struct stat st;
      if (::fstat(s->fd, &st) != 0) return -1;
      base = static_cast<uint64_t>(st.st_size);
      break;
    }
    default:
      return -1;
  }
  // minizip passes negative offsets from the end as wrapped unsigned values.
  uint64_t target = base + offset;
  if (target > static_cast<uint64_t>(INT64_MAX)) return -1;
  s->pos = target;
  return 0;
}

int ZCALLBACK fdClose(voidpf, voidpf stream) {
  delete static_cast<FdStream*>(stream);
  return 0;
}

int ZCALLBACK fdError(voidpf, voidpf stream) { return static_cast<FdStream*>(stream)->error; }

}  // namespace

int lastIoError() { return lastError; }
void clearLastIoError() { lastError = 0; }

void fillFdFileFunctions(zlib_filefunc64_def* def, int* fdHolder) {
  def->zopen64_file = fdOpen;
  def->zread_file = fdRead;
  def->zwrite_file = fdWrite;
  def->ztell64_file = fdTell;
  def->zseek64_file = fdSeek;
  def->zclose_file = fdClose;
  def->zerror_file = fdError;
  def->opaque = fdHolder;
}

ZipSource::ZipSource(int fd) : fd_(fd) {
  fillFdFileFunctions(&functions_, &fd_);
  functions_.zopen64_file = openStream;
  functions_.opaque = this;
}

voidpf ZCALLBACK ZipSource::openStream(voidpf opaque, void const* /*name*/, int /*mode*/) {
  auto* source = static_cast<ZipSource*>(opaque);
  if (source->fd_ < 0) return nullptr;
  auto* stream = new (std::nothrow) FdStream(source->fd_);
  if (!stream) return nullptr;
  stream->firstRead = &source->firstRead_;
  for (Window& window : stream->ahead) {
    window.bytes.reset(new (std::nothrow) char[kReadAhead]);
    if (!window.bytes) {
      delete stream;
      return nullptr;
    }
  }
  return stream;
}

unzFile ZipSource::open(char const* name) { return unzOpen2_64(name, &functions_); }

std::int64_t ZipSource::takeFirstRead() {
  std::int64_t const at = firstRead_;
  firstRead_ = -1;
  return at;
}

tm_zip localZipTime() {
  std::time_t const now = std::time(nullptr);
  std::tm local{};
  tm_zip out{};
  if (::localtime_r(&now, &local) == nullptr) return out;
  out.tm_sec = static_cast<uInt>(local.tm_sec);
  out.tm_min = static_cast<uInt>(local.tm_min);
  out.tm_hour = static_cast<uInt>(local.tm_hour);
  out.tm_mday = static_cast<uInt>(local.tm_mday);
  out.tm_mon = static_cast<uInt>(local.tm_mon);
  out.tm_year = static_cast<uInt>(local.tm_year + 1900);
  return out;
}

}  // namespace safefile
