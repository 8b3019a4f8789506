// Shape and data movement: reshape family, transpose, concat, split, slice,
// gather and scatter, expand, tile, pad, depth/space.
#include <algorithm>

#include "onnx/ops.h"
#include "onnx/ops_common.h"

namespace vorn::onnx_import {

// Reshape, Flatten, Squeeze and Unsqueeze: the output shape is static, so
// every one is a reshape to it.
void emit_reshape(EmitContext& c) {
  MilValue x = c.input(0);
  const Dims& out = c.output_dims(0);
  // When the output shape equals the input's, no reshape is needed, but the identity still
  // produces the node's output.
  if (out == x.dims) return c.emit("identity", {{"x", x.name}});
  if (out.empty()) return c.emit("squeeze", {{"x", x.name}});  // reshape cannot make a scalar
  // The target is the statically known output shape, written as a literal, so the ONNX shape input
  // is never read here.
  c.emit("reshape", {{"shape", L::ints_literal(out)}, {"x", x.name}});
}

void emit_transpose(EmitContext& c) {
  MilValue x = c.input(0);
  std::vector<int64_t> perm = attr_ints(c.node(), "perm");
  // Without perm, ONNX reverses the axes; for example, rank 3 gives [2, 1, 0].
  if (perm.empty()) {
    for (size_t i = x.dims.size(); i-- > 0;) perm.push_back(int64_t(i));
  }
  // normalise_axes turns negative entries into positions counted against the input rank.
  c.emit("transpose", {{"perm", L::ints_literal(normalise_axes(c, perm, x.dims.size()))}, {"x", x.name}});
}

void emit_concat(EmitContext& c) {
  std::vector<MilValue> values;
  for (size_t i = 0; i < c.num_inputs(); ++i) {
    if (!c.has_input(i)) continue;
    MilValue v = c.input(i);
    // Inputs with zero elements add nothing along the axis and are dropped. For example,
    // concatenating [2,3] and [0,3] on axis 0 keeps only the first.
    if (count_of(v.dims) > 0) values.push_back(v);
  }
  // The axis is resolved against the output rank, which is the rank every input shares.
  const int64_t axis = normalise_axis(c, attr_int(c.node(), "axis", 0), c.output_dims(0).size());
  // A single surviving input is already the result, so concat is emitted only for two or more
  // values.
  if (values.size() == 1) return c.emit("identity", {{"x", values[0].name}});
  c.emit("concat", {{"axis", L::int_literal(axis)}, {"interleave", L::bool_literal(false)}, {"values", tuple_of(values)}});
}

void emit_split(EmitContext& c) {
  MilValue x = c.input(0);
  const int64_t axis = normalise_axis(c, attr_int(c.node(), "axis", 0), x.dims.size());
  std::vector<int64_t> sizes;
  // Each split size is the output's static extent along the axis. This covers both an explicit
  // split input and an equal split without reading either.
  for (size_t k = 0; k < c.num_outputs(); ++k) sizes.push_back(c.output_dims(k)[size_t(axis)]);
  if (sizes.size() == 1) return c.emit("identity", {{"x", x.name}});
  std::vector<std::pair<std::string, std::string>> results;
  std::vector<MilValue> values;
  for (size_t k = 0; k < c.num_outputs(); ++k) {
    // Every MIL result needs a name, so an output the node omits gets a fresh placeholder name.
    MilValue v{c.has_output(k) ? c.output_name(k) : c.writer().fresh("split_unused"), c.output_type(k), c.output_dims(k)};
    results.push_back({MilWriter::type_text(v.type, v.dims), v.name});
    values.push_back(v);
  }
  c.writer().op_multi("split", results,
                      {{"axis", L::int_literal(axis)}, {"split_sizes", L::ints_literal(sizes)}, {"x", x.name}});
  // Only outputs the node actually has are bound for later nodes; placeholder results stay
  // unbound.
  for (size_t k = 0; k < values.size(); ++k) {
    if (c.has_output(k)) c.bind(k, values[k]);
  }
}

void emit_slice(EmitContext& c) {
  MilValue x = c.input(0);
  const size_t rank = x.dims.size();
  // starts and ends must be constants at import.
  const std::vector<int64_t> starts = c.constant_ints(1, "starts"), ends = c.constant_ints(2, "ends");
  std::vector<int64_t> axes = c.has_input(3) ? c.constant_ints(3, "axes") : std::vector<int64_t>{};
  std::vector<int64_t> steps = c.has_input(4) ? c.constant_ints(4, "steps") : std::vector<int64_t>{};
  // Without axes, starts[k] applies to axis k; without steps, every step is 1.
  if (axes.empty()) for (size_t i = 0; i < starts.size(); ++i) axes.push_back(int64_t(i));
  if (steps.empty()) steps.assign(starts.size(), 1);
  // Axes not named in axes keep both masks set, so each of them is taken whole regardless of its
  // begin and end.
  std::vector<int64_t> begin(rank, 0), end(x.dims.begin(), x.dims.end()), stride(rank, 1);
  std::vector<bool> begin_mask(rank, true), end_mask(rank, true);
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t a = size_t(normalise_axis(c, axes[k], rank, "axes"));
    const int64_t dim = x.dims[a], s = steps[k];
    if (s == 0) c.bad_attribute("steps", "0");
    // Effective bounds, clamped as ONNX clamps them; INT64_MIN/MAX sentinels saturate.
    int64_t b = starts[k] < -dim ? (s > 0 ? 0 : -1) : starts[k] < 0 ? starts[k] + dim : starts[k];
    int64_t e = ends[k] < -dim ? -1 : ends[k] < 0 ? ends[k] + dim : ends[k];
    if (s > 0) {
      // Forward bounds lie in [0, dim] and the end is exclusive. For example, dim 5, starts -2 and
      // ends INT64_MAX give begin 3 and end 5.
      b = std::clamp<int64_t>(b, 0, dim);
      e = std::clamp<int64_t>(e, 0, dim);
    } else {
      // For a backward step, the start must name a real element, and an end of -1 means past index
      // 0. For example, dim 5, starts -1, ends INT64_MIN and step -1 give b = 4 and e = -1.
      b = std::clamp<int64_t>(b, 0, dim - 1);
      e = std::clamp<int64_t>(e, -1, dim - 1);
    }
    begin[a] = b;
    // No exclusive non-negative end can express running past index 0. So an end of -1 is stored as
    // 0 with its end_mask set, which lets the reversed slice run through index 0.
    end[a] = e < 0 ? 0 : e;
    stride[a] = s;
    begin_mask[a] = false;
    end_mask[a] = e < 0;
  }
  c.emit("slice_by_index", {{"begin", L::ints_literal(begin)},
                            {"begin_mask", L::bools_literal(begin_mask)},
                            {"end", L::ints_literal(end)},
                            {"end_mask", L::bools_literal(end_mask)},
                            {"stride", L::ints_literal(stride)},
                            {"x", x.name}});
}

