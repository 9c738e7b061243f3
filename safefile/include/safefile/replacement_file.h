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
// the file held) or on a socket.
//
// A writer inside a caller's process (InPlace::NoWaitForReader, the default) never waits for ever
// on such a target: a FIFO without a reader fails at once, a reader that takes nothing fails the
// write after the stall limit, and the writer's stop condition ends a waiting write. A command-line
// program asks for InPlace::WaitForReader and waits as any program does.
//
// A regular file at the target that the running user may not write (mode 444, an ACL, a read-only
// file system) is refused before anything is written, as the plain open would refuse it ("cannot
// write <target>: Permission denied"), although the folder would let a rename replace it.
//
// Every failure throws std::system_error carrying the system's reason ("No space left on
// device"); the target is then left as it was. A name swapped in on the way into place is the
// code ECANCELED of a category of its own, whose message says what happened.
#ifndef SAFEFILE_REPLACEMENT_FILE_H
#define SAFEFILE_REPLACEMENT_FILE_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

namespace safefile {

// How the writer puts its bytes into the descriptor: in order (write), or at offsets (pwrite,
// pread, lseek), which a device or a FIFO cannot take.
enum class Access { Sequential, Seekable };

// How a device, a FIFO or a socket at the target is waited for.
// WaitForReader (a command-line program): as any program, the open of a FIFO waits until a
// process opens it for reading, and a write waits for as long as its reader takes.
// NoWaitForReader (a writer inside a caller's process, which must never stall its thread for
// good): the open fails at once with ENXIO ("no process reads <target>") when no process reads
// the FIFO, the descriptor never blocks (a pipe or device behind /dev/stdout is opened anew by
// name; a socket, which cannot be, is written with send(MSG_DONTWAIT)), a write waits for room
// only within the Limits, and a reader that has gone is EPIPE, never SIGPIPE.
enum class InPlace { WaitForReader, NoWaitForReader };

// How long a write of a NoWaitForReader file waits for a reader that takes nothing: a minute, as
// long as a download waits for its printer or its reader.
inline constexpr std::chrono::milliseconds kStallLimit{60000};

// What ends a NoWaitForReader file's wait for room in a device, FIFO or socket. REQUIRES: `stop`
// may be called on the writing thread while the file waits.
struct Limits {
  // A write that has no byte taken for this long fails with the code of stalledCategory(); zero
  // waits without a limit.
  std::chrono::milliseconds stall = kStallLimit;
  // Asked at least every 100 ms while a write waits; true ends it with ECANCELED ("Operation
  // canceled"): a job's cancel flag, a connection's end. Empty: only the stall limit ends it.
  std::function<bool()> stop;
};

// The category of the error that says another process's file took the target's place on its way
// there: its code is ECANCELED (equal to std::errc::operation_canceled), its message the
// explanation.
std::error_category const& swappedCategory();
// The category of a write that the target's reader took nothing of within the stall limit: the
// code's value is the limit in milliseconds, its message "no byte taken by its reader within 60 s",
// and it equals std::errc::timed_out.
std::error_category const& stalledCategory();

class ReplacementFile {
 public:
  // Opens the new contents for reading and writing. A new file gets `mode` narrowed by the umask,
  // as for any file the user creates; one that replaces a file gets that file's permission bits.
  // `allowUnnamed` false always takes the named file (the fallback). A target written in place
  // (a device or a FIFO) is opened here, so a FIFO's open may wait for its reader (see InPlace).
  // A regular file at the target that this process may not write is refused here (EACCES).
  explicit ReplacementFile(std::string target, mode_t mode = 0666, bool allowUnnamed = true,
                           Access access = Access::Sequential,
                           InPlace inPlace = InPlace::NoWaitForReader, Limits limits = {});
  ReplacementFile(std::string target, Access access, InPlace inPlace = InPlace::NoWaitForReader,
                  Limits limits = {})
      : ReplacementFile(std::move(target), 0666, true, access, inPlace, std::move(limits)) {}
  ReplacementFile(ReplacementFile const&) = delete;
  ReplacementFile& operator=(ReplacementFile const&) = delete;
  // Discards the new contents unless committed.
  ~ReplacementFile();

  // The descriptor to write to; valid until commit() or discard(). For a target written in
  // place with Access::Sequential, the target's own descriptor: write it with write() (or
  // writeSome()), which wait as the InPlace mode says.
  int fd() const { return fd_; }
  // Writes all `length` bytes at fd(), into a target written in place as its InPlace mode and
  // Limits say. Throws std::system_error "cannot write <target>: <reason>".
  void write(char const* bytes, std::size_t length);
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
  bool openInPlace(Access access);
  void open(mode_t mode, bool allowUnnamed);
  void writeInPlace(int fd, char const* bytes, std::size_t length);
  void commitInPlace();

  InPlace inPlace_;
  Limits limits_;
  std::string target_;  // as the caller named it, for messages
  std::string path_;    // the file replaced: the target, or where its links lead
  std::string named_;   // the named file of the fallback, else empty
  int fd_ = -1;
  int special_ = -1;     // the device or FIFO, when fd_ is a scratch file for it
  bool direct_ = false;  // fd_ is the device or FIFO itself
  bool socket_ = false;  // the target written in place is a socket
  bool shared_ = false;  // fd_ is a blocking copy of the caller's pipe or terminal
  bool registered_ = false;
};

// The descriptor a writer of `target` writes into in place, opened as ReplacementFile opens it
// (see InPlace): for a device, a FIFO or a socket at the target, and for a name of one of the
// process's own descriptors (/dev/stdout) whatever that is open on, a regular file included. `fd`
// -1: the target is a regular file or a folder, or does not exist (it would be replaced). Throws
// std::system_error as the constructor ("no process reads <target>", "cannot write <target>:
// <reason>"). The caller owns the descriptor.
struct InPlaceTarget {
  int fd = -1;
  bool socket = false;  // a socket: written with send(MSG_DONTWAIT | MSG_NOSIGNAL)
  bool shared = false;  // a blocking copy of the process's pipe or terminal: written only once
                        // poll finds room, and no more than PIPE_BUF bytes at a time
};
InPlaceTarget openInPlace(std::string const& target, InPlace inPlace);

// Writes all `length` bytes at the descriptor's offset; throws std::system_error with `what`.
void writeAll(int fd, char const* bytes, std::size_t length, char const* what);

// One write of up to `length` bytes into a device, FIFO or socket that neither blocks nor raises
// SIGPIPE: a socket takes it through send(MSG_DONTWAIT | MSG_NOSIGNAL) whatever its own flags;
// anything else is written as it was opened (non-blocking, for a NoWaitForReader file) with
// SIGPIPE held back on this thread. Returns what write() returns: -1 with EAGAIN while the reader
// has no room, EPIPE once it has gone. For a writer with waits of its own (downloads).
ssize_t writeSome(int fd, char const* bytes, std::size_t length);

}  // namespace safefile

#endif
