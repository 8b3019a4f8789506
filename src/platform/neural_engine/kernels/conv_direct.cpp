// The direct conv's driver: the work is split over the worker pool by runs of
// output positions and weight blocks (the blocks innermost, so that a run's
// input rows serve every block from cache), each tile computed by the
// widest register tile the CPU has and written back through the stages.
#include "platform/neural_engine/kernels/conv_direct.h"

#include <algorithm>

#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/tensor_io.h"
#include "platform/neural_engine/kernels/vector_width.h"

namespace vorn::neural_engine {

int64_t conv_weight_blocks(const ConvShape& c) { return (c.cout_g() + kConvBlock - 1) / kConvBlock; }

void pack_conv_weight(const void* w, DType dtype, const ConvShape& c, float* dst) {
  const int64_t blocks = conv_weight_blocks(c), taps = c.cin_g() * c.k_size();
  for (int64_t g = 0; g < c.groups; ++g)
    for (int64_t b = 0; b < blocks; ++b) {
      float* block = dst + (g * blocks + b) * taps * kConvBlock;
      for (int64_t r = 0; r < kConvBlock; ++r) {
        const int64_t co = b * kConvBlock + r;
        for (int64_t t = 0; t < taps; ++t)
          block[t * kConvBlock + r] = co < c.cout_g() ? read_float(w, dtype, (g * c.cout_g() + co) * taps + t) : 0.0f;
      }
    }
}

void conv_write_run(const ConvShape& c, const ConvPlanes& p, const float* acc, int64_t p0, int64_t count, int64_t co,
                    int64_t o0, int64_t n, const ConvTarget& out) {
  const float bias = out.bias ? out.bias[co] : 0.0f;
  const int64_t image = n * c.cout * c.out_size() + co * c.out_size() + o0 * c.out[1] * c.out[2];
  int64_t o1 = p0 / p.wq, o2 = p0 % p.wq;
  for (int64_t q = p0; q < p0 + count; q += p.wq - o2, o2 = 0, ++o1) {
    const int64_t len = std::min(c.out[2], o2 + p0 + count - q) - o2;
    if (len > 0) finish_run(acc + (q - p0), len, bias, *out.epilogue, out.y, out.dtype, image + o1 * c.out[2] + o2);
  }
}

void conv_direct(const ConvShape& c, const ConvPlanes& p, const std::vector<int64_t>& taps, const float* planes,
                 const float* weight, int64_t n, const ConvTarget& out) {
  const ConvTileKernel& kernel = wide_vectors() ? conv_tile_avx512() : conv_tile_avx2();
  const int64_t width = kernel.lanes * kernel.max_vectors, runs = (p.run + width - 1) / width;
  const int64_t blocks = conv_weight_blocks(c), tap_count = int64_t(taps.size());
  const int64_t per_group = c.out[0] * runs * blocks;
  parallel_for(size_t(c.groups * per_group), size_t(blocks), [&](size_t begin, size_t end) {
    alignas(64) float acc[kConvBlock * kConvRun];
    for (int64_t item = int64_t(begin); item < int64_t(end); ++item) {
      const int64_t g = item / per_group, b = item % blocks, run = item % per_group / blocks;
      const int64_t o0 = run / runs, p0 = run % runs * width;
      const int64_t count = std::min(width, p.run - p0);
      const float* in = planes + g * c.cin_g() * p.channel + o0 * c.stride[0] * p.depth + p0;
      const float* w = weight + (g * blocks + b) * tap_count * kConvBlock;
      kernel.tile[(count + kernel.lanes - 1) / kernel.lanes - 1](tap_count, taps.data(), in, w, acc);
      const int64_t rows = std::min<int64_t>(kConvBlock, c.cout_g() - b * kConvBlock);
      for (int64_t r = 0; r < rows; ++r)
        conv_write_run(c, p, acc + r * kConvRun, p0, count, g * c.cout_g() + b * kConvBlock + r, o0, n, out);
    }
  });
}

}  // namespace vorn::neural_engine
