#include "onnx/fold_kernels.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "onnx/attributes.h"

namespace vorn::onnx_import {
namespace {

using onnx::NodeProto;
using onnx::TensorProto;
using Dims = std::vector<int64_t>;

const Tensor& need(const FoldInputs& in, size_t i, const NodeProto& node) {
  if (i >= in.values.size() || !in.values[i]) {
    throw std::invalid_argument(describe_node(node) + ": input " + std::to_string(i) + " is missing");
  }
  return *in.values[i];
}

const Tensor* optional(const FoldInputs& in, size_t i) { return i < in.values.size() ? in.values[i] : nullptr; }

std::vector<int64_t> as_ints(const Tensor& t) {
  std::vector<int64_t> out;
  for (double v : t.values) {
    out.push_back(v >= 9.2e18 ? INT64_MAX : v <= -9.2e18 ? INT64_MIN : int64_t(v));
  }
  return out;
}

Tensor int_tensor(const Dims& dims, std::vector<double> values) {
  return Tensor{TensorProto::INT64, dims, std::move(values)};
}

int64_t norm_axis(int64_t axis, size_t rank, const NodeProto& node) {
  const int64_t r = int64_t(rank);
  if (axis < -r || axis >= std::max<int64_t>(r, 1)) {
    throw std::invalid_argument(describe_node(node) + ": axis " + std::to_string(axis) + " is out of range");
  }
  return axis < 0 ? axis + r : axis;
}

// The element count of a result about to be built.
int64_t result_count(const Dims& dims, const NodeProto& node) {
  const int64_t n = checked_numel(dims, describe_node(node));
  if (n > kLargestFolded) throw TooLargeToFold{};
  return n;
}

Dims strides_of(const Dims& dims) {
  Dims s(dims.size(), 1);
  for (size_t i = dims.size(); i-- > 1;) s[i - 1] = s[i] * dims[i];
  return s;
}

Dims broadcast_dims(const std::vector<const Dims*>& all, const NodeProto& node) {
  size_t rank = 0;
  for (const Dims* d : all) rank = std::max(rank, d->size());
  Dims out(rank, 1);
  for (const Dims* d : all) {
    for (size_t i = 0; i < d->size(); ++i) {
      int64_t& o = out[rank - d->size() + i];
      int64_t v = (*d)[i];
      if (o == 1) {
        o = v;
      } else if (v != 1 && v != o) {
        throw std::invalid_argument(describe_node(node) + ": shapes do not broadcast");
      }
    }
  }
  return out;
}

// Index into `t` for output position `flat` of a broadcast to `out`.
int64_t broadcast_index(const Tensor& t, const Dims& out, const Dims& out_strides, int64_t flat) {
  int64_t index = 0, stride = 1;
  const size_t offset = out.size() - t.dims.size();
  for (size_t i = t.dims.size(); i-- > 0;) {
    const int64_t coord = (flat / out_strides[i + offset]) % out[i + offset];
    if (t.dims[i] != 1) index += coord * stride;
    stride *= t.dims[i];
  }
  return index;
}

Tensor broadcast_map(const std::vector<const Tensor*>& ins, int32_t out_type, const NodeProto& node,
                     const std::function<double(const std::vector<double>&)>& fn) {
  std::vector<const Dims*> dims;
  for (const Tensor* t : ins) dims.push_back(&t->dims);
  Tensor out{out_type, broadcast_dims(dims, node), {}};
  const int64_t n = result_count(out.dims, node);
  const Dims strides = strides_of(out.dims);
  out.values.resize(size_t(n));
  std::vector<double> args(ins.size());
  for (int64_t k = 0; k < n; ++k) {
    for (size_t j = 0; j < ins.size(); ++j) args[j] = ins[j]->values[size_t(broadcast_index(*ins[j], out.dims, strides, k))];
    out.values[size_t(k)] = cast_value(fn(args), out_type);
  }
  return out;
}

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
            Tensor t = need(in, 0, node);
            for (double& v : t.values) v = cast_value(fn(v), t.elem_type);
            return std::vector<Tensor>{t};
          }};
}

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
  return {int_tensor({}, {double(checked_numel(*in.shapes.at(0), describe_node(node)))})};
}

