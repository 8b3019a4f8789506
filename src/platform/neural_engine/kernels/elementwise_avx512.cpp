// Tile functions for AVX-512F; called only after a run-time CPU check.
// GCC 12's AVX-512 headers start some conversions from undefined vectors,
// which its own uninitialised-value analysis reports.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>
#include <utility>

#include "platform/neural_engine/gelu_mode.h"
#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/simd_avx512.h"

namespace vorn::neural_engine {
namespace simd_avx512 {
#include "platform/neural_engine/kernels/vector_math.inl"
#include "platform/neural_engine/kernels/elementwise_ops.inl"
#include "platform/neural_engine/kernels/elementwise_tiles.inl"
}  // namespace simd_avx512

// 16 values a gather: the 4 bytes at each fp16 index, of which the low two are its entry.
void lookup_half_avx512(const uint16_t* table, const uint16_t* src, uint16_t* dst, size_t n) {
  const auto* words = reinterpret_cast<const int*>(table);
  auto gather16 = [&](size_t i) {
    __m512i index = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
    return _mm512_cvtepi32_epi16(_mm512_i32gather_epi32(index, words, 2));
  };
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {  // two gathers in flight
    __m256i a = gather16(i), b = gather16(i + 16);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 16), b);
  }
  for (; i + 16 <= n; i += 16) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), gather16(i));
  for (; i < n; ++i) dst[i] = table[src[i]];
}

bool float_tile_avx512(MilOp op, const float* const* in, float* out, size_t n, const float* params, bool round) {
  return simd_avx512::float_tile(op, in, out, n, params, round);
}

}  // namespace vorn::neural_engine
