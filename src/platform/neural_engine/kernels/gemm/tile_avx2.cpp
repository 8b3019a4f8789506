// The AVX2 + FMA register tile (6 rows x 16 columns, 12 accumulators): the
// build baseline, used on every CPU without AVX-512.
#include <cstdint>

#include "platform/neural_engine/kernels/gemm/gemm.h"
#include "platform/neural_engine/kernels/simd_avx2.h"

namespace vorn::neural_engine {
namespace simd_avx2 {
#include "platform/neural_engine/kernels/gemm/tile_kernel.inl"
#include "platform/neural_engine/kernels/gemm/narrow_kernel.inl"
}  // namespace simd_avx2

namespace gemm {

const MicroKernel& micro_kernel_avx2() {
  // A block of 120 x 256 (120 KiB) stays in L2; a B panel of 256 x 16 (16 KiB) in L1.
  static const MicroKernel kernel{"avx2 6x16", 6, 16, 256, 120, simd_avx2::tile_kernel<6, 2>,
                                         simd_avx2::narrow_kernel<6>, nullptr};
  return kernel;
}

// The *_avx512.cpp files are built for F, BW, DQ and VL, so all four are asked for.
bool cpu_has_avx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  return has;
}

const MicroKernel& best_micro_kernel() {
  if (amx_usable()) return micro_kernel_amx();
  return cpu_has_avx512() ? micro_kernel_avx512() : micro_kernel_avx2();
}

}  // namespace gemm
}  // namespace vorn::neural_engine
