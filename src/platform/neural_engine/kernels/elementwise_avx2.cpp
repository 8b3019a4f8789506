// Tile functions for AVX2 + FMA (the baseline), and the fp16 tile conversions.
#include <cstring>

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>
#include <utility>

#include "platform/neural_engine/gelu_mode.h"
#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/simd_avx2.h"
#include "platform/neural_engine/kernels/vector_width.h"

namespace vorn::neural_engine {
namespace simd_avx2 {
#include "platform/neural_engine/kernels/vector_math.inl"
#include "platform/neural_engine/kernels/elementwise_ops.inl"
#include "platform/neural_engine/kernels/elementwise_tiles.inl"
}  // namespace simd_avx2

// One instantiation of the shared tile template, compiled against the AVX2 vector type; the
// AVX-512 file builds the same included sources into its own namespace and forwards to them the
// same way.
bool float_tile_avx2(MilOp op, const float* const* in, float* out, size_t n, const float* params, bool round) {
  return simd_avx2::float_tile(op, in, out, n, params, round);
}

void round_tile_to_half(float* values, size_t n) { simd_avx2::round_tile(values, n); }

void load_half_tile(const uint16_t* src, float* dst, size_t n) {
  size_t i = 0;
  // Eight fp16 values fill one 256-bit float vector per step; the remainder under eight goes one
  // at a time through F16C, so n = 13 takes one vector and five scalar conversions.
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, simd_avx2::load_half(src + i).v);
  for (; i < n; ++i) dst[i] = _cvtsh_ss(src[i]);
}

void store_half_tile(const float* src, uint16_t* dst, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) simd_avx2::store_half(dst + i, {_mm256_loadu_ps(src + i)});
  // The scalar tail rounds to nearest with exceptions suppressed.
  for (; i < n; ++i) dst[i] = _cvtss_sh(src[i], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

void lookup_half_avx2(const uint16_t* table, const uint16_t* src, uint16_t* dst, size_t n) {
  // The gather uses scale 2 on 32-bit reads, so lane i loads the four bytes starting at entry
  // src[i]: its entry in the low half and the following entry in the high half, which the mask
  // clears.
  const auto* words = reinterpret_cast<const int*>(table);
  const __m256i low = _mm256_set1_epi32(0xffff);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i index = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
    __m256i v = _mm256_and_si256(_mm256_i32gather_epi32(words, index, 2), low);
    // After masking, every lane is within 0..0xffff, so the saturating pack changes no value;
    // packing the low half then the high half keeps the eight results in source order.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  }
  for (; i < n; ++i) dst[i] = table[src[i]];
}

// The AVX-512 lookup is chosen whenever wide_vectors() holds.
HalfLookupFn select_half_lookup() { return wide_vectors() ? lookup_half_avx512 : lookup_half_avx2; }

FloatTileFn select_float_tile(bool reference) {
  // In reference mode no vector tile function is returned.
  if (reference) return nullptr;
  return wide_vectors() ? float_tile_avx512 : float_tile_avx2;
}

}  // namespace vorn::neural_engine
