// minizip file functions over a POSIX descriptor. Every archive handle opened through them keeps
// its own offset and uses pread/pwrite, so several handles can share one descriptor, the
// descriptor's own offset is never moved, and closing a handle never closes the descriptor.
#ifndef PODLINKET_SRC_FD_IO_H
#define PODLINKET_SRC_FD_IO_H

#include <minizip/ioapi.h>

namespace LibPodlinket {
namespace detail {

// Fills def so that opening any name gives a stream over fd. fdHolder must outlive every handle
// opened with def; it points to the descriptor.
void fillFdFileFunctions(zlib_filefunc64_def* def, int* fdHolder);

// The errno of this thread's last failed read or write through these functions (0: none since
// clearLastIoError), so a caller can say why an archive operation failed.
int lastIoError();
void clearLastIoError();

}  // namespace detail
}  // namespace LibPodlinket

#endif
