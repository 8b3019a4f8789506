// The direct conv's AVX-512F tiles: all 8 output channels of a weight block
// by up to 3 vectors of 16 positions (24 accumulators of the 32 registers).
#include "platform/neural_engine/kernels/conv_direct.h"
#include "platform/neural_engine/kernels/simd_avx512.h"

namespace vorn::neural_engine {
namespace simd_avx512 {
#include "platform/neural_engine/kernels/conv_direct_tile.inl"
}  // namespace simd_avx512

const ConvTileKernel& conv_tile_avx512() {
  using namespace simd_avx512;
  static const ConvTileKernel kernel{"avx512 8x48",
                                     kLanes,
                                     3,
                                     {{conv_tile<kConvBlock, 1, 1>, conv_tile<kConvBlock, 2, 1>, conv_tile<kConvBlock, 3, 1>},
                                      {conv_tile<kConvBlock, 1, 3>, conv_tile<kConvBlock, 2, 3>, conv_tile<kConvBlock, 3, 3>},
                                      {conv_tile<kConvBlock, 1, 5>, conv_tile<kConvBlock, 2, 5>, conv_tile<kConvBlock, 3, 5>},
                                      {conv_tile<kConvBlock, 1, 7>, conv_tile<kConvBlock, 2, 7>, conv_tile<kConvBlock, 3, 7>}}};
  return kernel;
}

}  // namespace vorn::neural_engine
