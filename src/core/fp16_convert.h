// Bulk fp16 conversions and transposes for the matmul paths (F16C, AVX2).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::core {

// Exact IEEE widening, subnormals included.
void half_to_float_n(const uint16_t* src, float* dst, size_t n);
// IEEE round-to-nearest-even narrowing (overflow gives infinity).
void float_to_half_n(const float* src, uint16_t* dst, size_t n);

// Widening by the weight-building rule: infinities and NaNs keep their bits,
// normal values are exact, subnormals come out as fp32 denormals that the
// weight builder then flushes to a signed zero.
float half_to_float_weight_rule(uint16_t h);

// dst[c * rows + r] = src[r * cols + c] for a rows x cols matrix of 16-bit words.
void transpose_u16(const uint16_t* src, uint16_t* dst, size_t rows, size_t cols);

}  // namespace vorn::core
