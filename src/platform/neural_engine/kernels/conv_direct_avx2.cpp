// The direct conv's AVX2 tiles: 16 registers hold 4 output channels by up to
// 3 vectors of 8 positions, so a weight block takes two passes over the taps
// (the second one's inputs come from L1).
#include "platform/neural_engine/kernels/conv_direct.h"
#include "platform/neural_engine/kernels/simd_avx2.h"

namespace vorn::neural_engine {
namespace simd_avx2 {
#include "platform/neural_engine/kernels/conv_direct_tile.inl"

template <int NV, int ROW>
void conv_block(int64_t rows, const int64_t* row_offset, const int64_t* step, const float* in, const float* w,
                float* acc, bool add) {
  constexpr int half = kConvBlock / 2;
  conv_tile<half, NV, ROW>(rows, row_offset, step, in, w, acc, add);
  conv_tile<half, NV, ROW>(rows, row_offset, step, in, w + half, acc + half * kConvRun, add);
}
}  // namespace simd_avx2

const ConvTileKernel& conv_tile_avx2() {
  using namespace simd_avx2;
  static const ConvTileKernel kernel{"avx2 4x24 twice",
                                     kLanes,
                                     3,
                                     {{conv_block<1, 1>, conv_block<2, 1>, conv_block<3, 1>},
                                      {conv_block<1, 3>, conv_block<2, 3>, conv_block<3, 3>},
                                      {conv_block<1, 5>, conv_block<2, 5>, conv_block<3, 5>},
                                      {conv_block<1, 7>, conv_block<2, 7>, conv_block<3, 7>}}};
  return kernel;
}

}  // namespace vorn::neural_engine
