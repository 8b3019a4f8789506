// Lowering of the normalisations, pools and attention.
#include <cmath>

#include "platform/neural_engine/compiler/lower_ops.h"

namespace vorn::neural_engine {

// batch_norm folds its constants into a per-channel scale and shift, fp32
// [C, 1, ...], so it runs as x * scale + shift in an elementwise chain.
void lower_batch_norm(Lowering& l, const Operation& op, PlanStep& step) {
  const std::vector<int64_t>& x = l.type_of(op, "x").shape;
  if (x.size() < 3) l.fail(op, "x needs rank 3 or more");
  std::vector<float> mean = constant_floats(l.required_constant(op, "mean"));
  std::vector<float> variance = constant_floats(l.required_constant(op, "variance"));
  std::vector<float> gamma = constant_floats(l.required_constant(op, "gamma"));
  std::vector<float> beta = constant_floats(l.required_constant(op, "beta"));
  double epsilon = l.scalar(op, "epsilon");
  size_t channels = size_t(x[1]);
  if (mean.size() != channels || variance.size() != channels || gamma.size() != channels || beta.size() != channels)
    l.fail(op, "mean, variance, gamma and beta need one value per channel");
  std::vector<float> scale(channels), shift(channels);
  for (size_t c = 0; c < channels; ++c) {
    double s = double(gamma[c]) / std::sqrt(double(variance[c]) + epsilon);
    scale[c] = float(s);
    shift[c] = float(double(beta[c]) - double(mean[c]) * s);
  }
  std::vector<int64_t> shape(x.size() - 1, 1);
  shape[0] = x[1];
  step.inputs = {l.operand(op, "x"), l.float_constant(op, "scale", scale, shape),
                 l.float_constant(op, "shift", shift, shape)};
}

void lower_norm(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
  if (op.op == MilOp::instance_norm) {
    step.inputs.push_back(l.operand(op, "gamma"));
    step.inputs.push_back(l.operand(op, "beta"));
    step.floats = {l.scalar(op, "epsilon")};
  } else if (op.op == MilOp::l2_norm) {
    step.floats = {l.scalar(op, "epsilon")};
  } else {
    // The channel axis is -3: axis 1 at rank 4, the leading axis at rank 3.
    step.ints = {l.int_scalar(op, "size"), int64_t(l.type_of(op, "x").shape.size()) - 3};
    step.floats = {l.scalar(op, "alpha"), l.scalar(op, "beta"), l.scalar(op, "k")};
  }
}

void lower_pool(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
  std::vector<int64_t> kernel = l.ints(op, "kernel_sizes"), strides = l.ints(op, "strides"), pad = l.ints(op, "pad");
  size_t s = kernel.size();
  if (strides.size() != s || pad.size() != 2 * s) l.fail(op, "pool parameters");
  step.ints = {int64_t(s)};
  step.ints.insert(step.ints.end(), kernel.begin(), kernel.end());
  step.ints.insert(step.ints.end(), strides.begin(), strides.end());
  for (size_t i = 0; i < s; ++i) step.ints.push_back(pad[2 * i]);
  for (size_t i = 0; i < s; ++i) step.ints.push_back(pad[2 * i + 1]);
  step.ints.push_back(op.op == MilOp::avg_pool && l.flag(op, "exclude_padding_from_average"));
}

namespace {

// A constant mask of exactly [L, S] (leading axes of size 1) that lets query
// row l see keys 0 to l and nothing else: true / false, or 0 / -inf added.
bool is_causal_mask(const Value& mask, int64_t L, int64_t S) {
  if (mask.kind != ValueKind::constant) return false;
  const std::vector<int64_t>& m = mask.type.shape;
  if (m.size() < 2 || m[m.size() - 2] != L || m.back() != S || mask.type.element_count() != L * S) return false;
  const DType dtype = mask.type.dtype;
  if (dtype == DType::boolean) {
    for (int64_t r = 0; r < L; ++r)
      for (int64_t c = 0; c < S; ++c)
        if ((mask.data[size_t(r * S + c)] != 0) != (c <= r)) return false;
    return true;
  }
  if (dtype != DType::fp16 && dtype != DType::fp32) return false;
  const std::vector<float> v = constant_floats(mask);
  for (int64_t r = 0; r < L; ++r)
    for (int64_t c = 0; c < S; ++c)
      if (v[size_t(r * S + c)] != (c <= r ? 0.0f : -INFINITY)) return false;
  return true;
}

}  // namespace

// The mask's strides over the flattened [batch, L, S] scores, 0 where it
// broadcasts. A causal mask becomes a flag (a fourth int): the kernel then
// never reads it, and skips the keys no row of a block can see.
void lower_attention(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "query"), l.operand(op, "key"), l.operand(op, "value")};
  if (op.arg("attn_mask") < 0) return;
  const std::vector<int64_t>& query = l.type_of(op, "query").shape;
  const std::vector<int64_t>& key = l.type_of(op, "key").shape;
  const Value& mask = l.program.values[size_t(op.arg("attn_mask"))];
  if (query.size() >= 2 && key.size() >= 2 && is_causal_mask(mask, query[query.size() - 2], key[key.size() - 2])) {
    step.ints = {0, 0, 0, 1};
    return;
  }
  step.inputs.push_back(l.operand(op, "attn_mask"));
  const std::vector<int64_t>& q = l.type_of(op, "query").shape;
  const std::vector<int64_t>& m = l.type_of(op, "attn_mask").shape;
  // The mask aligned right against [B..., L, S].
  std::vector<int64_t> full(q.size() - m.size(), 1);
  full.insert(full.end(), m.begin(), m.end());
  std::vector<int64_t> own = contiguous_strides(full);
  size_t r = full.size();
  int64_t batch_stride = 0;
  // The batch axes flatten to one index: a mask that varies along them must be
  // contiguous over them, which holds when it is full-size there or size 1 everywhere.
  bool varies = false, all_full = true;
  for (size_t d = 0; d + 2 < r; ++d) {
    if (full[d] != 1) varies = true;
    if (full[d] != q[d]) all_full = false;
  }
  if (varies && !all_full) l.fail(op, "attn_mask must broadcast over all batch axes or none");
  if (varies) batch_stride = own[r - 3];
  step.ints = {batch_stride, full[r - 2] == 1 ? 0 : own[r - 2], full[r - 1] == 1 ? 0 : own[r - 1]};
}

