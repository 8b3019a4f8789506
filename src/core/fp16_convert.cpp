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

float half_to_float_weight_rule(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1Fu;
  const uint32_t mantissa = h & 0x3FFu;
  uint32_t bits;
  if (exponent == 31) {
    bits = sign | 0x7F800000u | (static_cast<uint32_t>(h) << 13);
  } else if (exponent != 0) {
    bits = sign + (static_cast<uint32_t>(h & 0x7FFFu) << 13) + 0x38000000u;
  } else {
    bits = sign | (mantissa << 13);
  }
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

void transpose_u16(const uint16_t* src, uint16_t* dst, size_t rows, size_t cols) {
  if (rows == 1 || cols == 1) {  // a vector: the layouts coincide
    std::memcpy(dst, src, rows * cols * sizeof(uint16_t));
    return;
  }
  // Tiles small enough that a tile's source and destination rows stay in L1.
  constexpr size_t kTile = 32;
  for (size_t r0 = 0; r0 < rows; r0 += kTile) {
    const size_t r1 = std::min(rows, r0 + kTile);
    for (size_t c0 = 0; c0 < cols; c0 += kTile) {
      const size_t c1 = std::min(cols, c0 + kTile);
      for (size_t r = r0; r < r1; ++r) {
        const uint16_t* row = src + r * cols;
        for (size_t c = c0; c < c1; ++c) dst[c * rows + r] = row[c];
      }
    }
  }
}

}  // namespace vorn::core
