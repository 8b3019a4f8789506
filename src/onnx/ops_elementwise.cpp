// Elementwise ONNX ops: arithmetic, comparisons, logic, casts and the
// activations that are one MIL op or a short composition.
#include <cmath>

#include "onnx/ops.h"
#include "onnx/ops_common.h"

namespace vorn::onnx_import {

Handler unary(const std::string& mil_op, Args extra) {
  return [mil_op, extra](EmitContext& c) {
    // The fixed extra arguments are copied for each call, and x is appended after them.
    Args args = extra;
    args.push_back({"x", c.input(0).name});
    c.emit(mil_op, args);
  };
}

Handler binary(const std::string& mil_op) {
  return [mil_op](EmitContext& c) { c.emit(mil_op, {{"x", c.input(0).name}, {"y", c.input(1).name}}); };
}

// Comparisons of bools go through int32 (MIL compares numbers only).
Handler compare(const std::string& mil_op) {
  return [mil_op](EmitContext& c) {
    MilValue a = c.input(0), b = c.input(1);
    if (a.type == MilType::boolean) {
      a = c.cast(a, MilType::int32);
      b = c.cast(b, MilType::int32);
    }
    c.emit(mil_op, {{"x", a.name}, {"y", b.name}});
  };
}

// Max, Min, Sum, Mean: a chain over every input.
Handler variadic(const std::string& mil_op, bool mean) {
  return [mil_op, mean](EmitContext& c) {
    // With a single input, Max, Min and Sum are that input itself. Mean still divides it by 1 in
    // the path below.
    if (c.num_inputs() == 1 && !mean) {
      c.emit("identity", {{"x", c.input(0).name}});
      return;
    }
    MilValue acc = c.input(0);
    for (size_t i = 1; i < c.num_inputs(); ++i) {
      MilValue next = c.input(i);
      Dims dims = c.output_dims(0);
      // Except for Mean, the final pair is emitted directly as the node's output, so no trailing
      // identity is needed.
      const bool last = i + 1 == c.num_inputs() && !mean;
      if (last) {
        c.emit(mil_op, {{"x", acc.name}, {"y", next.name}});
        return;
      }
      // Every intermediate result is declared with the output's dims and the first input's type.
      acc = c.temp(mil_op, acc.type, dims, {{"x", acc.name}, {"y", next.name}});
    }
    // The divisor is a constant of the accumulator's type, e.g. Mean of three inputs gives ((a op
    // b) op c) / 3.
    MilValue n = scalar(c, acc.type, double(c.num_inputs()));
    c.emit("real_div", {{"x", acc.name}, {"y", n.name}});
  };
}

void emit_div(EmitContext& c) {
  MilValue a = c.input(0), b = c.input(1);
  // Non-int32 division maps straight to real_div.
  if (a.type != MilType::int32) {
    c.emit("real_div", {{"x", a.name}, {"y", b.name}});
    return;
  }
  // ONNX integer division truncates; MIL floor_div floors: divide magnitudes.
  const Dims& out = c.output_dims(0);
  MilValue qa = c.temp("abs", a.type, a.dims, {{"x", a.name}});
  MilValue qb = c.temp("abs", b.type, b.dims, {{"x", b.name}});
  // Dividing magnitudes and then applying the product of the signs truncates. For example, -7 / 2
  // gives floor_div(7, 2) = 3 times -1 = -3, where flooring -3.5 would give -4.
  MilValue q = c.temp("floor_div", a.type, out, {{"x", qa.name}, {"y", qb.name}});
  MilValue sa = c.temp("sign", a.type, a.dims, {{"x", a.name}});
  MilValue sb = c.temp("sign", b.type, b.dims, {{"x", b.name}});
  MilValue s = c.temp("mul", a.type, out, {{"x", sa.name}, {"y", sb.name}});
  c.emit("mul", {{"x", q.name}, {"y", s.name}});
}

void emit_mod(EmitContext& c) {
  MilValue a = c.input(0), b = c.input(1);
  const bool fmod = attr_int(c.node(), "fmod", 0) != 0;
  if (!fmod) {
    // fmod 0 is accepted only for int32 inputs, which map straight to MIL's mod.
    if (a.type != MilType::int32) c.bad_attribute("fmod", "0 for a float input");
    c.emit("mod", {{"x", a.name}, {"y", b.name}});
    return;
  }
  // fmod keeps the dividend's sign: sign(a) * mod(|a|, |b|).
  const Dims& out = c.output_dims(0);
  MilValue aa = c.temp("abs", a.type, a.dims, {{"x", a.name}});
  MilValue ab = c.temp("abs", b.type, b.dims, {{"x", b.name}});
  // For example, fmod(-7, 3) gives mod(7, 3) = 1 times sign(-7) = -1, so the result is -1 and
  // follows the dividend.
  MilValue m = c.temp("mod", a.type, out, {{"x", aa.name}, {"y", ab.name}});
  MilValue sa = c.temp("sign", a.type, a.dims, {{"x", a.name}});
  c.emit("mul", {{"x", m.name}, {"y", sa.name}});
}

void emit_pow(EmitContext& c) {
  MilValue x = c.input(0);
  const Tensor* e = c.constant(1);
  // Only a single-element constant exponent on a non-int32 base gets a shortcut. For example,
  // exponent 2 becomes x * x, and 0.5 becomes sqrt.
  if (x.type != MilType::int32 && e && e->numel() == 1) {
    const double p = e->values[0];
    if (p == 1) return c.emit("identity", {{"x", x.name}});
    if (p == 2) return c.emit("mul", {{"x", x.name}, {"y", x.name}});
    if (p == 0.5) return c.emit("sqrt", {{"x", x.name}});
    // An epsilon of 0 keeps rsqrt and inverse from shifting the denominator.
    if (p == -0.5) return c.emit("rsqrt", {{"epsilon", L::float_literal(MilType::fp32, 0)}, {"x", x.name}});
    if (p == -1) return c.emit("inverse", {{"epsilon", L::float_literal(MilType::fp32, 0)}, {"x", x.name}});
  }
  // The general path always works in fp16: base and exponent are cast, and for a non-fp16 base the
  // result is cast back to the output type.
  MilValue base = c.cast(x, MilType::fp16);
  MilValue exponent = c.cast(c.input(1), MilType::fp16);
  if (x.type == MilType::fp16) return c.emit("pow", {{"x", base.name}, {"y", exponent.name}});
  MilValue p = c.temp("pow", MilType::fp16, c.output_dims(0), {{"x", base.name}, {"y", exponent.name}});
  c.emit("cast", {{"dtype", L::string_literal(mil_type_name(c.output_type(0)))}, {"x", p.name}});
}

void emit_neg(EmitContext& c) {
  MilValue x = c.input(0);
  // Negation is multiplication by a -1 constant of x's own type, which serves int32 inputs as well
  // as floats.
  MilValue m = scalar(c, x.type, -1);
  c.emit("mul", {{"x", x.name}, {"y", m.name}});
}

void emit_equal(EmitContext& c) {
  MilValue a = c.input(0), b = c.input(1);
  if (a.type == MilType::boolean) {
    // Two booleans are equal exactly when their XOR is false.
    MilValue x = c.temp("logical_xor", MilType::boolean, c.output_dims(0), {{"x", a.name}, {"y", b.name}});
    return c.emit("logical_not", {{"x", x.name}});
  }
  c.emit("equal", {{"x", a.name}, {"y", b.name}});
}

void emit_where(EmitContext& c) {
  MilValue cond = c.input(0), a = c.input(1), b = c.input(2);
  const Dims& out = c.output_dims(0);
  // MIL's select shapes its result from a and b alone.
  if (count_of(a.dims) != count_of(out) && count_of(b.dims) != count_of(out)) a = broadcast_to(c, a, out);
  c.emit("select", {{"a", a.name}, {"b", b.name}, {"cond", cond.name}});
}

void emit_cast(EmitContext& c) {
  MilValue x = c.input(0);
  const MilType to = c.output_type(0);
  // When the types already match, an identity is emitted instead of a cast.
  if (x.type == to) return c.emit("identity", {{"x", x.name}});
  c.emit("cast", {{"dtype", L::string_literal(mil_type_name(to))}, {"x", x.name}});
}

// Identity, and Dropout at inference: its mask keeps everything.
void emit_identity(EmitContext& c) { c.emit("identity", {{"x", c.input(0).name}}); }

// Dropout passes its input through and keeps every element in the mask,
// except in training mode with a ratio above 0, which draws random numbers.
void emit_dropout(EmitContext& c) {
  // training_mode and ratio must be constants when given, and ratio defaults to 0.5 when absent.
  const Tensor* training = c.has_input(2) ? &c.constant_input(2, "training_mode") : nullptr;
  if (training && training->values.at(0) != 0) {
    const double ratio = c.has_input(1) ? c.constant_input(1, "ratio").values.at(0) : 0.5;
    // Training mode with ratio 0 passes everything through and is accepted, while any other ratio
    // is refused.
    if (ratio != 0) c.bad_attribute("training_mode", "true with a ratio above 0");
  }
  c.emit("identity", {{"x", c.input(0).name}});
  if (!c.has_output(1)) return;
  // When the mask output is requested, it is all true, with the mask output's own dims.
  c.emit("fill", {{"shape", L::ints_literal(c.output_dims(1))}, {"value", L::bool_literal(true)}}, 1);
}

void emit_clip(EmitContext& c) {
  MilValue x = c.input(0);
  const Tensor* lo = c.has_input(1) ? &c.constant_input(1, "min") : nullptr;
  const Tensor* hi = c.has_input(2) ? &c.constant_input(2, "max") : nullptr;
  // From opset 11 on, min and max come as optional inputs, which is the only form read here.
  if (c.opset() < 11) c.fail("Clip before opset 11 is converted first");
  // MIL clip is used only for fp16 with both bounds and min < max. Equal or reversed bounds, a
  // single bound or another type take maximum then minimum, so min >= max yields max everywhere.
  if (x.type == MilType::fp16 && lo && hi && lo->values.at(0) < hi->values.at(0)) {
    return c.emit("clip", {{"alpha", L::float_literal(MilType::fp32, lo->values[0])},
                           {"beta", L::float_literal(MilType::fp32, hi->values[0])},
                           {"x", x.name}});
  }
  MilValue v = x;
  if (lo) v = c.temp("maximum", x.type, x.dims, {{"x", v.name}, {"y", scalar(c, x.type, lo->values.at(0)).name}});
  if (hi) v = c.temp("minimum", x.type, x.dims, {{"x", v.name}, {"y", scalar(c, x.type, hi->values.at(0)).name}});
  c.emit("identity", {{"x", v.name}});
}

Handler alpha_activation(const std::string& mil_op, const char* attr, float fallback) {
  return [mil_op, attr, fallback](EmitContext& c) {
    c.emit(mil_op, {{"alpha", L::float_literal(MilType::fp32, attr_float(c.node(), attr, fallback))},
                    {"x", c.input(0).name}});
  };
}

void emit_selu(EmitContext& c) {
  MilValue x = c.input(0);
  // The defaults are the usual SELU constants, written as exact float values.
  const float alpha = attr_float(c.node(), "alpha", 1.67326319217681884765625f);
  const float gamma = attr_float(c.node(), "gamma", 1.05070102214813232421875f);
  MilValue e = c.temp("elu", x.type, x.dims, {{"alpha", L::float_literal(MilType::fp32, alpha)}, {"x", x.name}});
  // selu(x) = gamma * elu(x, alpha).
  c.emit("mul", {{"x", e.name}, {"y", scalar(c, x.type, gamma).name}});
}

void emit_hard_sigmoid(EmitContext& c) {
  // The alpha and beta attributes, defaulting to 0.2 and 0.5, pass straight through to
  // sigmoid_hard.
  c.emit("sigmoid_hard", {{"alpha", L::float_literal(MilType::fp32, attr_float(c.node(), "alpha", 0.2f))},
                          {"beta", L::float_literal(MilType::fp32, attr_float(c.node(), "beta", 0.5f))},
                          {"x", c.input(0).name}});
}

void emit_hard_swish(EmitContext& c) {
  MilValue x = c.input(0);
  // Hard swish is x * clamp(x / 6 + 1/2, 0, 1), expressed as sigmoid_hard with alpha 1/6 and beta
  // 1/2.
  MilValue h = c.temp("sigmoid_hard", x.type, x.dims,
                      {{"alpha", L::float_literal(MilType::fp32, 1.0 / 6.0)},
                       {"beta", L::float_literal(MilType::fp32, 0.5)},
                       {"x", x.name}});
  c.emit("mul", {{"x", x.name}, {"y", h.name}});
}

void emit_thresholded_relu(EmitContext& c) {
  MilValue x = c.input(0);
  MilValue alpha = scalar(c, x.type, attr_float(c.node(), "alpha", 1.0f));
  // The comparison is strict, so x equal to alpha gives 0.
  MilValue keep = c.temp("greater", MilType::boolean, x.dims, {{"x", x.name}, {"y", alpha.name}});
  c.emit("select", {{"a", x.name}, {"b", scalar(c, x.type, 0).name}, {"cond", keep.name}});
}

void emit_prelu(EmitContext& c) {
  MilValue x = c.input(0), slope = c.input(1);
  const Dims& out = c.output_dims(0);
  // Negative x takes x * slope and everything else keeps x. The product is declared with the
  // output dims, because the slope may broadcast.
  MilValue neg = c.temp("less", MilType::boolean, x.dims, {{"x", x.name}, {"y", scalar(c, x.type, 0).name}});
  MilValue scaled = c.temp("mul", x.type, out, {{"x", x.name}, {"y", slope.name}});
  c.emit("select", {{"a", scaled.name}, {"b", x.name}, {"cond", neg.name}});
}

void emit_gelu(EmitContext& c) {
  const std::string approximate = attr_string(c.node(), "approximate", "none");
  if (approximate != "none" && approximate != "tanh") c.bad_attribute("approximate", approximate);
  // Only none and tanh are accepted. tanh selects the tanh approximation and none the exact form.
  c.emit("gelu", {{"mode", L::string_literal(approximate == "tanh" ? "TANH_APPROXIMATION" : "EXACT")},
                  {"x", c.input(0).name}});
}

void emit_celu(EmitContext& c) {
  MilValue x = c.input(0);
  const float alpha = attr_float(c.node(), "alpha", 1.0f);
  // celu(x) = alpha * elu(x / alpha, 1). For example, alpha 2 and x -2 give elu(-1) = e^-1 - 1 ≈
  // -0.632, then times 2 ≈ -1.264.
  MilValue s = c.temp("mul", x.type, x.dims, {{"x", x.name}, {"y", scalar(c, x.type, 1.0 / alpha).name}});
  MilValue e = c.temp("elu", x.type, x.dims, {{"alpha", L::float_literal(MilType::fp32, 1.0)}, {"x", s.name}});
  c.emit("mul", {{"x", e.name}, {"y", scalar(c, x.type, alpha).name}});
}

}  // namespace vorn::onnx_import
