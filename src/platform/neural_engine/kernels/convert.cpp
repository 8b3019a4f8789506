/*
 * Copies runs of tensor values into fp32 arrays and back, splitting the count over threads with
 * parallel_for at a grain of 1 << 15 values. fp16 goes through the tile converters; every other
 * dtype goes value by value through read_float and write_float. `offset` indexes the tensor, while
 * `begin` indexes the fp32 array.
 */
#include "platform/neural_engine/kernels/convert.h"

#include <algorithm>
#include <vector>

#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine {

void to_float(const void* src, DType dtype, int64_t offset, int64_t count, float* dst) {
  parallel_for(size_t(count), 1 << 15, [&](size_t begin, size_t end) {
    if (dtype == DType::fp16) {
      load_half_tile(static_cast<const uint16_t*>(src) + offset + begin, dst + begin, end - begin);
      return;
    }
    for (size_t i = begin; i < end; ++i) dst[i] = read_float(src, dtype, offset + int64_t(i));
  });
}

void from_float(const float* src, int64_t count, void* dst, DType dtype, int64_t offset, const float* bias,
                int64_t row_length) {
  parallel_for(size_t(count), 1 << 15, [&](size_t begin, size_t end) {
    constexpr size_t kPiece = 1024;
    // A 1024-float stack buffer holds the biased values, so src is left unchanged. The bias row is
    // the element index over row_length: with row_length 4, element 9 takes bias[2], so row_length
    // must be nonzero whenever bias is given.
    float piece[kPiece];
    for (size_t at = begin; at < end; at += kPiece) {
      size_t n = std::min(kPiece, end - at);
      const float* values = src + at;
      if (bias) {
        for (size_t i = 0; i < n; ++i) piece[i] = src[at + i] + bias[int64_t(at + i) / row_length];
        values = piece;
      }
      if (dtype == DType::fp16) {
        store_half_tile(values, static_cast<uint16_t*>(dst) + offset + at, n);
        continue;
      }
      for (size_t i = 0; i < n; ++i) write_float(dst, dtype, offset + int64_t(at + i), values[i]);
    }
  });
}

}  // namespace vorn::neural_engine
