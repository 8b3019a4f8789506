// The direct conv for output channels that each read one input channel
// (depthwise conv, and any conv with one input channel per group): a product
// would be a 1 x taps matrix per channel, all packing and no arithmetic.
// Each output row is accumulated in fp32 tap by tap, reading the padded
// input row the tap shifts to, then the bias is added and the row rounded
// once.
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

}  // namespace

void conv_direct(const ConvShape& c, const float* planes, const float* weight, const float* bias, void* y,
                 DType y_dtype) {
  const int64_t p1 = c.padded(1), p2 = c.padded(2), taps = c.k_size(), outs = c.out_size();
  parallel_for(size_t(c.cout), 1, [&](size_t begin, size_t end) {
    alignas(64) float acc[kChunk];
    for (int64_t co = int64_t(begin); co < int64_t(end); ++co) {
      const float* plane = planes + (co / c.cout_g()) * c.plane();
      const float* w = weight + co * taps;
      const float b = bias ? bias[co] : 0.0f;
      for (int64_t o0 = 0; o0 < c.out[0]; ++o0)
        for (int64_t o1 = 0; o1 < c.out[1]; ++o1)
          for (int64_t x0 = 0; x0 < c.out[2]; x0 += kChunk) {
            const int64_t count = std::min(kChunk, c.out[2] - x0);
            std::fill(acc, acc + count, 0.0f);
            const float* t = w;
            for (int64_t q0 = 0; q0 < c.k[0]; ++q0)
              for (int64_t q1 = 0; q1 < c.k[1]; ++q1) {
                const float* row = plane + ((o0 * c.stride[0] + q0 * c.dil[0]) * p1 + o1 * c.stride[1] + q1 * c.dil[1]) * p2 +
                                   x0 * c.stride[2];
                for (int64_t q2 = 0; q2 < c.k[2]; ++q2) add_tap(acc, row + q2 * c.dil[2], c.stride[2], *t++, count);
              }
            for (int64_t i = 0; i < count; ++i) acc[i] += b;
            const int64_t at = co * outs + (o0 * c.out[1] + o1) * c.out[2] + x0;
            if (y_dtype == DType::fp16) store_half_tile(acc, static_cast<uint16_t*>(y) + at, size_t(count));
            else std::memcpy(static_cast<float*>(y) + at, acc, size_t(count) * 4);
          }
    }
  });
}

}  // namespace vorn::neural_engine
