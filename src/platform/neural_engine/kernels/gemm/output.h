// Writing finished fp32 blocks of C to the product's output.
#pragma once

#include <cstdint>

#include "platform/neural_engine/kernels/gemm/gemm.h"

namespace vorn::neural_engine::gemm {

// Rows [r0, r0 + rows) x columns [c0, c0 + cols) of C from `block` (row
// stride ldb): the biases added, each value rounded once to the output dtype.
void write_block(const Output& o, const float* block, int64_t ldb, int64_t r0, int64_t rows, int64_t c0,
                 int64_t cols);

}  // namespace vorn::neural_engine::gemm
