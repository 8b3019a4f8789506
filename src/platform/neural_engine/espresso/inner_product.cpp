// The inner product on OpenBLAS: a matrix-vector product for one position
// (a matrix product would repack the whole weight matrix on every call), a
// matrix product for several.
#include <cblas.h>

#include "platform/neural_engine/espresso/network.h"

namespace vorn::neural_engine::espresso {

void inner_product(const float* weights, int64_t inputs, int64_t outputs, const float* x, int64_t positions,
                   float* y) {
  if (positions == 1) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, int(outputs), int(inputs), 1.0f, weights, int(inputs), x, 1, 0.0f, y, 1);
    return;
  }
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(outputs), int(positions), int(inputs), 1.0f, weights,
              int(inputs), x, int(positions), 0.0f, y, int(positions));
}

}  // namespace vorn::neural_engine::espresso
