// Bulk conversions between tensor memory and fp32 arrays (parallel for large
// counts), used around the BLAS calls.
#pragma once

#include <cstdint>

#include "platform/neural_engine/ir.h"

namespace vorn::neural_engine {

void to_float(const void* src, DType dtype, int64_t offset, int64_t count, float* dst);
// Writes count values (plus bias[row] when bias is given, rows of row_length
// values) rounded to the destination dtype.
void from_float(const float* src, int64_t count, void* dst, DType dtype, int64_t offset,
                const float* bias = nullptr, int64_t row_length = 0);

}  // namespace vorn::neural_engine
