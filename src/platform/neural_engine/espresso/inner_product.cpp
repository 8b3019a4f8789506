// The inner product on the engine's own matrix-product core, so the client
// path computes as the MIL path does and needs no BLAS of its own.
#include "platform/neural_engine/espresso/network.h"
#include "platform/neural_engine/kernels/gemm/gemm.h"

namespace vorn::neural_engine::espresso {

void inner_product(const float* weights, int64_t inputs, int64_t outputs, const float* x, int64_t positions,
                   float* y) {
  gemm::Operand a{{weights, DType::fp32, inputs, 1}};
  gemm::Operand b{{x, DType::fp32, positions, 1}};
  gemm::Output c{y, DType::fp32, positions, 1};
  gemm::multiply(outputs, inputs, positions, a, b, c);
}

}  // namespace vorn::neural_engine::espresso
