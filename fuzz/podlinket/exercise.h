// Runs every reading operation of a reader over an archive held in a memory file.
#ifndef PODLINKET_FUZZ_EXERCISE_H
#define PODLINKET_FUZZ_EXERCISE_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "podlinket/podlinket_reader.h"

inline void exerciseReader(const uint8_t* data, size_t size) {
  int fd = memfd_create("podlinket-fuzz", MFD_CLOEXEC);
  if (fd < 0) return;
  // A short write counts as failure, since the reader would otherwise see a truncated archive.
  // Empty input skips the write and is still read as an empty file.
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return;
  }
  {
    // The inner block destroys the reader before the descriptor is closed below.
    LibPodlinket::PodlinketReader r("", fd);
    // The result is ignored on purpose of coverage: the later calls run on invalid archives too.
    r.isValid();
    r.hasJsonToolpath();
    r.hasGcodeToolpath();
    if (r.unzipMetadataFile()) {
      LibPodlinket::Metadata m;
      r.getMetadata(&m);
      LibPodlinket::CInterfaceMetadata c{};
      r.getMetadata(&c);
      for (uint8_t tools = 0; tools <= 3; ++tools) {
        LibPodlinket::VerificationData v{tools, {1, 100}, 5};
        r.doesMetadataFileMatchConfig(v);
      }
      const char* profile = nullptr;
      r.getSliceProfile(&profile);
    }
    r.unzipSmallThumbnailFile();
    r.unzipSmallSquareThumbnailFile();
    r.unzipToolpathFile();
    char buffer[4096];
    // The cap of 64 chunks bounds the time spent on a large toolpath.
    for (int i = 0; i < 64 && r.getToolpathIncr(buffer, 1000) > 0; ++i) r.hasMetadata();
    r.resetToolpath();
    r.getToolpathIncr(100);
  }
  ::close(fd);
}

#endif