std::vector<Tensor> fold_constant(const NodeProto& node, const FoldInputs&) {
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
  const int32_t to = node.op_type() == "CastLike" ? need(in, 1, node).elem_type : int32_t(attr_int(node, "to", 1));
  t.elem_type = to;
  for (double& v : t.values) v = cast_value(v, to);
  return {t};
}

std::vector<Tensor> fold_reshape(const NodeProto& node, const FoldInputs& in) {
  Tensor t = need(in, 0, node);
  std::vector<int64_t> shape = as_ints(need(in, 1, node));
  const bool allowzero = attr_int(node, "allowzero", 0) != 0;
  int64_t known = 1, infer = -1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 0 && !allowzero) shape[i] = i < t.dims.size() ? t.dims[i] : 1;
    if (shape[i] == -1) {
      infer = int64_t(i);
    } else {
      known *= shape[i];
    }
  }
  if (infer >= 0) shape[size_t(infer)] = known ? t.numel() / known : 0;
  if (checked_numel(shape, describe_node(node)) != t.numel()) {
    throw std::invalid_argument(describe_node(node) + ": reshape changes the element count");
  }
  t.dims = shape;
  return {t};
}

std::vector<Tensor> reshape_to(Tensor t, Dims dims) {
  t.dims = std::move(dims);
  return {t};
}

std::vector<int64_t> axes_of(const NodeProto& node, const FoldInputs& in, size_t input) {
  if (const Tensor* t = optional(in, input)) return as_ints(*t);
  return attr_ints(node, "axes");
}

std::vector<Tensor> fold_unsqueeze(const NodeProto& node, const FoldInputs& in) {
  const Tensor& t = need(in, 0, node);
  std::vector<int64_t> axes = axes_of(node, in, 1);
  const size_t rank = t.dims.size() + axes.size();
  std::vector<bool> inserted(rank, false);
  for (int64_t a : axes) inserted[size_t(norm_axis(a, rank, node))] = true;
  Dims dims;
  size_t k = 0;
  for (size_t i = 0; i < rank; ++i) dims.push_back(inserted[i] ? 1 : t.dims[k++]);
  return reshape_to(t, dims);
}

std::vector<Tensor> fold_squeeze(const NodeProto& node, const FoldInputs& in) {
  const Tensor& t = need(in, 0, node);
  std::vector<int64_t> axes = axes_of(node, in, 1);
  std::vector<bool> drop(t.dims.size(), axes.empty());
  for (int64_t a : axes) drop[size_t(norm_axis(a, t.dims.size(), node))] = true;
  Dims dims;
  for (size_t i = 0; i < t.dims.size(); ++i) {
    if (!(drop[i] && t.dims[i] == 1)) dims.push_back(t.dims[i]);
  }
  return reshape_to(t, dims);
}

std::vector<Tensor> fold_flatten(const NodeProto& node, const FoldInputs& in) {
  const Tensor& t = need(in, 0, node);
  const size_t rank = t.dims.size();
  int64_t axis = attr_int(node, "axis", 1);
  if (axis < 0) axis += int64_t(rank);
  int64_t outer = 1;
  for (int64_t i = 0; i < axis; ++i) outer *= t.dims[size_t(i)];
  return reshape_to(t, {outer, outer ? t.numel() / outer : 0});
}

