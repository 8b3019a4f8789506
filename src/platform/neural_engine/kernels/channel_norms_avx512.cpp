// The AVX-512F column norms (16 lanes); called only after a run-time CPU check.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/neural_engine/fp16.h"
#include "platform/neural_engine/kernels/channel_norms.h"
#include "platform/neural_engine/kernels/simd_avx512.h"

namespace vorn::neural_engine {
namespace simd_avx512 {
#include "platform/neural_engine/kernels/vector_math.inl"
#include "platform/neural_engine/kernels/channel_norms.inl"
}  // namespace simd_avx512

// Built once, on the first call, from the simd_avx512 instantiations of the same included kernel
// sources the AVX2 table uses, so both widths share one implementation of each norm.
const ColumnNorms& column_norms_avx512() {
  static const ColumnNorms norms{simd_avx512::kLanes, simd_avx512::kNormCols, simd_avx512::softmax_columns,
                                 simd_avx512::layer_norm_columns, simd_avx512::layer_norm_rows,
                                 simd_avx512::softmax_rows};
  return norms;
}

}  // namespace vorn::neural_engine
