// One connected printer.
//
// A printer is created asynchronously: a create function copies its arguments, starts a connect
// thread and returns a future at once. The connect thread opens the connection, passes the cloud
// relay's packet ("auth_packet") when asked to, performs the "handshake", reads the printer's API
// version from its reply, authenticates with an access token ("authenticate") when asked to, and
// only then builds the printer. Every failure on the way (a bad address, a refused connection, an
// error reply, a malformed "api_version", a failed token, a printer that does not answer within
// the creation time limit, 30 s by default: `PrinterInit::creationTimeout`) ends up in the future,
// and the connection is closed before the future becomes ready.
//
// The printer's methods are the version-gated method objects of its base, one per catalogue method
// (`printer->Ping()`, `printer->Authorize.isSupported()`); its incoming messages reach callbacks
// set through the notification members (`printer->stateNotification.setCallback(...)`).
//
// Threads: callbacks run on the connection's service thread. `disconnect` and the destruction of
// the printer wait for that thread, so never call `disconnect` there; releasing the last reference
// there is tolerated (the teardown then finishes once the callback has returned), but costs the
// callback's thread its wait-free return.
#ifndef TRESSOLIN_PRINTER_H
#define TRESSOLIN_PRINTER_H

#include <json/value.h>

#include <atomic>
#include <boost/optional.hpp>
#include <boost/thread/future.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "printer_codegen.h"       // generated: tressolin::PrinterCodegen
#include "tressolin/connection.h"  // ConnectionLimits
#include "tressolin/export.h"
#include "tressolin/raw_requests.h"

namespace tressolin {

struct PrinterPrivate;
class Printer;
class Camera;
struct DownloadTransfer;
class TransferMap;

// "No file transfer found for id: ID": no upload with that id is running.
class TRESSOLIN_EXPORT FileTransferError : public std::runtime_error {
 public:
  explicit FileTransferError(int const& id);
};

// The creation record, copied into the connect thread.
struct TRESSOLIN_EXPORT PrinterInit {
  std::string address;
  bool tokenAuth = false;   // "authenticate" with `token` after the handshake
  bool packetAuth = false;  // "auth_packet" with `authPacket` before the handshake
  boost::shared_future<std::string> token;
  Json::Value authPacket;
  // Receives the handshake reply, before the token is awaited (so the token may be computed from
  // it); empty unless the creation came through handshakeTokenAuth.
  std::shared_ptr<boost::promise<Json::Value>> handshakeResult;
  // The connection's limits (connect time, liveness of calls).
  ConnectionLimits limits;
  // Creation fails with std::runtime_error "Printer creation timed out: ..." when the connect, the
  // relay packet, the handshake and the authentication have not all been answered within this
  // time. The wait for the caller's token is not counted: it is the caller's to bound.
  std::chrono::milliseconds creationTimeout{30000};
};

class TRESSOLIN_EXPORT Printer : public PrinterCodegen {
 public:
  using Future = boost::future<std::shared_ptr<Printer>>;

  static Future createNoAuth(std::string const& address);
  static Future createPacketAuth(std::string const& address, Json::Value const& authPacket);
  static Future createTokenAuth(std::string const& address, boost::future<std::string>&& token);
  static Future createTokenAuth(std::string const& address, std::string const& token);
  // Second: the handshake reply, ready before the token is awaited. If creation fails before the
  // handshake it ends in boost::broken_promise once the printer future is released; so wait on
  // the printer future, not on this one alone.
  static std::pair<Future, boost::future<Json::Value>> handshakeTokenAuth(
      std::string const& address, boost::future<std::string>&& token);

  // Runs on the connect thread; `state` is connected and carries its API version.
  explicit Printer(std::shared_ptr<PrinterPrivate> state);
  Printer(Printer const&) = delete;
  Printer& operator=(Printer const&) = delete;
  virtual ~Printer();

  // Ends the connection: disconnectEvent becomes ready (without an exception unless it had
  // already failed), later calls fail in their futures with "Invalid JsonRpcOutputStream". Calls
  // still waiting for their reply fail at once with DisconnectedError. Repeating it does nothing.
  void disconnect();
  bool isConnected() const;
  std::string address() const;
  std::vector<unsigned> apiVersion() const;

  // Ready when the connection ends: without an exception after disconnect() or teardown, with
  // the cause when it ended by itself (the printer closed it, a socket error, ...).
  boost::shared_future<void> disconnectEvent;

  // Uploads of local files ("put_init", one "put_raw" per block, "put_term" with the CRC-32).
  // Each runs on a thread of its own; every wait on the printer ends when the connection ends, or
  // when the printer leaves a request unanswered for the connection's transfer limit.
  class PutMethod {
   public:
    using Progress = std::function<void(int const&&)>;
    // The record of one running upload.
    struct Transfer {
      std::uint64_t blockSize;
      std::uint64_t length;  // of the local file, measured when the upload began
      boost::optional<Progress> progress;
      std::uint32_t crc;  // running CRC-32 register
      std::uint64_t sent;
      bool cancelled;
    };

