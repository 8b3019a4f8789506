// The direct conv for output channels that each read one input channel
// (depthwise conv, and any conv with one input channel per group): a product
// would be a 1 x taps matrix per channel, all packing and no arithmetic.
// Each run of outputs is accumulated in fp32 from the bias tap by tap,
// reading the padded input the tap shifts to, and rounded once.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/neural_engine/kernels/conv_shape.h"
#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/simd_avx2.h"

namespace vorn::neural_engine {
namespace {

using simd_avx2::V;
constexpr int64_t kChunk = 512;  // outputs of one row accumulated at a time

// acc[i] += w * src[i * stride], i < count.
void add_tap(float* acc, const float* src, int64_t stride, float w, int64_t count) {
  int64_t i = 0;
  if (stride == 1) {
    V wv = simd_avx2::set1(w);
    for (; i + 8 <= count; i += 8)
      simd_avx2::storeu(acc + i, simd_avx2::fmadd(wv, simd_avx2::loadu(src + i), simd_avx2::loadu(acc + i)));
    for (; i < count; ++i) acc[i] = std::fma(w, src[i], acc[i]);
    return;
  }
  for (; i < count; ++i) acc[i] = std::fma(w, src[i * stride], acc[i]);
}

// The output positions [j0, j0 + count) of one run into y: a run of rows
// has a pitch of `pitch` values of which the first `width` are outputs.
void store_run(const float* acc, int64_t j0, int64_t count, int64_t pitch, int64_t width, void* y, DType dtype,
               int64_t at) {
  for (int64_t j = j0; j < j0 + count;) {
    int64_t row = j / pitch, x = j % pitch;
    if (x >= width) {
      j += pitch - x;
      continue;
    }
    int64_t n = std::min(width - x, j0 + count - j), to = at + row * width + x;
    if (dtype == DType::fp16) store_half_tile(acc + (j - j0), static_cast<uint16_t*>(y) + to, size_t(n));
    else std::memcpy(static_cast<float*>(y) + to, acc + (j - j0), size_t(n) * 4);
    j += n;
  }
}

}  // namespace

void conv_direct(const ConvShape& c, const float* planes, const float* weight, const float* bias, void* y,
                 DType y_dtype) {
  const int64_t p1 = c.padded(1), p2 = c.padded(2), taps = c.k_size(), outs = c.out_size();
  // Without strides in the last two dims, all rows of one o0 are one run
  // over the padded rows (pitch p2): a tap reads it as one contiguous range,
  // and the padded columns past the outputs are computed and dropped. Short
  // rows (14 values) would otherwise be mostly vector tails.
  const bool flat = c.stride[1] == 1 && c.stride[2] == 1;
  const int64_t rows = flat ? 1 : c.out[1], pitch = flat ? p2 : c.out[2];
  const int64_t span = flat ? (c.out[1] - 1) * p2 + c.out[2] : c.out[2];
  parallel_for(size_t(c.cout), 1, [&](size_t begin, size_t end) {
    alignas(64) float acc[kChunk];
    for (int64_t co = int64_t(begin); co < int64_t(end); ++co) {
      const float* plane = planes + (co / c.cout_g()) * c.plane();
      const float b = bias ? bias[co] : 0.0f;
      for (int64_t o0 = 0; o0 < c.out[0]; ++o0)
        for (int64_t o1 = 0; o1 < rows; ++o1)
          for (int64_t j0 = 0; j0 < span; j0 += kChunk) {
            const int64_t count = std::min(kChunk, span - j0);
            std::fill(acc, acc + count, b);
            const float* t = weight + co * taps;
            for (int64_t q0 = 0; q0 < c.k[0]; ++q0)
              for (int64_t q1 = 0; q1 < c.k[1]; ++q1) {
                const float* row = plane + ((o0 * c.stride[0] + q0 * c.dil[0]) * p1 + o1 * c.stride[1] + q1 * c.dil[1]) * p2 +
                                   j0 * c.stride[2];
                for (int64_t q2 = 0; q2 < c.k[2]; ++q2) add_tap(acc, row + q2 * c.dil[2], c.stride[2], *t++, count);
              }
            store_run(acc, j0, count, pitch, c.out[2], y, y_dtype, co * outs + (o0 * c.out[1] + o1) * c.out[2]);
          }
    }
  });
}

}  // namespace vorn::neural_engine
