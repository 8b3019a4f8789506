/*
 * Keeps process-wide totals of engine work. estimate_work walks a plan once, adding up the bytes
 * each step reads and writes and an operation count for each step. record_evaluation adds that
 * estimate and the measured busy time to four relaxed atomic counters, and engine_activity reads
 * them back. The four counters are read one at a time, so a snapshot taken during an evaluation
 * may hold only part of it.
 */
#include "platform/neural_engine/executor/activity.h"

#include <algorithm>
#include <atomic>

#include "platform/neural_engine/compiler/compiler.h"

namespace vorn::neural_engine {
namespace {

std::atomic<uint64_t> total_bytes{0}, total_operations{0}, total_busy_ns{0}, total_evaluations{0};

// kNoTensor counts as zero elements, and a negative element count is clamped to zero before the
// conversion to unsigned.
uint64_t elements_of(const Plan& plan, uint32_t tensor) {
  return tensor == kNoTensor ? 0 : uint64_t(std::max<int64_t>(plan.tensors[tensor].element_count(), 0));
}

// The length of the reduction behind each output element of a contraction;
// 0 for any other step.
uint64_t reduction_length(const Plan& plan, const PlanStep& step) {
  if (step.kind != StepKind::kernel || step.inputs.size() < 2) return 0;
  const std::vector<int64_t>& x = plan.tensors[step.inputs[0]].shape;
  const std::vector<int64_t>& w = plan.tensors[step.inputs[1]].shape;
  switch (step.op) {
    case MilOp::conv:  // weight [Cout, Cin / groups, kernel...]
      // For conv, the length is the weight's element count divided by Cout, which is Cin/groups
      // times the kernel size. For example, a weight of [64, 32, 3, 3] gives 18432 / 64 = 288.
      return w.empty() || w[0] <= 0 ? 0 : uint64_t(elements_of(plan, step.inputs[1]) / uint64_t(w[0]));
    case MilOp::linear:  // weight [out, in]
      return w.empty() ? 0 : uint64_t(w.back());
    case MilOp::matmul: {  // x [..., M, K], or [..., K, M] when transposed
      if (x.empty()) return 0;
      const bool transpose_x = !step.ints.empty() && step.ints[0] != 0;
      // A nonzero first int marks x as transposed, and then K is its second-to-last dimension
      // rather than its last.
      return uint64_t(transpose_x && x.size() >= 2 ? x[x.size() - 2] : x.back());
    }
    default:
      return 0;
  }
}

uint64_t step_operations(const Plan& plan, const PlanStep& step) {
  if (step.kind == StepKind::chain) {
    uint64_t operations = 0;
    // A chain counts one operation for each element written by each of its ops, with no reduction
    // factor.
    for (const PlanStep& op : step.chain) operations += elements_of(plan, op.output);
    return operations;
  }
  const uint64_t out = elements_of(plan, step.output);
  // Each output element costs one multiply-add per reduced element. For example, linear with 1000
  // outputs and 512 inputs gives 2 * 1000 * 512 = 1,024,000.
  if (uint64_t k = reduction_length(plan, step)) return 2 * out * k;
  // Reductions and normalisations touch every input element at least once.
  const uint64_t in = step.inputs.empty() ? 0 : elements_of(plan, step.inputs[0]);
  return std::max(out, in);
}

}  // namespace

WorkEstimate estimate_work(const Plan& plan) {
  WorkEstimate work;
  for (const PlanStep& step : plan.steps) {
    // Values that live only in a chain's tiles never reach memory.
    for (uint32_t tensor : step_reads(plan, step)) {
      if (plan.tensors[tensor].storage != Storage::tile) work.bytes_moved += plan.tensors[tensor].byte_size();
    }
    for (uint32_t tensor : step_writes(plan, step)) work.bytes_moved += plan.tensors[tensor].byte_size();
    work.operations += step_operations(plan, step);
  }
  return work;
}

void record_evaluation(const WorkEstimate& work, uint64_t busy_ns) {
  total_bytes.fetch_add(work.bytes_moved, std::memory_order_relaxed);
  total_operations.fetch_add(work.operations, std::memory_order_relaxed);
  total_busy_ns.fetch_add(busy_ns, std::memory_order_relaxed);
  total_evaluations.fetch_add(1, std::memory_order_relaxed);
}

EngineActivity engine_activity() {
  EngineActivity a;
  a.bytes_moved = total_bytes.load(std::memory_order_relaxed);
  a.operations = total_operations.load(std::memory_order_relaxed);
  a.busy_ns = total_busy_ns.load(std::memory_order_relaxed);
  a.evaluations = total_evaluations.load(std::memory_order_relaxed);
  return a;
}

}  // namespace vorn::neural_engine
