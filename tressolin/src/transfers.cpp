/*
 * Takes the blocks of running downloads off the connection, writes and checksums them, and settles
 * how each download ended. TransferMap looks up the record for an id and arms the endpoint so that
 * the following bytes reach that record's append; the closing checksum goes to terminate. An
 * outcome leaves Pending only once, under the record's mutex, and the first decision wins over
 * later ones. The thread that waits for it must call awaitWriter before it closes the target. The
 * map's lock and a record's lock are not held together.
 */
#include "transfers.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/throw_exception.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "safefile/replacement_file.h"

namespace tressolin {

DownloadTransfer::DownloadTransfer(int fd, std::string writeFailure, bool nonBlocking)
    : fd(fd), writeFailure(std::move(writeFailure)), nonBlocking_(nonBlocking) {
  // Only a non-blocking target can make append wait in poll, so other targets get no wake pipe.
  if (!nonBlocking || fd < 0) return;
  if (::pipe(wake_) != 0) {
    // The parameter of the same name was moved from, hence "this->". An earlier failure is kept;
    // either way append will not write and terminate will report WriteFailed.
    if (this->writeFailure.empty()) this->writeFailure = std::strerror(errno);
    wake_[0] = wake_[1] = -1;
    return;
  }
  for (int end : wake_) {
    ::fcntl(end, F_SETFD, FD_CLOEXEC);
    ::fcntl(end, F_SETFL, O_NONBLOCK);
  }
}

// Closes only the wake pipe; fd stays open and is left to whoever opened it.
DownloadTransfer::~DownloadTransfer() {
  for (int end : wake_) {
    if (end >= 0) ::close(end);
  }
}

void DownloadTransfer::append(char const* bytes, unsigned long length) {
  std::unique_lock<std::mutex> lock(mutex);
  if (outcome != Outcome::Pending) return;
  ++blocks;
  received += length;
  // Must come before the loop, which advances bytes and length. The checksum covers what was
  // received, even when there is no file or a write has failed.
  crc = crc32Update(crc, bytes, length);
  if (fd < 0 || !writeFailure.empty()) return;
  bool waited = false;
  while (length > 0) {
    // A device, pipe or socket never blocks the service thread, and a reader that has gone is the
    // download's failure ("Broken pipe"), not a SIGPIPE that would end the process.
    ssize_t n = nonBlocking_ ? safefile::writeSome(fd, bytes, length) : ::write(fd, bytes, length);
    if (n < 0) {
      int const error = errno;
      if (error == EINTR) continue;
      // Without a wake pipe this case falls through and is recorded as a write failure.
      if ((error == EAGAIN || error == EWOULDBLOCK) && wake_[0] >= 0) {
        // The target's reader is behind: wait for room, without the lock, so that the
        // download's thread can give up on a reader that takes nothing, and a disconnect can end
        // the download at once. A decision leaves its byte in the wake pipe, so none is missed.
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
        // Set before the lock is released, so that stall can tell a slow target from a silent
        // printer and awaitWriter knows that fd is still in use.
        waiting = waited = true;
        lock.unlock();
        ::poll(fds, 2, -1);
        lock.lock();
        waiting = false;
        // The outcome may have been decided while the lock was free, and the target may be closed
        // soon after, so nothing more is written.
        if (outcome != Outcome::Pending) break;  // the rest of the block is dropped
        continue;
      }
      writeFailure = std::strerror(error);
      break;
    }
    bytes += n;
    // A write may take only part: if 4096 of 32768 bytes go, the loop continues with the remaining
    // 28672.
    length -= static_cast<unsigned long>(n);
    ++taken;
  }
  if (waited) {
    // awaitWriter sleeps on the same condition variable as waitFor, so it needs this signal once
    // waiting is false again.
    lock.unlock();
    decided.notify_all();  // awaitWriter
  }
}

void DownloadTransfer::terminate(std::uint32_t printerCrc) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (outcome != Outcome::Pending) {
      BOOST_THROW_EXCEPTION(std::runtime_error("get_term for a download that has already ended"));
    }
    // A write failure outranks a matching checksum, because the checksum says nothing about what
    // reached the file.
    if (!writeFailure.empty()) {
      outcome = Outcome::WriteFailed;
    } else {
      outcome = printerCrc == crc32Final(crc) ? Outcome::Complete : Outcome::CrcMismatch;
    }
  }
  // No wakeWriter here: this runs on the same thread as append, so no block can be waiting in
  // poll.
  decided.notify_all();
}

