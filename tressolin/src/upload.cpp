// File upload: "put_init" from the caller's thread, then, on the upload's own thread, one
// "put_raw" per block, each waiting for its reply before the next block is read, and "put_term"
// with the file's length and CRC-32.
#include <algorithm>
#include <boost/thread/thread.hpp>
#include <boost/throw_exception.hpp>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "crc32.h"
#include "methods.h"
#include "transfer_wait.h"
#include "tressolin/api_version.h"
#include "tressolin/asynchronous_method.h"
#include "tressolin/connection.h"
#include "tressolin/printer.h"
#include "tressolin/printer_private.h"

namespace tressolin {

namespace {

constexpr unsigned long kDefaultBlockSize = 32768;
// "put_init" carries the block size and the length as 32-bit signed numbers.
constexpr std::uint64_t kMaxAnnounced = INT_MAX;
// "put_term" of a cancelled upload.
constexpr std::uint32_t kCancelledCrc = 0xFFFFFFFFu;

std::shared_ptr<PrinterPrivate> lockOrThrow(std::weak_ptr<PrinterPrivate> const& weak) {
  std::shared_ptr<PrinterPrivate> state = weak.lock();
  if (!state) boost::throw_exception(DisconnectedError());
  return state;
}

}  // namespace

FileTransferError::FileTransferError(int const& id)
    : std::runtime_error("No file transfer found for id: " + std::to_string(id)) {}

// The running uploads. Each upload's thread holds the table, so it outlives the printer while an
// upload still needs it.
class Printer::PutMethod::Table {
 public:
  void insert(int id, Transfer const& transfer) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!transfers.emplace(id, transfer).second) {
      BOOST_THROW_EXCEPTION(
          std::invalid_argument("File transfer already running for id: " + std::to_string(id)));
    }
  }
  void cancel(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = transfers.find(id);
    if (it == transfers.end()) boost::throw_exception(FileTransferError(id));
    it->second.cancelled = true;
  }
  // A copy of the record; FileTransferError when it is gone.
  Transfer get(int id) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = transfers.find(id);
    if (it == transfers.end()) boost::throw_exception(FileTransferError(id));
    return it->second;
  }
  bool cancelled(int id) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = transfers.find(id);
    if (it == transfers.end()) boost::throw_exception(FileTransferError(id));
    return it->second.cancelled;
  }
  // Adds a block to the record.
  void addSent(int id, std::uint32_t crc, std::uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = transfers.find(id);
    if (it == transfers.end()) boost::throw_exception(FileTransferError(id));
    it->second.crc = crc;
    it->second.sent += count;
  }
  bool remove(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    return transfers.erase(id) > 0;
  }

  // The upload's thread: the block loop and "put_term", each reply waited for at most `limit`.
  void run(std::weak_ptr<PrinterPrivate> const& weak, int id, std::string const& source,
           std::chrono::milliseconds limit);

 private:
  mutable std::mutex mutex;
  std::map<int, Transfer> transfers;  // GUARDED_BY(mutex)
};

void Printer::PutMethod::Table::run(std::weak_ptr<PrinterPrivate> const& weak, int id,
                                    std::string const& source, std::chrono::milliseconds limit) {
  std::string const fileId = std::to_string(id);
  std::string const what = "Upload of " + source;
  Transfer record = get(id);
  // Unbuffered: each block is read straight into the block buffer, and a file that changes while
  // it is sent is seen as it is on disk.
  std::ifstream in;
  in.rdbuf()->pubsetbuf(nullptr, 0);
  in.open(source, std::ios::binary);
  // Two buffers for the whole upload: the next block is read while the current one travels and
  // the printer answers it. A file shorter than the block size needs one byte more than its length
  // to see its end in the first read, and then no second buffer.
  std::size_t const bufferSize =
      static_cast<std::size_t>(std::min<std::uint64_t>(record.blockSize, record.length + 1));
  struct Block {
    std::vector<char> bytes;
    std::size_t n = 0;
    bool atEnd = false;
    bool failed = false;
  };
  auto readInto = [&in, bufferSize](Block& block) {
    block.bytes.resize(bufferSize);
    in.read(block.bytes.data(), static_cast<std::streamsize>(bufferSize));
    block.n = static_cast<std::size_t>(in.gcount());
    block.atEnd = in.eof();
    block.failed = in.bad() || (in.fail() && !block.atEnd);
  };
  Block blocks[2];
  Block* current = &blocks[0];
  Block* next = &blocks[1];
  std::uint32_t crc = kCrc32Start;
  std::uint64_t sent = 0;
  bool readFailed = !in.is_open();
  if (!readFailed) readInto(*current);
  methods::PutRaw putRaw;
  while (!readFailed && !cancelled(id)) {
    if (current->failed) {
      readFailed = true;
      break;
    }
    // The state is held only while writing: the connection must stay free to go away while this
    // thread waits, which is what ends the wait.
    boost::future<Json::Value> reply;
    {
      std::shared_ptr<PrinterPrivate> state = lockOrThrow(weak);
      Json::Value params(Json::objectValue);
      params["file_id"] = toJson(fileId);
      params["length"] = toJson(static_cast<unsigned int>(current->n));
      reply = putRaw.invokeRaw(state->jsonRpc(), params, current->bytes.data(), current->n);
    }
    // While the block travels: its checksum, and the next block.
    crc = crc32Update(crc, current->bytes.data(), current->n);
    sent += current->n;
    addSent(id, crc, current->n);
    bool const last = current->atEnd;
    if (!last) readInto(*next);
    awaitTransferReply(reply, limit, what, "put_raw");
    if (record.progress) {
      std::uint64_t percent = record.length == 0 ? 100 : sent * 100 / record.length;
      (*record.progress)(static_cast<int>(percent));
    }
    // A file that grew since its size was announced cannot be sent as announced.
    if (sent > record.length) readFailed = true;
    if (last) break;
    std::swap(current, next);
  }
  // A file that shrank meanwhile, or a failed read, must not end in the printer's success.
  if (!readFailed && !cancelled(id) && sent != record.length) readFailed = true;
  bool const endCancelled = readFailed || cancelled(id);
  in.close();
  if (!remove(id)) boost::throw_exception(FileTransferError(id));

  boost::future<Json::Value> term;
  {
    std::shared_ptr<PrinterPrivate> state = lockOrThrow(weak);
    Json::Value params(Json::objectValue);
    params["file_id"] = toJson(fileId);
    params["length"] = toJson(endCancelled ? 0 : static_cast<int>(record.length));
    params["crc"] = toJson(endCancelled ? kCancelledCrc : crc32Final(crc));
    term = methods::PutTerm().AsynchronousMethod::invoke(state->jsonRpc(), params);
  }
  awaitTransferReply(term, limit, what, "put_term");
  if (readFailed) {
    BOOST_THROW_EXCEPTION(std::runtime_error(
        "Upload of " + source +
        " failed: the file could not be read, or changed size while it was sent"));
  }
}

