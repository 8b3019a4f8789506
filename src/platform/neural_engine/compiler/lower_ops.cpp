// One lowering function per operation family, in a table indexed by op code:
// operands in the kernel's order, parameters read from constants with the
// operation's defaults where the program leaves them out.
#include <algorithm>
#include <array>
#include <cmath>

#include "platform/neural_engine/compiler/lower_ops.h"
#include "platform/neural_engine/fp16.h"
#include "platform/neural_engine/kernels/elementwise.h"

namespace vorn::neural_engine {
namespace {

using LowerFn = void (*)(Lowering&, const Operation&, PlanStep&);

// Defaults are typed: an fp16 operand rounds the default epsilon.
float typed_default(const Lowering& l, const Operation& op, float value) {
  int x = op.arg("x");
  if (x >= 0 && l.program.values[size_t(x)].type.dtype == DType::fp16) return round_to_half(value);
  return value;
}

void lower_elementwise(Lowering& l, const Operation& op, PlanStep& step) {
  const ElementwiseDef* def = elementwise_def(op.op);
  if (op.op == MilOp::select) {
    step.inputs = {l.operand(op, "cond"), l.operand(op, "a"), l.operand(op, "b")};
    return;
  }
  step.inputs.push_back(l.operand(op, "x"));
  if (def->arity == 2) step.inputs.push_back(l.operand(op, "y"));
  const char* const* names = elementwise_param_names(op.op);
  for (int i = 0; i < def->param_count; ++i) {
    float fallback = NAN;
    if (op.op == MilOp::rsqrt) fallback = typed_default(l, op, 1e-12f);
    if (op.op == MilOp::log) fallback = typed_default(l, op, 1e-45f);
    float v = l.scalar(op, names[i], fallback);
    if (std::isnan(v)) l.fail(op, std::string("missing argument '") + names[i] + "'");
    step.floats.push_back(v);
  }
}

void lower_conv(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x"), l.operand(op, "weight"), l.optional_operand(op, "bias")};
  if (step.inputs[2] == kNoTensor) step.inputs.pop_back();
  const TensorType& x = l.type_of(op, "x");
  const TensorType& w = l.type_of(op, "weight");
  if (x.shape.size() < 3 || x.shape.size() > 5 || w.shape.size() != x.shape.size())
    l.fail(op, "x and weight need 1 to 3 spatial dimensions");
  size_t s = x.shape.size() - 2;
  auto strides = l.ints(op, "strides", std::vector<int64_t>(s, 1));
  auto dilations = l.ints(op, "dilations", std::vector<int64_t>(s, 1));
  auto pad = l.ints(op, "pad", std::vector<int64_t>(2 * s, 0));
  std::string pad_type = l.text(op, "pad_type", "valid");
  int64_t groups = l.ints(op, "groups", {1}).at(0);
  if (strides.size() != s || dilations.size() != s || pad.size() != 2 * s)
    l.fail(op, "strides, dilations and pad must match the spatial rank");
  std::vector<int64_t> before(s, 0), after(s, 0);
  for (size_t i = 0; i < s; ++i) {
    int64_t in = x.shape[2 + i], k = w.shape[2 + i], st = strides[i];
    int64_t keff = (k - 1) * dilations[i] + 1;
    if (pad_type == "custom") {
      before[i] = pad[2 * i];
      after[i] = pad[2 * i + 1];
    } else if (pad_type == "same" || pad_type == "same_lower") {
      int64_t total = std::max<int64_t>(0, st * ((in + st - 1) / st) - in + keff - st);
      before[i] = pad_type == "same" ? total / 2 : (total + 1) / 2;
      after[i] = total - before[i];
    } else if (pad_type != "valid") {
      l.fail(op, "unknown pad_type '" + pad_type + "'");
    }
  }
  step.ints = {groups, int64_t(s)};
  step.ints.insert(step.ints.end(), strides.begin(), strides.end());
  step.ints.insert(step.ints.end(), before.begin(), before.end());
  step.ints.insert(step.ints.end(), after.begin(), after.end());
  step.ints.insert(step.ints.end(), dilations.begin(), dilations.end());
}

void lower_matmul(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x"), l.operand(op, "y")};
  step.ints = {l.flag(op, "transpose_x", false), l.flag(op, "transpose_y", false)};
}

void lower_linear(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x"), l.operand(op, "weight"), l.optional_operand(op, "bias")};
  if (step.inputs[2] == kNoTensor) step.inputs.pop_back();
}

std::vector<int64_t> sorted_axes(Lowering& l, const Operation& op, const char* name, size_t rank) {
  std::vector<int64_t> all(rank);
  for (size_t i = 0; i < rank; ++i) all[i] = int64_t(i);
  std::vector<int64_t> axes;
  for (int64_t a : l.ints(op, name, all)) axes.push_back(l.axis(op, a, rank));
  std::sort(axes.begin(), axes.end());
  if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) l.fail(op, "repeated axis");
  return axes;
}

void lower_reduce(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
  step.ints = sorted_axes(l, op, "axes", l.type_of(op, "x").shape.size());
}

void lower_softmax(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
  size_t rank = l.type_of(op, "x").shape.size();
  step.ints = {l.axis(op, l.ints(op, "axis", {-1}).at(0), rank)};
}

void lower_layer_norm(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x"), l.optional_operand(op, "gamma"), l.optional_operand(op, "beta")};
  step.ints = sorted_axes(l, op, "axes", l.type_of(op, "x").shape.size());
  step.floats = {l.scalar(op, "epsilon", typed_default(l, op, 1e-5f))};
}

void lower_transpose(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
  size_t rank = l.type_of(op, "x").shape.size();
  for (int64_t p : l.ints(op, "perm", {})) step.ints.push_back(l.axis(op, p, rank));
}

void lower_reshape(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
}

void lower_concat(Lowering& l, const Operation& op, PlanStep& step) {
  auto it = op.args.find("values");
  if (it == op.args.end() || it->second.empty()) l.fail(op, "missing argument 'values'");
  for (int v : it->second) step.inputs.push_back(l.tensor(op, v));
  size_t rank = l.program.values[size_t(it->second[0])].type.shape.size();
  auto axis = l.ints(op, "axis", {});
  if (axis.size() != 1) l.fail(op, "missing argument 'axis'");
  step.ints = {l.axis(op, axis[0], std::max<size_t>(rank, 1)), l.flag(op, "interleave", false)};
}

void lower_slice(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
  const TensorType& x = l.type_of(op, "x");
  size_t rank = x.shape.size();
  if (op.arg("begin") >= 0 && !l.constant(op, "begin")) l.fail(op, "begin must be a constant");
  if (op.arg("end") >= 0 && !l.constant(op, "end")) l.fail(op, "end must be a constant");
  auto begin = l.ints(op, "begin", {});
  auto end = l.ints(op, "end", {});
  auto stride = l.ints(op, "stride", std::vector<int64_t>(rank, 1));
  auto mask = [&](const char* name) {
    const Value* v = l.constant(op, name);
    if (!v) return std::vector<int64_t>(rank, 0);
    return constant_ints(*v);
  };
  auto begin_mask = mask("begin_mask"), end_mask = mask("end_mask"), squeeze = mask("squeeze_mask");
  if (begin.size() != rank || end.size() != rank || stride.size() != rank || begin_mask.size() != rank ||
      end_mask.size() != rank || squeeze.size() != rank)
    l.fail(op, "begin, end, stride and masks must have one entry per dimension");
  for (size_t d = 0; d < rank; ++d) {
    int64_t dim = x.shape[d], s = stride[d];
    if (s == 0) l.fail(op, "stride 0");
    int64_t start;
    bool kept = squeeze[d] == 0;
    if (!kept) {
      start = begin[d] < 0 ? begin[d] + dim : begin[d];
      if (start < 0 || start >= dim) l.fail(op, "squeezed index out of range");
      step.ints.insert(step.ints.end(), {start, 1, 0});
      continue;
    }
    auto norm = [&](int64_t v, int64_t lo, int64_t hi) { return std::clamp(v < 0 ? v + dim : v, lo, hi); };
    if (s > 0) start = begin_mask[d] ? 0 : norm(begin[d], 0, dim);
    else start = begin_mask[d] ? dim - 1 : norm(begin[d], -1, dim - 1);
    step.ints.insert(step.ints.end(), {start, s, 1});
  }
}

std::array<LowerFn, size_t(MilOp::count)> make_table() {
  std::array<LowerFn, size_t(MilOp::count)> t{};
  for (size_t i = 0; i < t.size(); ++i)
    if (is_elementwise(MilOp(i))) t[i] = lower_elementwise;
  t[size_t(MilOp::conv)] = lower_conv;
  t[size_t(MilOp::matmul)] = lower_matmul;
  t[size_t(MilOp::linear)] = lower_linear;
  for (MilOp op : {MilOp::reduce_sum, MilOp::reduce_mean, MilOp::reduce_max, MilOp::reduce_min, MilOp::reduce_prod})
    t[size_t(op)] = lower_reduce;
  t[size_t(MilOp::softmax)] = lower_softmax;
  t[size_t(MilOp::layer_norm)] = lower_layer_norm;
  t[size_t(MilOp::transpose)] = lower_transpose;
  t[size_t(MilOp::reshape)] = lower_reshape;
  t[size_t(MilOp::concat)] = lower_concat;
  t[size_t(MilOp::slice_by_index)] = lower_slice;
  return t;
}

}  // namespace

void lower_operation(Lowering& l, const Operation& op, PlanStep& step) {
  static const auto table = make_table();
  if (op.op >= MilOp::count || !table[size_t(op.op)]) l.fail(op, "operation is not supported by the engine");
  table[size_t(op.op)](l, op, step);
}

}  // namespace vorn::neural_engine
