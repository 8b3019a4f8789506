// The AVX-512F register tile (12 rows x 32 columns, 24 accumulators of the
// 32 registers); chosen at run time on CPUs that have AVX-512F.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <cstdint>

#include "platform/neural_engine/kernels/gemm/gemm.h"
#include "platform/neural_engine/kernels/simd_avx512.h"

namespace vorn::neural_engine {
namespace simd_avx512 {
#include "platform/neural_engine/kernels/gemm/tile_kernel.inl"
#include "platform/neural_engine/kernels/gemm/narrow_kernel.inl"
}  // namespace simd_avx512

namespace gemm {

const MicroKernel& micro_kernel_avx512() {
  // A B panel of 192 x 32 (24 KiB) stays in L1 beside the A panel; a block
  // of 144 x 192 (108 KiB) of A in L2. The half-width tile keeps the same
  // 24 KiB B panel over twice the depth.
  static const MicroKernel half{"avx512 12x16", 12, 16, 384, 144, simd_avx512::tile_kernel<12, 1>,
                                 simd_avx512::narrow_kernel<12>, nullptr};
  static const MicroKernel kernel{"avx512 12x32", 12, 32, 192, 144, simd_avx512::tile_kernel<12, 2>,
                                  simd_avx512::narrow_kernel<12>, &half};
  return kernel;
}

const MicroKernel& micro_kernel_amx() {
  static const MicroKernel kernel = [] {
    MicroKernel k = micro_kernel_avx512();
    k.name = "amx bf16x4 32x32 + avx512 12x32";
    k.tile_units = true;
    return k;
  }();
  return kernel;
}

}  // namespace gemm
}  // namespace vorn::neural_engine
