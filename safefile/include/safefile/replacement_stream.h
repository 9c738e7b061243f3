// An output stream into a ReplacementFile: what is written takes the target's place on commit()
// only, and a failed write keeps the system's reason for commit() to report.
#ifndef SAFEFILE_REPLACEMENT_STREAM_H
#define SAFEFILE_REPLACEMENT_STREAM_H

#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace safefile {

class ReplacementStream : public std::ostream {
 public:
  // Throws std::system_error when the file cannot be created.
  explicit ReplacementStream(std::string const& target);
  ~ReplacementStream() override;  // discards unless committed

  // Flushes and puts the contents in the target's place. Throws std::system_error with the reason
  // of the first failed write (or of the commit); the target is then unchanged.
  void commit();
  // The same with the caller's last word before the rename (ReplacementFile::commit): false when
  // `proceed` answered false and the contents were discarded.
  bool commit(std::function<bool()> const& proceed);

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer_;
};

}  // namespace safefile

#endif