namespace {

// Indices made non-negative: constants at import, others with a select.
MilValue positive_indices(EmitContext& c, size_t input, int64_t size) {
  // For constant indices, each negative entry is shifted by the axis size and checked. With size
  // 4, -1 becomes 3, while -5 becomes -1 and fails the import.
  if (const Tensor* t = c.constant(input)) {
    Tensor fixed = *t;
    for (double& v : fixed.values) {
      if (v < 0) v += double(size);
      if (v < 0 || v >= double(size)) c.fail("index " + std::to_string(int64_t(v)) + " is out of range");
    }
    // The adjusted copy replaces the input as an int32 constant made from the ONNX input's name.
    return c.make_constant(fixed, MilType::int32, c.node().input(int(input)));
  }
  MilValue i = c.input(input);
  MilValue neg = c.temp("less", MilType::boolean, i.dims, {{"x", i.name}, {"y", scalar(c, MilType::int32, 0).name}});
  MilValue shifted = c.temp("add", MilType::int32, i.dims, {{"x", i.name}, {"y", scalar(c, MilType::int32, double(size)).name}});
  // For runtime indices, select takes i + size where i < 0 and i elsewhere; for example, -1 with
  // size 4 yields 3.
  return c.temp("select", MilType::int32, i.dims, {{"a", shifted.name}, {"b", i.name}, {"cond", neg.name}});
}

}  // namespace

void emit_gather(EmitContext& c) {
  MilValue x = c.input(0);
  const int64_t axis = normalise_axis(c, attr_int(c.node(), "axis", 0), x.dims.size());
  // The size of the gathered axis bounds the indices, so a negative ONNX index such as -1 selects
  // the last entry along that axis.
  MilValue idx = positive_indices(c, 1, x.dims[size_t(axis)]);
  c.emit("gather", {{"axis", L::int_literal(axis)}, {"batch_dims", L::int_literal(0)}, {"indices", idx.name},
                    {"validate_indices", L::bool_literal(false)}, {"x", x.name}});
}

void emit_gather_elements(EmitContext& c) {
  MilValue x = c.input(0);
  const int64_t axis = normalise_axis(c, attr_int(c.node(), "axis", 0), x.dims.size());
  MilValue idx = positive_indices(c, 1, x.dims[size_t(axis)]);
  c.emit("gather_along_axis",
         {{"axis", L::int_literal(axis)}, {"indices", idx.name}, {"validate_indices", L::bool_literal(false)}, {"x", x.name}});
}

