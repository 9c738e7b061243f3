// minizip file functions over a POSIX descriptor, so that an archive is written into a
// ReplacementFile's descriptor (or read from one the caller holds) and never reopened by name.
// Every archive handle opened through them keeps its own offset and uses pread/pwrite, so several
// handles can share one descriptor, the descriptor's own offset is never moved, and closing a
// handle never closes the descriptor.
#ifndef SAFEFILE_ZIP_DESCRIPTOR_H
#define SAFEFILE_ZIP_DESCRIPTOR_H

#include <minizip/ioapi.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <cstdint>

namespace safefile {

// Fills def so that opening any name gives a stream over fd. fdHolder must outlive every handle
// opened with def; it points to the descriptor.
void fillFdFileFunctions(zlib_filefunc64_def* def, int* fdHolder);

// An archive on a descriptor as the readers open it: every handle from open() reads fd with pread
// at an offset of its own, through a read-ahead of a few kilobytes (minizip reads its headers a
// few bytes at a time). Closing a handle never closes fd, and fd's own offset never moves. fd and
// the source must outlive every handle; the handles of one source are used by one thread at a
// time. The source notes where its handles read, so that the layout check (zip_layout.h) learns
// where minizip found what it read.
class ZipSource {
 public:
  explicit ZipSource(int fd);
  ZipSource(ZipSource const&) = delete;
  ZipSource& operator=(ZipSource const&) = delete;

  // A new minizip handle over the archive (unzOpen2_64; `name` is only passed on), null when
  // minizip cannot open it. The caller closes it with unzClose.
  unzFile open(char const* name);

  int fd() const { return fd_; }

  // The offset in the file at which the first read through any of this source's handles since the
  // last call began; -1 when none was made since.
  std::int64_t takeFirstRead();

 private:
  static voidpf ZCALLBACK openStream(voidpf source, void const* name, int mode);

  int fd_;
  std::int64_t firstRead_ = -1;
  zlib_filefunc64_def functions_;
};

// The errno of this thread's last failed read or write through these functions (0: none since
// clearLastIoError), so a caller can say why an archive operation failed.
int lastIoError();
void clearLastIoError();

// An entry's date as both archives store it: the local time now (all zero if it cannot be had).
tm_zip localZipTime();

}  // namespace safefile

#endif
