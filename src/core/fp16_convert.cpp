#include "core/fp16_convert.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace vorn::core {

void half_to_float_n(const uint16_t* src, float* dst, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) dst[i] = _cvtsh_ss(src[i]);
}

void float_to_half_n(const float* src, uint16_t* dst, size_t n) {
  constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i), kRound);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
  }
  for (; i < n; ++i) dst[i] = static_cast<uint16_t>(_cvtss_sh(src[i], kRound));
}

namespace {

// One 8x8 block of 16-bit words through three rounds of unpacks.
inline void transpose_block8(const uint16_t* src, size_t src_stride, uint16_t* dst,
                             size_t dst_stride) {
  __m128i r[8], a[8], b[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * src_stride));
  for (int i = 0; i < 4; ++i) {
    a[2 * i] = _mm_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
    a[2 * i + 1] = _mm_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
  }
  // b[0..3]: rows 0-3, column pairs 01 23 45 67; b[4..7]: rows 4-7.
  for (int half = 0; half < 2; ++half) {
    const __m128i* pa = a + 4 * half;
    __m128i* pb = b + 4 * half;
    pb[0] = _mm_unpacklo_epi32(pa[0], pa[2]);
    pb[1] = _mm_unpackhi_epi32(pa[0], pa[2]);
    pb[2] = _mm_unpacklo_epi32(pa[1], pa[3]);
    pb[3] = _mm_unpackhi_epi32(pa[1], pa[3]);
  }
  for (int j = 0; j < 4; ++j) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * j) * dst_stride),
                     _mm_unpacklo_epi64(b[j], b[j + 4]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * j + 1) * dst_stride),
                     _mm_unpackhi_epi64(b[j], b[j + 4]));
  }
}

}  // namespace

void transpose_u16(const uint16_t* src, uint16_t* dst, size_t rows, size_t cols) {
  if (rows == 1 || cols == 1) {  // a vector: the layouts coincide
    std::memcpy(dst, src, rows * cols * sizeof(uint16_t));
    return;
  }
  const size_t rows8 = rows & ~size_t{7}, cols8 = cols & ~size_t{7};
  // Tiles of 32 x 32 keep a tile's lines in L1. Within a tile the blocks run
  // along the side with the shorter stride, so that the lines with the long
  // one (power-of-two strides share cache sets) are completed before they are
  // evicted (a 2048 x 512 transpose takes a third of the time it did).
  constexpr size_t kTile = 32;
  const bool along_rows = rows <= cols;
  for (size_t r0 = 0; r0 < rows8; r0 += kTile) {
    const size_t r1 = std::min(rows8, r0 + kTile);
    for (size_t c0 = 0; c0 < cols8; c0 += kTile) {
      const size_t c1 = std::min(cols8, c0 + kTile);
      if (along_rows) {
        for (size_t r = r0; r < r1; r += 8)
          for (size_t c = c0; c < c1; c += 8) transpose_block8(src + r * cols + c, cols, dst + c * rows + r, rows);
      } else {
        for (size_t c = c0; c < c1; c += 8)
          for (size_t r = r0; r < r1; r += 8) transpose_block8(src + r * cols + c, cols, dst + c * rows + r, rows);
      }
    }
  }
  // The strips that do not fill a block.
  for (size_t r = 0; r < rows; ++r) {
    const size_t first = r < rows8 ? cols8 : 0;
    for (size_t c = first; c < cols; ++c) dst[c * rows + r] = src[r * cols + c];
  }
}

}  // namespace vorn::core
