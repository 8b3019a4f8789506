// Tile functions for AVX-512F; called only after a run-time CPU check.
// GCC 12's AVX-512 headers start some conversions from undefined vectors,
// which its own uninitialised-value analysis reports.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>
#include <utility>

#include "platform/neural_engine/gelu_mode.h"
#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/simd_avx512.h"

namespace vorn::neural_engine {
namespace simd_avx512 {
#include "platform/neural_engine/kernels/vector_math.inl"
#include "platform/neural_engine/kernels/elementwise_ops.inl"
#include "platform/neural_engine/kernels/elementwise_tiles.inl"
}  // namespace simd_avx512

bool float_tile_avx512(MilOp op, const float* const* in, float* out, size_t n, const float* params, bool round) {
  return simd_avx512::float_tile(op, in, out, n, params, round);
}

}  // namespace vorn::neural_engine
