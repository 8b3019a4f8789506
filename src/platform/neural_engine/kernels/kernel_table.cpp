// The kernel of every MIL operation, indexed by op code.
#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/families.h"

namespace vorn::neural_engine {
namespace {

// The explicit entry of an operation no step runs (the compressed-weight
// operations, folded into constants before a plan exists).
void refuse(const Plan&, const PlanStep& step) { fail_step(step, "no kernel: folded into a constant when compiled"); }
// The run entry of the folded operations throws the same error as their check, so such a step
// fails whether it is reached at load time or at run time.
void never_run(const KernelContext& context) { refuse(context.plan, context.step); }
// Built once, on the first call, as a function-local static, so every caller gets the same entry
// object.
const KernelEntry& folded_kernel() {
  static const KernelEntry entry{"folded", refuse, nullptr, nullptr, never_run};
  return entry;
}

// A row holds an accessor function rather than the entry itself; the entries are reached only
// through those functions, which lets the table be constexpr.
struct KernelRow {
  MilOp op;
  const KernelEntry& (*entry)();
};

// One entry per line of mil_ops.inc, in its order. The elementwise operations
// name the chain kernel, which runs them fused tile by tile.
constexpr KernelRow kKernels[] = {
    {MilOp::conv, conv_kernel},
    {MilOp::matmul, matmul_kernel},
    {MilOp::linear, linear_kernel},
    {MilOp::add, chain_kernel},
    {MilOp::sub, chain_kernel},
    {MilOp::mul, chain_kernel},
    {MilOp::real_div, chain_kernel},
    {MilOp::floor_div, chain_kernel},
    {MilOp::maximum, chain_kernel},
    {MilOp::minimum, chain_kernel},
    {MilOp::pow, chain_kernel},
    {MilOp::equal, chain_kernel},
    {MilOp::not_equal, chain_kernel},
    {MilOp::greater, chain_kernel},
    {MilOp::greater_equal, chain_kernel},
    {MilOp::less, chain_kernel},
    {MilOp::less_equal, chain_kernel},
    {MilOp::logical_and, chain_kernel},
    {MilOp::logical_or, chain_kernel},
    {MilOp::logical_xor, chain_kernel},
    {MilOp::logical_not, chain_kernel},
    {MilOp::abs, chain_kernel},
    {MilOp::square, chain_kernel},
    {MilOp::sqrt, chain_kernel},
    {MilOp::rsqrt, chain_kernel},
    {MilOp::log, chain_kernel},
    {MilOp::exp, chain_kernel},
    {MilOp::sin, chain_kernel},
    {MilOp::cos, chain_kernel},
    {MilOp::tan, chain_kernel},
    {MilOp::atan, chain_kernel},
    {MilOp::tanh, chain_kernel},
    {MilOp::sigmoid, chain_kernel},
    {MilOp::relu, chain_kernel},
    {MilOp::leaky_relu, chain_kernel},
    {MilOp::elu, chain_kernel},
    {MilOp::clip, chain_kernel},
    {MilOp::softmax, softmax_kernel},
    {MilOp::reduce_sum, reduce_kernel},
    {MilOp::reduce_mean, reduce_kernel},
    {MilOp::reduce_max, reduce_kernel},
    {MilOp::reduce_min, reduce_kernel},
    {MilOp::reduce_prod, reduce_kernel},
    {MilOp::layer_norm, layer_norm_kernel},
    {MilOp::identity, chain_kernel},
    {MilOp::cast, chain_kernel},
    {MilOp::select, chain_kernel},
    {MilOp::transpose, transpose_kernel},
    {MilOp::reshape, reshape_kernel},
    {MilOp::concat, concat_kernel},
    {MilOp::slice_by_index, slice_kernel},
    {MilOp::gelu, chain_kernel},
    {MilOp::silu, chain_kernel},
    {MilOp::erf, chain_kernel},
    {MilOp::softplus, chain_kernel},
    {MilOp::softplus_parametric, chain_kernel},
    {MilOp::softsign, chain_kernel},
    {MilOp::relu6, chain_kernel},
    {MilOp::prelu, chain_kernel},
    {MilOp::clamped_relu, chain_kernel},
    {MilOp::thresholded_relu, chain_kernel},
    {MilOp::sigmoid_hard, chain_kernel},
    {MilOp::scaled_tanh, chain_kernel},
    {MilOp::linear_activation, chain_kernel},
    {MilOp::inverse, chain_kernel},
    {MilOp::floor, chain_kernel},
    {MilOp::ceil, chain_kernel},
    {MilOp::round, chain_kernel},
    {MilOp::sign, chain_kernel},
    {MilOp::exp2, chain_kernel},
    {MilOp::asin, chain_kernel},
    {MilOp::acos, chain_kernel},
    {MilOp::atanh, chain_kernel},
    {MilOp::sinh, chain_kernel},
    {MilOp::cosh, chain_kernel},
    {MilOp::threshold, chain_kernel},
    {MilOp::mod, chain_kernel},
    {MilOp::split, view_kernel},
    {MilOp::squeeze, reshape_kernel},
    {MilOp::expand_dims, reshape_kernel},
    {MilOp::flatten2d, reshape_kernel},
    {MilOp::reverse, view_kernel},
    {MilOp::tile, view_kernel},
    {MilOp::stack, stack_kernel},
    {MilOp::slice_by_size, view_kernel},
    {MilOp::pad, remap_kernel},
    {MilOp::depth_to_space, view_kernel},
    {MilOp::space_to_depth, view_kernel},
    {MilOp::pixel_shuffle, view_kernel},
    {MilOp::gather, gather_kernel},
    {MilOp::gather_along_axis, gather_kernel},
    {MilOp::gather_nd, gather_kernel},
    {MilOp::batch_norm, chain_kernel},
    {MilOp::instance_norm, norm_kernel},
    {MilOp::l2_norm, norm_kernel},
    {MilOp::local_response_norm, norm_kernel},
    {MilOp::avg_pool, pool_kernel},
    {MilOp::max_pool, pool_kernel},
    {MilOp::l2_pool, pool_kernel},
    {MilOp::upsample_nearest_neighbor, remap_kernel},
    {MilOp::resize_nearest_neighbor, remap_kernel},
    {MilOp::scaled_dot_product_attention, attention_kernel},
    {MilOp::constexpr_affine_dequantize, folded_kernel},
    {MilOp::constexpr_cast, folded_kernel},
    {MilOp::constexpr_lut_to_dense, folded_kernel},
    {MilOp::constexpr_sparse_to_dense, folded_kernel},
    {MilOp::constexpr_blockwise_shift_scale, folded_kernel},
    {MilOp::constexpr_lut_to_sparse, folded_kernel},
    {MilOp::constexpr_sparse_blockwise_shift_scale, folded_kernel},
    {MilOp::reduce_l1_norm, reduce_kernel},
    {MilOp::reduce_l2_norm, reduce_kernel},
    {MilOp::reduce_log_sum, reduce_kernel},
    {MilOp::reduce_log_sum_exp, reduce_kernel},
    {MilOp::reduce_sum_square, reduce_kernel},
    {MilOp::reduce_argmax, index_kernel},
    {MilOp::reduce_argmin, index_kernel},
    {MilOp::argsort, index_kernel},
    {MilOp::topk, index_kernel},
    {MilOp::cumsum, scan_kernel},
    {MilOp::band_part, scan_kernel},
    {MilOp::one_hot, scan_kernel},
    {MilOp::fill, folded_kernel},
    {MilOp::pixel_unshuffle, view_kernel},
    {MilOp::scatter, scatter_kernel},
    {MilOp::scatter_along_axis, scatter_kernel},
    {MilOp::scatter_nd, scatter_kernel},
    {MilOp::upsample_bilinear, bilinear_kernel},
    {MilOp::resize_bilinear, bilinear_kernel},
    {MilOp::conv_transpose, conv_transpose_kernel},
    {MilOp::einsum, einsum_kernel},
};

// True when row i holds op code i for every row, which lets kernel_for index the table by op code
// with no search.
constexpr bool in_code_order() {
  for (size_t i = 0; i < sizeof(kKernels) / sizeof(kKernels[0]); ++i)
    if (kKernels[i].op != MilOp(i)) return false;
  return true;
}
static_assert(sizeof(kKernels) / sizeof(kKernels[0]) == size_t(MilOp::count), "one kernel per operation");
static_assert(in_code_order(), "kernel entries in the order of mil_ops.inc");

}  // namespace

const KernelEntry& kernel_for(MilOp op) {
  // Codes at or past count throw before the table is indexed, so a corrupt code never reads
  // outside kKernels.
  if (op >= MilOp::count) throw KernelError("unknown operation code " + std::to_string(int(op)));
  // The entry's address is compared with chain_kernel()'s below, which relies on chain_kernel
  // returning the same object on every call. A row that names the chain kernel for a
  // non-elementwise operation, or another kernel for an elementwise one, throws instead of being
  // returned.
  const KernelEntry& entry = kKernels[size_t(op)].entry();
  // The chain kernel runs only operations with an elementwise definition.
  if ((&entry == &chain_kernel()) != is_elementwise(op))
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

// Checks what every run relies on. The operand count lies in [min_count, max_count], and every
// present operand id is in range and has memory, since a tile tensor exists only inside a chain
// and its pointer is null. The result must also be writable: not tile, constant or input storage.
void require_operands(const Plan& plan, const PlanStep& step, size_t min_count, size_t max_count) {
  if (step.inputs.size() < min_count || step.inputs.size() > max_count) fail_step(step, "wrong operand count");
  for (size_t i = 0; i < step.inputs.size(); ++i) {
    uint32_t id = step.inputs[i];
    // Only positions from min_count on may be absent; a kNoTensor at a required position goes on
    // to the range check.
    if (id == kNoTensor && i >= min_count) continue;
    if (id >= plan.tensors.size()) fail_step(step, "operand tensor out of range");
    if (plan.tensors[id].storage == Storage::tile) fail_step(step, "operand lives only in a chain");
  }
  if (step.output >= plan.tensors.size()) fail_step(step, "result tensor out of range");
  Storage s = plan.tensors[step.output].storage;
  if (s == Storage::tile || s == Storage::constant || s == Storage::input) fail_step(step, "result is not writable");
}

// Does no checks of its own: callers first pass require_operands, and for an optional index also
// has_operand, since an absent operand holds kNoTensor instead of a tensor id.
const PlanTensor& operand(const Plan& plan, const PlanStep& step, size_t index) {
  return plan.tensors[step.inputs[index]];
}

// False both past the end of the inputs and for an absent optional operand.
bool has_operand(const PlanStep& step, size_t index) {
  return index < step.inputs.size() && step.inputs[index] != kNoTensor;
}

}  // namespace vorn::neural_engine
