// scaled_dot_product_attention on AVX2 (16 registers): score tiles of 4 rows x 2 vectors, weighted sums of 4 rows x 2 vectors, 8 accumulators each.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/neural_engine/kernels/attention.h"
#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/simd_avx2.h"
#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine::simd_avx2 {
#include "platform/neural_engine/kernels/vector_math.inl"

constexpr int kScoreRows = 4;
constexpr int kValueVectors = 2;
#include "platform/neural_engine/kernels/attention_tile.inl"
}  // namespace vorn::neural_engine::simd_avx2
