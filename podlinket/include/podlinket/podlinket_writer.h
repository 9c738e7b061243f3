// PodlinketWriter assembles a print file from a toolpath file, an optional "meta.json" file and an
// optional directory of PNG previews (layout: podlinket/README.md).
//
// It throws nothing of its own: zip() answers whether the print file is complete and writes one
// line per step (progress, warnings, errors) to the standard output, which it never waits for for
// ever unless the writer was made to wait for its reader: a reader that takes nothing for a minute
// ends the line's write, and the lines after it are dropped; the answer is the print file's own.
// The archive is built in a
// temporary file beside the output and moved into place only when complete, so a failed zip()
// leaves whatever was at the output path untouched; an output the user may not write (mode 444)
// is refused. A device, FIFO or socket at the output gets the complete archive in order, without
// waiting for it for ever: a FIFO without a reader fails at once, and a reader that takes nothing
// for a minute fails the zip(), unless the writer was made to wait for its reader (a command-line
// program). Runs on its caller's thread and takes no locks; one writer is used by one thread at a
// time.
#ifndef PODLINKET_PODLINKET_WRITER_H
#define PODLINKET_PODLINKET_WRITER_H

#include <memory>
#include <string>

#include "podlinket/export.h"

namespace LibPodlinket {

class PODLINKET_EXPORT PodlinketWriter {
 public:
  // Remembers the output path; touches no file. `waitForReader` (for a command-line program): a
  // FIFO at the output is waited for as by any program, and the lines go to std::cout.
  explicit PodlinketWriter(std::string const& outputPath, bool waitForReader = false);
  PodlinketWriter(PodlinketWriter const&) = delete;
  PodlinketWriter& operator=(PodlinketWriter const&) = delete;
  ~PodlinketWriter();

  // Each setter replaces the stored path; an empty path means the input is not given.
  void setToolpathFile(std::string const& path);
  void setMetadataFile(std::string const& path);
  void setThumbnailDirectory(std::string const& path);

  // Writes the print file from the current inputs and answers true when it is complete: a
  // toolpath, "meta.json" when given, and, with a thumbnail directory, exactly four previews one
  // of which is the square one, or exactly six without it. May be called again.
  bool zip();

  class PODLINKET_HIDDEN Private;

 private:
  std::unique_ptr<Private> d_;
};

}  // namespace LibPodlinket

#endif
