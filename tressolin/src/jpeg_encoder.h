// Raw YUYV 4:2:2 camera images to JPEG with libjpeg-turbo: quality 92 with baseline-compatible
// tables, the fast integer DCT, the library's defaults otherwise (4:2:0 chroma subsampling). The
// encoder keeps its compressor, row buffer and output buffer from frame to frame, so a warm
// encoder allocates only the vector it returns.
#ifndef TRESSOLIN_SRC_JPEG_ENCODER_H
#define TRESSOLIN_SRC_JPEG_ENCODER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tressolin {

class YuyvJpegEncoder {
 public:
  YuyvJpegEncoder();
  ~YuyvJpegEncoder();
  YuyvJpegEncoder(YuyvJpegEncoder const&) = delete;
  YuyvJpegEncoder& operator=(YuyvJpegEncoder const&) = delete;

  // The JPEG image of `height` rows of `width` × 2 bytes (Y0 U Y1 V per pixel pair). Throws
  // std::invalid_argument when the width is odd or 0, the height is 0, either is above the
  // format's limit of 65500, or `length` holds fewer than width × height × 2 bytes; and
  // std::runtime_error "JPEG encoding failed: ..." for a failure inside the encoder. One thread
  // at a time.
  std::vector<std::uint8_t> encode(std::uint8_t const* yuyv, std::size_t length,
                                   std::uint32_t width, std::uint32_t height);

  // Throws as encode() would for these dimensions, without encoding.
  static void check(std::size_t length, std::uint32_t width, std::uint32_t height);

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace tressolin

#endif  // TRESSOLIN_SRC_JPEG_ENCODER_H
