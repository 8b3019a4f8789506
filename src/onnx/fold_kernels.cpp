// Folding evaluators for elementwise ops, casts, Constant, Shape and Size,
// and the table from op type to evaluator (the movement ops are in
// fold_movement.cpp).
#include "onnx/fold_kernels.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "onnx/attributes.h"
#include "onnx/fold_support.h"

namespace vorn::onnx_import {
namespace {

using onnx::NodeProto;
using onnx::TensorProto;
using namespace fold;

// Builds a two-input evaluator. The result type is BOOL for comparisons and logical ops, and
// otherwise the first input's element type. The `integer` flag is true when the first input is
// neither float nor bool; it tells fn to apply integer rules, as Div and Mod do.
FoldEntry binary(std::function<double(double, double, bool)> fn, bool to_bool = false) {
  return {[fn, to_bool](const NodeProto& node, const FoldInputs& in) {
            const Tensor& a = need(in, 0, node);
            const Tensor& b = need(in, 1, node);
            const bool integer = !a.is_float() && !a.is_bool();
            return std::vector<Tensor>{broadcast_map({&a, &b}, to_bool ? TensorProto::BOOL : a.elem_type, node,
                                                     [&](const std::vector<double>& v) { return fn(v[0], v[1], integer); })};
          }};
}

FoldEntry unary(std::function<double(double)> fn) {
  return {[fn](const NodeProto& node, const FoldInputs& in) {
            // Works on a copy of the input. Each result is passed through cast_value for the
            // input's own element type, so the output keeps that type.
            Tensor t = need(in, 0, node);
            for (double& v : t.values) v = cast_value(fn(v), t.elem_type);
            return std::vector<Tensor>{t};
          }};
}

// Combines the inputs two at a time, left to right, with the type of the first input; for example
// Max(a, b, c) is computed as max(max(a, b), c).
FoldEntry variadic(std::function<double(double, double)> fn) {
  return {[fn](const NodeProto& node, const FoldInputs& in) {
            Tensor acc = need(in, 0, node);
            for (size_t i = 1; i < in.values.size(); ++i) {
              acc = broadcast_map({&acc, &need(in, i, node)}, acc.elem_type, node,
                                  [&](const std::vector<double>& v) { return fn(v[0], v[1]); });
            }
            return std::vector<Tensor>{acc};
          }};
}

// Negative start or end values have the rank added, and both are clamped to [0, rank]. For
// example, with dims [2, 3, 4], start -2 becomes 1 and the default end is 3, which gives [3, 4]. A
// start of 10 clamps to 3 and gives an empty result. The output is a 1-D int tensor.
std::vector<Tensor> fold_shape(const NodeProto& node, const FoldInputs& in) {
  const Dims& dims = *in.shapes.at(0);
  const int64_t r = int64_t(dims.size());
  int64_t start = attr_int(node, "start", 0), end = attr_int(node, "end", r);
  if (start < 0) start += r;
  if (end < 0) end += r;
  start = std::clamp<int64_t>(start, 0, r);
  end = std::clamp<int64_t>(end, 0, r);
  std::vector<double> v;
  for (int64_t i = start; i < end; ++i) v.push_back(double(dims[size_t(i)]));
  return {int_tensor({int64_t(v.size())}, v)};
}

std::vector<Tensor> fold_size(const NodeProto& node, const FoldInputs& in) {
  // The result is a scalar int tensor (dims {}) holding the input's element count.
  return {int_tensor({}, {double(checked_numel(*in.shapes.at(0), describe_node(node)))})};
}

std::vector<Tensor> fold_constant(const NodeProto& node, const FoldInputs&) {
  // Attribute kinds are tried in a fixed order, and the first one present decides the result.
  // Kinds not listed here, such as sparse or string, are refused.
  if (const auto* a = find_attribute(node, "value")) return {decode_tensor(a->t(), "")};
  if (const auto* a = find_attribute(node, "value_float")) return {Tensor{TensorProto::FLOAT, {}, {double(a->f())}}};
  if (const auto* a = find_attribute(node, "value_int")) return {int_tensor({}, {double(a->i())})};
  if (const auto* a = find_attribute(node, "value_floats")) {
    std::vector<double> v(a->floats().begin(), a->floats().end());
    return {Tensor{TensorProto::FLOAT, {int64_t(v.size())}, v}};
  }
  if (const auto* a = find_attribute(node, "value_ints")) {
    std::vector<double> v;
    for (int64_t x : a->ints()) v.push_back(double(x));
    return {int_tensor({int64_t(v.size())}, v)};
  }
  throw std::invalid_argument(describe_node(node) + ": constant of this kind (sparse or string) has no MIL type");
}

std::vector<Tensor> fold_cast(const NodeProto& node, const FoldInputs& in) {
  Tensor t = need(in, 0, node);
  // CastLike takes its target type from input 1's element type. Cast reads "to" and uses 1 when
  // the attribute is absent.
  const int32_t to = node.op_type() == "CastLike" ? need(in, 1, node).elem_type : int32_t(attr_int(node, "to", 1));
  t.elem_type = to;
  for (double& v : t.values) v = cast_value(v, to);
  return {t};
}

// A nonzero condition selects x and zero selects y. The result has x's element type, which is
// input 1.
std::vector<Tensor> fold_where(const NodeProto& node, const FoldInputs& in) {
  const Tensor& x = need(in, 1, node);
  return {broadcast_map({&need(in, 0, node), &x, &need(in, 2, node)}, x.elem_type, node,
                        [](const std::vector<double>& v) { return v[0] != 0 ? v[1] : v[2]; })};
}

double int_div(double a, double b, bool integer) {
  if (!integer) return a / b;
  if (b == 0) throw std::invalid_argument("integer division by zero in a constant");
  return std::trunc(a / b);
}

// Integer mod takes the sign of the divisor: for -7 mod 3, fmod gives -1, the signs differ, so the
// result is -1 + 3 = 2. Float mod keeps fmod's result, which has the sign of the dividend.
double onnx_mod(double a, double b, bool integer) {
  if (!integer) return std::fmod(a, b);
  if (b == 0) throw std::invalid_argument("integer modulo by zero in a constant");
  double r = std::fmod(a, b);
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

// Built once on first use. Shape and Size are the only entries that fold from shapes alone. Not,
// And and Or treat every nonzero value as true.
const std::map<std::string, FoldEntry>& fold_table() {
  static const std::map<std::string, FoldEntry> table = {
      {"Constant", {fold_constant}},
      {"Identity", unary([](double v) { return v; })},
      {"Shape", {fold_shape, false}},
      {"Size", {fold_size, false}},
      {"Cast", {fold_cast}},
      {"CastLike", {fold_cast}},
      {"Reshape", {fold_reshape}},
      {"Unsqueeze", {fold_unsqueeze}},
      {"Squeeze", {fold_squeeze}},
      {"Flatten", {fold_flatten}},
      {"Concat", {fold_concat}},
      {"Gather", {fold_gather}},
      {"Slice", {fold_slice}},
      {"Transpose", {fold_transpose}},
      {"Range", {fold_range}},
      {"ConstantOfShape", {fold_constant_of_shape}},
      {"Expand", {fold_expand}},
      {"Where", {fold_where}},
      {"Neg", unary([](double v) { return -v; })},
      {"Abs", unary([](double v) { return std::fabs(v); })},
      {"Sqrt", unary([](double v) { return std::sqrt(v); })},
      {"Reciprocal", unary([](double v) { return 1.0 / v; })},
      {"Floor", unary([](double v) { return std::floor(v); })},
      {"Ceil", unary([](double v) { return std::ceil(v); })},
      {"Not", unary([](double v) { return v == 0 ? 1.0 : 0.0; })},
      {"Add", binary([](double a, double b, bool) { return a + b; })},
      {"Sub", binary([](double a, double b, bool) { return a - b; })},
      {"Mul", binary([](double a, double b, bool) { return a * b; })},
      {"Div", binary(int_div)},
      {"Mod", binary(onnx_mod)},
      {"Pow", binary([](double a, double b, bool) { return std::pow(a, b); })},
      {"Equal", binary([](double a, double b, bool) { return double(a == b); }, true)},
      {"Less", binary([](double a, double b, bool) { return double(a < b); }, true)},
      {"LessOrEqual", binary([](double a, double b, bool) { return double(a <= b); }, true)},
      {"Greater", binary([](double a, double b, bool) { return double(a > b); }, true)},
      {"GreaterOrEqual", binary([](double a, double b, bool) { return double(a >= b); }, true)},
      {"And", binary([](double a, double b, bool) { return double(a != 0 && b != 0); }, true)},
      {"Or", binary([](double a, double b, bool) { return double(a != 0 || b != 0); }, true)},
      {"Min", variadic([](double a, double b) { return std::min(a, b); })},
      {"Max", variadic([](double a, double b) { return std::max(a, b); })},
  };
  return table;
}

}  // namespace

// Returns null for an op type with no evaluator, which keeps that node in the graph.
const FoldEntry* find_fold(const std::string& op_type) {
  auto it = fold_table().find(op_type);
  return it == fold_table().end() ? nullptr : &it->second;
}

}  // namespace vorn::onnx_import

