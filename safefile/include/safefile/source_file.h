// Reading a path inside a caller's process, which must never stall its thread for good: the
// counterpart of ReplacementFile's InPlace::NoWaitForReader for inputs.
//
// The path is opened without waiting (O_NONBLOCK), so a FIFO that no process writes never holds
// the open. A regular file is read as any file is. A FIFO, pipe, character device or terminal is
// read with poll() within the Limits: a FIFO that no process writes is refused at once ("no
// process writes it"; without a stall limit, as for a command-line program's input, the read waits
// for a writer to come, as a blocking open would), a writer that sends nothing for the stall limit
// ends the read, and the caller's stop condition ends it too (ECANCELED). A caller that gives a
// size bound never reads past it: a regular file larger than the bound is refused before any byte
// is read, and a device that never ends (/dev/zero) after the bound and one byte.
//
// Every failure is a std::system_error whose code's message is the reason alone ("No such file or
// directory", "no process writes it", "no byte sent by its writer within 60 s", "larger than
// 16 MiB"), so a caller can put it after a text of its own.
#ifndef SAFEFILE_SOURCE_FILE_H
#define SAFEFILE_SOURCE_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "safefile/replacement_file.h"

namespace safefile {

// The category of a read from a FIFO that no process had open for writing: its message is "no
// process writes it", and it equals std::errc::no_such_device_or_address (ENXIO), as the writers'
// "no process reads" does.
std::error_category const& noWriterCategory();
// The category of a read whose writer sent no byte within the stall limit: the value is the limit
// in milliseconds, the message "no byte sent by its writer within 60 s"; equal to
// std::errc::timed_out.
std::error_category const& readStalledCategory();
// The category of an input larger than its reader's bound: the value is the bound in KiB, the
// message "larger than 16 MiB"; equal to std::errc::file_too_large.
std::error_category const& tooLargeCategory();

// One input opened for reading without waiting for a writer. REQUIRES: one thread at a time.
class SourceFile {
 public:
  // Opens `path` (following links) for reading; throws std::system_error with `what` ("cannot read
  // <path>" when empty) and the reason. A regular file larger than `maxBytes` (0: no bound) is
  // refused here.
  SourceFile(std::string path, Limits limits = {}, std::uint64_t maxBytes = 0,
             std::string what = {});
  SourceFile(SourceFile const&) = delete;
  SourceFile& operator=(SourceFile const&) = delete;
  ~SourceFile();

  // Reads up to `length` bytes, waiting within the Limits while a FIFO, pipe or device has none.
  // Returns 0 at the end. Throws std::system_error with the `what` text: also once more than
  // `maxBytes` bytes would have been read, for a FIFO that no process writes (at the first read),
  // for the stall limit and for the stop condition.
  std::size_t read(char* bytes, std::size_t length);
  // Reads everything up to the end.
  std::string readAll();

  int fd() const { return fd_; }
  bool regular() const { return regular_; }
  // The size of a regular file when it was opened; 0 for anything else.
  std::uint64_t size() const { return size_; }

 private:
  [[noreturn]] void fail(std::error_code code) const;
  // The error of an input larger than maxBytes_.
  std::error_code tooLarge() const;

  std::string path_;
  std::string what_;
  Limits limits_;
  std::uint64_t maxBytes_;
  std::uint64_t read_ = 0;
  std::uint64_t size_ = 0;
  int fd_ = -1;
  bool regular_ = false;
  bool fifo_ = false;
  bool writerSeen_ = false;
};

// The whole contents of `path`, read as SourceFile reads them.
std::string readWholeFile(std::string const& path, std::uint64_t maxBytes,
                          Limits const& limits = {}, std::string const& what = {});

}  // namespace safefile

#endif