std::vector<Tensor> fold_concat(const NodeProto& node, const FoldInputs& in) {
  const Tensor& first = need(in, 0, node);
  const size_t rank = first.dims.size();
  const int64_t axis = norm_axis(attr_int(node, "axis", 0), rank, node);
  Tensor out{first.elem_type, first.dims, {}};
  out.dims[size_t(axis)] = 0;
  int64_t outer = 1;
  for (int64_t i = 0; i < axis; ++i) outer *= first.dims[size_t(i)];
  for (size_t i = 0; i < in.values.size(); ++i) out.dims[size_t(axis)] += need(in, i, node).dims[size_t(axis)];
  for (int64_t o = 0; o < outer; ++o) {
    for (size_t i = 0; i < in.values.size(); ++i) {
      const Tensor& t = *in.values[i];
      const int64_t block = outer ? t.numel() / outer : 0;
      out.values.insert(out.values.end(), t.values.begin() + o * block, t.values.begin() + (o + 1) * block);
    }
  }
  return {out};
}

std::vector<Tensor> fold_gather(const NodeProto& node, const FoldInputs& in) {
  const Tensor& data = need(in, 0, node);
  const Tensor& idx = need(in, 1, node);
  const int64_t axis = norm_axis(attr_int(node, "axis", 0), data.dims.size(), node);
  const int64_t n = data.dims[size_t(axis)];
  int64_t outer = 1, inner = 1;
  for (int64_t i = 0; i < axis; ++i) outer *= data.dims[size_t(i)];
  for (size_t i = size_t(axis) + 1; i < data.dims.size(); ++i) inner *= data.dims[i];
  Tensor out{data.elem_type, {}, {}};
  out.dims.insert(out.dims.end(), data.dims.begin(), data.dims.begin() + axis);
  out.dims.insert(out.dims.end(), idx.dims.begin(), idx.dims.end());
  out.dims.insert(out.dims.end(), data.dims.begin() + axis + 1, data.dims.end());
  result_count(out.dims, node);
  for (int64_t o = 0; o < outer; ++o) {
    for (double iv : idx.values) {
      int64_t i = int64_t(iv);
      if (i < 0) i += n;
      if (i < 0 || i >= n) throw std::invalid_argument(describe_node(node) + ": index " + std::to_string(int64_t(iv)) + " is out of range");
      auto from = data.values.begin() + (o * n + i) * inner;
      out.values.insert(out.values.end(), from, from + inner);
    }
  }
  return {out};
}

std::vector<Tensor> fold_slice(const NodeProto& node, const FoldInputs& in) {
  const Tensor& data = need(in, 0, node);
  const size_t rank = data.dims.size();
  std::vector<int64_t> starts = optional(in, 1) ? as_ints(*in.values[1]) : attr_ints(node, "starts");
  std::vector<int64_t> ends = optional(in, 2) ? as_ints(*in.values[2]) : attr_ints(node, "ends");
  std::vector<int64_t> axes = optional(in, 3) ? as_ints(*in.values[3]) : attr_ints(node, "axes");
  std::vector<int64_t> steps = optional(in, 4) ? as_ints(*in.values[4]) : std::vector<int64_t>{};
  if (axes.empty()) for (size_t i = 0; i < starts.size(); ++i) axes.push_back(int64_t(i));
  if (steps.empty()) steps.assign(starts.size(), 1);
  Dims begin(rank, 0), step(rank, 1), count = data.dims;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t a = size_t(norm_axis(axes[k], rank, node));
    const int64_t dim = data.dims[a], s = steps[k];
    if (s == 0) throw std::invalid_argument(describe_node(node) + ": slice step 0");
    int64_t b = starts[k], e = ends[k];
    if (b < 0) b = b <= INT64_MIN / 2 ? -1 : b + dim;
    if (e < 0) e = e <= INT64_MIN / 2 ? -1 : e + dim;
    if (s > 0) {
      b = std::clamp<int64_t>(b, 0, dim);
      e = std::clamp<int64_t>(e, 0, dim);
      count[a] = e > b ? (e - b + s - 1) / s : 0;
    } else {
      b = std::clamp<int64_t>(b, 0, dim - 1);
      e = std::clamp<int64_t>(e, -1, dim - 1);
      count[a] = b > e ? (b - e - s - 1) / (-s) : 0;
    }
    begin[a] = b;
    step[a] = s;
  }
  Tensor out{data.elem_type, count, {}};
  const int64_t n = result_count(count, node);
  const Dims in_strides = strides_of(data.dims), out_strides = strides_of(count);
  out.values.resize(size_t(n));
  for (int64_t k = 0; k < n; ++k) {
    int64_t src = 0;
    for (size_t a = 0; a < rank; ++a) src += (begin[a] + ((k / out_strides[a]) % count[a]) * step[a]) * in_strides[a];
    out.values[size_t(k)] = data.values[size_t(src)];
  }
  return {out};
}