void emit_gather_nd(EmitContext& c) {
  MilValue x = c.input(0), idx = c.input(1);
  // gather_nd indices are passed as given, and batch_dims defaults to 0.
  c.emit("gather_nd", {{"batch_dims", L::int_literal(attr_int(c.node(), "batch_dims", 0))}, {"indices", idx.name},
                       {"validate_indices", L::bool_literal(false)}, {"x", x.name}});
}

namespace {
std::string scatter_mode(EmitContext& c) {
  const std::string reduction = attr_string(c.node(), "reduction", "none");
  // ONNX "none" overwrites, which MIL names update. The four reductions have the same names in
  // both, and any other value is refused.
  if (reduction == "none") return "update";
  if (reduction == "add" || reduction == "mul" || reduction == "max" || reduction == "min") return reduction;
  c.bad_attribute("reduction", reduction);
}
}  // namespace

void emit_scatter_elements(EmitContext& c) {
  MilValue data = c.input(0);
  const int64_t axis = normalise_axis(c, attr_int(c.node(), "axis", 0), data.dims.size());
  MilValue idx = positive_indices(c, 1, data.dims[size_t(axis)]);
  c.emit("scatter_along_axis", {{"axis", L::int_literal(axis)}, {"data", data.name}, {"indices", idx.name},
                                {"mode", L::string_literal(scatter_mode(c))}, {"updates", c.input(2).name},
                                {"validate_indices", L::bool_literal(false)}});
}

void emit_scatter_nd(EmitContext& c) {
  // Unlike scatter_elements, the indices here are passed as given, without being made
  // non-negative.
  c.emit("scatter_nd", {{"data", c.input(0).name}, {"indices", c.input(1).name},
                        {"mode", L::string_literal(scatter_mode(c))}, {"updates", c.input(2).name},
                        {"validate_indices", L::bool_literal(false)}});
}

void emit_expand(EmitContext& c) {
  MilValue x = c.input(0);
  // broadcast_to produces the output shape, and the identity then emits the node's own output from
  // it.
  MilValue y = broadcast_to(c, x, c.output_dims(0));
  c.emit("identity", {{"x", y.name}});
}

void emit_tile(EmitContext& c) {
  // repeats must be a constant, because it becomes a literal.
  c.emit("tile", {{"reps", L::ints_literal(c.constant_ints(1, "repeats"))}, {"x", c.input(0).name}});
}

