// The direct conv for output channels that each read one input channel
// (depthwise conv, and any conv with one input channel per group): a product
// would be a 1 x taps matrix per channel, all packing and no arithmetic.
// Each run of outputs is accumulated in fp32 tap by tap, reading the phase
// planes the tap shifts to, and rounded once as it is written back.
#include <algorithm>

#include "platform/neural_engine/kernels/conv_direct.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/simd_avx2.h"

namespace vorn::neural_engine {
namespace {

using namespace simd_avx2;
constexpr int64_t kChunk = 512;  // outputs of one run accumulated at a time
constexpr int64_t kBlock = 32;   // outputs kept in registers over all taps

// acc[i] = sum over taps of w[t] * base[offset[t] + i], i < count. A block of
// 32 outputs stays in four registers over all taps; the last block runs past
// count (acc has room to a multiple of 32, and the planes' slack takes the
// reads), and those lanes are never stored.
void accumulate(float* acc, const float* base, const std::vector<int64_t>& offset, const float* w, int64_t count) {
  const int64_t taps = int64_t(offset.size());
  for (int64_t i = 0; i < count; i += kBlock) {
    V a0 = set1(0.0f), a1 = a0, a2 = a0, a3 = a0;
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
}

}  // namespace

void conv_depthwise(const ConvShape& c, const ConvPlanes& p, const std::vector<int64_t>& taps, const void* x,
                    DType x_dtype, const float* weight, int64_t n, const ConvTarget& out) {
  // Each input channel's window is filled by the thread that reads it,
  // right before its output channels, so it is read from cache.
  parallel_for(size_t(c.cin * c.out[0]), 1, [&](size_t begin, size_t end) {
    float* window = conv_window(p, 1);
    alignas(64) float acc[kChunk];
    for (int64_t item = int64_t(begin); item < int64_t(end); ++item) {
      const int64_t ci = item / c.out[0], o0 = item % c.out[0];
      fill_window(x, x_dtype, c, p, n, o0, 0, 0, ci, 1, window);
      for (int64_t co = ci * c.cout_g(); co < (ci + 1) * c.cout_g(); ++co) {
        const float* w = weight + co * int64_t(taps.size());
        for (int64_t p0 = 0; p0 < p.run; p0 += kChunk) {
          const int64_t count = std::min(kChunk, p.run - p0);
          accumulate(acc, window + p0, taps, w, count);
          conv_write_tile(c, p, acc, 0, 1, co, p0, count, o0, 0, 0, n, out);
        }
      }
    }
  });
}

}  // namespace vorn::neural_engine
