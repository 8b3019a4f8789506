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
    std::vector<float> row;
    const float* values = src + begin;
    if (bias) {
      row.resize(end - begin);
      for (size_t i = begin; i < end; ++i) row[i - begin] = src[i] + bias[int64_t(i) / row_length];
      values = row.data();
    }
    if (dtype == DType::fp16) {
      store_half_tile(values, static_cast<uint16_t*>(dst) + offset + begin, end - begin);
      return;
    }
    for (size_t i = begin; i < end; ++i) write_float(dst, dtype, offset + int64_t(i), values[i - begin]);
  });
}

}  // namespace vorn::neural_engine
