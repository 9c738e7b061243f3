/*
 * Compresses YUYV camera frames to JPEG in memory through libjpeg. encode() validates the frame,
 * sizes the reusable buffers and calls Impl::run, which sets the jump target for errors and hands
 * over to compress(). That expands each row to full YCbCr triples and feeds it to the library,
 * whose output arrives through destination callbacks that write into the output vector. A libjpeg
 * error jumps back to run, which returns 0, and encode() turns that into an exception. Compressor
 * and buffers are shared between calls, so calls on one encoder must not overlap.
 */
#include "jpeg_encoder.h"

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <boost/throw_exception.hpp>
#include <csetjmp>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace tressolin {

namespace {

constexpr std::uint32_t kMaxDimension = 65500;  // JPEG's own limit (JPEG_MAX_DIMENSION)

// libjpeg's default error handler ends the process; this one returns to encode() instead.
struct ErrorManager {
  // Must stay the first member: errorExit casts the library's pointer to it back to the whole
  // ErrorManager.
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void errorExit(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  // libjpeg requires that error_exit does not return, so control leaves through the jump set in
  // run().
  std::longjmp(errors->jump, 1);
}

void noOutput(j_common_ptr) {}  // warnings are not failures and go nowhere

}  // namespace

struct YuyvJpegEncoder::Impl {
  jpeg_compress_struct cinfo;
  ErrorManager errors;
  jpeg_destination_mgr destination;
  std::vector<JSAMPLE> row;          // one row of Y, Cb, Cr triples
  std::vector<std::uint8_t> output;  // grows as the encoder needs, kept between frames
  bool outOfMemory = false;

  Impl() {
    // The error manager has to be in place before jpeg_create_compress, which may already report
    // errors. That call also clears the struct, so the destination is attached only afterwards.
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = errorExit;
    errors.base.output_message = noOutput;
    jpeg_create_compress(&cinfo);
    destination.init_destination = [](j_compress_ptr c) {
      Impl* self = static_cast<Impl*>(c->client_data);
      c->dest->next_output_byte = self->output.data();
      c->dest->free_in_buffer = self->output.size();
    };
    destination.empty_output_buffer = [](j_compress_ptr c) -> boolean {
      Impl* self = static_cast<Impl*>(c->client_data);
      // When this is called the whole buffer counts as full, whatever free_in_buffer says. A
      // buffer of 4096 bytes becomes 8192 and writing goes on at offset 4096; the pointer is set
      // anew because resizing may move the data.
      std::size_t used = self->output.size();
      try {
        self->output.resize(used * 2);
      } catch (std::bad_alloc const&) {
        self->outOfMemory = true;
        ERREXIT1(c, JERR_OUT_OF_MEMORY, 0);
      }
      c->dest->next_output_byte = self->output.data() + used;
      c->dest->free_in_buffer = self->output.size() - used;
      return TRUE;
    };
    destination.term_destination = [](j_compress_ptr) {};
    cinfo.dest = &destination;
    cinfo.client_data = this;
  }
  ~Impl() { jpeg_destroy_compress(&cinfo); }

  // The encoding itself, with nothing here that needs destroying when libjpeg jumps out of it.
  // Returns the JPEG's size, or 0 after a failure (errors.message says why).
  std::size_t run(std::uint8_t const* yuyv, std::uint32_t width, std::uint32_t height) {
    if (setjmp(errors.jump)) {
      // Resets the compressor but keeps it allocated, so the next frame can use it after a
      // failure.
      jpeg_abort_compress(&cinfo);
      return 0;
    }
    return compress(yuyv, width, height);
  }

  // Every local lives here, below the frame that called setjmp.
  __attribute__((noinline)) std::size_t compress(std::uint8_t const* yuyv, std::uint32_t width,
                                                 std::uint32_t height) {
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    // Reads in_color_space, so that is set before; it also resets quality and DCT method, so those
    // are set after.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 92, TRUE);
    cinfo.dct_method = JDCT_IFAST;
    jpeg_start_compress(&cinfo, TRUE);
    JSAMPLE* rowData = row.data();
    std::size_t const stride = static_cast<std::size_t>(width) * 2;
    std::uint8_t const* source = yuyv;
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPLE* out = rowData;
      for (std::size_t i = 0; i < stride; i += 4) {
        std::uint8_t const y0 = source[i], u = source[i + 1], y1 = source[i + 2], v = source[i + 3];
        // Two pixels share one U and V: the bytes 10 90 20 240 become 10 90 240 and 20 90 240.
        out[0] = y0, out[1] = u, out[2] = v;
        out[3] = y1, out[4] = u, out[5] = v;
        out += 6;
      }
      JSAMPROW rows[1] = {rowData};
      jpeg_write_scanlines(&cinfo, rows, 1);
      source += stride;
    }
    jpeg_finish_compress(&cinfo);
    // What is not free has been written: 8192 bytes with 3000 free make a JPEG of 5192.
    return output.size() - destination.free_in_buffer;
  }
};

YuyvJpegEncoder::YuyvJpegEncoder() : d_(new Impl) {}
YuyvJpegEncoder::~YuyvJpegEncoder() = default;

void YuyvJpegEncoder::check(std::size_t length, std::uint32_t width, std::uint32_t height) {
  std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) {
    BOOST_THROW_EXCEPTION(
        std::invalid_argument("YUYV image of " + size + " pixels cannot be encoded"));
  }
  if (width % 2 != 0) {
    BOOST_THROW_EXCEPTION(
        std::invalid_argument("YUYV image of " + size + " pixels has an odd width"));
  }
  // 64-bit: 65500 x 65500 x 2 does not fit 32 bits.
  std::uint64_t needed = std::uint64_t(width) * height * 2;
  // A 640x480 image needs 614400 bytes; a longer frame is accepted and its tail ignored.
  if (needed > length) {
    BOOST_THROW_EXCEPTION(std::invalid_argument("YUYV image of " + size + " pixels needs " +
                                                std::to_string(needed) + " bytes, the frame has " +
                                                std::to_string(length)));
  }
}

std::vector<std::uint8_t> YuyvJpegEncoder::encode(std::uint8_t const* yuyv, std::size_t length,
                                                  std::uint32_t width, std::uint32_t height) {
  // Must come first, since the encoding loop reads the frame without looking at its length.
  check(length, width, height);
  std::size_t rowBytes = std::size_t(width) * 3;
  if (d_->row.size() < rowBytes) d_->row.resize(rowBytes);
  // The JPEG is almost always smaller than the raw image; start there, grow when it is not.
  std::size_t start = std::max<std::size_t>(std::size_t(width) * height * 2, 4096);
  // Grows but never shrinks; a 16x16 image needs 512 bytes and still gets the minimum of 4096.
  if (d_->output.size() < start) d_->output.resize(start);
  d_->outOfMemory = false;
  std::size_t size = d_->run(yuyv, width, height);
  if (size == 0) {
    if (d_->outOfMemory) throw std::bad_alloc();
    BOOST_THROW_EXCEPTION(
        std::runtime_error(std::string("JPEG encoding failed: ") + d_->errors.message));
  }
  return std::vector<std::uint8_t>(d_->output.begin(),
                                   d_->output.begin() + static_cast<std::ptrdiff_t>(size));
}

}  // namespace tressolin
