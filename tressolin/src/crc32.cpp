#include "crc32.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tressolin {

namespace {

// zlib keeps the register inverted between calls.
std::uint32_t tableUpdate(std::uint32_t crcRegister, unsigned char const* p, std::size_t length) {
  uLong crc = crcRegister ^ 0xFFFFFFFFu;
  while (length > 0) {
    uInt step = static_cast<uInt>(std::min<std::size_t>(length, UINT_MAX));
    crc = ::crc32(crc, p, step);
    p += step;
    length -= step;
  }
  return static_cast<std::uint32_t>(crc) ^ 0xFFFFFFFFu;
}

#if defined(__x86_64__)
// Carry-less multiplication folding (Intel's "Fast CRC Computation for Generic Polynomials Using
// PCLMULQDQ"), four 128-bit lanes at a time, for the reflected polynomial: several times the speed
// of the table, which otherwise takes most of a transfer's own time. `length` is a multiple of 16,
// at least 64.
#define TRESSOLIN_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

TRESSOLIN_FOLD_TARGET inline __m128i load(unsigned char const* q) {
  return _mm_loadu_si128(reinterpret_cast<__m128i const*>(q));
}

// x's two halves carried over by k's, plus the next 16 bytes.
TRESSOLIN_FOLD_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

TRESSOLIN_FOLD_TARGET std::uint32_t foldUpdate(std::uint32_t crcRegister, unsigned char const* p,
                                               std::size_t length) {
  __m128i const k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  __m128i const k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  __m128i const k5 = _mm_set_epi64x(0, 0x163cd6124);
  __m128i const poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  __m128i const mask32 = _mm_set_epi32(0, 0, 0, -1);

  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crcRegister)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  length -= 64;
  while (length >= 64) {
    x1 = fold(x1, k1k2, load(p));
    x2 = fold(x2, k1k2, load(p + 16));
    x3 = fold(x3, k1k2, load(p + 32));
    x4 = fold(x4, k1k2, load(p + 48));
    p += 64;
    length -= 64;
  }
  x1 = fold(x1, k3k4, x2);
  x1 = fold(x1, k3k4, x3);
  x1 = fold(x1, k3k4, x4);
  while (length >= 16) {
    x1 = fold(x1, k3k4, load(p));
    p += 16;
    length -= 16;
  }
  // 128 bits to 64, then to 32, then Barrett's reduction.
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 4),
                     _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00));
  __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10), mask32);
  x1 = _mm_xor_si128(x1, _mm_clmulepi64_si128(t, poly, 0x00));
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool haveFold() {
  static bool const have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return have;
}
#endif

}  // namespace

std::uint32_t crc32Update(std::uint32_t crcRegister, void const* bytes, std::size_t length) {
  auto const* p = static_cast<unsigned char const*>(bytes);
#if defined(__x86_64__)
  if (length >= 64 && haveFold()) {
    std::size_t folded = length & ~std::size_t(15);
    crcRegister = foldUpdate(crcRegister, p, folded);
    p += folded;
    length -= folded;
  }
#endif
  return tableUpdate(crcRegister, p, length);
}

}  // namespace tressolin
