// The direct conv: output tiles of kConvBlock output channels by a run of
// output positions held in registers over every tap of the group, reading
// the phase planes (conv_shape.h) where each tap shifts the run, and the
// weights packed once in the order the tiles read them. Rounded once as the
// tile is written back through the conv's stages (conv_epilogue.h).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/neural_engine/kernels/conv_epilogue.h"
#include "platform/neural_engine/kernels/conv_shape.h"

namespace vorn::neural_engine {

inline constexpr int kConvBlock = 8;

// A register tile: acc[r * kConvRun + i] for r < kConvBlock and i < vectors *
// lanes is the sum over taps t of w[t * kConvBlock + r] * in[offset[t] + i].
using ConvTileFn = void (*)(int64_t taps, const int64_t* offset, const float* in, const float* w, float* acc);
inline constexpr int64_t kConvRun = 48;  // the widest tile's positions
struct ConvTileKernel {
  const char* name;
  int lanes;
  int max_vectors;
  ConvTileFn tile[3];  // 1, 2 and 3 vectors of positions
};
const ConvTileKernel& conv_tile_avx2();
const ConvTileKernel& conv_tile_avx512();  // run it only where cpu_has_avx512()

// The weight [cout, cin_g, k...] (fp16 or fp32) as blocks of kConvBlock output
// channels of one group: w[((g * blocks + b) * taps + t) * kConvBlock + r],
// zero past the group's last channel.
int64_t conv_weight_blocks(const ConvShape& c);  // blocks per group
void pack_conv_weight(const void* w, DType dtype, const ConvShape& c, float* dst);

// One image through the tiles: planes holds its cin channels (fill_planes).
void conv_direct(const ConvShape& c, const ConvPlanes& p, const std::vector<int64_t>& taps, const float* planes,
                 const float* weight, int64_t n, const ConvTarget& out);

// One image where every output channel reads one input channel (depthwise):
// weight is fp32 [cout x k_size], taps the offsets of the kernel's taps.
void conv_depthwise(const ConvShape& c, const ConvPlanes& p, const std::vector<int64_t>& taps, const float* planes,
                    const float* weight, int64_t n, const ConvTarget& out);

}  // namespace vorn::neural_engine
