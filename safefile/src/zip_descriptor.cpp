#include "safefile/zip_descriptor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>

namespace safefile {
namespace {

thread_local int lastError = 0;

struct FdStream {
  int fd;
  uint64_t pos = 0;
  int error = 0;
};

voidpf ZCALLBACK fdOpen(voidpf opaque, const void* /*filename*/, int /*mode*/) {
  int fd = *static_cast<int*>(opaque);
  if (fd < 0) return nullptr;
  return new (std::nothrow) FdStream{fd};
}

uLong ZCALLBACK fdRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<FdStream*>(stream);
  uLong done = 0;
  while (done < size) {
    ssize_t n =
        ::pread(s->fd, static_cast<char*>(buf) + done, size - done, static_cast<off_t>(s->pos));
    if (n < 0) {
      if (errno == EINTR) continue;
      s->error = errno;
      lastError = errno;
      break;
    }
    if (n == 0) break;
    done += static_cast<uLong>(n);
    s->pos += static_cast<uint64_t>(n);
  }
  return done;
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
