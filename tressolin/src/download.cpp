// File download: "get_init" from a thread of the download's own, the printer's blocks written by
// the "get_raw" reader on the service thread into a replacement file for the target (or, without
// ever blocking, into the device or pipe that the target is), and the outcome decided by
// "get_term" (or by the connection's end, or a stall).
#include <sys/stat.h>

#include <boost/thread/thread.hpp>
#include <boost/throw_exception.hpp>
#include <chrono>
#include <climits>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "methods.h"
#include "safefile/replacement_file.h"
#include "transfer_wait.h"
#include "transfers.h"
#include "tressolin/asynchronous_method.h"
#include "tressolin/connection.h"
#include "tressolin/printer.h"
#include "tressolin/printer_private.h"

namespace tressolin {

namespace {

// How often a download waiting for "get_term" looks whether the connection has ended or the
// download has stalled.
constexpr std::chrono::milliseconds kEndPoll(100);
constexpr unsigned kFileIds = 10000;

// Where a download's blocks go: a replacement file, so a regular file (or none yet) is replaced
// only once the download is complete and checked, and a failure or a killed process leaves it
// unseen. A target that is something else, a device or a pipe, is opened and written itself.
struct LocalOutput {
  std::unique_ptr<safefile::ReplacementFile> file;
  std::string failure;  // why nothing could be opened
  int fd() const { return file ? file->fd() : -1; }
};

std::runtime_error writeError(std::string const& localPath, std::string const& reason) {
  return std::runtime_error("Cannot write the download to " + localPath + ": " + reason);
}

// Undoes what a download left behind unless it completed: its record goes, and the new contents.
struct DownloadCleanup {
  TransferMap& transfers;
  std::string const& id;
  std::shared_ptr<DownloadTransfer> transfer;
  LocalOutput& output;

