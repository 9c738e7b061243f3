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
// A target that exists and is not a regular file or a folder (a device, a FIFO, a link to one,
// /dev/stdout) is never replaced: it is opened and written itself, as any program writes into it.
// A sequential writer writes into it directly; a seekable one (a zip archive, written at offsets)
// builds its contents in an unnamed scratch file, which commit() copies into the target in order.
// A name of one of the process's own descriptors (/dev/stdout, /dev/fd/N) is written through a
// copy of that descriptor, at its offset, also when it is open on a regular file (`>>` keeps what
// the file held).
//
// Every failure throws std::system_error carrying the system's reason ("No space left on
// device"); the target is then left as it was. A name swapped in on the way into place is the
// code ECANCELED of a category of its own, whose message says what happened.
#ifndef SAFEFILE_REPLACEMENT_FILE_H
#define SAFEFILE_REPLACEMENT_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

namespace safefile {

// How the writer puts its bytes into the descriptor: in order (write), or at offsets (pwrite,
// pread, lseek), which a device or a FIFO cannot take.
enum class Access { Sequential, Seekable };

// How a FIFO at the target is opened. WaitForReader: as any program, the open waits until a
// process opens it for reading. NoWaitForReader: the open fails at once with ENXIO ("no process
// reads <target>") when none does, and the descriptor stays non-blocking (a write into a full
// pipe fails with EAGAIN instead of waiting), for a writer that must never stall its thread.
enum class InPlace { WaitForReader, NoWaitForReader };

// The category of the error that says another process's file took the target's place on its way
// there: its code is ECANCELED (equal to std::errc::operation_canceled), its message the
// explanation.
std::error_category const& swappedCategory();

class ReplacementFile {
 public:
  // Opens the new contents for reading and writing. A new file gets `mode` narrowed by the umask,
  // as for any file the user creates; one that replaces a file gets that file's permission bits.
  // `allowUnnamed` false always takes the named file (the fallback). A target written in place
  // (a device or a FIFO) is opened here, so a FIFO's open may wait for its reader (see InPlace).
  explicit ReplacementFile(std::string target, mode_t mode = 0666, bool allowUnnamed = true,
                           Access access = Access::Sequential,
                           InPlace inPlace = InPlace::WaitForReader);
  ReplacementFile(std::string target, Access access, InPlace inPlace = InPlace::WaitForReader)
      : ReplacementFile(std::move(target), 0666, true, access, inPlace) {}
  ReplacementFile(ReplacementFile const&) = delete;
  ReplacementFile& operator=(ReplacementFile const&) = delete;
  // Discards the new contents unless committed.
  ~ReplacementFile();

  // The descriptor to write to; valid until commit() or discard(). For a target written in
  // place with Access::Sequential, the target's own descriptor.
  int fd() const { return fd_; }
  std::string const& target() const { return target_; }
  // Whether the target is a device or a FIFO written in place rather than a file replaced.
  bool writesInPlace() const { return special_ >= 0 || direct_; }

  // Flushes the contents to disk and puts them in the place of the target (or of the file its link
  // leads to). Throws std::system_error; that file is then unchanged, except when another process
  // swapped a name of its own in for the new file's on its way into place: then its file has
  // taken the target's place, and the error says so. A target written in place gets the scratch
  // file's contents (Access::Seekable) and is closed; a failed write or close is the error.
  void commit();
  // The same, asking `proceed` once the contents are on disk, just before they take the target's
  // place (for a target written in place: before it gets the scratch file's contents or is
  // closed). When it answers false the contents are discarded, as by discard(), and the answer is
  // false: the caller's last word, for a writer that may be cancelled up to the rename.
  bool commit(std::function<bool()> const& proceed);
  // Drops the new contents; safe to call twice. Whatever a sequential writer already wrote into a
  // device or a FIFO has gone there.
  void discard() noexcept;

 private:
  bool openInPlace(Access access, InPlace inPlace);
  int ownedCopy(InPlace inPlace) const;
  void open(mode_t mode, bool allowUnnamed);
  void commitInPlace();

  std::string target_;  // as the caller named it, for messages
  std::string path_;    // the file replaced: the target, or where its links lead
  std::string named_;   // the named file of the fallback, else empty
  int fd_ = -1;
  int special_ = -1;     // the device or FIFO, when fd_ is a scratch file for it
  bool direct_ = false;  // fd_ is the device or FIFO itself
  bool registered_ = false;
};

// Writes all `length` bytes at the descriptor's offset; throws std::system_error with `what`.
void writeAll(int fd, char const* bytes, std::size_t length, char const* what);

}  // namespace safefile

#endif
