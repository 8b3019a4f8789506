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

ConvTaps conv_tile_taps(const ConvShape& c, const std::vector<int64_t>& tap_offsets) {
  static constexpr int kRows[kConvRowKinds] = {1, 3, 5, 7};
  ConvTaps t;
  t.row_kind = 0;
  for (int k = 1; k < kConvRowKinds; ++k)
    if (c.k[2] == kRows[k]) t.row_kind = k;
  const int64_t row = kRows[t.row_kind];
  t.rows = int64_t(tap_offsets.size()) / row;
  for (int64_t j = 0; j < row; ++j) t.step.push_back(tap_offsets[size_t(j)] - tap_offsets[0]);
  for (int64_t r = 0; r < t.rows; ++r) t.row_offset.push_back(tap_offsets[size_t(r * row)]);
  return t;
}

void conv_direct(const ConvShape& c, const ConvPlanes& p, const ConvTaps& taps, const float* planes,
                 const float* weight, int64_t n, const ConvTarget& out) {
  const ConvTileKernel& kernel = wide_vectors() ? conv_tile_avx512() : conv_tile_avx2();
  const int64_t width = kernel.lanes * kernel.max_vectors, runs = (p.run + width - 1) / width;
  const int64_t blocks = conv_weight_blocks(c), tap_count = c.cin_g() * c.k_size();
  const ConvTileFn* tiles = kernel.tile[taps.row_kind];
  const int64_t per_group = c.out[0] * runs * blocks;
  parallel_for(size_t(c.groups * per_group), size_t(blocks), [&](size_t begin, size_t end) {
    alignas(64) float acc[kConvBlock * kConvRun];
    // Item (g, o0, run, b), b fastest, counted up from begin without a division per tile.
    int64_t b = int64_t(begin) % blocks, run = int64_t(begin) / blocks % runs;
    int64_t o0 = int64_t(begin) / (blocks * runs) % c.out[0], g = int64_t(begin) / per_group;
    for (size_t item = begin; item < end; ++item) {
      const int64_t p0 = run * width, count = std::min(width, p.run - p0);
      const float* in = planes + g * c.cin_g() * p.channel + o0 * c.stride[0] * p.depth + p0;
      const float* w = weight + (g * blocks + b) * tap_count * kConvBlock;
      tiles[(count + kernel.lanes - 1) / kernel.lanes - 1](taps.rows, taps.row_offset.data(), taps.step.data(), in, w,
                                                           acc);
      const int64_t rows = std::min<int64_t>(kConvBlock, c.cout_g() - b * kConvBlock);
      conv_write_tile(c, p, acc, kConvRun, rows, g * c.cout_g() + b * kConvBlock, p0, count, o0, n, out);
      if (++b < blocks) continue;
      b = 0;
      if (++run < runs) continue;
      run = 0;
      if (++o0 < c.out[0]) continue;
      o0 = 0;
      ++g;
    }
  });
}

}  // namespace vorn::neural_engine
