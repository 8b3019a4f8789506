// One lowering function per operation family, in a table indexed by op code:
// operands in the kernel's order, parameters read from the constants the
// front end has bound (defaults filled, axes normalised).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "platform/neural_engine/compiler/lower_ops.h"
#include "platform/neural_engine/fp16.h"
#include "platform/neural_engine/gelu_mode.h"
#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/padding.h"

namespace vorn::neural_engine {
namespace {

using LowerFn = void (*)(Lowering&, const Operation&, PlanStep&);

void lower_elementwise(Lowering& l, const Operation& op, PlanStep& step) {
  const ElementwiseDef* def = elementwise_def(op.op);
  // select takes three tensor operands in the order cond, a, b and no float parameters, and it
  // returns before the arity and parameter reading below.
  if (op.op == MilOp::select) {
    step.inputs = {l.operand(op, "cond"), l.operand(op, "a"), l.operand(op, "b")};
    return;
  }
  // Operands go in the kernel's order: x, then y only when the definition's arity is 2.
  step.inputs.push_back(l.operand(op, "x"));
  if (def->arity == 2) step.inputs.push_back(l.operand(op, "y"));
  // Each declared parameter becomes one float, read under def->param_names[i] and kept in that
  // order, so the kernel finds it by position. With param_count 2, the two scalars land at
  // floats[0] and floats[1].
  for (int i = 0; i < def->param_count; ++i) step.floats.push_back(l.scalar(op, def->param_names[i]));
}

void lower_gelu(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
  // The mode arrives as text and is mapped to a GeluMode. Because fail never returns, *code below
  // is only reached when the name was found.
  const std::string mode = l.text(op, "mode");
  const std::optional<GeluMode> code = gelu_mode_named(mode);
  if (!code) l.fail(op, "unknown mode '" + mode + "'");
  // The mode travels as its enum value converted to float and is the step's only float.
  step.floats = {float(*code)};
}

// prelu and softplus_parametric: the per-channel alpha (and beta) as operands
// shaped [C, 1, ...], which broadcast along axis 1 of x in the chain.
void lower_channel_params(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
  // The parameter shape has one entry fewer than x, with the channel count first. For example, x
  // of shape [2, 8, 4, 4] gives alpha the shape [8, 1, 1].
  const TensorType& x = l.type_of(op, "x");
  // Rank 3 or more keeps the derived shape at two or more entries, so shape[0] and the trailing 1s
  // both exist.
  if (x.shape.size() < 3) l.fail(op, "x needs rank 3 or more");
  std::vector<int64_t> shape(x.shape.size() - 1, 1);
  shape[0] = x.shape[1];
  step.inputs.push_back(l.reshaped_constant(op, "alpha", shape));
  // Only softplus_parametric adds beta; prelu ends with two inputs, x and alpha.
  if (op.op == MilOp::softplus_parametric) step.inputs.push_back(l.reshaped_constant(op, "beta", shape));
}

// The compressed-weight operations are folded into constants by the front end.
void lower_folded(Lowering& l, const Operation& op, PlanStep&) {
  // fail never returns, so any operation mapped here (the constexpr_* codes and fill) stops the
  // lowering.
  l.fail(op, "is folded into a constant when the program is checked; no step runs it");
}

void lower_conv(Lowering& l, const Operation& op, PlanStep& step) {
  // bias is optional; when it is absent the kNoTensor slot is dropped, so the step has two inputs
  // instead of three.
  step.inputs = {l.operand(op, "x"), l.operand(op, "weight"), l.optional_operand(op, "bias")};
  if (step.inputs[2] == kNoTensor) step.inputs.pop_back();
  const TensorType& x = l.type_of(op, "x");
  const TensorType& w = l.type_of(op, "weight");
  // A rank of 3 to 5 means N, C and 1 to 3 spatial dimensions. The weight must have the same rank.
  if (x.shape.size() < 3 || x.shape.size() > 5 || w.shape.size() != x.shape.size())
    l.fail(op, "x and weight need 1 to 3 spatial dimensions");
  // s is the spatial rank: the dimensions after the first two.
  size_t s = x.shape.size() - 2;
  auto strides = l.ints(op, "strides");
  auto dilations = l.ints(op, "dilations");
  auto pad = l.ints(op, "pad");
  std::string pad_type = l.text(op, "pad_type");
  int64_t groups = l.int_scalar(op, "groups");
  // pad holds a before/after pair for each spatial dimension, interleaved: pad[2i] is before and
  // pad[2i+1] is after.
  if (strides.size() != s || dilations.size() != s || pad.size() != 2 * s)
    l.fail(op, "strides, dilations and pad must match the spatial rank");
  std::vector<int64_t> before(s, 0), after(s, 0);
  for (size_t i = 0; i < s; ++i) {
    int64_t in = x.shape[2 + i], k = w.shape[2 + i], st = strides[i];
    // This is the dilated kernel extent. For example, k 3 with dilation 2 gives (3-1)*2+1 = 5.
    int64_t keff = (k - 1) * dilations[i] + 1;
    if (pad_type == "custom") {
      before[i] = pad[2 * i];
      after[i] = pad[2 * i + 1];
    } else if (pad_type != "valid") {  // the front end let only "same" and "same_lower" through
      // "same" padding is derived from the input size, the stride and the dilated extent, not the
      // raw kernel size.
      const Padding same = same_padding(pad_type, in, st, keff);
      before[i] = same.before;
      after[i] = same.after;
    }
  }
  // The ints layout is groups, s, then s strides, s before pads, s after pads and s dilations, 2 +
  // 4s values in all. A 2-D conv gives 10.
  step.ints = {groups, int64_t(s)};
  step.ints.insert(step.ints.end(), strides.begin(), strides.end());
  step.ints.insert(step.ints.end(), before.begin(), before.end());
  step.ints.insert(step.ints.end(), after.begin(), after.end());
  step.ints.insert(step.ints.end(), dilations.begin(), dilations.end());
}

// A constant operand of an integer type beside a float one is converted once,
// here, to the float dtype, so that the matrix kernels see one type.
uint32_t float_operand(Lowering& l, const Operation& op, const char* name, DType want) {
  // An operand that is already floating is returned unchanged, as is any operand when the result
  // type is itself an integer. Only an integer operand feeding a float result is converted.
  const TensorType& t = l.type_of(op, name);
  if (!is_integer(t.dtype) || is_integer(want)) return l.operand(op, name);
  // Conversion needs the operand's data, so it must be a constant; required_constant fails
  // otherwise.
  const Value& v = l.required_constant(op, name);
  std::vector<float> values = constant_floats(v);
  // fp32 goes through float_constant. Any other non-integer result type is encoded below as fp16.
  if (want == DType::fp32) return l.float_constant(op, name, values, t.shape);
  Value half;
  half.name = v.name;
  half.kind = ValueKind::constant;
  half.type = {DType::fp16, t.shape};
  // Two bytes per element, copied in host byte order from float_to_half.
  half.data.resize(values.size() * 2);
  for (size_t i = 0; i < values.size(); ++i) {
    uint16_t h = float_to_half(values[i]);
    std::memcpy(half.data.data() + 2 * i, &h, 2);
  }
  // The converted constant keeps the operand's original shape.
  return l.place_constant(half, t.shape);
}

void lower_matmul(Lowering& l, const Operation& op, PlanStep& step) {
  // The output value's dtype is the conversion target for both x and y.
  DType result = l.program.values[size_t(op.output)].type.dtype;
  step.inputs = {float_operand(l, op, "x", result), float_operand(l, op, "y", result)};
  // The two transpose flags are stored as ints in the order x, y.
  step.ints = {l.flag(op, "transpose_x"), l.flag(op, "transpose_y")};
}

void lower_linear(Lowering& l, const Operation& op, PlanStep& step) {
  DType result = l.program.values[size_t(op.output)].type.dtype;
  // Only weight is converted; x is taken as it is. An absent bias is dropped as in lower_conv.
  step.inputs = {l.operand(op, "x"), float_operand(l, op, "weight", result), l.optional_operand(op, "bias")};
  if (step.inputs[2] == kNoTensor) step.inputs.pop_back();
}

void lower_reduce(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
  // The axes are used as read; the front end has already normalised them.
  step.ints = l.ints(op, "axes");
}

void lower_softmax(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
  step.ints = {l.int_scalar(op, "axis")};
}

void lower_layer_norm(Lowering& l, const Operation& op, PlanStep& step) {
  // Unlike conv and linear, absent gamma or beta stay as kNoTensor, so inputs always has three
  // entries at fixed positions.
  step.inputs = {l.operand(op, "x"), l.optional_operand(op, "gamma"), l.optional_operand(op, "beta")};
  step.ints = l.ints(op, "axes");
  step.floats = {l.scalar(op, "epsilon")};
}

void lower_transpose(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
  step.ints = l.ints(op, "perm");
}

void lower_reshape(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
}

void lower_concat(Lowering& l, const Operation& op, PlanStep& step) {
  // values is a list of value ids. An absent or empty list fails before the loop.
  auto it = op.args.find("values");
  if (it == op.args.end() || it->second.empty()) l.fail(op, "missing argument 'values'");
  // tensor() resolves each id, materialising constant ones into the pool.
  for (int v : it->second) step.inputs.push_back(l.tensor(op, v));
  // ints holds the axis and then the interleave flag as 0 or 1.
  step.ints = {l.int_scalar(op, "axis"), l.flag(op, "interleave")};
}

void lower_slice(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
  const TensorType& x = l.type_of(op, "x");
  size_t rank = x.shape.size();
  auto begin = l.ints(op, "begin");
  auto end = l.ints(op, "end");
  auto stride = l.ints(op, "stride");
  // The masks are read straight from their constant values, which must be present.
  auto mask = [&](const char* name) { return constant_ints(l.required_constant(op, name)); };
  auto begin_mask = mask("begin_mask"), end_mask = mask("end_mask"), squeeze = mask("squeeze_mask");
  // Every vector must have exactly rank entries, so each index d below is valid in all of them.
  if (begin.size() != rank || end.size() != rank || stride.size() != rank || begin_mask.size() != rank ||
      end_mask.size() != rank || squeeze.size() != rank)
    l.fail(op, "begin, end, stride and masks must have one entry per dimension");
  for (size_t d = 0; d < rank; ++d) {
    int64_t dim = x.shape[d], s = stride[d];
    if (s == 0) l.fail(op, "stride 0");
    int64_t start;
    // A nonzero squeeze entry removes the dimension, leaving a single index.
    bool kept = squeeze[d] == 0;
    if (!kept) {
      // A negative begin counts from the end: begin -1 with dim 5 gives 4. The result must then
      // lie in [0, dim).
      start = begin[d] < 0 ? begin[d] + dim : begin[d];
      if (start < 0 || start >= dim) l.fail(op, "squeezed index out of range");
      // A squeezed dimension is recorded as {index, stride 1, kept 0}.
      step.ints.insert(step.ints.end(), {start, 1, 0});
      continue;
    }
    // norm wraps negatives by adding dim once and then clamps the result into [lo, hi].
    auto norm = [&](int64_t v, int64_t lo, int64_t hi) { return std::clamp(v < 0 ? v + dim : v, lo, hi); };
    // For a positive stride, the start lies in [0, dim], and a set begin_mask starts at 0. With
    // dim 5, begin -2 gives 3 and begin 9 clamps to 5.
    if (s > 0) start = begin_mask[d] ? 0 : norm(begin[d], 0, dim);
    else start = begin_mask[d] ? dim - 1 : norm(begin[d], -1, dim - 1);
    // Each kept dimension adds {start, stride, 1}, so step.ints ends with three values per
    // dimension.
    step.ints.insert(step.ints.end(), {start, s, 1});
  }
}

// Each entry carries its op code beside the function so the order can be checked at compile time.
struct LowerEntry {
  MilOp op;
  LowerFn lower;
};

// One entry per line of mil_ops.inc, in its order.
constexpr LowerEntry kLowering[] = {
    {MilOp::conv, lower_conv},
    {MilOp::matmul, lower_matmul},
    {MilOp::linear, lower_linear},
    {MilOp::add, lower_elementwise},
    {MilOp::sub, lower_elementwise},
    {MilOp::mul, lower_elementwise},
    {MilOp::real_div, lower_elementwise},
    {MilOp::floor_div, lower_elementwise},
    {MilOp::maximum, lower_elementwise},
    {MilOp::minimum, lower_elementwise},
    {MilOp::pow, lower_elementwise},
    {MilOp::equal, lower_elementwise},
    {MilOp::not_equal, lower_elementwise},
    {MilOp::greater, lower_elementwise},
    {MilOp::greater_equal, lower_elementwise},
    {MilOp::less, lower_elementwise},
    {MilOp::less_equal, lower_elementwise},
    {MilOp::logical_and, lower_elementwise},
    {MilOp::logical_or, lower_elementwise},
    {MilOp::logical_xor, lower_elementwise},
    {MilOp::logical_not, lower_elementwise},
    {MilOp::abs, lower_elementwise},
    {MilOp::square, lower_elementwise},
    {MilOp::sqrt, lower_elementwise},
    {MilOp::rsqrt, lower_elementwise},
    {MilOp::log, lower_elementwise},
    {MilOp::exp, lower_elementwise},
    {MilOp::sin, lower_elementwise},
    {MilOp::cos, lower_elementwise},
    {MilOp::tan, lower_elementwise},
    {MilOp::atan, lower_elementwise},
    {MilOp::tanh, lower_elementwise},
    {MilOp::sigmoid, lower_elementwise},
    {MilOp::relu, lower_elementwise},
    {MilOp::leaky_relu, lower_elementwise},
    {MilOp::elu, lower_elementwise},
    {MilOp::clip, lower_elementwise},
    {MilOp::softmax, lower_softmax},
    {MilOp::reduce_sum, lower_reduce},
    {MilOp::reduce_mean, lower_reduce},
    {MilOp::reduce_max, lower_reduce},
    {MilOp::reduce_min, lower_reduce},
    {MilOp::reduce_prod, lower_reduce},
    {MilOp::layer_norm, lower_layer_norm},
    {MilOp::identity, lower_elementwise},
    {MilOp::cast, lower_elementwise},
    {MilOp::select, lower_elementwise},
    {MilOp::transpose, lower_transpose},
    {MilOp::reshape, lower_reshape},
    {MilOp::concat, lower_concat},
    {MilOp::slice_by_index, lower_slice},
    {MilOp::gelu, lower_gelu},
    {MilOp::silu, lower_elementwise},
    {MilOp::erf, lower_elementwise},
    {MilOp::softplus, lower_elementwise},
    {MilOp::softplus_parametric, lower_channel_params},
    {MilOp::softsign, lower_elementwise},
    {MilOp::relu6, lower_elementwise},
    {MilOp::prelu, lower_channel_params},
    {MilOp::clamped_relu, lower_elementwise},
    {MilOp::thresholded_relu, lower_elementwise},
    {MilOp::sigmoid_hard, lower_elementwise},
    {MilOp::scaled_tanh, lower_elementwise},
    {MilOp::linear_activation, lower_elementwise},
    {MilOp::inverse, lower_elementwise},
    {MilOp::floor, lower_elementwise},
    {MilOp::ceil, lower_elementwise},
    {MilOp::round, lower_elementwise},
    {MilOp::sign, lower_elementwise},
    {MilOp::exp2, lower_elementwise},
    {MilOp::asin, lower_elementwise},
    {MilOp::acos, lower_elementwise},
    {MilOp::atanh, lower_elementwise},
    {MilOp::sinh, lower_elementwise},
    {MilOp::cosh, lower_elementwise},
    {MilOp::threshold, lower_elementwise},
    {MilOp::mod, lower_elementwise},
    {MilOp::split, lower_split},
    {MilOp::squeeze, lower_reshape},
    {MilOp::expand_dims, lower_reshape},
    {MilOp::flatten2d, lower_reshape},
    {MilOp::reverse, lower_reverse},
    {MilOp::tile, lower_tile},
    {MilOp::stack, lower_stack},
    {MilOp::slice_by_size, lower_slice_by_size},
    {MilOp::pad, lower_pad},
    {MilOp::depth_to_space, lower_reorder},
    {MilOp::space_to_depth, lower_reorder},
    {MilOp::pixel_shuffle, lower_reorder},
    {MilOp::gather, lower_gather},
    {MilOp::gather_along_axis, lower_gather},
    {MilOp::gather_nd, lower_gather},
    {MilOp::batch_norm, lower_batch_norm},
    {MilOp::instance_norm, lower_norm},
    {MilOp::l2_norm, lower_norm},
    {MilOp::local_response_norm, lower_norm},
    {MilOp::avg_pool, lower_pool},
    {MilOp::max_pool, lower_pool},
    {MilOp::l2_pool, lower_pool},
    {MilOp::upsample_nearest_neighbor, lower_nearest},
    {MilOp::resize_nearest_neighbor, lower_nearest},
    {MilOp::scaled_dot_product_attention, lower_attention},
    {MilOp::constexpr_affine_dequantize, lower_folded},
    {MilOp::constexpr_cast, lower_folded},
    {MilOp::constexpr_lut_to_dense, lower_folded},
    {MilOp::constexpr_sparse_to_dense, lower_folded},
    {MilOp::constexpr_blockwise_shift_scale, lower_folded},
    {MilOp::constexpr_lut_to_sparse, lower_folded},
    {MilOp::constexpr_sparse_blockwise_shift_scale, lower_folded},
    {MilOp::reduce_l1_norm, lower_reduce},
    {MilOp::reduce_l2_norm, lower_reduce},
    {MilOp::reduce_log_sum, lower_reduce},
    {MilOp::reduce_log_sum_exp, lower_reduce},
    {MilOp::reduce_sum_square, lower_reduce},
    {MilOp::reduce_argmax, lower_index},
    {MilOp::reduce_argmin, lower_index},
    {MilOp::argsort, lower_index},
    {MilOp::topk, lower_index},
    {MilOp::cumsum, lower_scan},
    {MilOp::band_part, lower_scan},
    {MilOp::one_hot, lower_scan},
    {MilOp::fill, lower_folded},
    {MilOp::pixel_unshuffle, lower_reorder},
    {MilOp::scatter, lower_scatter},
    {MilOp::scatter_along_axis, lower_scatter},
    {MilOp::scatter_nd, lower_scatter},
    {MilOp::upsample_bilinear, lower_bilinear},
    {MilOp::resize_bilinear, lower_bilinear},
    {MilOp::conv_transpose, lower_conv_transpose},
    {MilOp::einsum, lower_einsum},
};

// Entry i must hold code i, because lower_operation indexes the table by the code's value.
constexpr bool in_code_order() {
  for (size_t i = 0; i < sizeof(kLowering) / sizeof(kLowering[0]); ++i)
    if (kLowering[i].op != MilOp(i)) return false;
  return true;
}
// Together with in_code_order, this forces exactly one entry per code, checked when compiling.
static_assert(sizeof(kLowering) / sizeof(kLowering[0]) == size_t(MilOp::count), "one lowering per operation");
static_assert(in_code_order(), "lowering entries in the order of mil_ops.inc");

}  // namespace

void lower_operation(Lowering& l, const Operation& op, PlanStep& step) {
  // A code at or past count would index past the table, so it fails first.
  if (op.op >= MilOp::count) l.fail(op, "unknown operation code " + std::to_string(int(op.op)));
  // The chosen function fills the step's inputs, ints and floats.
  kLowering[size_t(op.op)].lower(l, op, step);
}

}  // namespace vorn::neural_engine
