// The running downloads of one printer and the printer's readers of "get_raw" and "get_term".
// The printer sends each block as a "get_raw" request followed by the block's bytes, then
// "get_term" with the CRC-32 of the whole file. The readers run on the connection's service
// thread; the download's own thread waits for the outcome that "get_term" (or the connection's
// end) decides, then closes the file. Records are shared, so neither side can reach a record the
// other has already erased.
#ifndef TRESSOLIN_SRC_TRANSFERS_H
#define TRESSOLIN_SRC_TRANSFERS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "crc32.h"
#include "telmora/jsonrpc.h"

namespace tressolin {

// One running download. Its fields are guarded by `mutex`: the service thread appends blocks and
// decides the outcome, the download's thread waits for it and then owns the file again.
struct DownloadTransfer {
  // Stalled: the printer sent neither block nor "get_term"; TargetStalled: a block waited for the
  // target (a pipe's reader) to take it.
  enum class Outcome {
    Pending,
    Complete,
    CrcMismatch,
    WriteFailed,
    Disconnected,
    Stalled,
    TargetStalled
  };

  // A `nonBlocking` target (a device or pipe opened with O_NONBLOCK, or a socket, written with
  // MSG_DONTWAIT) is written without ever blocking the service thread: a block it cannot take yet
  // waits, outside the lock, until it can or until the outcome is decided.
  explicit DownloadTransfer(int fd, std::string writeFailure = {}, bool nonBlocking = false);
  ~DownloadTransfer();
  DownloadTransfer(DownloadTransfer const&) = delete;
  DownloadTransfer& operator=(DownloadTransfer const&) = delete;

  // Writes a block to the file and adds it to the CRC-32; after the outcome is decided, or once a
  // write has failed, the bytes are only counted (they have left the stream either way).
  void append(char const* bytes, unsigned long length);
  // Decides the outcome from the printer's CRC-32 (or an earlier write failure). Throws
  // std::runtime_error when it was decided already.
  void terminate(std::uint32_t printerCrc);
  // Decides `outcome` unless one was decided already; a block waiting for the target gives up.
  void decide(Outcome outcome);
  // Decides Stalled, or TargetStalled while a block waits for the target.
  void stall();
  // Waits up to `limit` for the outcome; Pending when it has not come.
  Outcome waitFor(std::chrono::milliseconds limit);
  // Once decided: waits until no block waits for the target any more, so the target may close.
  void awaitWriter();

  std::mutex mutex;
  std::condition_variable decided;
  int fd;                    // the temporary file; -1 when it could not be created
  std::string writeFailure;  // the first failure to create or write the file
  std::uint32_t crc = kCrc32Start;
  std::uint64_t received = 0;
  std::uint64_t blocks = 0;  // blocks taken, the download's progress
  std::uint64_t taken = 0;   // writes the target took, progress too
  bool waiting = false;      // a block waits for the target to take it
  Outcome outcome = Outcome::Pending;

 private:
  void wakeWriter();
  bool nonBlocking_;        // constant after construction
  int wake_[2] = {-1, -1};  // a pipe that ends a block's wait for the target
};

class TransferMap {
 public:
  // Inserts unless `id` is running already (then false and nothing changes).
  bool emplace(std::string const& id, std::shared_ptr<DownloadTransfer> transfer);
  std::shared_ptr<DownloadTransfer> find(std::string const& id) const;
  // Removes `id` if it is still `transfer`.
  void erase(std::string const& id, DownloadTransfer const* transfer);
  std::size_t size() const;
  // Decides every running download Disconnected, so that none holds up the service thread while
  // the connection is being closed.
  void abandon();

  // "get_raw" {id, length}: arms `endpoint` for the block that follows. A block of an unknown id
  // is taken off the stream and dropped, then "invalid file id received: ID" is thrown (which
  // answers the printer). A negative length cannot be consumed, so the stream is out of step: the
  // endpoint is armed to fail at once, which ends the connection.
  void onGetRaw(JsonRpc& endpoint, std::string const& id, int length);
  // "get_term" {id, crc}: decides the download's outcome; an unknown id is ignored.
  void onGetTerm(std::string const& id, unsigned int crc);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<DownloadTransfer>> transfers_;  // GUARDED_BY(mutex_)
};

// Arms `endpoint` for `length` raw bytes that nobody takes: they leave the stream unread.
void dropRawBytes(JsonRpc& endpoint, unsigned long length);
// Arms `endpoint` so that its reading fails with `text` as soon as the current message is handled.
void failStream(JsonRpc& endpoint, std::string const& text);

}  // namespace tressolin

#endif  // TRESSOLIN_SRC_TRANSFERS_H
