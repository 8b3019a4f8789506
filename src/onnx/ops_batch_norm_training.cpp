// BatchNormalization in training mode: the batch's own mean and (population)
// variance over every axis but the channel's normalise the input, and the
// running statistics outputs blend them in with `momentum`. Computed in fp32,
// where the variance of fp16 values keeps its digits.
#include "onnx/ops.h"
#include "onnx/ops_common.h"

namespace vorn::onnx_import {

void emit_batch_norm_training(EmitContext& c) {
  MilValue x = c.input(0);
  const size_t rank = x.dims.size();
  // Channels sit on axis 1, and axis 0 plus every axis from 2 on are reduced.
  if (rank < 2) c.fail("batch normalisation needs rank 2 at least");
  const int64_t channels = x.dims[1];
  std::vector<int64_t> axes = {0};
  // kept is the [1, C, 1, ...] shape each statistic takes. along gives the per-channel constants
  // the same shape, so both broadcast against x.
  Dims kept(rank, 1), along(rank, 1);
  kept[1] = along[1] = channels;
  for (size_t i = 2; i < rank; ++i) axes.push_back(int64_t(i));
  // Reads a constant input of C values, gives it the [1, C, 1, ...] shape and makes it an fp32
  // constant named after the ONNX input.
  auto per_channel = [&](size_t input, const std::string& what) {
    Tensor t = c.constant_input(input, what);
    t.dims = along;
    return c.make_constant(t, MilType::fp32, c.node().input(int(input)));
  };
  const Args keep = {{"axes", L::ints_literal(axes)}, {"keep_dims", L::bool_literal(true)}};
  auto mean_of = [&](const MilValue& v) {
    Args args = keep;
    args.push_back({"x", v.name});
    return c.temp("reduce_mean", MilType::fp32, kept, args);
  };
  MilValue w = c.cast(x, MilType::fp32);
  MilValue mean = mean_of(w);
  // The deviations d are computed once and reused, both for the variance and for the normalised
  // output.
  MilValue d = c.temp("sub", MilType::fp32, x.dims, {{"x", w.name}, {"y", mean.name}});
  MilValue sq = c.temp("mul", MilType::fp32, x.dims, {{"x", d.name}, {"y", d.name}});
  // This is the population variance: the mean of the squared deviations, dividing by the element
  // count rather than the count minus one.
  MilValue var = mean_of(sq);
  const double epsilon = attr_float(c.node(), "epsilon", 1e-5f);
  // rsqrt adds epsilon under the root, which gives 1 / sqrt(var + epsilon) per channel.
  MilValue inv = c.temp("rsqrt", MilType::fp32, kept,
                        {{"epsilon", L::float_literal(MilType::fp32, epsilon)}, {"x", var.name}});
  MilValue scale = c.temp("mul", MilType::fp32, kept, {{"x", inv.name}, {"y", per_channel(1, "scale").name}});
  MilValue scaled = c.temp("mul", MilType::fp32, x.dims, {{"x", d.name}, {"y", scale.name}});
  MilValue y = c.temp("add", MilType::fp32, x.dims, {{"x", scaled.name}, {"y", per_channel(2, "B").name}});
  // Output 0 is cast from the fp32 work back to the node's declared type.
  c.emit("cast", {{"dtype", L::string_literal(mil_type_name(c.output_type(0)))}, {"x", y.name}});
  // running = input * momentum + batch * (1 - momentum), as a [C] vector
  const double momentum = attr_float(c.node(), "momentum", 0.9f);
  auto running = [&](size_t k, size_t input, const MilValue& batch, const std::string& what) {
    // Running statistics that the model does not request are never built.
    if (!c.has_output(k)) return;
    MilValue old = c.temp("mul", MilType::fp32, kept,
                          {{"x", per_channel(input, what).name}, {"y", scalar(c, MilType::fp32, momentum).name}});
    MilValue now = c.temp("mul", MilType::fp32, kept,
                          {{"x", batch.name}, {"y", scalar(c, MilType::fp32, 1 - momentum).name}});
    MilValue sum = c.temp("add", MilType::fp32, kept, {{"x", old.name}, {"y", now.name}});
    // Flattens [1, C, 1, ...] to the plain [C] vector of the running-statistic outputs.
    MilValue flat = c.temp("reshape", MilType::fp32, {channels}, {{"shape", L::ints_literal({channels})}, {"x", sum.name}});
    c.emit("cast", {{"dtype", L::string_literal(mil_type_name(c.output_type(k)))}, {"x", flat.name}}, k);
  };
  // Input 3 holds the running mean and input 4 the running variance, and they feed outputs 1 and
  // 2.
  running(1, 3, mean, "input_mean");
  running(2, 4, var, "input_var");
}

}  // namespace vorn::onnx_import
