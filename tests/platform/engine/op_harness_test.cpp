// Every operation through the harness: its program text compiled, written,
// loaded and run on both kernel paths against float64.
#include <algorithm>
#include <numeric>

#include "platform/engine/op_harness.h"

namespace vorn::neural_engine::test {
namespace {

// The logistic function in float64, also used by the silu and sigmoid-approximated gelu
// references. For very negative x, exp(-x) becomes infinity and the result 0.
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

TEST(OpHarness, UnaryFunctions) {
  // Each entry pairs an op with its argument text and a float64 reference. rsqrt's x + 0.0 turns
  // -0.0 into +0.0, so the reference gives +inf at both zeros instead of -inf for -0.0. log's
  // reference adds the same 0.5 the program passes as epsilon.
  const HarnessCase cases[] = {
      unary_case("exp", "", [](double x) { return std::exp(x); }),
      unary_case("tanh", "", [](double x) { return std::tanh(x); }),
      unary_case("sigmoid", "", sigmoid),
      unary_case("relu", "", [](double x) { return std::max(x, 0.0); }),
      unary_case("rsqrt", "", [](double x) { return 1 / std::sqrt(x + 0.0); }),
      unary_case("sqrt", "", [](double x) { return std::sqrt(x); }),
      // log adds its epsilon first: x = -0.5 gives -inf, below it NaN.
      unary_case("log", "epsilon = fp16(0.5)", [](double x) { return std::log(x + 0.5); }),
      unary_case("tan", "", [](double x) { return std::tan(x); }),
  };
  for (const HarnessCase& c : cases) run_case(c);
}

// x [3, 5, 37] with y [5, 1] broadcast along the last axis: one fp32 operation rounded once.
TEST(OpHarness, BinaryArithmetic) {
  // Captureless lambdas convert to the plain function pointers this table holds.
  const std::pair<const char*, double (*)(double, double)> ops[] = {
      {"add", [](double x, double y) { return x + y; }},
      {"sub", [](double x, double y) { return x - y; }},
      {"mul", [](double x, double y) { return x * y; }},
      {"maximum", [](double x, double y) { return std::max(x, y); }},
      {"minimum", [](double x, double y) { return std::min(x, y); }},
  };
  for (const auto& [op, f] : ops) {
    HarnessCase c;
    c.op = op;
    // y [5, 1] broadcasts against x's last two axes, so each y value covers one whole run of 37
    // along the last axis.
    c.inputs = {tensor("x", "fp16", {3, 5, 37}), tensor("y", "fp16", {5, 1})};
    c.outputs = {tensor("z", "fp16", {3, 5, 37})};
    c.body = std::string("        tensor<fp16, [3, 5, 37]> z = ") + op + "(x = x, y = y)[name = string(\"z\")];\n";
    // The init-capture copies the pointer out of the structured binding, which a plain capture
    // could not name before C++20.
    c.reference = [f = f](const Tensors& in) {
      std::vector<double> z;
      // (i / 37) % 5 is x's axis-1 coordinate, which picks y's row. i = 100 lies in run 100 / 37 =
      // 2, so it uses y[2]. i = 200 lies in run 5, which is row 0 of the second batch, so it uses
      // y[0].
      for (size_t i = 0; i < in[0].size(); ++i) z.push_back(f(in[0][i], in[1][(i / 37) % 5]));
      return Tensors{z};
    };
    run_case(c);
  }
  run_case(unary_case("abs", "", [](double x) { return std::fabs(x); }));
  run_case(unary_case("square", "", [](double x) { return x * x; }));
}

// x times the normal CDF, written with erfc. For large negative x, 1 + erf(x / sqrt 2) would
// cancel to 0 in float64, while erfc(-x / sqrt 2) keeps the small tail.
double gelu_exact(double x) { return 0.5 * x * std::erfc(-x / std::sqrt(2.0)); }

TEST(OpHarness, Activations) {
  // pi to double precision, for the tanh approximation's sqrt(2 / pi).
  const double pi = 3.14159265358979323846;
  // alpha and beta written as fp16 constants hold these values exactly.
  const HarnessCase cases[] = {
      unary_case("gelu", "", gelu_exact, 8),
      unary_case("gelu", "mode = string(\"EXACT\")", gelu_exact, 8),
      unary_case("gelu", "mode = string(\"TANH_APPROXIMATION\")",
                 [&](double x) { return 0.5 * x * (1 + std::tanh(std::sqrt(2 / pi) * (x + 0.044715 * x * x * x))); },
                 8, 1, 1e-3),
      unary_case("gelu", "mode = string(\"SIGMOID_APPROXIMATION\")",
                 [](double x) { return x * sigmoid(1.702 * x); }, 8),
      unary_case("silu", "", [](double x) { return x * sigmoid(x); }, 12),
      unary_case("erf", "", [](double x) { return std::erf(x); }, 3),
      unary_case("softplus", "", [](double x) { return std::log1p(std::exp(x)); }, 20),
      unary_case("softsign", "", [](double x) { return x / (1 + std::fabs(x)); }, 10),
      unary_case("relu6", "", [](double x) { return std::min(std::max(x, 0.0), 6.0); }, 10),
      unary_case("clamped_relu", "alpha = fp16(0.25), beta = fp16(3.5)",
                 [](double x) { return x >= 0 ? std::min(3.5, x) : std::min(3.5, 0.25 * x); }, 8),
      unary_case("thresholded_relu", "alpha = fp16(0.5)", [](double x) { return x >= 0.5 ? x : 0.0; }),
      unary_case("sigmoid_hard", "alpha = fp16(0.25), beta = fp16(0.5)",
                 [](double x) { return std::min(std::max(0.25 * x + 0.5, 0.0), 1.0); }, 6),
      unary_case("scaled_tanh", "alpha = fp16(1.5), beta = fp16(0.75)",
                 [](double x) { return 1.5 * std::tanh(0.75 * x); }),
      unary_case("linear_activation", "alpha = fp16(-1.25), beta = fp16(0.5)",
                 [](double x) { return -1.25 * x + 0.5; }, 4, 1, 1e-3),
      unary_case("inverse", "", [](double x) { return 1 / (x + double(half_to_float(float_to_half(1e-4f)))); },
                 4, 1),
      unary_case("inverse", "epsilon = fp16(0.5)", [](double x) { return 1 / (x + 0.5); }, 4, 1),
      unary_case("threshold", "alpha = fp16(-0.5)", [](double x) { return std::max(x, -0.5); }),
      unary_case("leaky_relu", "alpha = fp16(0.125)", [](double x) { return x >= 0 ? x : 0.125 * x; }),
      unary_case("clip", "alpha = fp16(-1.5), beta = fp16(2.25)",
                 [](double x) { return std::min(std::max(x, -1.5), 2.25); }),
  };
  // The inverse case without arguments expects the program to add 1e-4 as rounded to fp16. The
  // case with epsilon 0.5 adds exactly 0.5.
  for (const HarnessCase& c : cases) run_case(c);
}

TEST(OpHarness, RoundingAndFurtherFunctions) {
  // round's reference is nearbyint in the default rounding mode, so ties go to the even neighbour
  // (2.5 gives 2). sign's (x > 0) - (x < 0) gives 0 for both zeros.
  const HarnessCase cases[] = {
      unary_case("floor", "", [](double x) { return std::floor(x); }, 40),
      unary_case("ceil", "", [](double x) { return std::ceil(x); }, 40),
      unary_case("round", "", [](double x) { return std::nearbyint(x); }, 40),
      unary_case("sign", "", [](double x) { return double((x > 0) - (x < 0)); }),
      unary_case("exp2", "", [](double x) { return std::exp2(x); }, 14),
      unary_case("asin", "", [](double x) { return std::asin(x); }, 1),
      unary_case("acos", "", [](double x) { return std::acos(x); }, 1),
      unary_case("atanh", "", [](double x) { return std::atanh(x); }, 1),
      unary_case("sinh", "", [](double x) { return std::sinh(x); }, 12),
      unary_case("cosh", "", [](double x) { return std::cosh(x); }, 12),
  };
  for (const HarnessCase& c : cases) run_case(c);
}

// Every fp16 value, both zeros, subnormals, infinities and NaN, through the
// activations with a vector form: within one fp16 ulp of float64, NaN where
// float64 gives NaN and infinities of the right sign.
TEST(OpHarness, ActivationsOverEveryFp16Value) {
  // Every one of the 65536 fp16 bit patterns, decoded to double in bit order, filling [256, 256]
  // exactly.
  std::vector<double> every;
  for (uint32_t bits = 0; bits < 0x10000; ++bits) every.push_back(half_to_float(uint16_t(bits)));
  // Written as log1p(exp(-|x|)) + max(x, 0) so exp never overflows. x = 65504 gives 65504 where
  // log1p(exp(x)) would give infinity, and x = -inf gives log1p(0) + 0 = 0.
  auto softplus = [](double x) { return std::log1p(std::exp(-std::fabs(x))) + std::max(x, 0.0); };
  // NaN passes through unchanged here, where (x > 0) - (x < 0) alone would give 0.
  auto sign = [](double x) { return std::isnan(x) ? x : double((x > 0) - (x < 0)); };
  // Returns NaN for NaN explicitly instead of relying on how std::max orders its comparison.
  auto relu = [](double x) { return std::isnan(x) ? x : std::max(x, 0.0); };
  const HarnessCase cases[] = {
      unary_case("gelu", "mode = string(\"EXACT\")", gelu_exact),
      unary_case("erf", "", [](double x) { return std::erf(x); }),
      unary_case("silu", "", [](double x) { return x / (1 + std::exp(-x)); }),
      unary_case("softplus", "", softplus),
      unary_case("elu", "alpha = fp16(0.5)", [](double x) { return x > 0 ? x : 0.5 * std::expm1(x); }),
      unary_case("sinh", "", [](double x) { return std::sinh(x); }),
      unary_case("cosh", "", [](double x) { return std::cosh(x); }),
      unary_case("tanh", "", [](double x) { return std::tanh(x); }),
      unary_case("sigmoid", "", sigmoid),
      unary_case("exp", "", [](double x) { return std::exp(x); }),
      unary_case("exp2", "", [](double x) { return std::exp2(x); }),
      unary_case("sin", "", [](double x) { return std::sin(x); }),
      unary_case("cos", "", [](double x) { return std::cos(x); }),
      unary_case("atan", "", [](double x) { return std::atan(x); }),
      unary_case("round", "", [](double x) { return std::nearbyint(x); }),
      unary_case("sign", "", sign),
      unary_case("relu", "", relu),
  };
  // Each case is taken by value so its shapes, input values and body can be replaced.
  for (HarnessCase c : cases) {
    c.label += " every fp16 value";
    c.inputs[0].shape = c.outputs[0].shape = {256, 256};
    c.inputs[0].values = every;
    // The declaration before "y = " is replaced by the [256, 256] type, and the call text after it
    // is kept.
    c.body = "        tensor<fp16, [256, 256]> y = " + c.body.substr(c.body.find("y = ") + 4);
    run_case(c);
  }
}

// Every 16th fp16 value (each binade of both signs, subnormals, zeros,
// infinities, NaN) and every value beside tan's poles at +-pi/2 and +-3pi/2:
// log of negative values and of zero, tan next to its poles and for
// arguments up to 65504.
TEST(OpHarness, LogAndTanOverASweepOfFp16) {
  // Every 16th pattern gives 4096 values. With the 64 pole neighbours added below, 4160 values
  // fill [65, 64].
  std::vector<double> values;
  for (uint32_t bits = 0; bits < 0x10000; bits += 16) values.push_back(half_to_float(uint16_t(bits)));
  // Both signs of both pole starts, 16 consecutive patterns each: 2 × 2 × 16 = 64 values.
  for (uint32_t sign : {0x0000u, 0x8000u})
    for (uint32_t pole : {0x3E40u, 0x44B0u})  // 1.5625 and 4.6875, 16 values on
      for (uint32_t k = 0; k < 16; ++k) values.push_back(half_to_float(uint16_t(sign | (pole + k))));
  const HarnessCase cases[] = {
      unary_case("log", "", [](double x) { return std::log(x); }),  // the default epsilon is 0 in fp16
      unary_case("tan", "", [](double x) { return std::tan(x); }),
  };
  for (HarnessCase c : cases) {
    c.label += " fp16 sweep";
    c.inputs[0].shape = c.outputs[0].shape = {65, 64};
    c.inputs[0].values = values;
    c.body = "        tensor<fp16, [65, 64]> y = " + c.body.substr(c.body.find("y = ") + 4);
    run_case(c);
  }
}

// Values that hit the edges: ties of round, NaN and signed zeros, mod's signs.
TEST(OpHarness, EdgeValues) {
  // NaN stays NaN; infinities keep their sign, or are clipped; sqrt of a negative value is NaN.
  const std::vector<double> specials = {NAN, INFINITY, -INFINITY, 0.0, -0.0, 65504, -65504, 0x1p-24,
                                        -0x1p-24, 1.5, -1.5, 2.25, -2.25, 3, -3, 0.01};
  // 0.01 has no exact fp16 form, so the reference uses the value the fp16 constant actually holds.
  const double alpha = half_to_float(float_to_half(0.01f));
  const HarnessCase edges[] = {
      unary_case("leaky_relu", "alpha = fp16(0.01)", [=](double x) { return x >= 0 ? x : alpha * x; }),
      unary_case("clip", "alpha = fp16(-1.5), beta = fp16(2.25)",
                 [](double x) { return std::isnan(x) ? x : std::min(std::max(x, -1.5), 2.25); }),
      unary_case("identity", "", [](double x) { return x; }),
      unary_case("sqrt", "", [](double x) { return std::sqrt(x); }),
  };
  // The sixteen specials fill the [16] shape each case is given.
  for (HarnessCase c : edges) {
    c.label += " edge values";
    c.inputs[0].shape = c.outputs[0].shape = {16};
    c.inputs[0].values = specials;
    c.body = "        tensor<fp16, [16]> y = " + c.body.substr(c.body.find("y = ") + 4);
    run_case(c);
  }

  // Ties go to even: 0.5 gives 0, 1.5 gives 2, 2.5 gives 2, -2.5 gives -2 and -0.5 gives -0. 3.49
  // rounds down and -0.0 keeps its sign.
  HarnessCase r = unary_case("round", "", [](double x) { return std::nearbyint(x); });
  r.inputs[0].shape = {8};
  r.inputs[0].values = {0.5, 1.5, 2.5, -2.5, -0.5, 3.49, -0.0, 1e4};
  r.outputs[0].shape = {8};
  r.body = "        tensor<fp16, [8]> y = round(x = x)[name = string(\"y\")];\n";
  run_case(r);

  HarnessCase m;
  m.op = "mod";
  // x spans range 50 and is checked against one divisor per run of 37. One divisor is 0.
  m.inputs = {tensor("x", "fp16", {3, 5, 37}, {}, 50), tensor("y", "fp16", {5, 1}, {3, -3, 0.75, -7.5, 0})};
  m.outputs = {tensor("z", "fp16", {3, 5, 37})};
  m.body = "        tensor<fp16, [3, 5, 37]> z = mod(x = x, y = y)[name = string(\"z\")];\n";
  m.reference = [](const Tensors& in) {
    std::vector<double> z;
    for (size_t i = 0; i < in[0].size(); ++i) {
      double x = in[0][i], y = in[1][(i / 37) % 5];
      // fmod keeps the sign of x, so the next step moves the result to the sign of y (floor
      // modulo).
      double r = std::fmod(x, y);
      // x = -7, y = 3 gives -1 + 3 = 2; x = 7, y = -3 gives 1 - 3 = -2. With y = 0, fmod gives
      // NaN, and since NaN < 0 and 0 < 0 are both false, NaN stays.
      if (r != 0 && ((r < 0) != (y < 0))) r += y;
      z.push_back(r);
    }
    return Tensors{z};
  };
  // x - floor(x/y)*y is exact in fp32 for these magnitudes.
  run_case(m);

  // The copy keeps the op "mod" and replaces the dtype, divisors, body and reference.
  HarnessCase mi = m;
  mi.label = "int32";
  mi.inputs = {tensor("x", "int32", {3, 5, 37}, {}, 50), tensor("y", "int32", {5, 1}, {3, -3, 7, -8, 0})};
  mi.outputs = {tensor("z", "int32", {3, 5, 37})};
  mi.body = "        tensor<int32, [3, 5, 37]> z = mod(x = x, y = y)[name = string(\"z\")];\n";
  mi.reference = [](const Tensors& in) {
    std::vector<double> z;
    for (size_t i = 0; i < in[0].size(); ++i) {
      int64_t x = int64_t(in[0][i]), y = int64_t(in[1][(i / 37) % 5]);
      // A zero divisor is expected to give 0, and the guard keeps the reference's own % away from
      // it. C++ % truncates, so -7 % 3 is -1, which the next line turns into 2.
      int64_t r = y == 0 ? 0 : x % y;
      if (r != 0 && ((r < 0) != (y < 0))) r += y;
      z.push_back(double(r));
    }
    return Tensors{z};
  };
  run_case(mi);

  HarnessCase e;
  e.op = "exp2";
  e.label = "int32";
  // Negative exponents are expected to give 0 in int32, and 2^30 = 1073741824 is the largest
  // result, inside int32.
  e.inputs = {tensor("x", "int32", {6}, {0, 1, 10, 30, -1, -3})};
  e.outputs = {tensor("y", "int32", {6})};
  e.body = "        tensor<int32, [6]> y = exp2(x = x)[name = string(\"y\")];\n";
  e.reference = [](const Tensors&) { return Tensors{{1, 2, 1024, 1073741824, 0, 0}}; };
  run_case(e);
}

// alpha and beta per channel (axis 1).
TEST(OpHarness, ChannelParameters) {
  // One alpha and one beta per channel. The text constants below spell the same numbers.
  const std::vector<double> alpha = {0.25, -0.5, 2, 0.125}, beta = {1, 0.5, -2, 3};
  const std::string alpha_text = "tensor<fp16, [4]>([0.25, -0.5, 2, 0.125])";
  const std::string beta_text = "tensor<fp16, [4]>([1, 0.5, -2, 3])";
  for (int rank = 3; rank <= 4; ++rank) {
    std::vector<int64_t> shape = rank == 3 ? std::vector<int64_t>{2, 4, 70} : std::vector<int64_t>{2, 4, 6, 11};
    // Elements per channel within one batch: 2 * 4 * 70 / 8 = 70 at rank 3, and 2 * 4 * 6 * 11 / 8
    // = 66 at rank 4.
    int64_t inner = element_count(shape) / (shape[0] * 4);
    HarnessCase sp;
    sp.op = "softplus_parametric";
    sp.label = "rank " + std::to_string(rank);
    sp.inputs = {tensor("x", "fp16", shape, {}, 6)};
    sp.outputs = {tensor("y", "fp16", shape)};
    sp.body = "        " + tensor_type("fp16", shape) + " y = softplus_parametric(alpha = " + alpha_text +
              ", beta = " + beta_text + ", x = x)[name = string(\"y\")];\n";
    sp.reference = [=](const Tensors& in) {
      std::vector<double> y;
      for (size_t i = 0; i < in[0].size(); ++i) {
        // Channel of element i. At rank 4, i = 200 gives 200 / 66 = 3 and 3 % 4 = 3.
        size_t ch = (i / size_t(inner)) % 4;
        y.push_back(alpha[ch] * std::log1p(std::exp(beta[ch] * in[0][i])));
      }
      return Tensors{y};
    };
    sp.ulps = 2;  // beta * x is rounded to fp32 first
    run_case(sp);
    // prelu reuses the rank-4 case's inputs and shapes, replacing its op, body, reference and
    // tolerance.
    if (rank == 4) {
      HarnessCase pr = sp;
      pr.op = "prelu";
      pr.body = "        " + tensor_type("fp16", shape) + " y = prelu(alpha = " + alpha_text +
                ", x = x)[name = string(\"y\")];\n";
      pr.reference = [=](const Tensors& in) {
        std::vector<double> y;
        for (size_t i = 0; i < in[0].size(); ++i) {
          double x = in[0][i];
          // Zero and negative x are scaled by their channel's alpha.
          y.push_back(x > 0 ? x : alpha[(i / size_t(inner)) % 4] * x);
        }
        return Tensors{y};
      };
      pr.ulps = 0.5;
      run_case(pr);
    }
  }
}


namespace movement {

// 1, 2, ..., n as doubles.
std::vector<double> iota(size_t n) {
  std::vector<double> v(n);
  std::iota(v.begin(), v.end(), 1.0);
  return v;
}

// A case over one fp16 input x holding 1, 2, 3... (exact in fp16).
HarnessCase moved(const std::string& op, const std::vector<int64_t>& x, const std::string& statement,
                  const std::vector<HarnessTensor>& outputs, std::function<Tensors(const std::vector<double>&)> ref) {
  HarnessCase c;
  c.op = op;
  c.label = statement;
  c.inputs = {tensor("x", "fp16", x, iota(size_t(element_count(x))))};
  c.outputs = outputs;
  // The statement is the whole body, so it may declare several results or use the parenthesised
  // form.
  c.body = "        " + statement + "\n";
  // Only the first input reaches ref; cases with more inputs set their own reference.
  c.reference = [ref](const Tensors& in) { return ref(in[0]); };
  // Exact comparison, since movement ops only copy values.
  c.ulps = 0;
  return c;
}

// Element of x [A, B, C] at (a, b, c).
double at3(const std::vector<double>& x, const std::vector<int64_t>& s, int64_t a, int64_t b, int64_t c) {
  // Row-major index into x [A, B, C]; s[0] is not used.
  return x[size_t((a * s[1] + b) * s[2] + c)];
}

}  // namespace movement

TEST(OpHarness, SplitGivesSeveralResults) {
  using namespace movement;
  const std::vector<int64_t> s = {4, 6, 10};
  // Rows from .. from + len - 1 of axis 1 for every a and c, so piece(3, 3) is x[:, 3:6, :].
  auto piece = [s](int64_t from, int64_t len) {
    return [=](const std::vector<double>& x) {
      std::vector<double> y;
      for (int64_t a = 0; a < s[0]; ++a)
        for (int64_t b = from; b < from + len; ++b)
          for (int64_t c = 0; c < s[2]; ++c) y.push_back(at3(x, s, a, b, c));
      return y;
    };
  };
  // Sizes 1, 2 and 3 along axis -2 (axis 1 at rank 3) start at rows 0, 1 and 3.
  run_case(moved("split", s,
                 "tensor<fp16, [4, 1, 10]> a, tensor<fp16, [4, 2, 10]> b, tensor<fp16, [4, 3, 10]> c = split("
                 "axis = int32(-2), split_sizes = tensor<int32, [3]>([1, 2, 3]), x = x)[name = string(\"s\")];",
                 {tensor("a", "fp16", {4, 1, 10}), tensor("b", "fp16", {4, 2, 10}), tensor("c", "fp16", {4, 3, 10})},
                 [=](const std::vector<double>& x) { return Tensors{piece(0, 1)(x), piece(1, 2)(x), piece(3, 3)(x)}; }));
  // The parenthesised form, equal pieces, and only the second result returned.
  run_case(moved("split", s,
                 "(tensor<fp16, [4, 3, 10]> p, tensor<fp16, [4, 3, 10]> q) = split(axis = int32(1), num_splits = "
                 "int32(2), x = x)[name = string(\"s\")];",
                 {tensor("q", "fp16", {4, 3, 10})},
                 [=](const std::vector<double>& x) { return Tensors{piece(3, 3)(x)}; }));
}

TEST(OpHarness, ReshapingAndReordering) {
  using namespace movement;
  const std::vector<int64_t> s = {2, 3, 4};
  // squeeze, expand_dims and flatten2d keep row-major order, so the data comes back unchanged.
  auto same = [](const std::vector<double>& x) { return Tensors{x}; };
  run_case(moved("squeeze", {2, 1, 3, 1},
                 "tensor<fp16, [2, 3]> y = squeeze(axes = tensor<int32, [2]>([1, -1]), x = x)[name = string(\"y\")];",
                 {tensor("y", "fp16", {2, 3})}, same));
  run_case(moved("squeeze", {2, 1, 3, 1}, "tensor<fp16, [2, 3]> y = squeeze(x = x)[name = string(\"y\")];",
                 {tensor("y", "fp16", {2, 3})}, same));
  run_case(moved("expand_dims", {2, 3},
                 "tensor<fp16, [1, 2, 3, 1]> y = expand_dims(axes = tensor<int32, [2]>([0, -1]), x = x)"
                 "[name = string(\"y\")];",
                 {tensor("y", "fp16", {1, 2, 3, 1})}, same));
  // flatten2d at axis -1 folds [2, 3] into 6 rows of the last axis's 4.
  run_case(moved("flatten2d", s, "tensor<fp16, [6, 4]> y = flatten2d(axis = int32(-1), x = x)[name = string(\"y\")];",
                 {tensor("y", "fp16", {6, 4})}, same));
  // Axis 0 is flipped once and axis 2 twice, so only axis 0 changes and a becomes 1 - a.
  run_case(moved("reverse", s,
                 "tensor<fp16, [2, 3, 4]> y = reverse(axes = tensor<int32, [3]>([0, -1, 2]), x = x)"
                 "[name = string(\"y\")];",  // -1 and 2 name one axis twice: it flips back
                 {tensor("y", "fp16", s)}, [=](const std::vector<double>& x) {
                   std::vector<double> y;
                   for (int64_t a = 0; a < 2; ++a)
                     for (int64_t b = 0; b < 3; ++b)
                       for (int64_t c = 0; c < 4; ++c) y.push_back(at3(x, s, 1 - a, b, c));
                   return Tensors{y};
                 }));
  // reps [2, 1, 3] on [2, 3, 4] give [4, 3, 12]. Each output coordinate reads x at a % 2 and c %
  // 4.
  run_case(moved("tile", s,
                 "tensor<fp16, [4, 3, 12]> y = tile(reps = tensor<int32, [3]>([2, 1, 3]), x = x)[name = string(\"y\")];",
                 {tensor("y", "fp16", {4, 3, 12})}, [=](const std::vector<double>& x) {
                   std::vector<double> y;
                   for (int64_t a = 0; a < 4; ++a)
                     for (int64_t b = 0; b < 3; ++b)
                       for (int64_t c = 0; c < 12; ++c) y.push_back(at3(x, s, a % 2, b, c % 4));
                   return Tensors{y};
                 }));
  // begin -2 on an axis of 3 is 1, and size -1 runs to the end, so axis 1 takes 1 and 2. Axis 2
  // takes 1, 2, 3 (begin 1, size 3).
  run_case(moved("slice_by_size", s,
                 "tensor<fp16, [1, 2, 3]> y = slice_by_size(begin = tensor<int32, [3]>([1, -2, 1]), size = "
                 "tensor<int32, [3]>([1, -1, 3]), x = x)[name = string(\"y\")];",
                 {tensor("y", "fp16", {1, 2, 3})}, [=](const std::vector<double>& x) {
                   std::vector<double> y;
                   for (int64_t b = 1; b < 3; ++b)
                     for (int64_t c = 1; c < 4; ++c) y.push_back(at3(x, s, 1, b, c));
                   return Tensors{y};
                 }));
  // Built with no reference. A second input z is added below and the reference set there.
  HarnessCase st = moved("stack", s,
                         "tensor<fp16, [2, 3, 3, 4]> y = stack(axis = int32(-3), values = (x, z, x))"
                         "[name = string(\"y\")];",
                         {tensor("y", "fp16", {2, 3, 3, 4})}, nullptr);
  st.inputs.push_back(tensor("z", "fp16", s));
  // Axis -3 of the rank-4 result is axis 1. So each batch a gets x, z, x in turn, each a run of
  // 12, and in[1] is z.
  st.reference = [=](const Tensors& in) {
    std::vector<double> y;
    for (int64_t a = 0; a < 2; ++a)
      for (int64_t k = 0; k < 3; ++k)
        for (int64_t i = 0; i < 12; ++i) y.push_back(in[k == 1 ? 1 : 0][size_t(a * 12 + i)]);
    return Tensors{y};
  };
  run_case(st);
}

// The worked example of the reorganisation: C = 8, H = 1, W = 2, channel k holding 2k+1, 2k+2.
TEST(OpHarness, DepthAndSpace) {
  using namespace movement;
  // Channel k of x holds 2k+1 and 2k+2. The leading 1, 5, 2, 6 are channels 0 and 2 at width 0,
  // then the same channels at width 1.
  run_case(moved("depth_to_space", {1, 8, 1, 2},
                 "tensor<fp16, [1, 2, 2, 4]> y = depth_to_space(block_size = int32(2), x = x)[name = string(\"y\")];",
                 {tensor("y", "fp16", {1, 2, 2, 4})}, [](const std::vector<double>&) {
                   return Tensors{{1, 5, 2, 6, 9, 13, 10, 14, 3, 7, 4, 8, 11, 15, 12, 16}};
                 }));
  // pixel_shuffle pairs channels 0 and 1 along the width instead, so its first row is 1, 3, 2, 4.
  run_case(moved("pixel_shuffle", {1, 8, 1, 2},
                 "tensor<fp16, [1, 2, 2, 4]> y = pixel_shuffle(upscale_factor = int32(2), x = x)[name = string(\"y\")];",
                 {tensor("y", "fp16", {1, 2, 2, 4})}, [](const std::vector<double>&) {
                   return Tensors{{1, 3, 2, 4, 5, 7, 6, 8, 9, 11, 10, 12, 13, 15, 14, 16}};
                 }));
  // space_to_depth undoes depth_to_space.
  run_case(moved("space_to_depth", {1, 2, 2, 4},
                 "tensor<fp16, [1, 8, 1, 2]> y = space_to_depth(block_size = int32(2), x = x)[name = string(\"y\")];",
                 {tensor("y", "fp16", {1, 8, 1, 2})}, [](const std::vector<double>& x) {
                   // The depth_to_space permutation read backwards: output element order[i] - 1
                   // receives x[i].
                   const int order[16] = {1, 5, 2, 6, 9, 13, 10, 14, 3, 7, 4, 8, 11, 15, 12, 16};
                   std::vector<double> y(16);
                   for (int i = 0; i < 16; ++i) y[size_t(order[i] - 1)] = x[size_t(i)];
                   return Tensors{y};
                 }));
}

TEST(OpHarness, PadModes) {
  using namespace movement;
  // pad [1, 1, 2, 2] adds one row on each side of axis 0 and two columns on each side of axis 1,
  // giving [4, 7]. reflect mirrors without repeating the edge (4 5 6 becomes 6 5 4 5 6 5 4);
  // replicate repeats it.
  const std::pair<const char*, std::vector<double>> modes[] = {
      {"constant", {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"reflect", {6, 5, 4, 5, 6, 5, 4, 3, 2, 1, 2, 3, 2, 1, 6, 5, 4, 5, 6, 5, 4, 3, 2, 1, 2, 3, 2, 1}},
      {"replicate", {1, 1, 1, 2, 3, 3, 3, 1, 1, 1, 2, 3, 3, 3, 4, 4, 4, 5, 6, 6, 6, 4, 4, 4, 5, 6, 6, 6}},
  };
  for (const auto& [mode, want] : modes) {
    std::vector<double> expected = want;
    run_case(moved("pad", {2, 3},
                   std::string("tensor<fp16, [4, 7]> y = pad(mode = string(\"") + mode +
                       "\"), pad = tensor<int32, [4]>([1, 1, 2, 2]), x = x)[name = string(\"y\")];",
                   {tensor("y", "fp16", {4, 7})}, [expected](const std::vector<double>&) { return Tensors{expected}; }));
  }
  // Only the last axis padded, with a constant of its own.
  run_case(moved("pad", {2, 3},
                 "tensor<fp16, [2, 4]> y = pad(constant_val = fp16(-1.5), pad = tensor<int32, [2]>([0, 1]), x = x)"
                 "[name = string(\"y\")];",
                 {tensor("y", "fp16", {2, 4})},
                 [](const std::vector<double>&) { return Tensors{{1, 2, 3, -1.5, 4, 5, 6, -1.5}}; }));
}

TEST(OpHarness, GatherFamily) {
  using namespace movement;
  // Each gather case uses x = 1, 2, 3..., passes the indices as a second int32 input i, and
  // compares against a fixed expected result.
  auto gathered = [](const std::string& op, const std::string& statement, std::vector<int64_t> x,
                     std::vector<int64_t> idx_shape, std::vector<double> idx, std::vector<int64_t> out,
                     std::vector<double> want) {
    HarnessCase c = moved(op, x, statement, {tensor("y", "fp16", out)},
                          [want](const std::vector<double>&) { return Tensors{want}; });
    c.inputs.push_back(tensor("i", "int32", idx_shape, idx));
    run_case(c);
  };
  // Rows swapped: row 1 (4 5 6), then row 0.
  gathered("gather", "tensor<fp16, [2, 3]> y = gather(axis = int32(0), indices = i, x = x)[name = string(\"y\")];",
           {2, 3}, {2}, {1, 0}, {2, 3}, {4, 5, 6, 1, 2, 3});
  // -3 on an axis of 3 is 0, so row 0 gives 2, 1 and row 1 gives 5, 4.
  gathered("gather", "tensor<fp16, [2, 2]> y = gather(axis = int32(-1), indices = i, x = x)[name = string(\"y\")];",
           {2, 3}, {2}, {1, -3}, {2, 2}, {2, 1, 5, 4});  // a negative index counts from the end
  // With batch_dims 2, each (a, b) picks from its own row of 3. At (0, 0), row 1 2 3 with indices
  // 1, 0 gives 2, 1. At (1, 1), row 10 11 12 with indices 0, 0 gives 10, 10.
  gathered("gather",
           "tensor<fp16, [2, 2, 2]> y = gather(axis = int32(2), batch_dims = int32(2), indices = i, x = x)"
           "[name = string(\"y\")];",
           {2, 2, 3}, {2, 2, 2}, {1, 0, 0, 1, 1, 0, 0, 0}, {2, 2, 2}, {2, 1, 4, 5, 8, 7, 10, 10});
  // y[r][c] = x[i[r][c]][c], so row 0's indices 1, 0, 1 give 4, 2, 6.
  gathered("gather_along_axis",
           "tensor<fp16, [2, 3]> y = gather_along_axis(axis = int32(0), indices = i, x = x)[name = string(\"y\")];",
           {2, 3}, {2, 3}, {1, 0, 1, 1, 1, 0}, {2, 3}, {4, 2, 6, 4, 5, 3});
  // y[r][c] = x[r][i[r][c]], so row 1's indices 1, 1, 0 give 5, 5, 4.
  gathered("gather_along_axis",
           "tensor<fp16, [2, 3]> y = gather_along_axis(axis = int32(1), indices = i, x = x)[name = string(\"y\")];",
           {2, 3}, {2, 3}, {1, 0, 1, 1, 1, 0}, {2, 3}, {2, 1, 2, 5, 5, 4});
  // Each index row is a full coordinate: (1, 0) is 4 and (0, 2) is 3.
  gathered("gather_nd", "tensor<fp16, [2]> y = gather_nd(indices = i, x = x)[name = string(\"y\")];", {2, 3}, {2, 2},
           {1, 0, 0, 2}, {2}, {4, 3});
  // An index shorter than x's rank picks a whole slice, so (1) gives the row 4 5 6.
  gathered("gather_nd", "tensor<fp16, [1, 3]> y = gather_nd(indices = i, x = x)[name = string(\"y\")];", {2, 3},
           {1, 1}, {1}, {1, 3}, {4, 5, 6});

  // An embedding lookup: rows of a [50, 24] table picked by 37 indices.
  HarnessCase e;
  e.op = "gather";
  e.label = "embedding";
  std::vector<double> ids;
  // 17 and 50 share no factor, so (k * 17) % 50 gives 37 distinct rows within 0..49.
  for (int k = 0; k < 37; ++k) ids.push_back((k * 17) % 50);
  e.inputs = {tensor("table", "fp16", {50, 24}, {}, 8), tensor("ids", "int32", {37}, ids)};
  e.outputs = {tensor("y", "fp16", {37, 24})};
  e.body = "        tensor<fp16, [37, 24]> y = gather(indices = ids, x = table)[name = string(\"y\")];\n";
  // With no axis given, the reference copies one whole 24-element table row per id.
  e.reference = [](const Tensors& in) {
    std::vector<double> y;
    for (double id : in[1])
      for (int c = 0; c < 24; ++c) y.push_back(in[0][size_t(id) * 24 + size_t(c)]);
    return Tensors{y};
  };
  e.ulps = 0;
  run_case(e);
}

// The indices arrive as an input at run time, so the out-of-range index can only be caught during
// evaluation, not at compile time.
TEST(OpHarness, GatherIndexOutOfRangeAtRunTime) {
  std::string text = program("tensor<fp16, [2, 3]> x, tensor<int32, [2]> i",
                             "        tensor<fp16, [2, 3]> y = gather(indices = i, x = x)[name = string(\"y\")];\n", "y");
  CompileResult compiled = compile_program(text, {});
  std::string error;
  auto loaded = load_program(compiled.program_file, &error);
  ASSERT_TRUE(loaded) << error;
  // 12, 8 and 12 equal the byte sizes of six fp16, two int32 and six fp16 values.
  TestSurface x(12), i(8), y(12);
  // 2 is past the last row of x's first axis, which has size 2, and sits at position 1 of the
  // indices.
  i.write(std::vector<int32_t>{0, 2});
  // Evaluation must fail and name the index, its position and the axis size.
  EXPECT_FALSE(loaded->evaluate({x.get(), i.get()}, {y.get()}, &error));
  EXPECT_NE(error.find("gather: index 2 at position 1 is outside a dimension of size 2"), std::string::npos) << error;
}


namespace nn {

// A case over one random input x of `shape` with a reference per element list.
HarnessCase over_x(const std::string& op, const std::vector<int64_t>& shape, const std::vector<int64_t>& out,
                   const std::string& call, std::function<std::vector<double>(const std::vector<double>&)> ref,
                   double range = 4, double ulps = 1, double absolute = 0) {
  // Random x within the given range. ulps and absolute are the tolerances against the reference.
  HarnessCase c;
  c.op = op;
  c.label = call;
  c.inputs = {tensor("x", "fp16", shape, {}, range)};
  c.outputs = {tensor("y", "fp16", out)};
  c.body = "        " + tensor_type("fp16", out) + " y = " + call + "[name = string(\"y\")];\n";
  c.reference = [ref](const Tensors& in) { return Tensors{ref(in[0])}; };
  c.ulps = ulps;
  c.absolute = absolute;
  return c;
}

// Replaces the random input with fixed values, which must fill the input's shape.
HarnessCase fixed_x(HarnessCase c, std::vector<double> x) {
  c.inputs[0].values = std::move(x);
  return c;
}

}  // namespace nn

TEST(OpHarness, Normalisations) {
  using namespace nn;
  const std::vector<double> mean = {0.5, -1, 2, 0}, var = {1, 0.25, 4, 2}, gamma = {1, 2, -0.5, 0.75},
                            beta = {0, 0.5, 1, -2};
  // Channels are on axis 1, and each channel slice of one batch holds 5 × 7 = 35 elements.
  const std::vector<int64_t> s = {2, 4, 5, 7};
  run_case(over_x("batch_norm", s, s,
                  "batch_norm(x = x, mean = tensor<fp16, [4]>([0.5, -1, 2, 0]), variance = tensor<fp16, [4]>([1, "
                  "0.25, 4, 2]), gamma = tensor<fp16, [4]>([1, 2, -0.5, 0.75]), beta = tensor<fp16, [4]>([0, 0.5, "
                  "1, -2]), epsilon = fp16(0.001))",
                  [&](const std::vector<double>& x) {
                    std::vector<double> y;
                    // The reference uses epsilon as rounded to fp16, since that is what the
                    // program's constant holds.
                    double eps = half_to_float(float_to_half(0.001f));
                    for (size_t i = 0; i < x.size(); ++i) {
                      // (i / 35) % 4 is the channel of element i.
                      size_t c = (i / 35) % 4;
                      y.push_back(gamma[c] * (x[i] - mean[c]) / std::sqrt(var[c] + eps) + beta[c]);
                    }
                    return y;
                  },
                  4, 1, 2e-3));
  run_case(over_x("instance_norm", s, s,
                  "instance_norm(x = x, gamma = tensor<fp16, [4]>([1, 2, -0.5, 0.75]), beta = tensor<fp16, [4]>([0, "
                  "0.5, 1, -2]))",
                  [&](const std::vector<double>& x) {
                    std::vector<double> y(x.size());
                    // Eight groups of 35, one per batch and channel. Mean and variance divide by
                    // the count, not count - 1, and epsilon is 1e-5. Since g runs batch-major, g %
                    // 4 is the channel.
                    for (size_t g = 0; g < 8; ++g) {
                      double m = 0, v = 0;
                      for (size_t i = 0; i < 35; ++i) m += x[g * 35 + i] / 35;
                      for (size_t i = 0; i < 35; ++i) v += (x[g * 35 + i] - m) * (x[g * 35 + i] - m) / 35;
                      for (size_t i = 0; i < 35; ++i)
                        y[g * 35 + i] = gamma[g % 4] * (x[g * 35 + i] - m) / std::sqrt(v + 1e-5) + beta[g % 4];
                    }
                    return y;
                  },
                  4, 1, 2e-3));
  // Over the last axis with gamma and beta, and over the last two with the default epsilon 1e-5.
  run_case(over_x("layer_norm", {2, 4, 37}, {2, 4, 37},
                  "layer_norm(x = x, axes = tensor<int32, [1]>([-1]), gamma = tensor<fp16, [37]>([" +
                      [] {
                        // gamma[i] = 0.25 (i % 7) - 0.5 and beta[i] = 0.5 (i % 5) - 1, sent as
                        // to_string text whose six decimals hold these quarter steps exactly.
                        std::string g;
                        for (int i = 0; i < 37; ++i) g += (i ? ", " : "") + std::to_string(0.25 * (i % 7) - 0.5);
                        return g;
                      }() +
                      "]), beta = tensor<fp16, [37]>([" +
                      [] {
                        std::string b;
                        for (int i = 0; i < 37; ++i) b += (i ? ", " : "") + std::to_string(0.5 * (i % 5) - 1);
                        return b;
                      }() +
                      "]), epsilon = fp16(0.001))",
                  [](const std::vector<double>& x) {
                    std::vector<double> y(x.size());
                    const double eps = half_to_float(float_to_half(0.001f));
                    // Eight rows of 37, each normalised on its own with the fp16-rounded epsilon.
                    for (size_t row = 0; row < 8; ++row) {
                      double m = 0, v = 0;
                      for (size_t i = 0; i < 37; ++i) m += x[row * 37 + i] / 37;
                      for (size_t i = 0; i < 37; ++i) v += (x[row * 37 + i] - m) * (x[row * 37 + i] - m) / 37;
                      for (size_t i = 0; i < 37; ++i)
                        y[row * 37 + i] = (0.25 * double(i % 7) - 0.5) * (x[row * 37 + i] - m) / std::sqrt(v + eps) +
                                          (0.5 * double(i % 5) - 1);
                    }
                    return y;
                  },
                  4, 1, 2e-3));
  run_case(over_x("layer_norm", {3, 5, 37}, {3, 5, 37}, "layer_norm(x = x, axes = tensor<int32, [2]>([1, 2]))",
                  [](const std::vector<double>& x) {
                    std::vector<double> y(x.size());
                    // Axes [1, 2] join 5 × 37 = 185 elements per batch, with no gamma or beta and
                    // the default epsilon 1e-5.
                    for (size_t b = 0; b < 3; ++b) {
                      double m = 0, v = 0;
                      for (size_t i = 0; i < 185; ++i) m += x[b * 185 + i] / 185;
                      for (size_t i = 0; i < 185; ++i) v += (x[b * 185 + i] - m) * (x[b * 185 + i] - m) / 185;
                      for (size_t i = 0; i < 185; ++i) y[b * 185 + i] = (x[b * 185 + i] - m) / std::sqrt(v + 1e-5);
                    }
                    return y;
                  },
                  4, 1, 2e-3));
  // The worked example: S = 145 and y[0, 0, 0] = 1 / 12.0416.
  run_case(fixed_x(over_x("l2_norm", {1, 3, 2}, {1, 3, 2}, "l2_norm(x = x, epsilon = fp32(1e-10))",
                          [](const std::vector<double>& x) {
                            std::vector<double> y;
                            // 1 + 49 + 25 + 36 + 9 + 25 = 145 over the single batch, so every
                            // element is divided by sqrt(145) ≈ 12.0416.
                            for (double v : x) y.push_back(v / std::sqrt(145 + 1e-10));
                            return y;
                          }),
                   {1, -7, 5, -6, -3, -5}));
  run_case(over_x("l2_norm", {2, 3, 4, 5}, {2, 3, 4, 5}, "l2_norm(x = x)", [](const std::vector<double>& x) {
    std::vector<double> y;
    for (size_t b = 0; b < 2; ++b) {
      // Default l2_norm per batch of 60 elements; the reference starts its sum of squares at 1e-6.
      double sq = 1e-6;
      for (size_t i = 0; i < 60; ++i) sq += x[b * 60 + i] * x[b * 60 + i];
      for (size_t i = 0; i < 60; ++i) y.push_back(x[b * 60 + i] / std::sqrt(sq));
    }
    return y;
  }));
  // Rank 3 normalises across the leading axis: with one entry there, each element by its own square.
  run_case(fixed_x(over_x("local_response_norm", {1, 3, 2}, {1, 3, 2}, "local_response_norm(size = int32(2), x = x)",
                          [](const std::vector<double>& x) {
                            std::vector<double> y;
                            // Defaults alpha 1e-4, k 1 and beta 0.75 with size 2: v / (1 + 1e-4 /
                            // 2 · v²)^0.75.
                            for (double v : x) y.push_back(v / std::pow(1 + 1e-4 / 2 * v * v, 0.75));
                            return y;
                          }),
                   {1, -7, 5, -6, -3, -5}));
  run_case(over_x("local_response_norm", {2, 6, 3, 4}, {2, 6, 3, 4},
                  "local_response_norm(alpha = fp16(0.5), beta = fp16(0.75), k = fp16(2), size = int32(3), x = x)",
                  [](const std::vector<double>& x) {
                    std::vector<double> y(x.size());
                    double alpha = half_to_float(float_to_half(0.5f));
                    for (size_t n = 0; n < 2; ++n)
                      for (size_t c = 0; c < 6; ++c)
                        for (size_t i = 0; i < 12; ++i) {
                          double sum = 0;
                          // The window is c - 1 .. c + 1, clipped to channels 0..5. c == 0 is
                          // handled apart so the unsigned c - 1 never wraps. The divisor is alpha
                          // / size = 0.5 / 3, with k = 2.
                          for (size_t q = c == 0 ? 0 : c - 1; q <= std::min<size_t>(5, c + 1); ++q)
                            sum += x[(n * 6 + q) * 12 + i] * x[(n * 6 + q) * 12 + i];
                          double v = x[(n * 6 + c) * 12 + i];
                          y[(n * 6 + c) * 12 + i] = v / std::pow(2 + alpha / 3 * sum, 0.75);
                        }
                    return y;
                  }));
}

TEST(OpHarness, Pools) {
  using namespace nn;
  const std::vector<double> seven = {1, 2, 3, 4, 5, 6, 7};
  auto fixed = [](std::vector<double> v) { return [v](const std::vector<double>&) { return v; }; };
  // same padding on 7 with kernel 3 and stride 3 gives 3 outputs and 2 padded positions, one on
  // each side. The windows are {pad, 1, 2}, {3, 4, 5} and {6, 7, pad}.
  const std::string same = "kernel_sizes = tensor<int32, [1]>([3]), pad_type = string(\"same\"), strides = "
                           "tensor<int32, [1]>([3]), x = x)";
  // Excluding padding: 3 / 2 = 1.5, 12 / 3 = 4 and 13 / 2 = 6.5.
  run_case(fixed_x(over_x("avg_pool", {1, 1, 7}, {1, 1, 3}, "avg_pool(exclude_padding_from_average = bool(true), " + same,
                          fixed({1.5, 4, 6.5})), seven));
  // Including padding divides every window by 3: 1, 4 and 13 / 3.
  run_case(fixed_x(over_x("avg_pool", {1, 1, 7}, {1, 1, 3}, "avg_pool(" + same, fixed({1, 4, 13.0 / 3})), seven));
  run_case(fixed_x(over_x("max_pool", {1, 1, 7}, {1, 1, 3}, "max_pool(" + same, fixed({2, 5, 7})), seven));
  // Square roots of the window sums of squares: 1 + 4, 9 + 16 + 25 and 36 + 49.
  run_case(fixed_x(over_x("l2_pool", {1, 1, 7}, {1, 1, 3}, "l2_pool(" + same,
                          fixed({std::sqrt(5.0), std::sqrt(50.0), std::sqrt(85.0)})), seven));
  // same_lower puts the one padded row and column before the data. Output (0, 0) sees only the 1,
  // giving 1 / 4 = 0.25; output (1, 1) sees all four values, giving 10 / 4 = 2.5.
  const std::string lower = "kernel_sizes = tensor<int32, [2]>([2, 2]), pad_type = string(\"same_lower\"), x = x)";
  run_case(fixed_x(over_x("avg_pool", {1, 1, 2, 2}, {1, 1, 2, 2}, "avg_pool(" + lower, fixed({0.25, 0.75, 1, 2.5})),
                   {1, 2, 3, 4}));
  run_case(fixed_x(over_x("l2_pool", {1, 1, 2, 2}, {1, 1, 2, 2}, "l2_pool(" + lower,
                          fixed({1, std::sqrt(5.0), std::sqrt(10.0), std::sqrt(30.0)})), {1, 2, 3, 4}));
  // valid padding with ceil_mode gives 3 windows on 5 values instead of 2, and the last window
  // holds only the 5.
  const std::string ceil = "ceil_mode = bool(true), kernel_sizes = tensor<int32, [1]>([2]), pad_type = "
                           "string(\"valid\"), strides = tensor<int32, [1]>([2]), x = x)";
  // The last window averages its one real element, giving 5.
  run_case(fixed_x(over_x("avg_pool", {1, 1, 5}, {1, 1, 3}, "avg_pool(" + ceil, fixed({1.5, 3.5, 5})), {1, 2, 3, 4, 5}));
  run_case(fixed_x(over_x("max_pool", {1, 1, 5}, {1, 1, 3}, "max_pool(" + ceil, fixed({2, 4, 5})), {1, 2, 3, 4, 5}));
  // NaN in a window gives NaN (in the vector part of a row and in its tail);
  // -inf loses to the finite values beside it.
  const double nan = std::nan("");
  std::vector<double> rows(2 * 11, 1.0);
  // Row 0 column 3 and row 1 column 10 are NaN, and -inf sits at column 6 of both rows.
  rows[3] = nan, rows[11 + 10] = nan, rows[6] = -INFINITY, rows[11 + 6] = -INFINITY;
  std::vector<double> pooled(10, 1.0);
  // 2x2 windows at stride 1 over 11 columns give 10 outputs, output j covering columns j and j +
  // 1. Column 3 spoils outputs 2 and 3 and column 10 spoils output 9, while the -inf columns leave
  // outputs 5 and 6 at 1.
  pooled[2] = pooled[3] = pooled[9] = nan, pooled[5] = pooled[6] = 1.0;
  run_case(fixed_x(over_x("max_pool", {1, 1, 2, 11}, {1, 1, 1, 10},
                          "max_pool(kernel_sizes = tensor<int32, [2]>([2, 2]), pad_type = string(\"valid\"), "
                          "strides = tensor<int32, [2]>([1, 1]), x = x)",
                          fixed(pooled)),
                   rows));
  // A 3x3 stride-2 max pool with custom padding over a random [2, 3, 9, 11] input.
  run_case(over_x("max_pool", {2, 3, 9, 11}, {2, 3, 5, 6},
                  "max_pool(kernel_sizes = tensor<int32, [2]>([3, 3]), pad = tensor<int32, [4]>([1, 1, 1, 1]), "
                  "pad_type = string(\"custom\"), strides = tensor<int32, [2]>([2, 2]), x = x)",
                  [](const std::vector<double>& x) {
                    std::vector<double> y;
                    // p runs over 2 batches × 3 channels. Output sizes are (9 + 2 - 3) / 2 + 1 = 5
                    // and (11 + 2 - 3) / 2 + 1 = 6.
                    for (int p = 0; p < 6; ++p)
                      for (int i = 0; i < 5; ++i)
                        for (int j = 0; j < 6; ++j) {
                          // Starting at -inf and skipping padded positions means padding never
                          // wins. Zero ulps holds because max returns one of the inputs.
                          double m = -INFINITY;
                          for (int a = 2 * i - 1; a <= 2 * i + 1; ++a)
                            for (int b = 2 * j - 1; b <= 2 * j + 1; ++b)
                              if (a >= 0 && a < 9 && b >= 0 && b < 11) m = std::max(m, x[size_t((p * 9 + a) * 11 + b)]);
                          y.push_back(m);
                        }
                    return y;
                  }, 4, 0));
  // Rows wide enough for whole vectors of stride-2 outputs (19: two vectors
  // and a tail), padded one column on the left and two on the right.
  run_case(over_x("max_pool", {1, 2, 7, 37}, {1, 2, 4, 19},
                  "max_pool(kernel_sizes = tensor<int32, [2]>([3, 3]), pad = tensor<int32, [4]>([1, 1, 1, 2]), "
                  "pad_type = string(\"custom\"), strides = tensor<int32, [2]>([2, 2]), x = x)",
                  [](const std::vector<double>& x) {
                    // Rows are (7 + 2 - 3) / 2 + 1 = 4 and columns (37 + 3 - 3) / 2 + 1 = 19.
                    // Column 2j + 1 reaches 37 at j = 18, which falls in the right padding.
                    std::vector<double> y;
                    for (int p = 0; p < 2; ++p)
                      for (int i = 0; i < 4; ++i)
                        for (int j = 0; j < 19; ++j) {
                          double m = -INFINITY;
                          for (int a = 2 * i - 1; a <= 2 * i + 1; ++a)
                            for (int b = 2 * j - 1; b <= 2 * j + 1; ++b)
                              if (a >= 0 && a < 7 && b >= 0 && b < 37) m = std::max(m, x[size_t((p * 7 + a) * 37 + b)]);
                          y.push_back(m);
                        }
                    return y;
                  }, 4, 0));
}

TEST(OpHarness, NearestNeighbour) {
  using namespace nn;
  // Each output (h, w) reads x at (h / 2, w / 3).
  run_case(over_x("upsample_nearest_neighbor", {1, 2, 3, 4}, {1, 2, 6, 12},
                  "upsample_nearest_neighbor(scale_factor_height = int32(2), scale_factor_width = int32(3), x = x)",
                  [](const std::vector<double>& x) {
                    std::vector<double> y;
                    for (int c = 0; c < 2; ++c)
                      for (int h = 0; h < 6; ++h)
                        for (int w = 0; w < 12; ++w) y.push_back(x[size_t((c * 3 + h / 2) * 4 + w / 3)]);
                    return y;
                  }, 4, 0));
  // Fractional scales: the ratio comes from the sizes, so 1.12 on three columns copies them.
  run_case(fixed_x(over_x("upsample_nearest_neighbor", {1, 1, 3}, {1, 3, 3},
                          "upsample_nearest_neighbor(scale_factor_height = fp32(3.17), scale_factor_width = "
                          "fp32(1.12), x = x)",
                          [](const std::vector<double>& x) {
                            // Width 3 × 1.12 gives 3 outputs and height 1 × 3.17 gives 3. With the
                            // width ratio 3 / 3, each output row is x itself.
                            std::vector<double> y;
                            for (int r = 0; r < 3; ++r) y.insert(y.end(), x.begin(), x.end());
                            return y;
                          }, 4, 0), {1.5, -2.5, 3.5}));
  // 3 × 0.67 gives 2 outputs. With the ratio 3 / 2, output 1 reads input floor(1.5) = 1, so the
  // result is 1.5, -2.5.
  run_case(fixed_x(over_x("upsample_nearest_neighbor", {1, 1, 3}, {1, 1, 2},
                          "upsample_nearest_neighbor(scale_factor_width = fp32(0.67), x = x)",
                          [](const std::vector<double>&) { return std::vector<double>{1.5, -2.5}; }, 4, 0),
                   {1.5, -2.5, 3.5}));
  // The height of 1 becomes 2 copies, and the width of 3 becomes 9 with w / 3.
  run_case(over_x("resize_nearest_neighbor", {1, 2, 1, 3}, {1, 2, 2, 9},
                  "resize_nearest_neighbor(target_size_height = int32(2), target_size_width = int32(9), x = x)",
                  [](const std::vector<double>& x) {
                    std::vector<double> y;
                    for (int c = 0; c < 2; ++c)
                      for (int h = 0; h < 2; ++h)
                        for (int w = 0; w < 9; ++w) y.push_back(x[size_t(c * 3 + w / 3)]);
                    return y;
                  }, 4, 0));
}

// softmax(q k^T / sqrt(E) + mask) v in float64.
std::vector<double> attention_reference(const std::vector<double>& q, const std::vector<double>& k,
                                        const std::vector<double>& v, int64_t B, int64_t L, int64_t S, int64_t E,
                                        int64_t EV, std::function<double(int64_t, int64_t, int64_t)> mask) {
  // q is [B, L, E], k is [B, S, E] and v is [B, S, EV]. For each query, scores are scaled dot
  // products plus the mask, shifted by their maximum before exp. If every score is -inf, top is
  // -inf and x - top is NaN, so that row's output is NaN.
  std::vector<double> out;
  for (int64_t b = 0; b < B; ++b)
    for (int64_t l = 0; l < L; ++l) {
      std::vector<double> w(static_cast<size_t>(S));
      double top = -INFINITY, sum = 0;
      for (int64_t s = 0; s < S; ++s) {
        double dot = 0;
        for (int64_t e = 0; e < E; ++e) dot += q[size_t((b * L + l) * E + e)] * k[size_t((b * S + s) * E + e)];
        w[size_t(s)] = dot / std::sqrt(double(E)) + mask(b, l, s);
        top = std::max(top, w[size_t(s)]);
      }
      // Overwrites each score with its exponential while summing them.
      for (double& x : w) sum += (x = std::exp(x - top));
      for (int64_t e = 0; e < EV; ++e) {
        double acc = 0;
        for (int64_t s = 0; s < S; ++s) acc += w[size_t(s)] / sum * v[size_t((b * S + s) * EV + e)];
        out.push_back(acc);
      }
    }
  return out;
}

TEST(OpHarness, ScaledDotProductAttention) {
  // The worked example: scores [1, 2] over values 10 and 20.
  const std::pair<std::string, double> masks[] = {
      {"", 17.310585786300049},
      {", attn_mask = tensor<bool, [1, 2]>([true, false])", 10},
      {", attn_mask = tensor<fp16, [1, 2]>([0, -1])", 15},
  };
  // q = 1 and k = 1, 2 with E = 1 give scores 1 and 2. The weights 1/(1+e) ≈ 0.269 and 0.731 give
  // 17.31. The bool mask keeps only the first value (10), and the additive mask 0, -1 makes both
  // scores 1 (15).
  for (const auto& [mask, want] : masks) {
    HarnessCase c;
    c.op = "scaled_dot_product_attention";
    c.label = mask;
    c.inputs = {tensor("q", "fp16", {1, 1, 1}, {1}), tensor("k", "fp16", {1, 2, 1}, {1, 2}),
                tensor("v", "fp16", {1, 2, 1}, {10, 20})};
    c.outputs = {tensor("y", "fp16", {1, 1, 1})};
    c.body = "        tensor<fp16, [1, 1, 1]> y = scaled_dot_product_attention(key = k, query = q, value = v" + mask +
             ")[name = string(\"y\")];\n";
    double w = want;
    c.reference = [w](const Tensors&) { return Tensors{{w}}; };
    run_case(c);
  }
  // Heads [2, 3], L = S = 13, E = 16: a causal bool mask [13, 13] and an additive mask [1, 13].
  const int64_t L = 13, E = 16;
  std::string causal = "tensor<bool, [13, 13]>([";
  for (int64_t l = 0; l < L; ++l)
    for (int64_t s = 0; s < L; ++s) causal += std::string(l || s ? ", " : "") + (s <= l ? "true" : "false");
  causal += "])";
  std::string additive = "tensor<fp16, [1, 13]>([";
  // -0.25 s as six-decimal text, exact in fp16.
  for (int64_t s = 0; s < L; ++s) additive += std::string(s ? ", " : "") + std::to_string(-0.25 * double(s));
  additive += "])";
  for (int variant = 0; variant < 3; ++variant) {
    HarnessCase c;
    c.op = "scaled_dot_product_attention";
    c.label = variant == 0 ? "no mask" : variant == 1 ? "causal" : "additive";
    // The [2, 3] heads flatten to 6 batches for the reference.
    for (const char* name : {"q", "k", "v"}) c.inputs.push_back(tensor(name, "fp16", {2, 3, L, E}, {}, 2));
    c.outputs = {tensor("y", "fp16", {2, 3, L, E})};
    // Both mask variants pass the const m; only its declared type and values differ.
    std::string mask = variant == 1 ? ", attn_mask = m" : variant == 2 ? ", attn_mask = m" : "";
    c.body = (variant == 1   ? "        tensor<bool, [13, 13]> m = const()[name = string(\"m\"), val = " + causal + "];\n"
              : variant == 2 ? "        tensor<fp16, [1, 13]> m = const()[name = string(\"m\"), val = " + additive + "];\n"
                             : std::string()) +
             "        tensor<fp16, [2, 3, 13, 16]> y = scaled_dot_product_attention(key = k, query = q, value = v" +
             mask + ")[name = string(\"y\")];\n";
    c.reference = [=](const Tensors& in) {
      return Tensors{attention_reference(in[0], in[1], in[2], 6, L, L, E, E, [=](int64_t, int64_t l, int64_t s) {
        if (variant == 1) return s <= l ? 0.0 : -INFINITY;
        // Converted through fp16 to match what the fp16 constant holds.
        if (variant == 2) return double(half_to_float(float_to_half(float(-0.25 * double(s)))));
        return 0.0;
      })};
    };
    c.ulps = 2;
    c.absolute = 2e-3;  // sums of 13 weighted values of up to 2
    run_case(c);
  }
  // L != S, E and EV off the vector widths (EV past one 64-column register
  // block), more rows than one work unit; a bool mask with a row that
  // attends nowhere (NaN), and an additive mask of large finite values.
  const int64_t L2 = 37, S2 = 45, E2 = 20, EV2 = 70;
  std::string pattern = "tensor<bool, [37, 45]>([", far = "tensor<fp16, [1, 45]>([";
  // Row 5 allows nothing, so its output is NaN. Other rows drop the positions s where (7s + 3l) %
  // 5 == 0.
  auto allowed = [](int64_t l, int64_t s) { return l != 5 && (s * 7 + l * 3) % 5 != 0; };
  for (int64_t l = 0; l < L2; ++l)
    for (int64_t s = 0; s < S2; ++s) pattern += std::string(l || s ? ", " : "") + (allowed(l, s) ? "true" : "false");
  // -30000 fits fp16 and sends exp to 0 after the max shift, so only the positions s divisible by
  // 3 contribute.
  for (int64_t s = 0; s < S2; ++s) far += std::string(s ? ", " : "") + (s % 3 ? "-30000" : "0");
  pattern += "])";
  far += "])";
  for (int variant = 0; variant < 2; ++variant) {
    HarnessCase c;
    c.op = "scaled_dot_product_attention";
    c.label = variant == 0 ? "uneven sizes, bool mask" : "uneven sizes, far additive mask";
    c.inputs = {tensor("q", "fp16", {3, L2, E2}, {}, 2), tensor("k", "fp16", {3, S2, E2}, {}, 2),
                tensor("v", "fp16", {3, S2, EV2}, {}, 2)};
    c.outputs = {tensor("y", "fp16", {3, L2, EV2})};
    c.body = "        " + std::string(variant == 0 ? "tensor<bool, [37, 45]>" : "tensor<fp16, [1, 45]>") +
             " m = const()[name = string(\"m\"), val = " + (variant == 0 ? pattern : far) + "];\n" +
             "        tensor<fp16, [3, 37, 70]> y = scaled_dot_product_attention(attn_mask = m, key = k, query = q, "
             "value = v)[name = string(\"y\")];\n";
    c.reference = [=](const Tensors& in) {
      return Tensors{attention_reference(in[0], in[1], in[2], 3, L2, S2, E2, EV2, [=](int64_t, int64_t l, int64_t s) {
        if (variant == 0) return allowed(l, s) ? 0.0 : -INFINITY;
        return s % 3 ? -30000.0 : 0.0;
      })};
    };
    c.ulps = 2;
    c.absolute = 2e-3;
    run_case(c);
  }
}


// Reductions over axes [0, 2] of [3, 4, 5] (keep_dims false) against float64 loops.
TEST(OpHarness, MoreReductions) {
  const std::pair<const char*, std::function<double(const std::vector<double>&)>> ops[] = {
      {"reduce_l1_norm", [](const std::vector<double>& g) { double s = 0; for (double v : g) s += std::fabs(v); return s; }},
      {"reduce_l2_norm", [](const std::vector<double>& g) { double s = 0; for (double v : g) s += v * v; return std::sqrt(s); }},
      {"reduce_sum_square", [](const std::vector<double>& g) { double s = 0; for (double v : g) s += v * v; return s; }},
      {"reduce_log_sum", [](const std::vector<double>& g) { double s = 0; for (double v : g) s += std::fabs(v); return std::log(s); }},
      {"reduce_log_sum_exp", [](const std::vector<double>& g) {
         // Shifts by the maximum so exp cannot overflow, then adds it back after the log.
         double m = -INFINITY, s = 0;
         for (double v : g) m = std::max(m, v);
         for (double v : g) s += std::exp(v - m);
         return m + std::log(s);
       }},
  };
  for (const auto& [op, f] : ops) {
    HarnessCase c;
    c.op = op;
    // log_sum of |x|: its input is abs(x), so the sum stays positive.
    bool on_abs = std::string(op) == "reduce_log_sum";
    c.inputs = {tensor("x", "fp16", {3, 4, 5}, {}, 6)};
    c.outputs = {tensor("y", "fp16", {4})};
    // Axes 0 and -1 of [3, 4, 5] leave axis 1, hence y [4].
    c.body = std::string(on_abs ? "        tensor<fp16, [3, 4, 5]> a = abs(x = x)[name = string(\"a\")];\n" : "") +
             "        tensor<fp16, [4]> y = " + op + "(axes = tensor<int32, [2]>([0, -1]), keep_dims = bool(false), x = " +
             (on_abs ? "a" : "x") + ")[name = string(\"y\")];\n";
    auto fn = f;
    c.reference = [fn](const Tensors& in) {
      std::vector<double> y;
      for (int b = 0; b < 4; ++b) {
        std::vector<double> g;
        for (int a = 0; a < 3; ++a)
          for (int d = 0; d < 5; ++d) g.push_back(in[0][size_t((a * 4 + b) * 5 + d)]);
        y.push_back(fn(g));
      }
      return Tensors{y};
    };
    c.ulps = 1;
    run_case(c);
  }
}

TEST(OpHarness, IndexProducingOps) {
  auto index_case = [](const std::string& op, const std::string& statement, std::vector<double> x,
                       std::vector<HarnessTensor> outs, Tensors want) {
    HarnessCase c;
    c.op = op;
    c.label = statement;
    c.inputs = {tensor("x", "fp16", {2, 3}, std::move(x))};
    c.outputs = std::move(outs);
    c.body = "        " + statement + "\n";
    c.reference = [want](const Tensors&) { return want; };
    c.ulps = 0;
    run_case(c);
  };
  // Rows -1 2 -3 and 4 -5 6.
  const std::vector<double> x = {-1, 2, -3, 4, -5, 6};
  // Descending along the last axis by default: row 0 orders 2, -1, -3, so its indices are 1, 0, 2.
  index_case("argsort", "tensor<int32, [2, 3]> y = argsort(x = x)[name = string(\"y\")];", x,
             {tensor("y", "int32", {2, 3})}, {{1, 0, 2, 2, 0, 1}});
  // Ascending down axis 0: column 1 holds 2 and -5, so its order is 1, 0.
  index_case("argsort", "tensor<int32, [2, 3]> y = argsort(ascending = bool(true), axis = int32(0), x = x)[name = string(\"y\")];",
             x, {tensor("y", "int32", {2, 3})}, {{0, 1, 0, 1, 0, 1}});
  // The 2 largest per row: 2, -1 at indices 1, 0, and 6, 4 at indices 2, 0.
  index_case("topk", "tensor<fp16, [2, 2]> v, tensor<int32, [2, 2]> i = topk(k = int32(2), x = x)[name = string(\"t\")];", x,
             {tensor("v", "fp16", {2, 2}), tensor("i", "int32", {2, 2})}, {{2, -1, 6, 4}, {1, 0, 2, 0}});
  index_case("topk",
             "tensor<fp16, [2, 2]> v, tensor<int32, [2, 2]> i = topk(ascending = bool(true), k = int32(2), x = x)"
             "[name = string(\"t\")];",
             {1, 2, -3, 4, -5, 6}, {tensor("v", "fp16", {2, 2}), tensor("i", "int32", {2, 2})}, {{-3, 1, -5, 4}, {2, 0, 1, 0}});
  // Ties go to the lower index.
  index_case("topk", "tensor<fp16, [2, 2]> v, tensor<int32, [2, 2]> i = topk(k = int32(2), x = x)[name = string(\"t\")];",
             {3, 1, 3, 2, 1, 1}, {tensor("v", "fp16", {2, 2}), tensor("i", "int32", {2, 2})}, {{3, 3, 2, 1}, {0, 2, 0, 1}});
  // The default axis is the last. Row 0 has 5 at indices 1 and 2, and the lower index 1 wins.
  index_case("reduce_argmax", "tensor<int32, [2]> y = reduce_argmax(x = x)[name = string(\"y\")];", {1, 5, 5, 2, 2, -1},
             {tensor("y", "int32", {2})}, {{1, 0}});
  // With axis 0 and keep_dims, the column minima -1, -5, -3 sit at rows 0, 1, 0.
  index_case("reduce_argmin",
             "tensor<int32, [1, 3]> y = reduce_argmin(axis = int32(0), keep_dims = bool(true), x = x)[name = string(\"y\")];",
             x, {tensor("y", "int32", {1, 3})}, {{0, 1, 0}});
}


TEST(OpHarness, ScansMasksAndFills) {
  auto fixed = [](const std::string& op, const std::string& statement, HarnessTensor x, HarnessTensor y,
                  std::vector<double> want) {
    HarnessCase c;
    c.op = op;
    c.label = statement;
    c.inputs = {std::move(x)};
    c.outputs = {std::move(y)};
    c.body = "        " + statement + "\n";
    c.reference = [want](const Tensors&) { return Tensors{want}; };
    c.ulps = 0;
    run_case(c);
  };
  const HarnessTensor x4 = tensor("x", "fp16", {4}, {1, 2, 3, 4});
  fixed("cumsum", "tensor<fp16, [4]> y = cumsum(x = x)[name = string(\"y\")];", x4, tensor("y", "fp16", {4}), {1, 3, 6, 10});
  fixed("cumsum", "tensor<fp16, [4]> y = cumsum(exclusive = bool(true), x = x)[name = string(\"y\")];", x4,
        tensor("y", "fp16", {4}), {0, 1, 3, 6});
  // Reverse sums from the end: 4, then 4 + 3, then 4 + 3 + 2, then 10.
  fixed("cumsum", "tensor<fp16, [4]> y = cumsum(reverse = bool(true), x = x)[name = string(\"y\")];", x4,
        tensor("y", "fp16", {4}), {10, 9, 7, 4});
  // Exclusive and reverse: each position sums what lies after it, so 2 + 3 + 4 = 9 at the first
  // and 0 at the last.
  fixed("cumsum", "tensor<fp16, [4]> y = cumsum(exclusive = bool(true), reverse = bool(true), x = x)[name = string(\"y\")];",
        x4, tensor("y", "fp16", {4}), {9, 7, 4, 0});
  // int32 down axis 0 in reverse: row 0 becomes 1 + 4, 2 + 5, 3 + 6, and row 1 stays.
  fixed("cumsum", "tensor<int32, [2, 3]> y = cumsum(axis = int32(0), reverse = bool(true), x = x)[name = string(\"y\")];",
        tensor("x", "int32", {2, 3}, {1, 2, 3, 4, 5, 6}), tensor("y", "int32", {2, 3}), {5, 7, 9, 4, 5, 6});
  // Keeps j <= i with i - j <= 1, that is, the diagonal and one band below it.
  fixed("band_part", "tensor<fp16, [3, 3]> y = band_part(lower = int32(1), upper = int32(0), x = x)[name = string(\"y\")];",
        tensor("x", "fp16", {3, 3}, std::vector<double>(9, 1.0)), tensor("y", "fp16", {3, 3}), {1, 0, 0, 1, 1, 0, 0, 1, 1});
  fixed("one_hot", "tensor<int32, [2, 4]> y = one_hot(indices = x, one_hot_vector_size = int32(4))[name = string(\"y\")];",
        tensor("x", "int32", {2}, {1, 0}), tensor("y", "int32", {2, 4}), {0, 1, 0, 0, 1, 0, 0, 0});
  // Axis 0 puts the one-hot axis first. Index 7 lies outside size 4, so column 1 is all off_value.
  fixed("one_hot",
        "tensor<fp16, [4, 2]> y = one_hot(axis = int32(0), indices = x, off_value = fp16(-1), on_value = fp16(0.5), "
        "one_hot_vector_size = int32(4))[name = string(\"y\")];",
        tensor("x", "int32", {2}, {1, 7}), tensor("y", "fp16", {4, 2}), {-1, -1, 0.5, -1, -1, -1, -1, -1});
  // fill makes a [2, 3] constant of 2.5, which is then added to x.
  fixed("fill",
        "tensor<fp16, [2, 3]> f = fill(shape = tensor<int32, [2]>([2, 3]), value = fp16(2.5))[name = string(\"f\")];\n"
        "        tensor<fp16, [2, 3]> y = add(x = x, y = f)[name = string(\"y\")];",
        tensor("x", "fp16", {2, 3}, {0, 1, 2, 3, 4, 5}), tensor("y", "fp16", {2, 3}), {2.5, 3.5, 4.5, 5.5, 6.5, 7.5});
  // pixel_unshuffle undoes pixel_shuffle (the worked example read backwards).
  std::vector<double> shuffled = {1, 3, 2, 4, 5, 7, 6, 8, 9, 11, 10, 12, 13, 15, 14, 16}, plain(16);
  std::iota(plain.begin(), plain.end(), 1.0);
  // downscale_factor is written as a uint32 constant.
  fixed("pixel_unshuffle",
        "tensor<fp16, [1, 8, 1, 2]> y = pixel_unshuffle(downscale_factor = uint32(2), x = x)[name = string(\"y\")];",
        tensor("x", "fp16", {1, 2, 2, 4}, shuffled), tensor("y", "fp16", {1, 8, 1, 2}), plain);
}


TEST(OpHarness, ScatterFamily) {
  auto scattered = [](const std::string& op, const std::string& call, HarnessTensor idx, HarnessTensor upd,
                      std::vector<double> want) {
    HarnessCase c;
    c.op = op;
    c.label = call;
    c.inputs = {tensor("d", "fp16", {2, 3}, {1, 2, 3, 4, 5, 6}), std::move(idx), std::move(upd)};
    c.outputs = {tensor("y", "fp16", {2, 3})};
    c.body = "        tensor<fp16, [2, 3]> y = " + call + "[name = string(\"y\")];\n";
    c.reference = [want](const Tensors&) { return Tensors{want}; };
    c.ulps = 0;
    run_case(c);
  };
  // The default mode adds: update row 0 (5 6 7) lands on row 1 (4 5 6), and update row 1 (8 9 10)
  // lands on row 0, each giving 9 11 13.
  scattered("scatter", "scatter(data = d, indices = i, updates = u)", tensor("i", "int32", {2}, {1, 0}),
            tensor("u", "fp16", {2, 3}, {5, 6, 7, 8, 9, 10}), {9, 11, 13, 9, 11, 13});
  // Both updates of column 0 hit row 1; the later one wins.
  scattered("scatter_along_axis", "scatter_along_axis(data = d, indices = i, mode = string(\"update\"), updates = u)",
            tensor("i", "int32", {2, 3}, {1, 0, 1, 1, 1, 0}), tensor("u", "fp16", {2, 3}, {5, 6, 7, 8, 9, 10}),
            {1, 6, 10, 8, 9, 7});
  // Adds 5 at (1, 0) and 10 at (0, 2), giving 9 and 13.
  scattered("scatter_nd", "scatter_nd(data = d, indices = i, updates = u)", tensor("i", "int32", {2, 2}, {1, 0, 0, 2}),
            tensor("u", "fp16", {2}, {5, 10}), {1, 2, 13, 9, 5, 6});
  // Index -1 on axis 1 is column 2. Mode max keeps 3 over 0 and takes 9 over 6.
  scattered("scatter", "scatter(axis = int32(1), data = d, indices = i, mode = string(\"max\"), updates = u)",
            tensor("i", "int32", {1}, {-1}), tensor("u", "fp16", {2, 1}, {0, 9}), {1, 2, 3, 4, 5, 9});
}

TEST(OpHarness, Bilinear) {
  auto resampled = [](const std::string& op, const std::string& call, std::vector<double> x, int64_t out,
                      std::vector<double> want) {
    HarnessCase c;
    c.op = op;
    c.label = call;
    const int64_t n = int64_t(x.size());
    // x [1, 1, n] is resampled along its last axis only.
    c.inputs = {tensor("x", "fp16", {1, 1, n}, std::move(x))};
    c.outputs = {tensor("y", "fp16", {1, 1, out})};
    c.body = "        " + tensor_type("fp16", {1, 1, out}) + " y = " + call + "[name = string(\"y\")];\n";
    c.reference = [want](const Tensors&) { return Tensors{want}; };
    run_case(c);
  };
  const std::string up = "upsample_bilinear(scale_factor_width = int32(3), x = x";
  // The default result equals sampling at i × (2 - 1) / (6 - 1): 1, 1.2, ..., 2.
  resampled("upsample_bilinear", up + ")", {1, 2}, 6, {1, 1.2, 1.4, 1.6, 1.8, 2});
  // Half-pixel centres sample at (i + 0.5) / 3 - 0.5, clamped: i = 2 gives 1/3, hence 4/3, and i =
  // 5 gives 4/3, clamped to 2.
  resampled("upsample_bilinear", up + ", align_corners = bool(false))", {1, 2}, 6, {1, 1, 4.0 / 3, 5.0 / 3, 2, 2});
  // Without half-pixel centres the source is i / 3, clamped at the last input.
  resampled("upsample_bilinear", up + ", align_corners = bool(false), half_pixel_centers = bool(false))", {1, 2}, 6,
            {1, 4.0 / 3, 5.0 / 3, 2, 2, 2});
  // 2 × 2.6 gives 5 outputs. The expected values sample at i × 2 / 5 in steps of 0.4, not at i /
  // 2.6, and clamp from i = 3.
  resampled("upsample_bilinear", "upsample_bilinear(align_corners = bool(false), half_pixel_centers = bool(false), "
            "scale_factor_width = fp32(2.6), x = x)", {0, 1}, 5, {0, 0.4, 0.8, 1, 1});
  // STRICT_ALIGN_CORNERS samples at i / 4, and DEFAULT at i × 2 / 5, clamped. UNALIGN_CORNERS
  // samples at (i + 0.5) × 0.4 - 0.5, clamped, so i = 1 gives 0.1.
  const std::pair<const char*, std::vector<double>> modes[] = {
      {"STRICT_ALIGN_CORNERS", {0, .25, .5, .75, 1}},
      {"DEFAULT", {0, .4, .8, 1, 1}},
      {"OFFSET_CORNERS", {.1, .3, .5, .7, .9}},
      {"UNALIGN_CORNERS", {0, .1, .5, .9, 1}},
  };
  for (const auto& [mode, want] : modes) {
    resampled("resize_bilinear",
              std::string("resize_bilinear(sampling_mode = string(\"") + mode +
                  "\"), target_size_height = int32(1), target_size_width = int32(5), x = x)",
              {0, 1}, 5, want);
  }
}


TEST(OpHarness, ConvTransposeAndEinsum) {
  auto case_of = [](const std::string& op, const std::string& body, std::vector<HarnessTensor> in,
                    HarnessTensor out, std::function<Tensors(const Tensors&)> ref, double ulps) {
    HarnessCase c;
    c.op = op;
    c.label = body;
    c.inputs = std::move(in);
    c.outputs = {std::move(out)};
    c.body = body;
    c.reference = std::move(ref);
    c.ulps = ulps;
    run_case(c);
  };
  // The worked example: x = [1, 2], W = [1, 1, 1], stride 2.
  const std::string w111 = "weight = tensor<fp16, [1, 1, 3]>([1, 1, 1]), x = x)[name = string(\"y\")];\n";
  // Input i spreads over three outputs starting at 2i: 1 at 0..2 and 2 at 2..4, giving 1, 1, 1 +
  // 2, 2, 2.
  case_of("conv_transpose", "        tensor<fp16, [1, 1, 5]> y = conv_transpose(strides = tensor<int32, [1]>([2]), " + w111,
          {tensor("x", "fp16", {1, 1, 2}, {1, 2})}, tensor("y", "fp16", {1, 1, 5}),
          [](const Tensors&) { return Tensors{{1, 1, 3, 2, 2}}; }, 0);
  // Custom pad 1, 1 crops one output from each end of 1 1 3 2 2.
  case_of("conv_transpose",
          "        tensor<fp16, [1, 1, 3]> y = conv_transpose(pad = tensor<int32, [2]>([1, 1]), pad_type = string(\"custom\"), "
          "strides = tensor<int32, [1]>([2]), " + w111,
          {tensor("x", "fp16", {1, 1, 2}, {1, 2})}, tensor("y", "fp16", {1, 1, 3}),
          [](const Tensors&) { return Tensors{{1, 3, 2}}; }, 0);
  // Padding after that cuts off the taps that reach past the output.
  case_of("conv_transpose",
          "        tensor<fp16, [1, 2, 1]> y = conv_transpose(pad = tensor<int32, [2]>([0, 2]), pad_type = string(\"custom\"), "
          "strides = tensor<int32, [1]>([2]), weight = tensor<fp16, [1, 2, 3]>([1, 2, 4, 8, 16, 32]), x = x)"
          "[name = string(\"y\")];\n",
          {tensor("x", "fp16", {1, 1, 1}, {3})}, tensor("y", "fp16", {1, 2, 1}),
          [](const Tensors&) { return Tensors{{3, 24}}; }, 0);
  // 2-D, 4 -> 6 channels in 2 groups, stride 2, kernel 3, against the scatter form in float64.
  std::vector<double> w(4 * 3 * 3 * 3);
  // The weights are sixteenths from -8/16 to 8/16, exact in fp16 and in to_string's six decimals.
  for (size_t i = 0; i < w.size(); ++i) w[i] = double(int(i * 7 % 17) - 8) / 16;
  std::string wl;
  for (double v : w) wl += (wl.empty() ? "" : ", ") + std::to_string(v);
  case_of("conv_transpose",
          "        tensor<fp16, [1, 6, 11, 9]> y = conv_transpose(bias = tensor<fp16, [6]>([0, 1, -1, 0.5, 0, 2]), groups = int32(2), "
          "strides = tensor<int32, [2]>([2, 2]), weight = tensor<fp16, [4, 3, 3, 3]>([" + wl + "]), x = x)[name = string(\"y\")];\n",
          {tensor("x", "fp16", {1, 4, 5, 4}, {}, 2)}, tensor("y", "fp16", {1, 6, 11, 9}),
          [w](const Tensors& in) {
            const double bias[6] = {0, 1, -1, 0.5, 0, 2};
            std::vector<double> y(6 * 11 * 9);
            // (5 - 1) × 2 + 3 = 11 rows by (4 - 1) × 2 + 3 = 9 columns make 99 positions per
            // channel, each starting at its channel's bias.
            for (int co = 0; co < 6; ++co)
              for (int o = 0; o < 99; ++o) y[size_t(co * 99 + o)] = bias[co];
            for (int ci = 0; ci < 4; ++ci)
              for (int i = 0; i < 5; ++i)
                for (int j = 0; j < 4; ++j)
                  for (int c = 0; c < 3; ++c)
                    for (int a = 0; a < 3; ++a)
                      for (int b = 0; b < 3; ++b) {
                        // Two groups of 2 input and 3 output channels, so input ci feeds outputs
                        // (ci / 2) × 3 + c. The weights are laid out as [input, output within
                        // group, kernel, kernel].
                        int co = (ci / 2) * 3 + c;
                        y[size_t(co * 99 + (2 * i + a) * 9 + 2 * j + b)] +=
                            in[0][size_t((ci * 5 + i) * 4 + j)] * w[size_t(((ci * 3 + c) * 3 + a) * 3 + b)];
                      }
            return Tensors{y};
          },
          1);
  // More input positions than the product core's block (1935 > 1820 for 16 x 9
  // rows), uneven strides, dilations and padding, against the scatter form.
  std::vector<double> w2(4 * 16 * 3 * 3);
  // Thirty-seconds from -11/32 to 11/32, exact in fp16 and in six decimals.
  for (size_t i = 0; i < w2.size(); ++i) w2[i] = double(int(i * 11 % 23) - 11) / 32;
  std::string wl2;
  for (double v : w2) wl2 += (wl2.empty() ? "" : ", ") + std::to_string(v);
  case_of("conv_transpose",
          "        tensor<fp16, [1, 16, 90, 44]> y = conv_transpose(dilations = tensor<int32, [2]>([1, 2]), "
          "pad = tensor<int32, [4]>([1, 0, 2, 1]), pad_type = string(\"custom\"), strides = tensor<int32, [2]>([2, 1]), "
          "weight = tensor<fp16, [4, 16, 3, 3]>([" + wl2 + "]), x = x)[name = string(\"y\")];\n",
          {tensor("x", "fp16", {1, 4, 45, 43}, {}, 2)}, tensor("y", "fp16", {1, 16, 90, 44}),
          [w2](const Tensors& in) {
            std::vector<double> y(16 * 90 * 44, 0.0);
            for (int ci = 0; ci < 4; ++ci)
              for (int i = 0; i < 45; ++i)
                for (int j = 0; j < 43; ++j)
                  for (int co = 0; co < 16; ++co)
                    for (int a = 0; a < 3; ++a)
                      for (int b = 0; b < 3; ++b) {
                        // Along the height: stride 2 and 1 padded row at the top. Along the width:
                        // stride 1, dilation 2 and 2 padded columns on the left. Sizes: 88 + 3 - 1
                        // - 0 = 90 and 42 + 5 - 2 - 1 = 44.
                        int o0 = 2 * i + a - 1, o1 = j + 2 * b - 2;
                        if (o0 < 0 || o0 >= 90 || o1 < 0 || o1 >= 44) continue;
                        y[size_t((co * 90 + o0) * 44 + o1)] +=
                            in[0][size_t((ci * 45 + i) * 43 + j)] * w2[size_t(((ci * 16 + co) * 3 + a) * 3 + b)];
                      }
            return Tensors{y};
          },
          1);
  // einsum, the rank-3 worked example and a rank-4 product with broadcast batch axes.
  case_of("einsum",
          "        tensor<fp16, [1, 2, 1]> y = einsum(equation = string(\"chw,whr->chr\"), values = (a, b))[name = string(\"y\")];\n",
          {tensor("a", "fp16", {1, 2, 2}, {1, 2, 3, 4}), tensor("b", "fp16", {2, 2, 1}, {5, 6, 7, 8})},
          tensor("y", "fp16", {1, 2, 1}), [](const Tensors&) { return Tensors{{19, 50}}; }, 0);
  // The first equation traced: y[h] = a[h, 0] b[0, h] + a[h, 1] b[1, h], so 1·5 + 2·7 = 19 and 3·6
  // + 4·8 = 50. In this second one, b's leading axis of 1 broadcasts over a's batch of 2, and the
  // sum runs over d.
  case_of("einsum",
          "        tensor<fp16, [2, 3, 4, 6]> y = einsum(equation = string(\"abcd,adce->abce\"), values = (a, b))[name = string(\"y\")];\n",
          {tensor("a", "fp16", {2, 3, 4, 5}, {}, 2), tensor("b", "fp16", {1, 5, 4, 6}, {}, 2)},
          tensor("y", "fp16", {2, 3, 4, 6}),
          [](const Tensors& in) {
            std::vector<double> y;
            for (int n = 0; n < 2; ++n)
              for (int c = 0; c < 3; ++c)
                for (int h = 0; h < 4; ++h)
                  for (int u = 0; u < 6; ++u) {
                    double acc = 0;
                    // b's index leaves out n and c: its first axis has size 1 and it has no axis
                    // b.
                    for (int w = 0; w < 5; ++w) acc += in[0][size_t(((n * 3 + c) * 4 + h) * 5 + w)] * in[1][size_t((w * 4 + h) * 6 + u)];
                    y.push_back(acc);
                  }
            return Tensors{y};
          },
          1);
  // Only the two forms in the message compile. Swapping w and h in the first operand is rejected
  // with a message that gives the position in the program text.
  EXPECT_EQ(compile_error(program("tensor<fp16, [1, 2, 2]> a", "        tensor<fp16, [1, 2, 2]> y = einsum(equation = "
                                  "string(\"chw,hwr->chr\"), values = (a, a))[name = string(\"y\")];\n", "y")),
            "model.mil:5:55: einsum 'equation': 'chw,hwr->chr' is not one of the accepted forms (\"nchw,nwhu->nchu\", "
            "\"chw,whr->chr\")");
}

// int32 products are exact, with int32 wrap-around where the sum leaves the
// range (the large entries of x make several sums wrap).
TEST(OpHarness, Int32MatmulWithConstant) {
  HarnessCase c;
  c.op = "matmul";
  c.label = "int32";
  std::vector<double> x(2 * 4 * 3);
  // Values in -50..50 from a fixed pattern, two of which are then replaced with values near ±2^31.
  for (size_t i = 0; i < x.size(); ++i) x[i] = double(int64_t(i * 7919 % 101) - 50);
  // 3 × 2147483647 alone passes 2^31, so the sums of row 0 wrap.
  x[0] = 2147483647;
  x[5] = -2147483647;
  c.inputs = {tensor("x", "int32", {2, 4, 3}, x)};
  c.outputs = {tensor("z", "int32", {2, 4, 2})};
  // tf is a single false constant shared by both transpose flags.
  c.body =
      "        tensor<int32, [3, 2]> w = const()[name = string(\"w\"), val = tensor<int32, [3, 2]>([3, -2, 65536, 1, -7, 40000])];\n"
      "        bool tf = const()[name = string(\"tf\"), val = bool(false)];\n"
      "        tensor<int32, [2, 4, 2]> z = matmul(x = x, y = w, transpose_x = tf, transpose_y = tf)[name = string(\"z\")];\n";
  c.reference = [](const Tensors& in) {
    // The same matrix the const w spells.
    const int64_t w[3][2] = {{3, -2}, {65536, 1}, {-7, 40000}};
    std::vector<double> z;
    for (size_t row = 0; row < 8; ++row)
      for (int j = 0; j < 2; ++j) {
        int64_t acc = 0;
        for (int k = 0; k < 3; ++k) acc += int64_t(in[0][row * 3 + k]) * w[k][j];
        // The sum is exact in int64 and is then cut to its low 32 bits as a two's-complement
        // int32.
        z.push_back(double(int32_t(uint32_t(uint64_t(acc)))));
      }
    return Tensors{z};
  };
  run_case(c);
}

}  // namespace
}  // namespace vorn::neural_engine::test
