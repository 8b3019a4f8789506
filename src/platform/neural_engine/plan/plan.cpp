/*
 * Out-of-line helpers for a plan tensor's element count and byte size, and for row-major strides.
 */
#include "platform/neural_engine/plan/plan.h"

namespace vorn::neural_engine {

int64_t PlanTensor::element_count() const { return neural_engine::element_count(shape); }

uint64_t PlanTensor::byte_size() const { return uint64_t(element_count()) * dtype_size(dtype); }

std::vector<int64_t> contiguous_strides(const std::vector<int64_t>& shape) {
  std::vector<int64_t> strides(shape.size(), 1);
  // Walks from the last axis inward: shape {2, 3, 4} gives {12, 4, 1}; an empty shape gives no
  // strides.
  for (size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
  return strides;
}

}  // namespace vorn::neural_engine
