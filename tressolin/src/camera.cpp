/*
 * Reads each camera frame from the endpoint in two raw steps: a header of four big-endian numbers,
 * then the image whose size follows from it. The header's handler installs the image's handler.
 * The callback is picked up when the frame begins, so a later change applies to later frames. YUYV
 * images are encoded to JPEG, while JPEG ones are passed on as received.
 */
#include "camera.h"

#include <boost/throw_exception.hpp>
#include <stdexcept>
#include <string>
#include <utility>

namespace tressolin {

namespace {

// The unsigned view stops bytes from 0x80 up being sign-extended: 00 00 02 80 gives 512 + 128 =
// 640.
std::uint32_t bigEndian32(char const* p) {
  auto const* b = reinterpret_cast<unsigned char const*>(p);
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
         b[3];
}

using RawFn = std::function<void(char*, unsigned long)>;

}  // namespace

void Camera::setCallback(Callback callback) {
  auto holder = std::make_shared<Callback>(std::move(callback));
  std::lock_guard<std::mutex> lock(mutex_);
  holder_ = std::move(holder);
}

void Camera::unsetCallback() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A frame already begun holds its own reference, so the callback may still run after this
  // returns.
  holder_.reset();
}

void Camera::cameraFrameCallback(JsonRpc& endpoint) {
  std::shared_ptr<Callback> holder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holder = holder_;
  }
  // The handlers share ownership of the camera, whose encoder they use later; it must therefore be
  // owned by a shared_ptr.
  readHeader(endpoint, shared_from_this(), std::move(holder));
}

// The frame's bytes are still read and its header still checked, but nothing is encoded or
// delivered.
void Camera::dropFrame(JsonRpc& endpoint) { readHeader(endpoint, nullptr, nullptr); }

void Camera::readHeader(JsonRpc& endpoint, std::shared_ptr<Camera> camera,
                        std::shared_ptr<Callback> holder) {
  // Both handlers use this plain pointer or run on its endpoint, which must outlive them.
  JsonRpc* rpc = &endpoint;
  auto header = [rpc, camera, holder](char* bytes, unsigned long) {
    std::uint32_t const length = bigEndian32(bytes);
    std::uint32_t const width = bigEndian32(bytes + 4);
    std::uint32_t const height = bigEndian32(bytes + 8);
    std::uint32_t const format = bigEndian32(bytes + 12);
    if (format == kFormatInvalid)
      BOOST_THROW_EXCEPTION(std::runtime_error("Invalid image received"));
    if (length == 0) BOOST_THROW_EXCEPTION(std::runtime_error("Failed to initialize camera"));
    // The length includes the header, so a smaller one would wrap around in the unsigned
    // subtraction below. A length equal to kHeaderSize gives an image of 0 bytes.
    if (length < kHeaderSize) {
      BOOST_THROW_EXCEPTION(
          std::runtime_error("Invalid camera frame length: " + std::to_string(length)));
    }
    std::uint32_t const imageBytes = length - kHeaderSize;
    // The sizes come from the printer: refuse what cannot be encoded before its bytes are buffered.
    if (format == kFormatYuyv) YuyvJpegEncoder::check(imageBytes, width, height);
    auto image = [camera, holder, width, height, format](char* data, unsigned long count) {
      if (format != kFormatYuyv && format != kFormatJpeg) {
        BOOST_THROW_EXCEPTION(std::runtime_error("Unkown image format received"));
      }
      // Nobody to receive it: no need to encode it.
      if (!holder || !camera) return;
      auto const* bytes = reinterpret_cast<std::uint8_t const*>(data);
      std::vector<std::uint8_t> jpeg = format == kFormatJpeg
                                           ? std::vector<std::uint8_t>(bytes, bytes + count)
                                           : camera->encoder_.encode(bytes, count, width, height);
      (*holder)(std::move(jpeg));
    };
    rpc->setRawHandler(std::make_shared<RawFn>(std::move(image)), imageBytes);
  };
  endpoint.setRawHandler(std::make_shared<RawFn>(std::move(header)), kHeaderSize);
}

}  // namespace tressolin
