// Bulk fp16 conversions and transposes for the matmul paths (F16C, AVX2).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::core {

// Exact IEEE widening, subnormals included.
void half_to_float_n(const uint16_t* src, float* dst, size_t n);
// IEEE round-to-nearest-even narrowing (overflow gives infinity).
void float_to_half_n(const float* src, uint16_t* dst, size_t n);

// dst[c * rows + r] = src[r * cols + c] for a rows x cols matrix of 16-bit words.
void transpose_u16(const uint16_t* src, uint16_t* dst, size_t rows, size_t cols);

}  // namespace vorn::core
