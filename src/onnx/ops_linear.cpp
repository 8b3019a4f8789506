// MatMul, Gemm, Conv and ConvTranspose.
#include <algorithm>

#include "onnx/ops.h"
#include "onnx/ops_common.h"

namespace vorn::onnx_import {

void emit_matmul(EmitContext& c) { c.emit("matmul", {{"x", c.input(0).name}, {"y", c.input(1).name}}); }

// x [*, K] times a constant [K, N] plus a constant [N], as linear takes it: weight [N, K].
void emit_fused_linear(EmitContext& c) {
  // m is [K, N] in row-major order, and w is its transpose [N, K]. For example, m[i][j] at i*N + j
  // lands at j*K + i.
  const Tensor& m = c.constant_input(1, "weight");
  const int64_t k = m.dims.at(0), n = m.dims.at(1);
  Tensor w{m.elem_type, {n, k}, std::vector<double>(m.values.size())};
  for (int64_t i = 0; i < k; ++i) {
    for (int64_t j = 0; j < n; ++j) w.values[size_t(j * k + i)] = m.values[size_t(i * n + j)];
  }
  MilValue x = c.input(0);
  // Both constants take x's type. The weight gets a suffixed name, because it is a new tensor, not
  // the ONNX initialiser itself.
  MilValue wv = c.make_constant(w, x.type, c.node().input(1) + "_weight");
  MilValue bv = c.make_constant(c.constant_input(2, "bias"), x.type, c.node().input(2));
  c.emit("linear", {{"bias", bv.name}, {"weight", wv.name}, {"x", x.name}});
}

void emit_gemm(EmitContext& c) {
  const float alpha = attr_float(c.node(), "alpha", 1.0f), beta = attr_float(c.node(), "beta", 1.0f);
  const bool trans_a = attr_int(c.node(), "transA", 0) != 0, trans_b = attr_int(c.node(), "transB", 0) != 0;
  const Dims& out = c.output_dims(0);
  const Tensor* b = c.constant(1);
  const Tensor* bias = c.has_input(2) ? c.constant(2) : nullptr;
  // linear needs the bias to add the same row to every output row. That holds when C is absent, a
  // single value, or N values whose last dim is N, such as [N] or [1, N]. A [M, N] or non-constant
  // C takes the matmul path.
  const bool bias_per_column =
      !c.has_input(2) ||
      (bias && (bias->numel() == 1 || (bias->numel() == out[1] && !bias->dims.empty() && bias->dims.back() == out[1])));
  MilValue a = c.input(0);
  if (b && bias_per_column) {
    // y = A' W^T + bias with W = alpha * (transB ? B : B^T), the form linear takes.
    Tensor w{b->elem_type, {out[1], b->dims[trans_b ? 1 : 0]}, {}};
    const int64_t rows = b->dims[0], cols = b->dims[1];
    w.values.resize(size_t(rows * cols));
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t j = 0; j < cols; ++j) {
        const double v = alpha * b->values[size_t(i * cols + j)];
        // For example, with transB 0 and B [2, 3], B[1][2] at 1*3 + 2 = 5 moves to 2*2 + 1 = 5,
        // which is w[2][1] of the [3, 2] weight.
        w.values[size_t(trans_b ? i * cols + j : j * rows + i)] = v;
      }
    }
    Tensor bv{1, {out[1]}, std::vector<double>(size_t(out[1]), 0.0)};
    // The bias vector starts as N zeros, which is the result when there is no C. Otherwise it
    // holds beta * C, with a single value repeated across all N.
    if (bias) for (int64_t j = 0; j < out[1]; ++j) bv.values[size_t(j)] = beta * bias->values[size_t(bias->numel() == 1 ? 0 : j)];
    // transA is applied as an explicit transpose, because linear takes no transpose flag.
    if (trans_a) a = c.temp("transpose", a.type, {a.dims[1], a.dims[0]}, {{"perm", L::ints_literal({1, 0})}, {"x", a.name}});
    // The folded weight and bias are always written as fp16 constants, whatever A's type.
    MilValue wv = c.make_constant(w, MilType::fp16, c.node().input(1) + "_weight");
    MilValue bb = c.make_constant(bv, MilType::fp16, c.node().input(1) + "_bias");
    return c.emit("linear", {{"bias", bb.name}, {"weight", wv.name}, {"x", a.name}});
  }
  // In the general path, the transposes ride on matmul's flags, while alpha and beta become
  // separate multiplies that are skipped when equal to 1.
  MilValue y = c.temp("matmul", a.type, out,
                      {{"transpose_x", L::bool_literal(trans_a)}, {"transpose_y", L::bool_literal(trans_b)},
                       {"x", a.name}, {"y", c.input(1).name}});
  if (alpha != 1.0f) y = c.temp("mul", y.type, out, {{"x", y.name}, {"y", scalar(c, y.type, alpha).name}});
  if (c.has_input(2)) {
    MilValue cv = c.input(2);
    if (beta != 1.0f) cv = c.temp("mul", cv.type, cv.dims, {{"x", cv.name}, {"y", scalar(c, cv.type, beta).name}});
    return c.emit("add", {{"x", y.name}, {"y", cv.name}});
  }
  // Without C, the matmul result, scaled or not, is renamed to the output through an identity.
  c.emit("identity", {{"x", y.name}});
}

