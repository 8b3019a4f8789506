// The kernel of every MIL operation, indexed by op code.
#include <array>

#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/families.h"

namespace vorn::neural_engine {
namespace {

const KernelEntry& entry_for(MilOp op) {
  switch (op) {
    case MilOp::conv: return conv_kernel();
    case MilOp::matmul: return matmul_kernel();
    case MilOp::linear: return linear_kernel();
    case MilOp::reduce_sum:
    case MilOp::reduce_mean:
    case MilOp::reduce_max:
    case MilOp::reduce_min:
    case MilOp::reduce_prod: return reduce_kernel();
    case MilOp::softmax: return softmax_kernel();
    case MilOp::layer_norm: return layer_norm_kernel();
    case MilOp::transpose: return transpose_kernel();
    case MilOp::reshape: return reshape_kernel();
    case MilOp::concat: return concat_kernel();
    case MilOp::slice_by_index: return slice_kernel();
    default: return chain_kernel();  // the elementwise operations
  }
}

using Table = std::array<const KernelEntry*, size_t(MilOp::count)>;
const Table& table() {
  static const Table t = [] {
    Table built{};
    size_t index = 0;
#define VORN_MIL_OP(id, text) built[index++] = &entry_for(MilOp::id);
#include "platform/neural_engine/mil_ops.inc"
#undef VORN_MIL_OP
    return built;
  }();
  return t;
}
constexpr size_t kListed = 0
#define VORN_MIL_OP(id, text) +1
#include "platform/neural_engine/mil_ops.inc"
#undef VORN_MIL_OP
    ;
static_assert(kListed == size_t(MilOp::count), "every operation needs a kernel");

}  // namespace

const KernelEntry& kernel_for(MilOp op) {
  if (op >= MilOp::count) throw KernelError("unknown operation code " + std::to_string(int(op)));
  const KernelEntry& entry = *table()[size_t(op)];
  if (&entry == &chain_kernel() && !is_elementwise(op))
    throw KernelError(std::string("no kernel for ") + mil_op_name(op));
  return entry;
}

void fail_step(const PlanStep& step, const std::string& message) {
  std::string where;
  if (step.loc.line > 0)
    where = "model.mil:" + std::to_string(step.loc.line) + ":" + std::to_string(step.loc.column) + ": ";
  throw KernelError(where + std::string(step.kind == StepKind::chain ? "elementwise chain" : mil_op_name(step.op)) +
                    ": " + message);
}

void require_operands(const Plan& plan, const PlanStep& step, size_t min_count, size_t max_count) {
  if (step.inputs.size() < min_count || step.inputs.size() > max_count) fail_step(step, "wrong operand count");
  for (size_t i = 0; i < step.inputs.size(); ++i) {
    uint32_t id = step.inputs[i];
    if (id == kNoTensor && i >= min_count) continue;
    if (id >= plan.tensors.size()) fail_step(step, "operand tensor out of range");
    if (plan.tensors[id].storage == Storage::tile) fail_step(step, "operand lives only in a chain");
  }
  if (step.output >= plan.tensors.size()) fail_step(step, "result tensor out of range");
  Storage s = plan.tensors[step.output].storage;
  if (s == Storage::tile || s == Storage::constant || s == Storage::input) fail_step(step, "result is not writable");
}

const PlanTensor& operand(const Plan& plan, const PlanStep& step, size_t index) {
  return plan.tensors[step.inputs[index]];
}

bool has_operand(const PlanStep& step, size_t index) {
  return index < step.inputs.size() && step.inputs[index] != kNoTensor;
}

}  // namespace vorn::neural_engine
