/*
 * Computes row-major matrix products on the CPU: fp32 directly through CBLAS, and fp16 by widening
 * both operands into temporary fp32 buffers, multiplying there and rounding the product once.
 */
#include "core/matmul_cpu.h"

#include <cblas.h>

#include <cstddef>
#include <vector>

#include "core/fp16_convert.h"

namespace vorn::core {

void sgemm_row_major(const float* A, const float* B, float* C, int M, int K, int N) {
  // Leading dimensions K, N and N mean tightly packed rows; beta 0 overwrites C instead of adding
  // to it.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, M, N, K, 1.0f, A, K, B, N, 0.0f, C, N);
}

void matmul_f16_cpu(const uint16_t* A, const uint16_t* B, uint16_t* C, int M, int K, int N) {
  const size_t m = static_cast<size_t>(M), k = static_cast<size_t>(K), n = static_cast<size_t>(N);
  std::vector<float> a32(m * k), b32(k * n), c32(m * n);
  half_to_float_n(A, a32.data(), a32.size());
  half_to_float_n(B, b32.data(), b32.size());
  sgemm_row_major(a32.data(), b32.data(), c32.data(), M, K, N);
  float_to_half_n(c32.data(), C, c32.size());
}

}  // namespace vorn::core
