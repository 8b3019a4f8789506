// The inner product on the engine's own matrix-product core, so the client
// path computes as the MIL path does and needs no BLAS of its own.
#include "platform/neural_engine/espresso/network.h"
#include "platform/neural_engine/kernels/gemm/gemm.h"

namespace vorn::neural_engine::espresso {

std::shared_ptr<const gemm::PackedMatrix> pack_weights(const float* values, int64_t inputs, int64_t outputs) {
  return std::make_shared<const gemm::PackedMatrix>(gemm::pack_a({values, DType::fp32, inputs, 1}, outputs, inputs));
}

void inner_product(const InnerProduct& layer, const float* x, int64_t positions, float* y) {
  gemm::Operand a{{}, layer.weights.get()};
  gemm::Operand b{{x, DType::fp32, positions, 1}};
  gemm::Output c{y, DType::fp32, positions, 1};
  gemm::multiply(layer.outputs, layer.inputs, positions, a, b, c);
}

}  // namespace vorn::neural_engine::espresso