void emit_pad(EmitContext& c) {
  MilValue x = c.input(0);
  const size_t rank = x.dims.size();
  // Pads come from input 1 when present, otherwise from the attribute.
  std::vector<int64_t> pads = c.has_input(1) ? c.constant_ints(1, "pads") : attr_ints(c.node(), "pads");
  std::vector<int64_t> axes = c.has_input(3) ? normalise_axes(c, c.constant_ints(3, "axes"), rank) : std::vector<int64_t>{};
  if (axes.empty()) for (size_t i = 0; i < rank; ++i) axes.push_back(int64_t(i));
  // ONNX lists all begin amounts, then all end amounts, so there must be exactly two values per
  // padded axis.
  if (pads.size() != 2 * axes.size()) c.bad_attribute("pads", std::to_string(pads.size()) + " values");
  // A negative pad removes elements: MIL pads by the positive amounts, then
  // a slice takes the negative ones off.
  std::vector<int64_t> mil(2 * rank, 0), cut(2 * rank, 0);
  for (size_t k = 0; k < axes.size(); ++k) {
    for (size_t side = 0; side < 2; ++side) {
      // Worked example: rank 2, axes [0,1], pads [1,-2,0,3]. Positive amounts go to mil =
      // [1,0,0,3] and negated negative ones to cut = [0,0,2,0], both interleaved as begin, end per
      // axis. So x [4,6] pads to [5,9], and the slice then takes begin [0,2], end [5,9], giving
      // [5,7].
      const int64_t p = pads[k + side * axes.size()];
      (p < 0 ? cut : mil)[2 * size_t(axes[k]) + side] = p < 0 ? -p : p;
    }
  }
  const std::string mode = attr_string(c.node(), "mode", "constant");
  if (mode != "constant" && mode != "reflect" && mode != "edge") c.bad_attribute("mode", mode);
  // This loop runs only for reflect and edge; constant mode may mix signs on one axis.
  for (size_t a = 0; mode != "constant" && a < rank; ++a) {
    // Whether edge or reflect sees the axis before or after the cut is not settled here.
    if ((mil[2 * a] || mil[2 * a + 1]) && (cut[2 * a] || cut[2 * a + 1])) {
      c.bad_attribute("pads", "negative and positive on one axis in " + mode + " mode");
    }
  }
  double value = 0;
  // Only the first element of constant_value is used; without that input the pad value is 0.
  if (c.has_input(2)) value = c.constant_input(2, "constant_value").values.at(0);
  const bool any_pad = std::any_of(mil.begin(), mil.end(), [](int64_t p) { return p != 0; });
  const bool any_cut = std::any_of(cut.begin(), cut.end(), [](int64_t p) { return p != 0; });
  Dims padded = x.dims;
  for (size_t a = 0; a < rank; ++a) padded[a] += mil[2 * a] + mil[2 * a + 1];
  MilValue y = x;
  if (any_pad) {
    // MIL pads floats only; integers pass through fp16 (exact up to 2048).
    MilValue v = c.cast(x, MilType::fp16);
    y = c.temp("pad", MilType::fp16, padded,
               {{"constant_val", L::float_literal(MilType::fp16, value)},
                {"mode", L::string_literal(mode == "edge" ? "replicate" : mode)},
                {"pad", L::ints_literal(mil)},
                {"x", v.name}});
  }
  if (any_cut) {
    std::vector<int64_t> begin(rank), end(rank), stride(rank, 1);
    for (size_t a = 0; a < rank; ++a) {
      begin[a] = cut[2 * a];
      end[a] = padded[a] - cut[2 * a + 1];
      // A cut that leaves no element along an axis is refused.
      if (end[a] <= begin[a]) c.bad_attribute("pads", "removing every element of an axis");
    }
    const std::vector<bool> no_mask(rank, false);
    // The slice yields the node's declared output dims and keeps y's type, which is fp16 if a pad
    // ran.
    y = c.temp("slice_by_index", y.type, c.output_dims(0),
               {{"begin", L::ints_literal(begin)}, {"begin_mask", L::bools_literal(no_mask)},
                {"end", L::ints_literal(end)}, {"end_mask", L::bools_literal(no_mask)},
                {"stride", L::ints_literal(stride)}, {"x", y.name}});
  }
  // Without positive pads, y is still x, so the types match and an identity results. After a pad,
  // y is fp16 and is cast back to the input's type.
  if (y.type == x.type) return c.emit("identity", {{"x", y.name}});
  c.emit("cast", {{"dtype", L::string_literal(mil_type_name(x.type))}, {"x", y.name}});
}

void emit_depth_to_space(EmitContext& c) {
  const std::string mode = attr_string(c.node(), "mode", "DCR");
  if (mode != "DCR" && mode != "CRD") c.bad_attribute("mode", mode);
  const int64_t b = attr_int(c.node(), "blocksize", 0);
  // CRD order maps to pixel_shuffle and DCR to depth_to_space, with the same block size in both.
  if (mode == "CRD") return c.emit("pixel_shuffle", {{"upscale_factor", L::int_literal(b)}, {"x", c.input(0).name}});
  c.emit("depth_to_space", {{"block_size", L::int_literal(b)}, {"x", c.input(0).name}});
}

void emit_space_to_depth(EmitContext& c) {
  c.emit("space_to_depth", {{"block_size", L::int_literal(attr_int(c.node(), "blocksize", 0))}, {"x", c.input(0).name}});
}

// A constant too large to store is filled in by the program.
void emit_constant_of_shape(EmitContext& c) {
  const Tensor* shape = c.constant(0);
  // A shape input that is not constant means the output shape depends on runtime values, so
  // emit_needs_constant fails the node.
  if (!shape) emit_needs_constant(c);
  double value = 0;
  // The fill value is the first element of the value attribute; without that attribute it is 0.
  if (const auto* a = find_attribute(c.node(), "value")) value = decode_tensor(a->t(), "").values.at(0);
  const MilType type = c.output_type(0);
  // The literal's kind follows the output type: int32 gives an integer, boolean tests for a
  // non-zero value, and any other type gives a float literal of that type.
  const std::string v = type == MilType::int32 ? L::int_literal(int64_t(value))
                        : type == MilType::boolean ? L::bool_literal(value != 0)
                                                   : L::float_literal(type, value);
  // fill uses the static output dims; the constant shape tensor is only checked for existence.
  c.emit("fill", {{"shape", L::ints_literal(c.output_dims(0))}, {"value", v}});
}

// What folding leaves of a shape-producing op can only be a runtime value.
void emit_needs_constant(EmitContext& c) { c.fail("output shape depends on input values"); }

void emit_constant(EmitContext& c) { c.fail("a constant that could not be folded (sparse or string value)"); }

}  // namespace vorn::onnx_import