namespace {

// ONNX pads [b0, b1, ..., e0, e1, ...] (or the auto_pad rule) as MIL's
// custom pad [b0, e0, b1, e1, ...].
std::vector<int64_t> custom_pads(EmitContext& c, const Dims& spatial_in, const std::vector<int64_t>& kernel,
                                 const std::vector<int64_t>& strides, const std::vector<int64_t>& dilations) {
  const size_t n = spatial_in.size();
  const std::string auto_pad = attr_string(c.node(), "auto_pad", "NOTSET");
  std::vector<int64_t> pads = attr_ints(c.node(), "pads", std::vector<int64_t>(2 * n, 0));
  if (pads.size() != 2 * n) c.bad_attribute("pads", std::to_string(pads.size()) + " values");
  if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
    for (size_t i = 0; i < n; ++i) {
      // SAME gives out = ceil(in / stride), and total is the padding the last window needs. For
      // example, in 5, stride 2, kernel 3 and dilation 1 give out 3 and total (3-1)*2 + 3 - 5 = 2.
      const int64_t out = (spatial_in[i] + strides[i] - 1) / strides[i];
      const int64_t keff = (kernel[i] - 1) * dilations[i] + 1;
      const int64_t total = std::max<int64_t>(0, (out - 1) * strides[i] + keff - spatial_in[i]);
      const int64_t small = total / 2;
      // SAME_UPPER puts the smaller half first, so an odd total has its extra element at the end,
      // and SAME_LOWER at the begin. For example, total 3 gives 1, 2 for UPPER and 2, 1 for LOWER.
      pads[i] = auto_pad == "SAME_UPPER" ? small : total - small;
      pads[i + n] = total - pads[i];
    }
  } else if (auto_pad == "VALID") {
    // VALID discards any pads attribute.
    std::fill(pads.begin(), pads.end(), 0);
  } else if (auto_pad != "NOTSET") {
    c.bad_attribute("auto_pad", auto_pad);
  }
  std::vector<int64_t> mil;
  for (size_t i = 0; i < n; ++i) {
    // The computed SAME pads are never negative, so only explicit pads can be refused here.
    if (pads[i] < 0 || pads[i + n] < 0) c.bad_attribute("pads", "with a negative value");
    mil.push_back(pads[i]);
    mil.push_back(pads[i + n]);
  }
  return mil;
}

}  // namespace

// Exposes the file-local pad rule under an external name.
std::vector<int64_t> onnx_custom_pads(EmitContext& c, const Dims& spatial_in, const std::vector<int64_t>& kernel,
                                      const std::vector<int64_t>& strides, const std::vector<int64_t>& dilations) {
  return custom_pads(c, spatial_in, kernel, strides, dilations);
}

// What Conv and ConvTranspose read alike: the operands, the number of
// spatial axes, the kernel's extent and the strides and dilations.
struct ConvOperands {
  MilValue x, w;
  size_t n;
  std::vector<int64_t> kernel, strides, dilations;

  // n counts the axes after batch and channel. If x has rank below 2, the subtraction wraps around
  // to a huge size_t, which the range check also refuses.
  explicit ConvOperands(EmitContext& c) : x(c.input(0)), w(c.input(1)), n(x.dims.size() - 2) {
    if (n < 1 || n > 3) c.fail("convolutions have 1 to 3 spatial axes");
    // The kernel extent comes from the weight dims past the first two, not from the kernel_shape
    // attribute.
    kernel.assign(w.dims.begin() + 2, w.dims.end());
    strides = attr_ints(c.node(), "strides", std::vector<int64_t>(n, 1));
    dilations = attr_ints(c.node(), "dilations", std::vector<int64_t>(n, 1));
  }
};

void emit_conv(EmitContext& c) {
  const ConvOperands conv(c);
  const MilValue &x = conv.x, &w = conv.w;
  const std::vector<int64_t>&kernel = conv.kernel, &strides = conv.strides, &dilations = conv.dilations;
  const Dims spatial(x.dims.begin() + 2, x.dims.end());
  Args args;
  if (c.has_input(2)) args.push_back({"bias", c.input(2).name});
  args.push_back({"dilations", L::ints_literal(dilations)});
  args.push_back({"groups", L::int_literal(attr_int(c.node(), "group", 1))});
  // Pads are always resolved here and sent as a custom pad, so MIL never applies its own auto
  // padding.
  args.push_back({"pad", L::ints_literal(custom_pads(c, spatial, kernel, strides, dilations))});
  args.push_back({"pad_type", L::string_literal("custom")});
  args.push_back({"strides", L::ints_literal(strides)});
  args.push_back({"weight", w.name});
  args.push_back({"x", x.name});
  c.emit("conv", args);
}

