// The direct conv's AVX2 tiles: 16 registers hold 4 output channels by up to
// 3 vectors of 8 positions, so a weight block takes two passes over the taps
// (the second one's inputs come from L1).
#include "platform/neural_engine/kernels/conv_direct.h"
#include "platform/neural_engine/kernels/simd_avx2.h"

namespace vorn::neural_engine {
namespace simd_avx2 {
#include "platform/neural_engine/kernels/conv_direct_tile.inl"

template <int NV>
void conv_block(int64_t taps, const int64_t* offset, const float* in, const float* w, float* acc) {
  constexpr int half = kConvBlock / 2;
  conv_tile<half, NV>(taps, offset, in, w, acc);
  conv_tile<half, NV>(taps, offset, in, w + half, acc + half * kConvRun);
}
}  // namespace simd_avx2

const ConvTileKernel& conv_tile_avx2() {
  using namespace simd_avx2;
  static const ConvTileKernel kernel{"avx2 4x24 twice", kLanes, 3, {conv_block<1>, conv_block<2>, conv_block<3>}};
  return kernel;
}

}  // namespace vorn::neural_engine
