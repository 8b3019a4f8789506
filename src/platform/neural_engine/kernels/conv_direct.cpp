// The direct conv for output channels that each read one input channel
// (depthwise conv, and any conv with one input channel per group): a product
// would be a 1 x taps matrix per channel, all packing and no arithmetic.
// Each run of outputs is accumulated in fp32 from the bias, tap by tap,
// reading the padded input the tap shifts to, and rounded once.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/neural_engine/kernels/conv_shape.h"
#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/simd_avx2.h"

namespace vorn::neural_engine {
namespace {

using namespace simd_avx2;
constexpr int64_t kChunk = 512;  // outputs of one run accumulated at a time
constexpr int64_t kBlock = 32;   // outputs kept in registers over all taps

// acc[i] = bias + sum over taps of w[t] * base[offset[t] + i * stride], i < count.
// With stride 1 a block of 32 outputs stays in four registers over all taps;
// its last block runs past count (acc has room to a multiple of 32, and the
// scratch after the planes takes the reads), and those lanes are never stored.
void accumulate(float* acc, const float* base, const std::vector<int64_t>& offset, const float* w, int64_t stride,
                float bias, int64_t count) {
  const int64_t taps = int64_t(offset.size());
  if (stride == 1) {
    for (int64_t i = 0; i < count; i += kBlock) {
      V a0 = set1(bias), a1 = a0, a2 = a0, a3 = a0;
      for (int64_t t = 0; t < taps; ++t) {
        const float* s = base + offset[size_t(t)] + i;
        V wv = set1(w[t]);
        a0 = fmadd(wv, loadu(s), a0);
        a1 = fmadd(wv, loadu(s + 8), a1);
        a2 = fmadd(wv, loadu(s + 16), a2);
        a3 = fmadd(wv, loadu(s + 24), a3);
      }
      store(acc + i, a0);
      store(acc + i + 8, a1);
      store(acc + i + 16, a2);
      store(acc + i + 24, a3);
    }
    return;
  }
  std::fill(acc, acc + count, bias);
  for (int64_t t = 0; t < taps; ++t) {
    const float* s = base + offset[size_t(t)];
    for (int64_t i = 0; i < count; ++i) acc[i] = std::fma(w[t], s[i * stride], acc[i]);
  }
}

// The output positions [j0, j0 + count) of one run into y: a run of rows
// has a pitch of `pitch` values of which the first `width` are outputs.
void store_run(const float* acc, int64_t j0, int64_t count, int64_t pitch, int64_t width, void* y, DType dtype,
               int64_t at) {
  int64_t row = j0 / pitch, x = j0 % pitch;
  for (int64_t j = j0; j < j0 + count; j += pitch - x, x = 0, ++row) {
    int64_t n = std::min(width - x, j0 + count - j);
    if (n <= 0) continue;
    int64_t to = at + row * width + x;
    if (dtype == DType::fp16) store_half_tile(acc + (j - j0), static_cast<uint16_t*>(y) + to, size_t(n));
    else std::memcpy(static_cast<float*>(y) + to, acc + (j - j0), size_t(n) * 4);
  }
}

}  // namespace

void conv_direct(const ConvShape& c, const float* planes, const float* weight, const float* bias, void* y,
                 DType y_dtype) {
  const int64_t p1 = c.padded(1), p2 = c.padded(2), outs = c.out_size();
  std::vector<int64_t> offset;  // of each tap from the first tap's read
  for (int64_t q0 = 0; q0 < c.k[0]; ++q0)
    for (int64_t q1 = 0; q1 < c.k[1]; ++q1)
      for (int64_t q2 = 0; q2 < c.k[2]; ++q2) offset.push_back((q0 * c.dil[0] * p1 + q1 * c.dil[1]) * p2 + q2 * c.dil[2]);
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
      const float* w = weight + co * int64_t(offset.size());
      const float b = bias ? bias[co] : 0.0f;
      for (int64_t o0 = 0; o0 < c.out[0]; ++o0)
        for (int64_t o1 = 0; o1 < rows; ++o1)
          for (int64_t j0 = 0; j0 < span; j0 += kChunk) {
            const int64_t count = std::min(kChunk, span - j0);
            const float* base = plane + (o0 * c.stride[0] * p1 + o1 * c.stride[1]) * p2 + j0 * c.stride[2];
            accumulate(acc, base, offset, w, c.stride[2], b, count);
            store_run(acc, j0, count, pitch, c.out[2], y, y_dtype, co * outs + (o0 * c.out[1] + o1) * c.out[2]);
          }
    }
  });
}

}  // namespace vorn::neural_engine