std::vector<Tensor> fold_transpose(const NodeProto& node, const FoldInputs& in) {
  const Tensor& t = need(in, 0, node);
  const size_t rank = t.dims.size();
  std::vector<int64_t> perm = attr_ints(node, "perm");
  if (perm.empty()) for (size_t i = 0; i < rank; ++i) perm.push_back(int64_t(rank - 1 - i));
  Dims dims(rank);
  for (size_t i = 0; i < rank; ++i) dims[i] = t.dims[size_t(perm[i])];
  const Dims in_strides = strides_of(t.dims), out_strides = strides_of(dims);
  Tensor out{t.elem_type, dims, std::vector<double>(t.values.size())};
  for (int64_t k = 0; k < t.numel(); ++k) {
    int64_t src = 0;
    for (size_t i = 0; i < rank; ++i) src += ((k / out_strides[i]) % dims[i]) * in_strides[size_t(perm[i])];
    out.values[size_t(k)] = t.values[size_t(src)];
  }
  return {out};
}

std::vector<Tensor> fold_range(const NodeProto& node, const FoldInputs& in) {
  const Tensor& start = need(in, 0, node);
  const double s = start.values.at(0), limit = need(in, 1, node).values.at(0), delta = need(in, 2, node).values.at(0);
  if (delta == 0) throw std::invalid_argument(describe_node(node) + ": delta is 0");
  const int64_t n = std::max<int64_t>(0, int64_t(std::ceil((limit - s) / delta)));
  result_count({n}, node);
  Tensor out{start.elem_type, {n}, {}};
  for (int64_t i = 0; i < n; ++i) out.values.push_back(cast_value(s + double(i) * delta, start.elem_type));
  return {out};
}

std::vector<Tensor> fold_constant_of_shape(const NodeProto& node, const FoldInputs& in) {
  Dims dims = as_ints(need(in, 0, node));
  Tensor fill{TensorProto::FLOAT, {}, {0.0}};
  if (const auto* a = find_attribute(node, "value")) fill = decode_tensor(a->t(), "");
  const int64_t n = result_count(dims, node);
  return {Tensor{fill.elem_type, dims, std::vector<double>(size_t(n), fill.values.at(0))}};
}

std::vector<Tensor> fold_expand(const NodeProto& node, const FoldInputs& in) {
  const Tensor& t = need(in, 0, node);
  Tensor shape{t.elem_type, as_ints(need(in, 1, node)), {}};
  shape.values.assign(size_t(result_count(shape.dims, node)), 0.0);
  return {broadcast_map({&t, &shape}, t.elem_type, node, [](const std::vector<double>& v) { return v[0]; })};
}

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

double onnx_mod(double a, double b, bool integer) {
  if (!integer) return std::fmod(a, b);
  if (b == 0) throw std::invalid_argument("integer modulo by zero in a constant");
  double r = std::fmod(a, b);
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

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

const FoldEntry* find_fold(const std::string& op_type) {
  auto it = fold_table().find(op_type);
  return it == fold_table().end() ? nullptr : &it->second;
}

}  // namespace vorn::onnx_import
