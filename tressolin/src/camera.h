// Camera frames: a "camera_frame" notification is followed on the stream by a 16-byte header
// (big-endian 32-bit length including the header, width, height, format: 1 YUYV, 2 JPEG, 0
// invalid) and the image. The reader arms the endpoint for the header, then for the image, and
// hands the JPEG (raw YUYV encoded) to the callback that was set when the notification arrived.
// Everything but setting the callback runs on the connection's service thread.
#ifndef TRESSOLIN_SRC_CAMERA_H
#define TRESSOLIN_SRC_CAMERA_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "jpeg_encoder.h"
#include "telmora/jsonrpc.h"

namespace tressolin {

class Camera : public std::enable_shared_from_this<Camera> {
 public:
  using Callback = std::function<void(std::vector<std::uint8_t>&&)>;

  static constexpr std::uint32_t kHeaderSize = 16;
  static constexpr std::uint32_t kFormatInvalid = 0;
  static constexpr std::uint32_t kFormatYuyv = 1;
  static constexpr std::uint32_t kFormatJpeg = 2;

  void setCallback(Callback callback);
  void unsetCallback();

  // Arms `endpoint` for the frame that follows a "camera_frame" notification. A bad header ends
  // the connection: format 0 "Invalid image received", length 0 "Failed to initialize camera",
  // a length below 16 "Invalid camera frame length: N", a YUYV image whose sizes do not fit its
  // bytes (or cannot be encoded) the encoder's refusal, before any image byte is read. A format
  // other than 1 and 2 is consumed first, then "Unkown image format received".
  void cameraFrameCallback(JsonRpc& endpoint);

  // The same for a camera that is gone: the frame leaves the stream and goes to nobody.
  static void dropFrame(JsonRpc& endpoint);

 private:
  static void readHeader(JsonRpc& endpoint, std::shared_ptr<Camera> camera,
                         std::shared_ptr<Callback> holder);

  std::mutex mutex_;
  std::shared_ptr<Callback> holder_;  // GUARDED_BY(mutex_)
  YuyvJpegEncoder encoder_;           // service thread only
};

}  // namespace tressolin

#endif  // TRESSOLIN_SRC_CAMERA_H
