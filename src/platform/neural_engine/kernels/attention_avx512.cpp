// scaled_dot_product_attention on AVX-512 (32 registers): score tiles of 8 rows x 2 vectors, weighted sums of 4 rows x 4 vectors, 16 accumulators each.
// GCC 12's AVX-512 headers start some conversions from undefined vectors,
// which its own uninitialised-value analysis reports.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/neural_engine/kernels/attention.h"
#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/simd_avx512.h"
#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine::simd_avx512 {
#include "platform/neural_engine/kernels/vector_math.inl"

constexpr int kScoreRows = 8;
constexpr int kValueVectors = 4;
#include "platform/neural_engine/kernels/attention_tile.inl"
}  // namespace vorn::neural_engine::simd_avx512