void emit_conv_transpose(EmitContext& c) {
  const ConvOperands conv(c);
  const MilValue &x = conv.x, &w = conv.w;
  const size_t n = conv.n;
  const std::vector<int64_t>&kernel = conv.kernel, &strides = conv.strides, &dilations = conv.dilations;
  const std::vector<int64_t> output_padding = attr_ints(c.node(), "output_padding", std::vector<int64_t>(n, 0));
  const Dims& out = c.output_dims(0);
  // Pads as given, or, with output_shape or a SAME auto_pad, whatever makes
  // (D-1)s + Keff + output_padding - b - e the inferred size, split as
  // ONNX's shape rule splits it (SAME_UPPER puts the smaller half first).
  std::vector<int64_t> pads = attr_ints(c.node(), "pads", std::vector<int64_t>(2 * n, 0));
  const std::string auto_pad = attr_string(c.node(), "auto_pad", "NOTSET");
  const bool given_shape = has_attribute(c.node(), "output_shape");
  std::vector<int64_t> mil_pad;
  for (size_t i = 0; i < n; ++i) {
    const int64_t keff = (kernel[i] - 1) * dilations[i] + 1;
    // full is the uncropped transposed length. For example, D 3, stride 2 and kernel 3 give
    // (3-1)*2 + 3 = 7.
    const int64_t full = (x.dims[2 + i] - 1) * strides[i] + keff;
    // output_padding lengthens the end, so it reduces the end crop. For example, an end pad of 1
    // with output_padding 1 gives an end of 0.
    int64_t begin = pads[i], end = pads[i + n] - output_padding[i];
    if (given_shape || auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
      // A negative total (an output past the natural size) is zeros at the end.
      const int64_t total = full + output_padding[i] - out[2 + i];
      // For example, full 7 with output_padding 1 and an inferred size of 6 gives total 2.
      // SAME_UPPER then takes begin 1 and end 2 - 1 - 1 = 0, while other cases take begin total -
      // total/2.
      begin = total < 0 ? 0 : auto_pad == "SAME_UPPER" ? total / 2 : total - total / 2;
      end = total - begin - output_padding[i];
    } else if (auto_pad == "VALID") {
      begin = 0;
      // Under VALID there is no crop, and output_padding becomes a negative end, meaning extra
      // length.
      end = -output_padding[i];
    }
    // Only the begin must be non-negative, because a negative end is turned into zero padding
    // below.
    if (begin < 0) c.bad_attribute("pads", "with a negative begin");
    mil_pad.push_back(begin);
    mil_pad.push_back(end);
  }
  // An output longer than the natural size (output_padding past the end
  // pad) is padded with zeros after the product, and the bias added after that.
  std::vector<int64_t> extra(2 * x.dims.size(), 0);
  bool widen = false;
  for (size_t i = 0; i < n; ++i) {
    // A negative end crop means the output runs past the natural length. It moves into the end
    // slot of `extra` for that axis, at index 2*(2+i)+1, which skips batch and channel.
    if (mil_pad[2 * i + 1] >= 0) continue;
    extra[2 * (2 + i) + 1] = -mil_pad[2 * i + 1];
    mil_pad[2 * i + 1] = 0;
    widen = true;
  }
  Args args;
  // When widening, the bias is added after the pad, so the padded zeros also receive it, as with a
  // bias on the full output.
  if (c.has_input(2) && !widen) args.push_back({"bias", c.input(2).name});
  args.push_back({"dilations", L::ints_literal(dilations)});
  args.push_back({"groups", L::int_literal(attr_int(c.node(), "group", 1))});
  args.push_back({"pad", L::ints_literal(mil_pad)});
  args.push_back({"pad_type", L::string_literal("custom")});
  args.push_back({"strides", L::ints_literal(strides)});
  args.push_back({"weight", w.name});
  args.push_back({"x", x.name});
  if (!widen) return c.emit("conv_transpose", args);
  Dims natural = out;
  // natural is the conv_transpose result before padding. For example, an output of 9 with extra 1
  // gives 8.
  for (size_t i = 0; i < n; ++i) natural[2 + i] -= extra[2 * (2 + i) + 1];
  MilValue y = c.temp("conv_transpose", x.type, natural, args);
  // The widened ends are filled with a constant zero, written as an fp16 literal.
  const Args pad_args = {{"constant_val", L::float_literal(MilType::fp16, 0)}, {"mode", L::string_literal("constant")},
                         {"pad", L::ints_literal(extra)}, {"x", y.name}};
  if (!c.has_input(2)) return c.emit("pad", pad_args);
  y = c.temp("pad", x.type, out, pad_args);
  MilValue bias = c.input(2);
  // The [C] bias becomes [C, 1, ...] with rank out-1. It then lines up with the channel axis when
  // broadcast from the right against the output.
  Dims per_channel(out.size() - 1, 1);
  per_channel[0] = bias.dims[0];
  bias = c.temp("reshape", bias.type, per_channel, {{"shape", L::ints_literal(per_channel)}, {"x", bias.name}});
  c.emit("add", {{"x", y.name}, {"y", bias.name}});
}

}  // namespace vorn::onnx_import
