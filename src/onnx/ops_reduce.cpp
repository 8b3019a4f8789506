// Reductions and index ops: Reduce*, ArgMax/ArgMin, TopK, CumSum, OneHot, Trilu.
#include "onnx/ops.h"
#include "onnx/ops_common.h"

namespace vorn::onnx_import {

Handler reduction(const std::string& mil_op) {
  return [mil_op](EmitContext& c) {
    MilValue x = c.input(0);
    bool present = false;
    // The axes come from input 1 through axes_from.
    std::vector<int64_t> axes = axes_from(c, 1, &present);
    const bool keep = attr_int(c.node(), "keepdims", 1) != 0;
    // Empty axes with noop_with_empty_axes set passes x through unchanged; without that flag,
    // empty axes mean every axis, e.g. rank 3 reduces over [0, 1, 2].
    if (axes.empty() && attr_int(c.node(), "noop_with_empty_axes", 0) != 0) {
      return c.emit("identity", {{"x", x.name}});
    }
    if (axes.empty()) {
      for (size_t i = 0; i < x.dims.size(); ++i) axes.push_back(int64_t(i));
    }
    MilValue v = x;
    // Sums of squares and exponentials leave the fp16 range long before their roots do.
    const bool wide = mil_op == "reduce_sum_square" || mil_op == "reduce_l2_norm" || mil_op == "reduce_log_sum_exp";
    // Only these three reductions widen fp16 to fp32, and their result is cast back to the input's
    // type below.
    if (wide && v.type == MilType::fp16) v = c.cast(v, MilType::fp32);
    Args args = {{"axes", L::ints_literal(normalise_axes(c, axes, x.dims.size()))},
                 {"keep_dims", L::bool_literal(keep)},
                 {"x", v.name}};
    // With no widening the reduction is emitted directly as the output.
    if (v.type == x.type) return c.emit(mil_op, args);
    MilValue r = c.temp(mil_op, v.type, c.output_dims(0), args);
    c.emit("cast", {{"dtype", L::string_literal(mil_type_name(x.type))}, {"x", r.name}});
  };
}

Handler arg_reduction(const std::string& mil_op) {
  return [mil_op](EmitContext& c) {
    MilValue x = c.input(0);
    const int64_t axis = normalise_axis(c, attr_int(c.node(), "axis", 0), x.dims.size());
    const bool keep = attr_int(c.node(), "keepdims", 1) != 0;
    const bool last = attr_int(c.node(), "select_last_index", 0) != 0;
    MilValue v = x;
    // For select_last_index the axis is reversed, so the first extreme found is the last one in
    // the original order.
    if (last) v = c.temp("reverse", x.type, x.dims, {{"axes", L::ints_literal({axis})}, {"x", x.name}});
    Args args = {{"axis", L::int_literal(axis)}, {"keep_dims", L::bool_literal(keep)}, {"x", v.name}};
    if (!last) return c.emit(mil_op, args);
    // The last extreme is the first one of the reversed axis: D - 1 - i.
    MilValue i = c.temp(mil_op, MilType::int32, c.output_dims(0), args);
    // With an axis of extent D = 5, index 1 in the reversed axis maps back to 5 - 1 - 1 = 3.
    MilValue top = scalar(c, MilType::int32, double(x.dims[size_t(axis)] - 1));
    c.emit("sub", {{"x", top.name}, {"y", i.name}});
  };
}

void emit_topk(EmitContext& c) {
  MilValue x = c.input(0);
  const int64_t axis = normalise_axis(c, attr_int(c.node(), "axis", -1), x.dims.size());
  // K comes from constant input 1 and only its first value is used.
  const int64_t k = c.constant_ints(1, "K").at(0);
  const bool largest = attr_int(c.node(), "largest", 1) != 0;
  std::vector<std::pair<std::string, std::string>> results;
  // topk always returns both results here, so the indices get output 1's name when requested and a
  // fresh name otherwise; values and indices share output 0's shape.
  MilValue values{c.output_name(0), c.output_type(0), c.output_dims(0)};
  MilValue indices{c.has_output(1) ? c.output_name(1) : c.writer().fresh("topk_indices"), MilType::int32,
                   c.output_dims(0)};
  results.push_back({MilWriter::type_text(values.type, values.dims), values.name});
  results.push_back({MilWriter::type_text(indices.type, indices.dims), indices.name});
  // Results come sorted, ascending when largest is 0, with int32 indices.
  c.writer().op_multi("topk", results,
                      {{"ascending", L::bool_literal(!largest)}, {"axis", L::int_literal(axis)}, {"k", L::int_literal(k)},
                       {"output_indices_dtype", L::string_literal("int32")}, {"return_indices", L::bool_literal(true)},
                       {"sort", L::bool_literal(true)}, {"x", x.name}});
  c.bind(0, values);
  if (c.has_output(1)) c.bind(1, indices);
}

void emit_cumsum(EmitContext& c) {
  MilValue x = c.input(0);
  // The axis is the first value of constant input 1, normalised against the input's rank.
  const int64_t axis = normalise_axis(c, c.constant_ints(1, "axis").at(0), x.dims.size());
  c.emit("cumsum", {{"axis", L::int_literal(axis)},
                    {"exclusive", L::bool_literal(attr_int(c.node(), "exclusive", 0) != 0)},
                    {"reverse", L::bool_literal(attr_int(c.node(), "reverse", 0) != 0)},
                    {"x", x.name}});
}

void emit_one_hot(EmitContext& c) {
  // depth is input 1's first value truncated to an integer; values is input 2, read as [off, on].
  const int64_t depth = int64_t(c.constant_input(1, "depth").values.at(0));
  const Tensor& values = c.constant_input(2, "values");
  const size_t out_rank = c.output_dims(0).size();
  const int64_t axis = normalise_axis(c, attr_int(c.node(), "axis", -1), out_rank);
  MilValue idx = c.cast(c.input(0), MilType::int32);
  // Negative indices count from the end of the depth.
  MilValue neg = c.temp("less", MilType::boolean, idx.dims, {{"x", idx.name}, {"y", scalar(c, MilType::int32, 0).name}});
  MilValue shifted =
      c.temp("add", MilType::int32, idx.dims, {{"x", idx.name}, {"y", scalar(c, MilType::int32, double(depth)).name}});
  idx = c.temp("select", MilType::int32, idx.dims, {{"a", shifted.name}, {"b", idx.name}, {"cond", neg.name}});
  const MilType type = c.output_type(0);
  // Literals follow the output type: int32 outputs get integer literals, other types float
  // literals of that type.
  auto lit = [&](double v) {
    return type == MilType::int32 ? L::int_literal(int64_t(v)) : L::float_literal(type, v);
  };
  c.emit("one_hot", {{"axis", L::int_literal(axis)}, {"indices", idx.name}, {"off_value", lit(values.values.at(0))},
                     {"on_value", lit(values.values.at(1))}, {"one_hot_vector_size", L::int_literal(depth)}});
}

// A constant boolean mask over the last two axes picks x or zero, and select broadcasts it over
// the leading axes.
void emit_trilu(EmitContext& c) {
  MilValue x = c.input(0);
  const int64_t k = c.has_input(1) ? c.constant_ints(1, "k").at(0) : 0;
  const bool upper = attr_int(c.node(), "upper", 1) != 0;
  const int64_t rows = x.dims[x.dims.size() - 2], cols = x.dims.back();
  Tensor mask{9, {rows, cols}, {}};
  for (int64_t i = 0; i < rows; ++i) {
    // Upper keeps j - i >= k and lower keeps j - i <= k; e.g. with k = 0 upper keeps the diagonal
    // and above, and with k = 1 it also drops the diagonal.
    for (int64_t j = 0; j < cols; ++j) mask.values.push_back(upper ? (j - i >= k) : (j - i <= k));
  }
  MilValue m = c.make_constant(mask, MilType::boolean, "trilu_mask");
  c.emit("select", {{"a", x.name}, {"b", scalar(c, x.type, 0).name}, {"cond", m.name}});
}

}  // namespace vorn::onnx_import