  ~DownloadCleanup() {
    transfers.erase(id, transfer.get());
    // Decided before the file goes, so a block still arriving is dropped instead of written.
    transfer->decide(DownloadTransfer::Outcome::Disconnected);
    transfer->awaitWriter();
    output.file.reset();
  }
};

void runDownload(std::weak_ptr<PrinterPrivate> const& weak,
                 std::shared_ptr<TransferMap> const& transfers, std::string const& id,
                 std::string const& printerPath, std::string const& localPath,
                 unsigned long blockSize) {
  std::shared_ptr<PrinterPrivate> state = weak.lock();
  if (!state) boost::throw_exception(DisconnectedError());
  if (blockSize == 0 || blockSize > INT_MAX) {
    BOOST_THROW_EXCEPTION(std::invalid_argument(
        "Invalid download block size: " + std::to_string(blockSize) + " (1 to 2147483647 bytes)"));
  }
  // The file system would read the path only up to the NUL: another file, perhaps overwritten.
  if (localPath.find('\0') != std::string::npos)
    BOOST_THROW_EXCEPTION(std::invalid_argument("Invalid download target: the path holds a NUL"));
  boost::shared_future<void> ended = state->communication.disconnected;

  // A file that cannot be created still has its blocks read off the stream; the download then
  // fails with the reason when "get_term" arrives.
  LocalOutput output;
  // Opened without waiting: a pipe without a reader would hold the open for ever, and a reader
  // that stops reading would hold the service thread's write (the descriptor stays non-blocking;
  // a socket behind /dev/stdout keeps its flags and is written without waiting, writeSome).
  try {
    output.file = std::make_unique<safefile::ReplacementFile>(
        localPath, safefile::Access::Sequential, safefile::InPlace::NoWaitForReader);
  } catch (std::system_error const& e) {
    // A pipe that no process has open for reading (ENXIO): the reason names the path.
    struct stat st;
    bool const unread = e.code() == std::errc::no_such_device_or_address &&
                        ::stat(localPath.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    output.failure = unread ? "no process reads " + localPath : e.code().message();
  }
  bool const special = output.file && output.file->writesInPlace();
  auto transfer = std::make_shared<DownloadTransfer>(output.fd(), output.failure, special);
  if (!transfers->emplace(id, transfer)) {
    BOOST_THROW_EXCEPTION(std::runtime_error("Download file id " + id + " is still in use"));
  }
  DownloadCleanup cleanup{*transfers, id, transfer, output};

  std::chrono::milliseconds const limit = state->communication.limits().transfer;
  std::string const what = "Download of " + printerPath;
  Json::Value params(Json::objectValue);
  params["file_path"] = toJson(printerPath);
  params["file_id"] = toJson(id);
  params["block_size"] = toJson(static_cast<int>(blockSize));
  // The call layer's own future, not the catalogue's continuation: given up after the limit, it
  // can be dropped without waiting for the reply.
  boost::future<Json::Value> init =
      methods::GetInit().AsynchronousMethod::invoke(state->jsonRpc(), params);
  // Held only to send: the wait below must not keep a connection alive that is being torn down.
  state.reset();
  awaitTransferReply(init, limit, what, "get_init");

  // Each block is progress; a printer that sends neither block nor "get_term" for the limit has
  // forgotten the download (it may still answer the liveness probe, so the connection lives on).
  // Each write the target takes is progress too: a pipe's reader that takes nothing for the limit
  // has stopped.
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastProgress = Clock::now();
  std::uint64_t progressSeen = 0;
  DownloadTransfer::Outcome outcome;
  while ((outcome = transfer->waitFor(kEndPoll)) == DownloadTransfer::Outcome::Pending) {
    if (ended.is_ready()) {
      transfer->decide(DownloadTransfer::Outcome::Disconnected);
      continue;
    }
    if (limit.count() <= 0) continue;
    std::uint64_t progress;
    {
      std::lock_guard<std::mutex> lock(transfer->mutex);
      progress = transfer->blocks + transfer->taken;
    }
    if (progress != progressSeen) {
      progressSeen = progress;
      lastProgress = Clock::now();
    } else if (Clock::now() - lastProgress >= limit) {
      transfer->stall();
    }
  }
  // Decided: once no block waits for the target, the reader on the service thread no longer
  // touches the file.
  transfer->awaitWriter();
  switch (outcome) {
    case DownloadTransfer::Outcome::Disconnected:
      boost::throw_exception(DisconnectedError());
    case DownloadTransfer::Outcome::Stalled: {
      std::lock_guard<std::mutex> lock(transfer->mutex);
      std::runtime_error stall = transferStalled(what, "\"get_raw\" block or \"get_term\"", limit);
      boost::throw_exception(std::runtime_error(std::string(stall.what()) + " (" +
                                                std::to_string(transfer->received) +
                                                " bytes received)"));
    }
    case DownloadTransfer::Outcome::TargetStalled: {
      std::lock_guard<std::mutex> lock(transfer->mutex);
      std::runtime_error stall =
          transferStalled(what, "byte taken by the reader of " + localPath, limit);
      boost::throw_exception(std::runtime_error(std::string(stall.what()) + " (" +
                                                std::to_string(transfer->received) +
                                                " bytes received)"));
    }
    case DownloadTransfer::Outcome::CrcMismatch:
      BOOST_THROW_EXCEPTION(std::runtime_error("crc checksum mismatch"));
    case DownloadTransfer::Outcome::WriteFailed: {
      std::lock_guard<std::mutex> lock(transfer->mutex);
      boost::throw_exception(writeError(localPath, transfer->writeFailure));
    }
    default:
      break;
  }
  if (!output.file) boost::throw_exception(writeError(localPath, output.failure));
  try {
    output.file->commit();
  } catch (std::system_error const& e) {
    boost::throw_exception(writeError(localPath, e.code().message()));
  }
}

}  // namespace

boost::future<void> Printer::Get(std::string const& printerPath, std::string const& localPath,
                                 unsigned long blockSize) {
  std::string id = std::to_string(getCounter.fetch_add(1) % kFileIds);
  std::weak_ptr<PrinterPrivate> weak = printerPrivate;
  std::shared_ptr<TransferMap> table = transfers;
  boost::packaged_task<void()> task([weak, table, id, printerPath, localPath, blockSize] {
    runDownload(weak, table, id, printerPath, localPath, blockSize);
  });
  boost::future<void> future = task.get_future();
  boost::thread(std::move(task)).detach();
  return future;
}

void Printer::setGetCallbacks() {
  std::weak_ptr<PrinterPrivate> weak = printerPrivate;
  // The callbacks run only inside this endpoint's dispatch, so it exists whenever they run, also
  // while the state is being torn down.
  JsonRpc* endpoint = &printerPrivate->jsonRpc();
  std::shared_ptr<TransferMap> table = transfers;
  getRaw.setPrinterCallback([weak, endpoint, table](std::string&& id, int&& length) {
    if (weak.expired()) {
      // Nobody takes the block, but it must still leave the stream.
      if (length >= 0) {
        dropRawBytes(*endpoint, static_cast<unsigned long>(length));
      } else {
        failStream(*endpoint, "invalid block length received: " + std::to_string(length));
      }
      boost::throw_exception(DisconnectedError());
    }
    table->onGetRaw(*endpoint, id, length);
  });
  getTerm.setPrinterCallback(
      [table](std::string&& id, unsigned int&& crc) { table->onGetTerm(id, crc); });
}

}  // namespace tressolin
