// Folding of the shape and data-movement ops: the arithmetic on shapes that
// every PyTorch export carries.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "onnx/attributes.h"
#include "onnx/fold_support.h"

namespace vorn::onnx_import::fold {
namespace {

using onnx::TensorProto;

// Changes only dims; the row-major value order stays the same.
std::vector<Tensor> reshape_to(Tensor t, Dims dims) {
  t.dims = std::move(dims);
  return {t};
}

// Reads axes from the input when it has a known value, and otherwise from the "axes" attribute.
// When neither is present the list is empty.
std::vector<int64_t> axes_of(const NodeProto& node, const FoldInputs& in, size_t input) {
  if (const Tensor* t = optional(in, input)) return as_ints(*t);
  return attr_ints(node, "axes");
}

}  // namespace

// A 0 in the target shape copies the input's dim at the same position, or 1 past the input's rank,
// unless allowzero is set. A -1 is inferred from the element count. For example, input [2, 3, 4]
// with shape [0, -1] gives [2, 24 / 2 = 12]. If the known dims multiply to 0, the inferred dim is
// 0. A shape whose element count differs from the input's is refused.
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

// The output rank is the input rank plus the number of axes, and axes are normalised against that
// output rank. The positions not marked take the input dims in order. For example, input [3, 4]
// with axes [0, -1] gives rank 4, marks 0 and 3, and yields [1, 3, 4, 1].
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

// With no axes, every size-1 dim is dropped. With axes, a listed dim is dropped only if its size
// is 1, and other listed dims stay. For example, [1, 3, 1] gives [3] with no axes and [3, 1] with
// axes [0].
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

// Splits the shape at axis into a 2-D shape: the product of the dims before axis, then the rest.
// For example, [2, 3, 4] gives [2, 12] with axis 1 and [1, 24] with axis 0. An outer size of 0
// gives an inner size of 0.
std::vector<Tensor> fold_flatten(const NodeProto& node, const FoldInputs& in) {
  const Tensor& t = need(in, 0, node);
  const size_t rank = t.dims.size();
  int64_t axis = attr_int(node, "axis", 1);
  if (axis < 0) axis += int64_t(rank);
  int64_t outer = 1;
  for (int64_t i = 0; i < axis; ++i) outer *= t.dims[size_t(i)];
  return reshape_to(t, {outer, outer ? t.numel() / outer : 0});
}

// For each index over the dims before the axis, each input's block (all its dims from the axis on)
// is copied in input order. For example, joining [2, 3] and [2, 1] on axis 1 takes 3 values and
// then 1 value per row, which gives [2, 4].
std::vector<Tensor> fold_concat(const NodeProto& node, const FoldInputs& in) {
  const Tensor& first = need(in, 0, node);
  const size_t rank = first.dims.size();
  const int64_t axis = norm_axis(attr_int(node, "axis", 0), rank, node);
  Tensor out{first.elem_type, first.dims, {}};
  out.dims[size_t(axis)] = 0;
  int64_t outer = 1;
  for (int64_t i = 0; i < axis; ++i) outer *= first.dims[size_t(i)];
  // The output size on the axis is the sum of each input's size on it.
  for (size_t i = 0; i < in.values.size(); ++i) out.dims[size_t(axis)] += need(in, i, node).dims[size_t(axis)];
  for (int64_t o = 0; o < outer; ++o) {
    for (size_t i = 0; i < in.values.size(); ++i) {
      const Tensor& t = *in.values[i];
      // The block size is this input's elements per outer index, so inputs with different sizes on
      // the axis interleave correctly.
      const int64_t block = outer ? t.numel() / outer : 0;
      out.values.insert(out.values.end(), t.values.begin() + o * block, t.values.begin() + (o + 1) * block);
    }
  }
  return {out};
}

// The output dims are the data dims before axis, then the index dims, then the data dims after
// axis. A negative index has n added; an index still outside [0, n) is refused. For example, data
// [3, 4], axis 0 and index [-1] select row 2, which gives [1, 4].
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

// Bounds, axes and steps come from inputs 1 to 4 when they are known, and otherwise from
// attributes. Axes default to 0..n-1 and steps default to 1. Axes that are not listed keep their
// full size.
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
    // A huge negative bound becomes -1 rather than bound + dim; the clamps below then place it
    // before index 0.
    if (b < 0) b = b <= INT64_MIN / 2 ? -1 : b + dim;
    if (e < 0) e = e <= INT64_MIN / 2 ? -1 : e + dim;
    // For a positive step, the count is ceil((e - b) / s). For example, dim 10, start 1, end 8 and
    // step 3 give (7 + 2) / 3 = 3 elements: 1, 4 and 7.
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
  // Each output index is split into per-axis coordinates with the output strides, mapped to begin
  // + coordinate × step, and weighted by the input strides. When any count is 0, n is 0 and the
  // modulo is never reached.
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
  // With no perm, the axes are reversed; for example [2, 3, 4] becomes [4, 3, 2].
  if (perm.empty()) for (size_t i = 0; i < rank; ++i) perm.push_back(int64_t(rank - 1 - i));
  Dims dims(rank);
  for (size_t i = 0; i < rank; ++i) dims[i] = t.dims[size_t(perm[i])];
  const Dims in_strides = strides_of(t.dims), out_strides = strides_of(dims);
  Tensor out{t.elem_type, dims, std::vector<double>(t.values.size())};
  for (int64_t k = 0; k < t.numel(); ++k) {
    int64_t src = 0;
    // Coordinate i of output index k is read from input axis perm[i], which turns the flat output
    // index into the flat source index.
    for (size_t i = 0; i < rank; ++i) src += ((k / out_strides[i]) % dims[i]) * in_strides[size_t(perm[i])];
    out.values[size_t(k)] = t.values[size_t(src)];
  }
  return {out};
}

