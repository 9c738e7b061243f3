// minizip file functions over a POSIX descriptor, so that an archive is written into a
// ReplacementFile's descriptor (or read from one the caller holds) and never reopened by name.
// Every archive handle opened through them keeps its own offset and uses pread/pwrite, so several
// handles can share one descriptor, the descriptor's own offset is never moved, and closing a
// handle never closes the descriptor.
#ifndef SAFEFILE_ZIP_DESCRIPTOR_H
#define SAFEFILE_ZIP_DESCRIPTOR_H

#include <minizip/ioapi.h>
#include <minizip/zip.h>

namespace safefile {

// Fills def so that opening any name gives a stream over fd. fdHolder must outlive every handle
// opened with def; it points to the descriptor.
void fillFdFileFunctions(zlib_filefunc64_def* def, int* fdHolder);

// The errno of this thread's last failed read or write through these functions (0: none since
// clearLastIoError), so a caller can say why an archive operation failed.
int lastIoError();
void clearLastIoError();

// An entry's date as both archives store it: the local time now (all zero if it cannot be had).
tm_zip localZipTime();

}  // namespace safefile

#endif
