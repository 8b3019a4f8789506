/*
 * The stateless kernels use AVX-512 only when the CPU has it and hold_to_avx2 has not set the
 * process-wide hold.
 */
#include "platform/neural_engine/kernels/vector_width.h"

#include <atomic>

#include "platform/neural_engine/kernels/gemm/gemm.h"

namespace vorn::neural_engine {
namespace {
std::atomic<bool> held{false};
}  // namespace

bool wide_vectors() { return gemm::cpu_has_avx512() && !held.load(std::memory_order_relaxed); }

void hold_to_avx2(bool hold) { held.store(hold, std::memory_order_relaxed); }

}  // namespace vorn::neural_engine
