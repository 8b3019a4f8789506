// The AVX2 column norms (8 lanes) and the run-time choice between widths.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/neural_engine/fp16.h"
#include "platform/neural_engine/kernels/channel_norms.h"
#include "platform/neural_engine/kernels/simd_avx2.h"
#include "platform/neural_engine/kernels/vector_width.h"

namespace vorn::neural_engine {
namespace simd_avx2 {
#include "platform/neural_engine/kernels/vector_math.inl"
#include "platform/neural_engine/kernels/channel_norms.inl"
}  // namespace simd_avx2

// Built once, on the first call, from the simd_avx2 instantiations of the shared kernel sources
// included above.
const ColumnNorms& column_norms_avx2() {
  static const ColumnNorms norms{simd_avx2::kLanes, simd_avx2::kNormCols, simd_avx2::softmax_columns,
                                 simd_avx2::layer_norm_columns, simd_avx2::layer_norm_rows,
                                 simd_avx2::softmax_rows};
  return norms;
}

// Decided on each call by wide_vectors(). The AVX-512 table is built and returned only when it
// returns true, and the AVX2 table otherwise.
const ColumnNorms& column_norms() { return wide_vectors() ? column_norms_avx512() : column_norms_avx2(); }

}  // namespace vorn::neural_engine