// reduce_argmax, reduce_argmin, argsort and topk (result l.result of topk).
void lower_index(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
  step.ints = {l.int_scalar(op, "axis")};
  if (op.op == MilOp::argsort) step.ints.push_back(l.flag(op, "ascending"));
  if (op.op == MilOp::topk) step.ints.insert(step.ints.end(), {l.int_scalar(op, "k"), l.flag(op, "ascending"), int64_t(l.result)});
}

void lower_scan(Lowering& l, const Operation& op, PlanStep& step) {
  if (op.op == MilOp::one_hot) {
    step.inputs = {l.operand(op, "indices")};
    step.ints = {l.int_scalar(op, "axis"), l.int_scalar(op, "one_hot_vector_size")};
    step.floats = {l.scalar(op, "on_value"), l.scalar(op, "off_value")};
    return;
  }
  step.inputs = {l.operand(op, "x")};
  if (op.op == MilOp::cumsum) step.ints = {l.int_scalar(op, "axis"), l.flag(op, "exclusive"), l.flag(op, "reverse")};
  else step.ints = {l.int_scalar(op, "lower"), l.int_scalar(op, "upper")};
}

void lower_conv_transpose(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x"), l.operand(op, "weight"), l.operand(op, "bias")};
  std::vector<int64_t> strides = l.ints(op, "strides"), dil = l.ints(op, "dilations"), pad = l.ints(op, "pad");
  size_t s = strides.size();
  if (dil.size() != s || pad.size() != 2 * s) l.fail(op, "conv_transpose parameters");
  step.ints = {l.int_scalar(op, "groups"), int64_t(s)};
  step.ints.insert(step.ints.end(), strides.begin(), strides.end());
  step.ints.insert(step.ints.end(), dil.begin(), dil.end());
  for (size_t i = 0; i < s; ++i) step.ints.push_back(pad[2 * i]);
}

void lower_einsum(Lowering& l, const Operation& op, PlanStep& step) {
  auto it = op.args.find("values");
  if (it == op.args.end() || it->second.size() != 2) l.fail(op, "einsum takes two values");
  for (int v : it->second) step.inputs.push_back(l.tensor(op, v));
}

}  // namespace vorn::neural_engine
