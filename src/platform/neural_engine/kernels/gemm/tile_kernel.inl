// The register tile of the product core, written once over the vector
// operations of simd_avx2.h or simd_avx512.h; included inside that namespace.
// MR rows of A are broadcast against NV vectors of a B panel row per k-step,
// accumulating MR x NV vectors in registers.

template <int MR, int NV>
void tile_kernel(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, bool accumulate) {
  constexpr int NR = NV * kLanes;
  V acc[MR][NV];
#pragma GCC unroll 16
  for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) acc[i][j] = accumulate ? loadu(c + i * ldc + j * kLanes) : set1(0.0f);
  for (int64_t k = 0; k < kc; ++k) {
    V bv[NV];
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) bv[j] = load(b + k * NR + j * kLanes);
#pragma GCC unroll 16
    for (int i = 0; i < MR; ++i) {
      V av = set1(a[k * MR + i]);
#pragma GCC unroll 4
      for (int j = 0; j < NV; ++j) acc[i][j] = fmadd(av, bv[j], acc[i][j]);
    }
  }
#pragma GCC unroll 16
  for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) storeu(c + i * ldc + j * kLanes, acc[i][j]);
}
