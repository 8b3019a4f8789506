// The direct conv's register tile, written once over the vector operations
// of simd_avx2.h or simd_avx512.h; included inside that namespace. It
// starts from zero, or with `add` from the sums already in acc. Per tap,
// NV vectors of adjacent input values are loaded once and multiplied by CO
// broadcast weights, accumulating CO x NV vectors in registers. A row of ROW
// taps reads one offset; the taps' steps within it stay in registers.

template <int CO, int NV, int ROW>
void conv_tile(int64_t rows, const int64_t* row_offset, const int64_t* step, const float* in, const float* w,
               float* acc, bool add) {
  int64_t d[ROW];
#pragma GCC unroll 7
  for (int j = 0; j < ROW; ++j) d[j] = step[j];
  V sum[CO][NV];
#pragma GCC unroll 8
  for (int r = 0; r < CO; ++r)
#pragma GCC unroll 3
    for (int j = 0; j < NV; ++j) sum[r][j] = add ? loadu(acc + r * kConvRun + j * kLanes) : set1(0.0f);
  for (int64_t t = 0; t < rows; ++t) {
    const float* row = in + row_offset[t];
    const float* wr = w + t * ROW * kConvBlock;
#pragma GCC unroll 7
    for (int k = 0; k < ROW; ++k) {
      const float* s = row + d[k];
      const float* wt = wr + k * kConvBlock;
      V x[NV];
#pragma GCC unroll 3
      for (int j = 0; j < NV; ++j) x[j] = loadu(s + j * kLanes);
#pragma GCC unroll 8
      for (int r = 0; r < CO; ++r) {
        V wv = set1(wt[r]);
#pragma GCC unroll 3
        for (int j = 0; j < NV; ++j) sum[r][j] = fmadd(wv, x[j], sum[r][j]);
      }
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < CO; ++r)
#pragma GCC unroll 3
    for (int j = 0; j < NV; ++j) storeu(acc + r * kConvRun + j * kLanes, sum[r][j]);
}