Printer::PutMethod::PutMethod() : table(std::make_shared<Table>()) {}
Printer::PutMethod::~PutMethod() = default;

boost::future<void> Printer::PutMethod::operator()(int id, std::string const& source,
                                                   std::string const& target,
                                                   boost::optional<unsigned long const> blockSize,
                                                   boost::optional<Progress> progress) {
  std::shared_ptr<PrinterPrivate> state = lockOrThrow(printerPrivate);
  std::uint64_t block = blockSize ? *blockSize : kDefaultBlockSize;
  if (block == 0 || block > kMaxAnnounced) {
    BOOST_THROW_EXCEPTION(std::invalid_argument(
        "Invalid upload block size: " + std::to_string(block) + " (1 to 2147483647 bytes)"));
  }
  // The file system would read the path only up to the NUL: another file.
  if (source.find('\0') != std::string::npos)
    BOOST_THROW_EXCEPTION(std::invalid_argument("Invalid upload source: the path holds a NUL"));
  std::uint64_t length = std::filesystem::file_size(source);
  if (length > kMaxAnnounced) {
    BOOST_THROW_EXCEPTION(std::invalid_argument("File too large to upload: " + source + " has " +
                                                std::to_string(length) +
                                                " bytes (at most 2147483647)"));
  }
  table->insert(id, Transfer{block, length, std::move(progress), kCrc32Start, 0, false});

  Json::Value params(Json::objectValue);
  params["file_path"] = toJson(target);
  params["file_id"] = toJson(std::to_string(id));
  params["block_size"] = toJson(static_cast<int>(block));
  params["length"] = toJson(static_cast<int>(length));
  // The call layer's own futures, not the catalogue's continuations: a reply given up after the
  // limit can be dropped without waiting for it after all.
  boost::future<Json::Value> init;
  try {
    init = methods::PutInit().AsynchronousMethod::invoke(state->jsonRpc(), params);
  } catch (...) {
    table->remove(id);
    throw;
  }
  std::chrono::milliseconds const limit = state->communication.limits().transfer;
  std::shared_ptr<Table> uploads = table;
  std::weak_ptr<PrinterPrivate> weak = printerPrivate;
  auto reply = std::make_shared<boost::future<Json::Value>>(std::move(init));
  boost::packaged_task<void()> task([uploads, weak, id, source, limit, reply] {
    try {
      awaitTransferReply(*reply, limit, "Upload of " + source, "put_init");
      uploads->run(weak, id, source, limit);
    } catch (...) {
      uploads->remove(id);
      throw;
    }
  });
  boost::future<void> done = task.get_future();
  boost::thread(std::move(task)).detach();
  return done;
}

void Printer::PutMethod::cancel(int id) { table->cancel(id); }

bool Printer::PutMethod::isSupported() const {
  return versionAtLeast(lockOrThrow(printerPrivate)->apiVersion, VectorVersion("1.0.0"));
}

Printer::PutRawMethod::PutRawMethod() = default;
Printer::PutRawMethod::~PutRawMethod() = default;

boost::future<void> Printer::PutRawMethod::operator()(std::string const& fileId, char const* data,
                                                      unsigned long length) {
  return invoke(lockOrThrow(printerPrivate)->jsonRpc(), fileId, data, length);
}

}  // namespace tressolin
