// 16-lane float vectors (AVX-512F) with the same operations as simd_avx2.h.
// Included by *_avx512.cpp files only, which run after a CPU check.
#pragma once

#include <immintrin.h>

namespace vorn::neural_engine::simd_avx512 {

inline constexpr int kLanes = 16;
struct V {
  __m512 v;
};
using M = __mmask16;

inline V load(const float* p) { return {_mm512_load_ps(p)}; }
inline void store(float* p, V a) { _mm512_store_ps(p, a.v); }
inline V loadu(const float* p) { return {_mm512_loadu_ps(p)}; }
inline void storeu(float* p, V a) { _mm512_storeu_ps(p, a.v); }
inline V set1(float f) { return {_mm512_set1_ps(f)}; }
inline V operator+(V a, V b) { return {_mm512_add_ps(a.v, b.v)}; }
inline V operator-(V a, V b) { return {_mm512_sub_ps(a.v, b.v)}; }
inline V operator*(V a, V b) { return {_mm512_mul_ps(a.v, b.v)}; }
inline V operator/(V a, V b) { return {_mm512_div_ps(a.v, b.v)}; }
inline V fmadd(V a, V b, V c) { return {_mm512_fmadd_ps(a.v, b.v, c.v)}; }
inline V max_second(V a, V b) { return {_mm512_max_ps(a.v, b.v)}; }
inline V min_second(V a, V b) { return {_mm512_min_ps(a.v, b.v)}; }
// 1 / a for finite a >= 1 by the hardware estimate and one Newton step
// (about 2^-28 relative): a fraction of a division's cost.
inline V vrecip(V a) {
  __m512 r = _mm512_rcp14_ps(a.v);
  return {_mm512_mul_ps(r, _mm512_fnmadd_ps(a.v, r, _mm512_set1_ps(2.0f)))};
}
inline V vsqrt(V a) { return {_mm512_sqrt_ps(a.v)}; }
inline V vabs(V a) { return {_mm512_abs_ps(a.v)}; }
inline V sign_bits(V a) {
  return {_mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(a.v), _mm512_set1_epi32(int(0x80000000u))))};
}
inline V xor_bits(V a, V b) {
  return {_mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a.v), _mm512_castps_si512(b.v)))};
}
inline V vfloor(V a) { return {_mm512_roundscale_ps(a.v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC)}; }
inline V vround(V a) { return {_mm512_roundscale_ps(a.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)}; }

inline M lt(V a, V b) { return _mm512_cmp_ps_mask(a.v, b.v, _CMP_LT_OQ); }
inline M le(V a, V b) { return _mm512_cmp_ps_mask(a.v, b.v, _CMP_LE_OQ); }
inline M gt(V a, V b) { return _mm512_cmp_ps_mask(a.v, b.v, _CMP_GT_OQ); }
inline M ge(V a, V b) { return _mm512_cmp_ps_mask(a.v, b.v, _CMP_GE_OQ); }
inline M eq(V a, V b) { return _mm512_cmp_ps_mask(a.v, b.v, _CMP_EQ_OQ); }
inline M ne(V a, V b) { return _mm512_cmp_ps_mask(a.v, b.v, _CMP_NEQ_UQ); }
inline M unordered(V a, V b) { return _mm512_cmp_ps_mask(a.v, b.v, _CMP_UNORD_Q); }
inline M mask_or(M a, M b) { return M(a | b); }
inline M mask_and(M a, M b) { return M(a & b); }
inline M mask_xor(M a, M b) { return M(a ^ b); }
inline bool any(M m) { return m != 0; }
inline V select(M m, V t, V f) { return {_mm512_mask_blend_ps(m, f.v, t.v)}; }
inline V one_where(M m) { return {_mm512_maskz_mov_ps(m, _mm512_set1_ps(1.0f))}; }
// The sum and the largest of the lanes (of ordered lanes: a NaN lane is the caller's to check).
inline float reduce_add(V a) { return _mm512_reduce_add_ps(a.v); }
inline float reduce_max(V a) { return _mm512_reduce_max_ps(a.v); }

inline V pow2(V n) {
  __m512i i = _mm512_cvtps_epi32(n.v);
  return {_mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(i, _mm512_set1_epi32(127)), 23))};
}
// a * 2^n for integral n, as a * pow2(n) where that is defined.
inline V scale_by_pow2(V a, V n) { return {_mm512_scalef_ps(a.v, n.v)}; }
inline V split_exponent(V x, V* exponent) {
  __m512i bits = _mm512_castps_si512(x.v);
  __m512i e = _mm512_sub_epi32(_mm512_srli_epi32(bits, 23), _mm512_set1_epi32(126));
  *exponent = {_mm512_cvtepi32_ps(e)};
  __m512i m = _mm512_or_si512(_mm512_and_si512(bits, _mm512_set1_epi32(0x007FFFFF)), _mm512_set1_epi32(0x3F000000));
  return {_mm512_castsi512_ps(m)};
}

inline V load_half(const uint16_t* p) { return {_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)))}; }
inline void store_half(uint16_t* p, V a) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtps_ph(a.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
inline V round_half(V a) { return {_mm512_cvtph_ps(_mm512_cvtps_ph(a.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC))}; }

}  // namespace vorn::neural_engine::simd_avx512