    PutMethod();
    ~PutMethod();

    // Uploads the local file `source` to the printer path `target` under the caller's `id` (also
    // the "file_id" of its messages), in blocks of `blockSize` bytes (32768 when none is given),
    // calling `progress` with the percentage sent after every block, on the upload's thread.
    // Throws at once, sending nothing, when the printer state is gone (DisconnectedError), the
    // file's size cannot be read (std::filesystem::filesystem_error), `id` is already running,
    // the block size is 0 or above 2147483647, or the file has 2 GiB or more
    // (std::invalid_argument for the last three). Later failures are the future's: an error
    // reply, the connection's end, a local file that cannot be read or changed size meanwhile
    // (then the printer is sent the cancelled "put_term" first), std::runtime_error "Upload of
    // SOURCE stalled: no answer to "STEP" within LIMIT" for a request the printer leaves
    // unanswered for the connection's transfer limit (`ConnectionLimits::transfer`).
    boost::future<void> operator()(int id, std::string const& source, std::string const& target,
                                   boost::optional<unsigned long const> blockSize = boost::none,
                                   boost::optional<Progress> progress = boost::none);
    // Marks upload `id` cancelled: no block after the one in flight, then "put_term" with length 0
    // and CRC 0xFFFFFFFF, and the future completes as the printer answers that. Throws
    // FileTransferError when no upload `id` is running.
    void cancel(int id);
    // True from API version 1.0.0; DisconnectedError when the printer state is gone.
    bool isSupported() const;

    std::weak_ptr<PrinterPrivate> printerPrivate;

    class TRESSOLIN_HIDDEN Table;  // the running uploads, shared with their threads

   private:
    std::shared_ptr<Table> table;
  };

  // One raw block on the printer's connection ("put_raw" followed by the bytes).
  class PutRawMethod : public methods::PutRaw {
   public:
    PutRawMethod();
    ~PutRawMethod() override;
    bool isSupported() const { return true; }
    // DisconnectedError at once when the printer state is gone; the bytes need to stay valid
    // only until this returns.
    boost::future<void> operator()(std::string const& fileId, char const* data,
                                   unsigned long length);

    std::weak_ptr<PrinterPrivate> printerPrivate;
  };

  PutMethod Put;
  PutRawMethod PutRaw;

  // Downloads the printer file `printerPath` into `localPath`, asking for blocks of `blockSize`
  // bytes. Returns at once; the download runs on a thread of its own. The bytes go to a temporary
  // file beside `localPath` that replaces it only when the whole file has arrived with a matching
  // CRC-32, so a failed download leaves `localPath` as it was. A device or a pipe is written in
  // place, never waited for: a pipe no process reads fails the download ("no process reads
  // PATH"), and one whose reader takes nothing for the transfer limit fails it with "Download of
  // PATH stalled: no byte taken by the reader of LOCALPATH within LIMIT"; disconnect() or the
  // printer's end does not wait for such a reader. The future fails with
  // DisconnectedError (printer state gone, or the connection ended before "get_term"),
  // JsonRpcErrorResponse ("get_init" refused), "crc checksum mismatch", std::invalid_argument (a
  // block size of 0 or above 2147483647), the local file's write failure, or std::runtime_error
  // "Download of PATH stalled: ..." when "get_init" goes unanswered, or neither a block nor
  // "get_term" comes, for the connection's transfer limit (`ConnectionLimits::transfer`).
  boost::future<void> Get(std::string const& printerPath, std::string const& localPath,
                          unsigned long blockSize);

  // Camera frames, each as a JPEG image (raw YUYV frames are encoded): the callback runs on the
  // service thread with the image of every frame whose "camera_frame" arrived while it was set,
  // and must not wait for that thread. Without a callback frames are read and dropped. Throws
  // DisconnectedError when the printer state is gone. A malformed frame header ends the
  // connection (disconnectEvent holds why).
  void setCameraFrameNotification(std::function<void(std::vector<std::uint8_t>&&)> callback);
  void unsetCameraFrameNotification();

  using Transfer = DownloadTransfer;           // one running download
  using TransferMap = tressolin::TransferMap;  // the running downloads, by file id

 private:
  void setPrivate();
  // The printer's own readers of "get_raw" and "get_term": the bytes that follow every "get_raw"
  // belong to a download and must be taken off the stream whoever else listens.
  void setGetCallbacks();
  // The printer's own reader of "camera_frame": the frame's header and image follow it on the
  // stream and must be taken off it, also while no callback is set.
  void setCameraCallbacks();

  // Shared with the download threads and the "get_raw"/"get_term" callbacks, which may outlive
  // the printer by a moment.
  std::shared_ptr<TransferMap> transfers;
  std::atomic<unsigned long> getCounter{0};
  std::shared_ptr<Camera> camera;
  std::shared_ptr<PrinterPrivate> printerPrivate;
};

// Starts the connect thread for `init` and returns the future of its printer.
TRESSOLIN_EXPORT Printer::Future createPrinter(PrinterInit const& init);

}  // namespace tressolin

#endif  // TRESSOLIN_PRINTER_H
