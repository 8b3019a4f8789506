// MaxPool where MIL's max_pool has no counterpart (dilations, the Indices
// output): the input padded with -inf, one strided slice per kernel offset,
// and a running maximum over them. With Indices, a constant of every input
// position's flat index is sliced the same way and follows the maximum; a
// later offset wins only when strictly greater, so ties keep the first
// position in the window, as ONNX does.
#include <algorithm>
#include <cmath>

#include "onnx/ops.h"
#include "onnx/ops_common.h"

namespace vorn::onnx_import {

std::vector<int64_t> onnx_custom_pads(EmitContext& c, const Dims& spatial_in, const std::vector<int64_t>& kernel,
                                      const std::vector<int64_t>& strides, const std::vector<int64_t>& dilations);

namespace {

// Each input position's flat index, laid out over the padded extent (`lead`
// padding before each spatial axis; padded positions hold 0 and never win
// against a real value): row-major over the whole tensor, or with
// storage_order 1 column-major over the spatial axes after (n, c) row-major.
Tensor flat_indices(const Dims& dims, const Dims& padded, const std::vector<int64_t>& lead, bool column_major) {
  const size_t n = dims.size() - 2;
  Tensor t;
  t.elem_type = 7;  // int64, as the Indices output is
  t.dims = padded;
  t.values.resize(size_t(count_of(padded)));
  int64_t plane = 1;
  for (size_t i = 0; i < n; ++i) plane *= dims[2 + i];
  std::vector<int64_t> pos(padded.size(), 0);
  for (size_t flat = 0; flat < t.values.size(); ++flat) {
    int64_t inner = 0;
    bool inside = true;
    for (size_t k = 0; k < n; ++k) {
      const size_t i = column_major ? n - 1 - k : k;
      const int64_t p = pos[2 + i] - lead[i];
      inside = inside && p >= 0 && p < dims[2 + i];
      inner = inner * dims[2 + i] + p;
    }
    t.values[flat] = inside ? double((pos[0] * dims[1] + pos[1]) * plane + inner) : 0.0;
    for (size_t a = padded.size(); a-- > 0;) {
      if (++pos[a] < padded[a]) break;
      pos[a] = 0;
    }
  }
  return t;
}

}  // namespace

void emit_max_pool_windows(EmitContext& c) {
  MilValue x = c.input(0);
  const size_t n = x.dims.size() - 2;
  if (n < 1 || n > 3) c.fail("pools have 1 to 3 spatial axes");
  const std::vector<int64_t> kernel = attr_ints(c.node(), "kernel_shape");
  if (kernel.size() != n) c.bad_attribute("kernel_shape", std::to_string(kernel.size()) + " values");
  const std::vector<int64_t> strides = attr_ints(c.node(), "strides", std::vector<int64_t>(n, 1));
  const std::vector<int64_t> dilations = attr_ints(c.node(), "dilations", std::vector<int64_t>(n, 1));
  const Dims spatial(x.dims.begin() + 2, x.dims.end());
  const std::vector<int64_t> pad = onnx_custom_pads(c, spatial, kernel, strides, dilations);
  const Dims& out = c.output_dims(0);
  // The padded extent the windows reach (ceil_mode may reach past the end pad).
  std::vector<int64_t> mil_pad(2 * x.dims.size(), 0);
  Dims padded = x.dims;
  for (size_t i = 0; i < n; ++i) {
    const int64_t reach = (out[2 + i] - 1) * strides[i] + (kernel[i] - 1) * dilations[i] + 1;
    mil_pad[2 * (2 + i)] = pad[2 * i];
    mil_pad[2 * (2 + i) + 1] = std::max<int64_t>(0, reach - spatial[i] - pad[2 * i]);
    padded[2 + i] = spatial[i] + mil_pad[2 * (2 + i)] + mil_pad[2 * (2 + i) + 1];
  }
  const bool any_pad = std::any_of(mil_pad.begin(), mil_pad.end(), [](int64_t p) { return p != 0; });
  // Integer inputs pool through fp16 (exact up to 2048).
  MilValue v = c.cast(x, MilType::fp16);
  if (any_pad) {
    v = c.temp("pad", MilType::fp16, padded,
               {{"constant_val", L::float_literal(MilType::fp16, -INFINITY)},
                {"mode", L::string_literal("constant")},
                {"pad", L::ints_literal(mil_pad)},
                {"x", v.name}});
  }
  const bool want_indices = c.has_output(1);
  MilValue index;
  if (want_indices) {
    std::vector<int64_t> lead(n);
    for (size_t i = 0; i < n; ++i) lead[i] = mil_pad[2 * (2 + i)];
    index = c.make_constant(flat_indices(x.dims, padded, lead, attr_int(c.node(), "storage_order", 0) != 0),
                            MilType::int32, c.node().output(1));
  }
  auto window = [&](const MilValue& from, MilType type, const std::vector<int64_t>& offset) {
    std::vector<int64_t> begin(x.dims.size(), 0), end = from.dims, stride(x.dims.size(), 1);
    for (size_t i = 0; i < n; ++i) {
      begin[2 + i] = offset[i] * dilations[i];
      end[2 + i] = begin[2 + i] + (out[2 + i] - 1) * strides[i] + 1;
      stride[2 + i] = strides[i];
    }
    const std::vector<bool> no_mask(x.dims.size(), false);
    return c.temp("slice_by_index", type, out,
                  {{"begin", L::ints_literal(begin)}, {"begin_mask", L::bools_literal(no_mask)},
                   {"end", L::ints_literal(end)}, {"end_mask", L::bools_literal(no_mask)},
                   {"stride", L::ints_literal(stride)}, {"x", from.name}});
  };
  MilValue best, best_index;
  std::vector<int64_t> offset(n, 0);
  for (bool first = true;; first = false) {
    MilValue w = window(v, MilType::fp16, offset);
    if (first) {
      best = w;
      if (want_indices) best_index = window(index, MilType::int32, offset);
    } else if (want_indices) {
      MilValue wins = c.temp("greater", MilType::boolean, out, {{"x", w.name}, {"y", best.name}});
      MilValue w_index = window(index, MilType::int32, offset);
      best = c.temp("select", MilType::fp16, out, {{"a", w.name}, {"b", best.name}, {"cond", wins.name}});
      best_index =
          c.temp("select", MilType::int32, out, {{"a", w_index.name}, {"b", best_index.name}, {"cond", wins.name}});
    } else {
      best = c.temp("maximum", MilType::fp16, out, {{"x", best.name}, {"y", w.name}});
    }
    size_t a = n;
    while (a-- > 0 && ++offset[a] == kernel[a]) offset[a] = 0;
    if (a == size_t(-1)) break;
  }
  if (c.output_type(0) == MilType::fp16) {
    c.emit("identity", {{"x", best.name}});
  } else {
    c.emit("cast", {{"dtype", L::string_literal(mil_type_name(c.output_type(0)))}, {"x", best.name}});
  }
  if (want_indices) c.emit("identity", {{"x", best_index.name}}, 1);
}

}  // namespace vorn::onnx_import
