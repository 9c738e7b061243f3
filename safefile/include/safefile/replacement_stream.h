// An output stream into a ReplacementFile: what is written takes the target's place on commit()
// only, and a failed write keeps the system's reason for commit() to report.
#ifndef SAFEFILE_REPLACEMENT_STREAM_H
#define SAFEFILE_REPLACEMENT_STREAM_H

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "safefile/replacement_file.h"

namespace safefile {

class ReplacementStream : public std::ostream {
 public:
  // Throws std::system_error when the file cannot be created. A device, FIFO or socket at the
  // target is waited for as `inPlace` and `limits` say (see ReplacementFile): a command-line
  // program asks for InPlace::WaitForReader.
  explicit ReplacementStream(std::string const& target, InPlace inPlace = InPlace::NoWaitForReader,
                             Limits limits = {});
  ~ReplacementStream() override;  // discards unless committed

  // Flushes and puts the contents in the target's place. Throws std::system_error with the reason
  // of the first failed write (or of the commit); the target is then unchanged.
  void commit();
  // The same with the caller's last word before the rename (ReplacementFile::commit): false when
  // `proceed` answered false and the contents were discarded.
  bool commit(std::function<bool()> const& proceed);

  // A failed write is the stream's badbit, as for any stream; a stream that asks for exceptions on
  // badbit (exceptions(std::ios::badbit)) gets the write's std::system_error itself, with its
  // reason, at the write that failed.

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer_;
};

}  // namespace safefile

#endif