std::vector<Tensor> fold_range(const NodeProto& node, const FoldInputs& in) {
  const Tensor& start = need(in, 0, node);
  const double s = start.values.at(0), limit = need(in, 1, node).values.at(0), delta = need(in, 2, node).values.at(0);
  if (delta == 0) throw std::invalid_argument(describe_node(node) + ": delta is 0");
  // The count is max(0, ceil((limit - start) / delta)). For example, start 0, limit 10 and delta 3
  // give ceil(3.33) = 4 values: 0, 3, 6 and 9. Each value is cast to start's element type.
  const int64_t n = std::max<int64_t>(0, int64_t(std::ceil((limit - s) / delta)));
  result_count({n}, node);
  Tensor out{start.elem_type, {n}, {}};
  for (int64_t i = 0; i < n; ++i) out.values.push_back(cast_value(s + double(i) * delta, start.elem_type));
  return {out};
}

// With no "value" attribute, the fill is a FLOAT scalar 0. Otherwise the attribute's first element
// and its type fill the whole shape.
std::vector<Tensor> fold_constant_of_shape(const NodeProto& node, const FoldInputs& in) {
  Dims dims = as_ints(need(in, 0, node));
  Tensor fill{TensorProto::FLOAT, {}, {0.0}};
  if (const auto* a = find_attribute(node, "value")) fill = decode_tensor(a->t(), "");
  const int64_t n = result_count(dims, node);
  return {Tensor{fill.elem_type, dims, std::vector<double>(size_t(n), fill.values.at(0))}};
}

// Builds a zero tensor with the target shape and t's type, then combines it with t through
// broadcast_map, keeping t's element at each position.
std::vector<Tensor> fold_expand(const NodeProto& node, const FoldInputs& in) {
  const Tensor& t = need(in, 0, node);
  Tensor shape{t.elem_type, as_ints(need(in, 1, node)), {}};
  shape.values.assign(size_t(result_count(shape.dims, node)), 0.0);
  return {broadcast_map({&t, &shape}, t.elem_type, node, [](const std::vector<double>& v) { return v[0]; })};
}

}  // namespace vorn::onnx_import::fold
