// The inner product as one single-precision matrix product (OpenBLAS).
#include <cblas.h>

#include "platform/neural_engine/espresso/network.h"

namespace vorn::neural_engine::espresso {

void inner_product(const float* weights, int64_t inputs, int64_t outputs, const float* x, int64_t positions,
                   float* y) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(outputs), int(positions), int(inputs), 1.0f, weights,
              int(inputs), x, int(positions), 0.0f, y, int(positions));
}

}  // namespace vorn::neural_engine::espresso
