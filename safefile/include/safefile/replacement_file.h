// A file that takes the place of another only once it is complete, for tools that write their
// result over a file that may already hold a good one.
//
// On Linux the new contents go into an unnamed file in the target's directory (O_TMPFILE), which
// nothing can open or replace and which the system removes itself if the process dies, even on
// kill -9. commit() gives it a name in a private folder beside the target and renames it over the
// target (a kill -9 between the two leaves that folder with the complete file; SIGTERM and SIGINT
// remove it); a commit that finds another file in the target's place afterwards (a process that
// swapped a link in for that name) fails. Where the file system has no unnamed files, a named one
// is created beside the target, exclusively and without following links, and it is removed on
// discard, destruction, SIGTERM and SIGINT.
//
// A target that is a symbolic link is resolved once: the new contents go beside the file the link
// leads to and replace that file, so the link stays a link (a dangling one gets its file). A file
// that is replaced keeps its permission bits.
//
// Every failure throws std::system_error carrying the system's reason ("No space left on
// device"); the target is then left as it was.
#ifndef SAFEFILE_REPLACEMENT_FILE_H
#define SAFEFILE_REPLACEMENT_FILE_H

#include <sys/types.h>

#include <string>

namespace safefile {

class ReplacementFile {
 public:
  // Opens the new contents for reading and writing. A new file gets `mode` narrowed by the umask,
  // as for any file the user creates; one that replaces a file gets that file's permission bits.
  // `allowUnnamed` false always takes the named file (the fallback).
  explicit ReplacementFile(std::string target, mode_t mode = 0666, bool allowUnnamed = true);
  ReplacementFile(ReplacementFile const&) = delete;
  ReplacementFile& operator=(ReplacementFile const&) = delete;
  // Discards the new contents unless committed.
  ~ReplacementFile();

  // The descriptor to write to; valid until commit() or discard().
  int fd() const { return fd_; }
  std::string const& target() const { return target_; }

  // Flushes the contents to disk and puts them in the place of the target (or of the file its link
  // leads to). Throws std::system_error; that file is then unchanged, except when another process
  // swapped a name of its own in for the new file's on its way into place: then its file has
  // taken the target's place, and the error says so.
  void commit();
  // Drops the new contents; safe to call twice.
  void discard() noexcept;

 private:
  void open(mode_t mode, bool allowUnnamed);

  std::string target_;  // as the caller named it, for messages
  std::string path_;    // the file replaced: the target, or where its links lead
  std::string named_;   // the named file of the fallback, else empty
  int fd_ = -1;
  bool registered_ = false;
};

// Writes all `length` bytes at the descriptor's offset; throws std::system_error with `what`.
void writeAll(int fd, char const* bytes, std::size_t length, char const* what);

}  // namespace safefile

#endif
