// Normalisations, softmax and pooling.
#include <algorithm>

#include "onnx/ops.h"
#include "onnx/ops_common.h"

namespace vorn::onnx_import {
namespace {

// A per-channel constant as an fp32 vector (the norms' parameters are kept
// in fp32 so that variances and epsilons survive).
MilValue channel_param(EmitContext& c, size_t input, const std::string& what) {
  Tensor t = c.constant_input(input, what);
  t.dims = {t.numel()};
  return c.make_constant(t, MilType::fp32, c.node().input(int(input)));
}

}  // namespace

// Only inference mode is handled here; a nonzero training_mode hands the whole node to
// emit_batch_norm_training and nothing below runs.
void emit_batch_norm(EmitContext& c) {
  if (attr_int(c.node(), "training_mode", 0) != 0) return emit_batch_norm_training(c);
  // Outputs from index 1 on are the running statistics; requesting any of them fails the node, so
  // only Y is ever produced here.
  for (size_t k = 1; k < c.num_outputs(); ++k) {
    if (c.has_output(k)) c.fail("the running statistics outputs are not supported");
  }
  MilValue x = c.input(0);
  // The parameters are read by input position (scale 1, B 2, input_mean 3, input_var 4), each
  // flattened to a 1-D fp32 vector, with epsilon defaulting to 1e-5.
  Args args = {{"beta", channel_param(c, 2, "B").name},
               {"epsilon", L::float_literal(MilType::fp32, attr_float(c.node(), "epsilon", 1e-5f))},
               {"gamma", channel_param(c, 1, "scale").name},
               {"mean", channel_param(c, 3, "input_mean").name},
               {"variance", channel_param(c, 4, "input_var").name}};
  // MIL batch_norm accepts rank 3 to 5 directly; rank 2 [N, C] is reshaped to [N, C, 1] so the
  // channel stays on axis 1, normalised, then reshaped back to [N, C].
  if (x.dims.size() >= 3 && x.dims.size() <= 5) {
    args.push_back({"x", x.name});
    return c.emit("batch_norm", args);
  }
  // Rank 1 or above 5 fails here, so the reshape below only ever sees rank 2, e.g. [8, 64] becomes
  // [8, 64, 1].
  if (x.dims.size() != 2) c.fail("batch normalisation needs rank 2 to 5");
  Dims wide = {x.dims[0], x.dims[1], 1};
  MilValue w = c.temp("reshape", x.type, wide, {{"shape", L::ints_literal(wide)}, {"x", x.name}});
  args.push_back({"x", w.name});
  MilValue y = c.temp("batch_norm", x.type, wide, args);
  c.emit("reshape", {{"shape", L::ints_literal(x.dims)}, {"x", y.name}});
}

void emit_instance_norm(EmitContext& c) {
  MilValue x = c.input(0);
  Args args = {{"beta", channel_param(c, 2, "B").name},
               {"epsilon", L::float_literal(MilType::fp32, attr_float(c.node(), "epsilon", 1e-5f))},
               {"gamma", channel_param(c, 1, "scale").name}};
  // MIL instance_norm is used directly for rank 3 and 4; rank 5 [N, C, D, H, W] is merged to [N,
  // C, D, H*W] first, which leaves each (n, c) slice's mean and variance unchanged because they
  // run over every spatial position.
  if (x.dims.size() == 3 || x.dims.size() == 4) {
    args.push_back({"x", x.name});
    return c.emit("instance_norm", args);
  }
  if (x.dims.size() != 5) c.fail("instance normalisation needs rank 3 to 5");
  Dims merged = {x.dims[0], x.dims[1], x.dims[2], x.dims[3] * x.dims[4]};
  MilValue m = c.temp("reshape", x.type, merged, {{"shape", L::ints_literal(merged)}, {"x", x.name}});
  args.push_back({"x", m.name});
  MilValue y = c.temp("instance_norm", x.type, merged, args);
  c.emit("reshape", {{"shape", L::ints_literal(x.dims)}, {"x", y.name}});
}

namespace {

// Mean and InvStdDev, computed in fp32 as the stash type asks.
void layer_norm_statistics(EmitContext& c, const MilValue& x, const std::vector<int64_t>& axes, float epsilon) {
  // The statistics work on an fp32 copy of x, whatever the input type.
  MilValue w = c.cast(x, MilType::fp32);
  // Mean and InvStdDev share the keep-dims shape, so it is read from whichever of outputs 1 or 2
  // is requested; the caller only calls this when at least one is.
  const Dims kept = c.output_dims(c.has_output(1) ? 1 : 2);
  const Args reduce = {{"axes", L::ints_literal(axes)}, {"keep_dims", L::bool_literal(true)}};
  Args a = reduce;
  a.push_back({"x", w.name});
  MilValue mean = c.temp("reduce_mean", MilType::fp32, kept, a);
  // Mean is cast to its declared output type and bound to output 1; the fp32 mean is still used
  // below for the variance.
  if (c.has_output(1)) c.emit("cast", {{"dtype", L::string_literal(mil_type_name(c.output_type(1)))}, {"x", mean.name}}, 1);
  // Without InvStdDev requested the variance is never built.
  if (!c.has_output(2)) return;
  // Population variance as the mean of squared deviations from the mean, over the same axes.
  MilValue d = c.temp("sub", MilType::fp32, w.dims, {{"x", w.name}, {"y", mean.name}});
  MilValue sq = c.temp("mul", MilType::fp32, w.dims, {{"x", d.name}, {"y", d.name}});
  a = reduce;
  a.push_back({"x", sq.name});
  MilValue var = c.temp("reduce_mean", MilType::fp32, kept, a);
  // MIL rsqrt adds its epsilon before the root, giving 1 / sqrt(var + epsilon), which is then cast
  // and bound to output 2.
  MilValue inv = c.temp("rsqrt", MilType::fp32, kept, {{"epsilon", L::float_literal(MilType::fp32, epsilon)}, {"x", var.name}});
  c.emit("cast", {{"dtype", L::string_literal(mil_type_name(c.output_type(2)))}, {"x", inv.name}}, 2);
}

}  // namespace

void emit_layer_norm(EmitContext& c) {
  MilValue x = c.input(0);
  const size_t rank = x.dims.size();
  // The normalised axes run from axis to the last one: rank 4 with axis -1 gives [3], axis 1 gives
  // [1, 2, 3]; normalised collects those extents for the shape check below.
  const int64_t axis = normalise_axis(c, attr_int(c.node(), "axis", -1), rank);
  std::vector<int64_t> axes;
  Dims normalised;
  for (int64_t a = axis; a < int64_t(rank); ++a) {
    axes.push_back(a);
    normalised.push_back(x.dims[size_t(a)]);
  }
  const float epsilon = attr_float(c.node(), "epsilon", 1e-5f);
  // layer_norm yields only Y, so the optional statistics outputs are built separately from the
  // same axes and epsilon.
  if (c.has_output(1) || c.has_output(2)) layer_norm_statistics(c, x, axes, epsilon);
  Args args = {{"axes", L::ints_literal(axes)}, {"epsilon", L::float_literal(MilType::fp32, epsilon)}};
  const Tensor* scale = c.constant(1);
  const Tensor* bias = c.has_input(2) ? c.constant(2) : nullptr;
  // Scale and bias are folded in as gamma and beta only when they are constants of exactly the
  // normalised shape; e.g. over [N, T, C] with axis -1 a scale of [C] fits, but [1, C] or a
  // runtime scale does not.
  const bool fits = scale && scale->dims == normalised && (!c.has_input(2) || (bias && bias->dims == normalised));
  if (fits) {
    args.push_back({"gamma", c.make_constant(*scale, MilType::fp16, c.node().input(1)).name});
    if (bias) args.push_back({"beta", c.make_constant(*bias, MilType::fp16, c.node().input(2)).name});
    args.push_back({"x", x.name});
    return c.emit("layer_norm", args);
  }
  // Otherwise layer_norm runs without gamma and beta and the scale, then the bias, are applied by
  // broadcasting mul and add on the runtime inputs.
  args.push_back({"x", x.name});
  MilValue y = c.temp("layer_norm", x.type, x.dims, args);
  // With no bias input the multiplication is itself the node's output.
  if (!c.has_input(2)) return c.emit("mul", {{"x", y.name}, {"y", c.input(1).name}});
  y = c.temp("mul", x.type, c.output_dims(0), {{"x", y.name}, {"y", c.input(1).name}});
  c.emit("add", {{"x", y.name}, {"y", c.input(2).name}});
}

void emit_lrn(EmitContext& c) {
  // A missing size reads as 0, which is even, so it fails in the check below together with every
  // other even size.
  const int64_t size = attr_int(c.node(), "size", 0);
  if (size % 2 == 0) c.bad_attribute("size", std::to_string(size) + " (even windows differ between ONNX and MIL)");
  MilValue x = c.input(0);
  if (x.dims.size() != 4) c.fail("local response normalisation needs rank 4");
  // ONNX's bias attribute is the additive constant that MIL calls k.
  c.emit("local_response_norm", {{"alpha", L::float_literal(MilType::fp32, attr_float(c.node(), "alpha", 1e-4f))},
                                 {"beta", L::float_literal(MilType::fp32, attr_float(c.node(), "beta", 0.75f))},
                                 {"k", L::float_literal(MilType::fp32, attr_float(c.node(), "bias", 1.0f))},
                                 {"size", L::int_literal(size)},
                                 {"x", x.name}});
}

namespace {

// Softmax before opset 13 works on the input seen as [prod(:axis), prod(axis:)].
void softmax_like(EmitContext& c, bool log) {
  // log selects LogSoftmax; otherwise plain Softmax.
  MilValue x = c.input(0);
  const size_t rank = x.dims.size();
  // The default axis is 1 before opset 13 and -1 from opset 13 on.
  const int64_t axis = normalise_axis(c, attr_int(c.node(), "axis", c.opset() < 13 ? 1 : -1), rank);
  MilValue v = x;
  int64_t along = axis;
  // Before opset 13 with a non-last axis the input is flattened to 2-D, e.g. [2, 3, 4, 5] with
  // axis 1 becomes [2, 60] and the softmax runs along axis 1; when axis is last, that flattening
  // would change nothing, so it is skipped.
  if (c.opset() < 13 && axis != int64_t(rank) - 1) {
    Dims flat = {1, 1};
    // Extents before axis multiply into the first dimension, the rest into the second.
    for (size_t i = 0; i < rank; ++i) flat[i < size_t(axis) ? 0 : 1] *= x.dims[i];
    v = c.temp("reshape", x.type, flat, {{"shape", L::ints_literal(flat)}, {"x", x.name}});
    along = 1;
  }
  MilValue y;
  if (log) {
    // x - logsumexp(x), in fp32: log(softmax) underflows in fp16.
    MilValue w = c.cast(v, MilType::fp32);
    // The reduced axis is kept at size 1 so the subtraction below broadcasts along it.
    Dims kept = w.dims;
    kept[size_t(along)] = 1;
    MilValue lse = c.temp("reduce_log_sum_exp", MilType::fp32, kept,
                          {{"axes", L::ints_literal({along})}, {"keep_dims", L::bool_literal(true)}, {"x", w.name}});
    MilValue d = c.temp("sub", MilType::fp32, w.dims, {{"x", w.name}, {"y", lse.name}});
    // The fp32 result is cast back to the input's type.
    y = c.cast(d, x.type);
  } else {
    y = c.temp("softmax", v.type, v.dims, {{"axis", L::int_literal(along)}, {"x", v.name}});
  }
  // A flattened result is reshaped back to the input's shape; otherwise the identity binds the
  // result as the node's output.
  if (y.dims != x.dims) return c.emit("reshape", {{"shape", L::ints_literal(x.dims)}, {"x", y.name}});
  c.emit("identity", {{"x", y.name}});
}

}  // namespace

void emit_softmax(EmitContext& c) { softmax_like(c, false); }
void emit_log_softmax(EmitContext& c) { softmax_like(c, true); }

std::vector<int64_t> onnx_custom_pads(EmitContext& c, const Dims& spatial_in, const std::vector<int64_t>& kernel,
                                      const std::vector<int64_t>& strides, const std::vector<int64_t>& dilations);

namespace {

// Shared by AveragePool and the plain MaxPool case; mil_op names the MIL pool to emit.
void pool(EmitContext& c, const std::string& mil_op) {
  MilValue x = c.input(0);
  // MaxPool nodes wanting Indices are routed to emit_max_pool_windows before reaching here, so
  // this rejects the rest.
  if (c.has_output(1)) c.fail("the Indices output is not supported");
  const size_t n = x.dims.size() - 2;
  if (n < 1 || n > 3) c.fail("pools have 1 to 3 spatial axes");
  const std::vector<int64_t> kernel = attr_ints(c.node(), "kernel_shape");
  const std::vector<int64_t> strides = attr_ints(c.node(), "strides", std::vector<int64_t>(n, 1));
  const std::vector<int64_t> dilations = attr_ints(c.node(), "dilations", std::vector<int64_t>(n, 1));
  // Any dilation other than 1 is rejected; dilated MaxPool is routed elsewhere before this point,
  // so this only affects AveragePool.
  for (int64_t d : dilations) {
    if (d != 1) c.bad_attribute("dilations", std::to_string(d));
  }
  const Dims spatial(x.dims.begin() + 2, x.dims.end());
  // pad holds begin and end per spatial axis at 2i and 2i + 1; it is mutable because ceil_mode may
  // widen the end pads below.
  std::vector<int64_t> pad = onnx_custom_pads(c, spatial, kernel, strides, dilations);
  const bool avg = mil_op == "avg_pool";
  const bool include_pad = avg && attr_int(c.node(), "count_include_pad", 0) != 0;
  // ceil_mode: floor mode over a longer end pad gives the same windows (a
  // last window starting in the end padding is dropped, as ONNX does).
  const Dims& out = c.output_dims(0);
  for (size_t i = 0; i < n; ++i) {
    // covered is the input span the output windows need; e.g. in 5, kernel 2, stride 2, no pad,
    // out 3 under ceil_mode gives covered 6 and extra 1, so the end pad grows to 1.
    const int64_t covered = (out[2 + i] - 1) * strides[i] + kernel[i];
    const int64_t extra = covered - (spatial[i] + pad[2 * i] + pad[2 * i + 1]);
    if (extra > 0) {
      // With count_include_pad the widened end pad would be counted in those windows' divisors, so
      // that combination is rejected.
      if (include_pad) c.bad_attribute("ceil_mode", "1 with count_include_pad = 1");
      pad[2 * i + 1] += extra;
    }
  }
  Args args;
  // exclude_padding_from_average is passed only to avg_pool, as the negation of count_include_pad.
  if (avg) args.push_back({"exclude_padding_from_average", L::bool_literal(!include_pad)});
  args.push_back({"kernel_sizes", L::ints_literal(kernel)});
  args.push_back({"pad", L::ints_literal(pad)});
  args.push_back({"pad_type", L::string_literal("custom")});
  args.push_back({"strides", L::ints_literal(strides)});
  // Integer inputs pool through fp16 (exact up to 2048).
  MilValue v = c.cast(x, MilType::fp16);
  args.push_back({"x", v.name});
  // An fp16 input pools straight into the output; any other type pools in fp16 and is cast back to
  // the input's type.
  if (v.type == x.type) return c.emit(mil_op, args);
  MilValue y = c.temp(mil_op, v.type, out, args);
  c.emit("cast", {{"dtype", L::string_literal(mil_type_name(x.type))}, {"x", y.name}});
}

}  // namespace

void emit_max_pool(EmitContext& c) {
  // MIL's max_pool has neither dilations nor the positions of the maxima.
  const std::vector<int64_t> dilations = attr_ints(c.node(), "dilations", {});
  const bool dilated = std::any_of(dilations.begin(), dilations.end(), [](int64_t d) { return d != 1; });
  // Dilated pools and those requesting Indices take the slice-and-maximum path instead of MIL
  // max_pool.
  if (dilated || c.has_output(1)) return emit_max_pool_windows(c);
  pool(c, "max_pool");
}

void emit_average_pool(EmitContext& c) { pool(c, "avg_pool"); }

// Global pools reduce every axis from 2 on and keep them at size 1, e.g. [N, C, H, W] becomes [N,
// C, 1, 1], using the MIL reduction reduce_op.
Handler global_pool(const std::string& reduce_op) {
  return [reduce_op](EmitContext& c) {
    MilValue x = c.input(0);
    std::vector<int64_t> axes;
    for (size_t i = 2; i < x.dims.size(); ++i) axes.push_back(int64_t(i));
    c.emit(reduce_op, {{"axes", L::ints_literal(axes)}, {"keep_dims", L::bool_literal(true)}, {"x", x.name}});
  };
}

}  // namespace vorn::onnx_import
