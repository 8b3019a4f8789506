// The CPU side of matmul: fp32 products through CBLAS, and the exact fp16
// path (widen exactly, multiply in fp32, round once to fp16).
#pragma once

#include <cstdint>

namespace vorn::core {

// C[M,N] = A[M,K] * B[K,N], row-major fp32.
void sgemm_row_major(const float* A, const float* B, float* C, int M, int K, int N);

// The same on fp16 words, with one round-to-nearest-even at the end.
void matmul_f16_cpu(const uint16_t* A, const uint16_t* B, uint16_t* C, int M, int K, int N);

}  // namespace vorn::core
