/*
 * Writes finished fp32 blocks of C to the output row by row, adding the row and column biases and
 * rounding once. A contiguous fp16 output with no bias is rounded straight from the block.
 * Otherwise each row passes through a stack buffer in chunks, then is stored as an fp16 run, or
 * value by value through write_float for other dtypes or strides.
 */
#include "platform/neural_engine/kernels/gemm/output.h"

#include <algorithm>

#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine::gemm {

void write_block(const Output& o, const float* block, int64_t ldb, int64_t r0, int64_t rows, int64_t c0,
                 int64_t cols) {
  constexpr int64_t kChunk = 512;
  alignas(64) float row[kChunk];
  const bool half_run = o.dtype == DType::fp16 && o.col_stride == 1;
  for (int64_t r = 0; r < rows; ++r) {
    const float* src = block + r * ldb;
    // Element index, in output-dtype elements, of this row's first value in the block.
    const int64_t at = (r0 + r) * o.row_stride + c0 * o.col_stride;
    if (half_run && !o.row_bias && !o.col_bias) {
      // Nothing to add: round the block's row straight out.
      store_half_tile(src, static_cast<uint16_t*>(o.data) + at, size_t(cols));
      continue;
    }
    const float rb = o.row_bias ? o.row_bias[r0 + r] : 0.0f;
    for (int64_t q0 = 0; q0 < cols; q0 += kChunk) {
      // A 1200-column row takes chunks of 512, 512 and 176.
      const int64_t count = std::min(kChunk, cols - q0);
      // Two loops rather than a test per value, so that both vectorise.
      if (o.col_bias)
        for (int64_t q = 0; q < count; ++q) row[q] = src[q0 + q] + rb + o.col_bias[c0 + q0 + q];
      else
        for (int64_t q = 0; q < count; ++q) row[q] = src[q0 + q] + rb;
      if (half_run) {
        // Offsetting by q0 alone holds only because half_run requires col_stride 1.
        store_half_tile(row, static_cast<uint16_t*>(o.data) + at + q0, size_t(count));
        continue;
      }
      for (int64_t q = 0; q < count; ++q) write_float(o.data, o.dtype, at + (q0 + q) * o.col_stride, row[q]);
    }
  }
}

}  // namespace vorn::neural_engine::gemm