void DownloadTransfer::decide(Outcome decision) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (outcome != Outcome::Pending) return;
    outcome = decision;
  }
  decided.notify_all();
  // The condition variable cannot interrupt poll; the byte in the pipe does.
  wakeWriter();
}

void DownloadTransfer::stall() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (outcome != Outcome::Pending) return;
    // Read under the same lock as the decision, so the reason matches what the writer was doing at
    // that moment.
    outcome = waiting ? Outcome::TargetStalled : Outcome::Stalled;
  }
  decided.notify_all();
  wakeWriter();
}

void DownloadTransfer::wakeWriter() {
  if (wake_[1] < 0) return;
  char const byte = 0;
  // Full already (a byte is enough) or never read: either way the writer wakes.
  ssize_t ignored = ::write(wake_[1], &byte, 1);
  (void)ignored;
}

void DownloadTransfer::awaitWriter() {
  std::unique_lock<std::mutex> lock(mutex);
  // Enough once the outcome is decided, since later calls of append return before touching fd.
  decided.wait(lock, [this] { return !waiting; });
}

DownloadTransfer::Outcome DownloadTransfer::waitFor(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate absorbs spurious wake-ups, and an outcome decided right at the time limit is
  // still returned.
  decided.wait_for(lock, limit, [this] { return outcome != Outcome::Pending; });
  return outcome;
}

bool TransferMap::emplace(std::string const& id, std::shared_ptr<DownloadTransfer> transfer) {
  std::lock_guard<std::mutex> lock(mutex_);
  return transfers_.emplace(id, std::move(transfer)).second;
}

std::shared_ptr<DownloadTransfer> TransferMap::find(std::string const& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = transfers_.find(id);
  return it == transfers_.end() ? nullptr : it->second;
}

void TransferMap::erase(std::string const& id, DownloadTransfer const* transfer) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = transfers_.find(id);
  // Comparing the record as well as the id keeps a finished download from removing a newer one
  // that reuses its id.
  if (it != transfers_.end() && it->second.get() == transfer) transfers_.erase(it);
}

std::size_t TransferMap::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transfers_.size();
}

void TransferMap::abandon() {
  std::vector<std::shared_ptr<DownloadTransfer>> running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied first so that decide runs without the map's lock. The entries stay in the map until
    // erase is called for them.
    for (auto const& entry : transfers_) running.push_back(entry.second);
  }
  for (auto const& transfer : running) transfer->decide(DownloadTransfer::Outcome::Disconnected);
}

void dropRawBytes(JsonRpc& endpoint, unsigned long length) {
  // A handler of 0 bytes is called at once: nothing to arm.
  if (length == 0) return;
  endpoint.setRawHandler(
      std::make_shared<std::function<void(char*, unsigned long)>>([](char*, unsigned long) {}),
      length);
}

void failStream(JsonRpc& endpoint, std::string const& text) {
  endpoint.setRawHandler(
      std::make_shared<std::function<void(char*, unsigned long)>>(
          [text](char*, unsigned long) { BOOST_THROW_EXCEPTION(std::runtime_error(text)); }),
      0);
}

void TransferMap::onGetRaw(JsonRpc& endpoint, std::string const& id, int length) {
  // Checked before the casts below, which would turn -1 into an enormous unsigned length.
  if (length < 0) {
    std::string text = "invalid block length received: " + std::to_string(length);
    failStream(endpoint, text);
    BOOST_THROW_EXCEPTION(std::runtime_error(text));
  }
  std::shared_ptr<DownloadTransfer> transfer = find(id);
  if (!transfer) {
    // Armed before the throw: otherwise the block's bytes would be read as the next message.
    dropRawBytes(endpoint, static_cast<unsigned long>(length));
    BOOST_THROW_EXCEPTION(std::runtime_error("invalid file id received: " + id));
  }
  // The handler shares ownership, so the record survives an erase before the bytes arrive. If the
  // outcome was decided by then, append drops them.
  endpoint.setRawHandler(
      std::make_shared<std::function<void(char*, unsigned long)>>(
          [transfer](char* bytes, unsigned long count) { transfer->append(bytes, count); }),
      static_cast<unsigned long>(length));
}

void TransferMap::onGetTerm(std::string const& id, unsigned int crc) {
  std::shared_ptr<DownloadTransfer> transfer = find(id);
  // After the record is erased a late call does nothing, but a second one while it is still in the
  // map makes terminate throw.
  if (transfer) transfer->terminate(crc);
}

}  // namespace tressolin
