// 8-lane float vectors (AVX2 + FMA) with the operations the vector math and
// the tile functions use. Included by *_avx2.cpp files only.
#pragma once

#include <immintrin.h>

namespace vorn::neural_engine::simd_avx2 {

inline constexpr int kLanes = 8;
struct V {
  __m256 v;
};
using M = __m256;

inline V load(const float* p) { return {_mm256_load_ps(p)}; }
inline void store(float* p, V a) { _mm256_store_ps(p, a.v); }
inline V loadu(const float* p) { return {_mm256_loadu_ps(p)}; }
inline void storeu(float* p, V a) { _mm256_storeu_ps(p, a.v); }
inline V set1(float f) { return {_mm256_set1_ps(f)}; }
inline V operator+(V a, V b) { return {_mm256_add_ps(a.v, b.v)}; }
inline V operator-(V a, V b) { return {_mm256_sub_ps(a.v, b.v)}; }
inline V operator*(V a, V b) { return {_mm256_mul_ps(a.v, b.v)}; }
inline V operator/(V a, V b) { return {_mm256_div_ps(a.v, b.v)}; }
inline V fmadd(V a, V b, V c) { return {_mm256_fmadd_ps(a.v, b.v, c.v)}; }
// max/min return the second operand when either is NaN.
inline V max_second(V a, V b) { return {_mm256_max_ps(a.v, b.v)}; }
inline V min_second(V a, V b) { return {_mm256_min_ps(a.v, b.v)}; }
// 1 / a for finite a >= 1 by the hardware estimate and one Newton step
// (about 2^-23 relative): a fraction of a division's cost.
inline V vrecip(V a) {
  __m256 r = _mm256_rcp_ps(a.v);
  return {_mm256_mul_ps(r, _mm256_fnmadd_ps(a.v, r, _mm256_set1_ps(2.0f)))};
}
inline V vsqrt(V a) { return {_mm256_sqrt_ps(a.v)}; }
inline V vabs(V a) { return {_mm256_andnot_ps(_mm256_set1_ps(-0.0f), a.v)}; }
inline V sign_bits(V a) { return {_mm256_and_ps(_mm256_set1_ps(-0.0f), a.v)}; }
inline V xor_bits(V a, V b) { return {_mm256_xor_ps(a.v, b.v)}; }
inline V vfloor(V a) { return {_mm256_floor_ps(a.v)}; }
inline V vround(V a) { return {_mm256_round_ps(a.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)}; }

inline M lt(V a, V b) { return _mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ); }
inline M le(V a, V b) { return _mm256_cmp_ps(a.v, b.v, _CMP_LE_OQ); }
inline M gt(V a, V b) { return _mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ); }
inline M ge(V a, V b) { return _mm256_cmp_ps(a.v, b.v, _CMP_GE_OQ); }
inline M eq(V a, V b) { return _mm256_cmp_ps(a.v, b.v, _CMP_EQ_OQ); }
inline M ne(V a, V b) { return _mm256_cmp_ps(a.v, b.v, _CMP_NEQ_UQ); }
inline M unordered(V a, V b) { return _mm256_cmp_ps(a.v, b.v, _CMP_UNORD_Q); }
inline M mask_or(M a, M b) { return _mm256_or_ps(a, b); }
inline M mask_and(M a, M b) { return _mm256_and_ps(a, b); }
inline M mask_xor(M a, M b) { return _mm256_xor_ps(a, b); }
inline bool any(M m) { return _mm256_movemask_ps(m) != 0; }
// m ? t : f
inline V select(M m, V t, V f) { return {_mm256_blendv_ps(f.v, t.v, m)}; }
inline V one_where(M m) { return {_mm256_and_ps(m, _mm256_set1_ps(1.0f))}; }
// The sum and the largest of the lanes (of ordered lanes: a NaN lane is the caller's to check).
inline float reduce_add(V a) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(a.v), _mm256_extractf128_ps(a.v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(s, _mm_movehdup_ps(s)));
}
inline float reduce_max(V a) {
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(a.v), _mm256_extractf128_ps(a.v, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_max_ss(s, _mm_movehdup_ps(s)));
}

// 2^n for integral n in [-126, 127].
inline V pow2(V n) {
  __m256i i = _mm256_cvtps_epi32(n.v);
  return {_mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(i, _mm256_set1_epi32(127)), 23))};
}
// x = m * 2^e with m in [0.5, 1) for positive normal x.
// a * 2^n for integral n in [-126, 127].
inline V scale_by_pow2(V a, V n) { return a * pow2(n); }
inline V split_exponent(V x, V* exponent) {
  __m256i bits = _mm256_castps_si256(x.v);
  __m256i e = _mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(126));
  *exponent = {_mm256_cvtepi32_ps(e)};
  __m256i m = _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007FFFFF)), _mm256_set1_epi32(0x3F000000));
  return {_mm256_castsi256_ps(m)};
}

// fp16 <-> float, 8 values.
inline V load_half(const uint16_t* p) { return {_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))}; }
inline void store_half(uint16_t* p, V a) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(a.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
inline V round_half(V a) { return {_mm256_cvtph_ps(_mm256_cvtps_ph(a.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC))}; }

}  // namespace vorn::neural_engine::simd_avx2
