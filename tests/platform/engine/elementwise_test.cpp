// Every elementwise operation against a float64 reference, on random fp16
// inputs (negatives, zeros, large magnitudes) whose shapes are not multiples
// of the vector width, through both the vectorised and the reference path.
#include <functional>

#include "platform/engine/engine_test_util.h"

namespace vorn::neural_engine::test {
namespace {

// One unary operation under test: `op` and `extra` are pasted into the MIL call, `consts` is
// emitted ahead of it, and `reference` is evaluated in double on the fp16 input to give the
// expected value.
struct UnaryCase {
  const char* op;
  const char* extra;  // further arguments, e.g. ", alpha=a"
  const char* consts; // constant statements the arguments name
  std::function<double(double)> reference;
  // Random inputs are folded into [lo, hi] before the `large` values are planted, so lo and hi
  // bound the ordinary inputs and keep them inside the op's domain (sqrt and log get no
  // negatives).
  float lo, hi;
  std::vector<float> large;  // valid inputs beyond [lo, hi]: saturation, overflow, range reduction
};

// For x = -65504, exp(65504) is infinite in double, so this returns 1/inf = 0 rather than a NaN,
// which is what the saturation checks in `large` expect.
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Built once on first call; the returned reference stays valid for the whole run.
const std::vector<UnaryCase>& unary_cases() {
  static const std::vector<UnaryCase> cases = {
      {"abs", "", "", [](double x) { return std::fabs(x); }, -60000, 60000, {65504, -65504}},
      {"square", "", "", [](double x) { return x * x; }, -300, 300, {-65504, 1000, -256}},
      {"sqrt", "", "", [](double x) { return std::sqrt(x); }, 0, 60000, {65504}},
      {"rsqrt", ", epsilon=e", "        fp16 e = const()[name=string(\"e\"), val=fp16(0x1.0cp-17)];\n",
       [](double x) { return 1.0 / std::sqrt(x + 134.0 / 16777216.0); }, 0.001f, 1000, {65504, 30000}},
      {"log", ", epsilon=e", "        fp16 e = const()[name=string(\"e\"), val=fp16(0x1.0cp-17)];\n",
       [](double x) { return std::log(x + 134.0 / 16777216.0); }, 0.0001f, 60000, {65504}},
      {"exp", "", "", [](double x) { return std::exp(x); }, -17, 11, {-65504, -30, 12, 65504}},
      {"sin", "", "", [](double x) { return std::sin(x); }, -30, 30, {65504, -65504, 31416, -1000, 355, -710}},
      {"cos", "", "", [](double x) { return std::cos(x); }, -30, 30, {65504, -65504, 31416, -1000, 355, -710}},
      // fp16 values next to tan's poles; tan(177.5) overflows fp16.
      {"tan", "", "", [](double x) { return std::tan(x); }, -30, 30,
       {1.5703125f, 65504, -65504, -1000, 355, -1.5712890625f, 177.5f, -532.5f, 26.703125f, 54304, -42944}},
      {"atan", "", "", [](double x) { return std::atan(x); }, -1000, 1000, {-65504, 65504, 2.4140625f, -0.41430664f}},
      {"tanh", "", "", [](double x) { return std::tanh(x); }, -6, 6, {65504, -65504, 20, -20}},
      {"sigmoid", "", "", sigmoid, -20, 20, {65504, -65504, 100, -100}},
      {"relu", "", "", [](double x) { return x > 0 ? x : 0; }, -100, 100, {65504, -65504}},
      {"leaky_relu", ", alpha=a", "        fp16 a = const()[name=string(\"a\"), val=fp16(0.125)];\n",
       [](double x) { return x >= 0 ? x : 0.125 * x; }, -100, 100, {65504, -65504}},
      {"elu", ", alpha=a", "        fp16 a = const()[name=string(\"a\"), val=fp16(1.5)];\n",
       [](double x) { return x > 0 ? x : 1.5 * std::expm1(x); }, -8, 8, {65504, -65504}},
      {"clip", ", alpha=a, beta=b",
       "        fp16 a = const()[name=string(\"a\"), val=fp16(-1.5)];\n"
       "        fp16 b = const()[name=string(\"b\"), val=fp16(2.0)];\n",
       [](double x) { return std::min(std::max(x, -1.5), 2.0); }, -10, 10, {65504, -65504}},
      {"identity", "", "", [](double x) { return x; }, -60000, 60000, {65504, -65504}},
  };
  // The rsqrt and log references add 134/2^24, which is the fp16 constant 0x1.0cp-17 (0x1.0c =
  // 134/128, times 2^-17), so reference and program use the same epsilon.
  return cases;
}

// Runs `text` through the vectorised and the reference kernels.
void run_both(const std::string& text, const std::vector<std::vector<uint8_t>>& inputs,
              std::vector<uint8_t>* fast, std::vector<uint8_t>* reference) {
  *fast = run_program(text, inputs).at(0);
  // Only `reference_kernels` differs from the first run, so any difference between the two outputs
  // comes from the kernel path and not from compilation.
  RunOptions options;
  options.load.reference_kernels = true;
  *reference = run_program(text, inputs, options).at(0);
}

// Each op's output must lie within one fp16 spacing of the double reference on both paths, and the
// two paths must lie within one spacing of each other.
TEST(ElementwiseOps, UnaryMatchFloat64WithinOneUlp) {
  // 3*5*37 = 555 elements.
  const std::vector<int64_t> shape{3, 5, 37};
  const std::string t = tensor_type("fp16", shape);
  for (const UnaryCase& c : unary_cases()) {
    SCOPED_TRACE(c.op);
    // Draws from a symmetric range that covers both ends (exp: lo=-17, hi=11 gives 17), then
    // folds. The fixed seed 7 gives every op the same raw draw.
    std::vector<uint16_t> x = random_half(size_t(element_count(shape)), std::max(-c.lo, c.hi), 7);
    // Example for rsqrt (lo=0.001, hi=1000): v=-500 becomes 0.001 + fmod(500, 999.999) = 500.001.
    // In-range values, including -0 when lo is 0, are left as they are.
    for (auto& h : x) {  // fold into [lo, hi]
      float v = half_to_float(h);
      if (v < c.lo || v > c.hi) h = float_to_half(c.lo + std::fmod(std::fabs(v), c.hi - c.lo));
    }
    // Scatters the large values across the tensor: with 555 elements, k=0,1,2 land at 17, 148 and
    // 279.
    for (size_t k = 0; k < c.large.size(); ++k) x[(k * 131 + 17) % x.size()] = float_to_half(c.large[k]);
    if (!c.large.empty()) x.back() = float_to_half(c.large[0]);  // in the tail behind the last whole vector
    // For leaky_relu this gives the a constant followed by `y = leaky_relu(x=x, alpha=a)`.
    std::string text = program(t + " x", c.consts + std::string("        ") + t + " y = " + c.op + "(x=x" + c.extra +
                                              ")[name=string(\"y\")];\n",
                               "y");
    std::vector<uint8_t> fast, reference;
    run_both(text, {bytes_of(x)}, &fast, &reference);
    auto got = values_of<uint16_t>(fast), ref = values_of<uint16_t>(reference);
    // worst measures each path against the double reference; worst_paths measures the fast path
    // against the reference path, with spacing taken at the reference path's value.
    double worst = 0, worst_paths = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      double want = c.reference(half_to_float(x[i]));
      worst = std::max(worst, ulps16(half_to_float(got[i]), want));
      worst = std::max(worst, ulps16(half_to_float(ref[i]), want));
      worst_paths = std::max(worst_paths, ulps16(half_to_float(got[i]), half_to_float(ref[i])));
      // Only the fast path's zeros are checked for sign, for example relu(-0) or abs(-0).
      if (want == 0) {
        EXPECT_EQ(std::signbit(half_to_float(got[i])), std::signbit(want)) << "zero's sign at " << i;
      }
    }
    EXPECT_LE(worst, 1.0);
    EXPECT_LE(worst_paths, 1.0);
  }
}

// Every fp16 value, NaNs and infinities included, through chains of costly
// operations over a tensor large enough to be answered from a table of the
// chain's results: one operation, a constant scalar operand beside it, two
// operations in a row, and a scalar that is an input (never tabled).
TEST(ElementwiseOps, EveryHalfValueThroughLargeChainsMatchesFloat64) {
  // 256*256 = 65536 elements, one per fp16 bit pattern.
  const std::vector<int64_t> shape{256, 256};
  const std::string t = tensor_type("fp16", shape);
  std::vector<uint16_t> x(65536);
  for (size_t i = 0; i < x.size(); ++i) x[i] = uint16_t(i);
  // The erfc form equals 0.5*v*(1+erf(v/sqrt 2)) but avoids the cancellation in 1+erf for large
  // negative v.
  auto gelu = [](double v) { return 0.5 * v * std::erfc(-v / std::sqrt(2.0)); };
  // Rounds a double through fp16, as the intermediate tensor m is stored in fp16 before tanh reads
  // it.
  auto round16 = [](double v) { return double(half_to_float(float_to_half(float(v)))); };
  struct Case {
    const char* name;
    std::string body;
    std::function<double(double)> reference;
    bool scalar_input;
  };
  // Declares the constant 1.5 used as elu's alpha, pow's exponent and mul's operand.
  const std::string a = "        fp16 a = const()[name=string(\"a\"), val=fp16(1.5)];\n";
  // The softplus reference, log1p(exp(-|v|)) + max(v, 0), never overflows: v = 65504 gives 65504,
  // where log(1+exp(v)) would give infinity.
  const std::vector<Case> cases = {
      {"gelu", "gelu(mode=string(\"EXACT\"), x=x)", gelu, false},
      {"erf", "erf(x=x)", [](double v) { return std::erf(v); }, false},
      {"silu", "silu(x=x)", [](double v) { return v / (1 + std::exp(-v)); }, false},
      {"elu", "elu(alpha=a, x=x)", [](double v) { return v > 0 ? v : 1.5 * std::expm1(v); }, false},
      {"softplus", "softplus(x=x)",
       [](double v) { return std::log1p(std::exp(-std::fabs(v))) + std::max(v, 0.0); }, false},
      {"sinh", "sinh(x=x)", [](double v) { return std::sinh(v); }, false},
      {"pow", "pow(x=x, y=a)", [](double v) { return std::pow(v, 1.5); }, false},
      {"mul then tanh", "", [&](double v) { return std::tanh(round16(v * 1.5)); }, false},
      {"real_div by an input", "", [](double v) { return v / 1.5; }, true},
  };
  for (const Case& c : cases) {
    // Each case runs twice, at the engine's default width and held to AVX2 width.
    for (bool narrow : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (narrow ? " at AVX2 width" : ""));
      // With narrow false this calls hold_to_avx2(false), so nothing is held. The destructor
      // releases the hold at the end of each iteration.
      HeldToAvx2 hold(narrow);
      std::string body = a, params = t + " x";
      // The two chained cases carry an empty `body` and are written out here. mul-then-tanh names
      // the intermediate m, which is what round16 models.
      if (std::string(c.name) == "mul then tanh") {
        body += "        " + t + " m = mul(x=x, y=a)[name=string(\"m\")];\n        " + t +
                " y = tanh(x=m)[name=string(\"y\")];\n";
      } else if (c.scalar_input) {
        params += ", tensor<fp16, [1]> s";
        // `body` is replaced rather than appended to, so this program declares no constant: the
        // divisor 1.5 arrives as the second input, pushed below.
        body = "        " + t + " y = real_div(x=x, y=s)[name=string(\"y\")];\n";
      } else {
        body += "        " + t + " y = " + c.body + "[name=string(\"y\")];\n";
      }
      std::vector<std::vector<uint8_t>> inputs = {bytes_of(x)};
      if (c.scalar_input) inputs.push_back(bytes_of(to_half({1.5f})));
      std::vector<uint8_t> fast, reference;
      run_both(program(params, body, "y"), inputs, &fast, &reference);
      auto got = values_of<uint16_t>(fast), ref = values_of<uint16_t>(reference);
      ASSERT_EQ(got.size(), x.size());
      size_t bad = 0;
      for (size_t i = 0; i < x.size(); ++i) {
        const double want = c.reference(half_to_float(x[i]));
        // Both the fast and the reference path must match.
        for (uint16_t h : {got[i], ref[i]}) {
          const double g = half_to_float(h);
          const bool same = ulps16(g, want) <= 1.0 && !(want == 0 && std::signbit(g) != std::signbit(want));
          // bad counts every mismatch, but the post-increment reports only while it is still 0
          // through 3, so at most four failures are printed.
          if (!same && bad++ < 4) ADD_FAILURE() << "x=" << half_to_float(x[i]) << ": got " << g << ", want " << want;
        }
      }
      EXPECT_EQ(bad, 0u);
    }
  }
}

// `range` bounds both random operands. `bool_result` makes the output a bool tensor, compared
// exactly instead of by ulps.
struct BinaryCase {
  const char* op;
  std::function<double(double, double)> reference;
  float range;
  bool bool_result;
};

// Each binary op is checked across five broadcast patterns: the paths must agree byte for byte,
// and each element must match the double reference for its broadcast operands.
TEST(ElementwiseOps, BinaryBroadcastMatchFloat64) {
  const std::vector<BinaryCase> cases = {
      {"add", [](double a, double b) { return a + b; }, 30000, false},
      {"sub", [](double a, double b) { return a - b; }, 30000, false},
      {"mul", [](double a, double b) { return a * b; }, 250, false},
      {"real_div", [](double a, double b) { return a / b; }, 1000, false},
      {"floor_div", [](double a, double b) { return std::floor(a / b); }, 1000, false},
      {"maximum", [](double a, double b) { return std::max(a, b); }, 60000, false},
      {"minimum", [](double a, double b) { return std::min(a, b); }, 60000, false},
      {"pow", [](double a, double b) { return std::pow(std::fabs(a), b); }, 3, false},
      {"equal", [](double a, double b) { return double(a == b); }, 2, true},
      {"not_equal", [](double a, double b) { return double(a != b); }, 2, true},
      {"greater", [](double a, double b) { return double(a > b); }, 100, true},
      {"greater_equal", [](double a, double b) { return double(a >= b); }, 2, true},
      {"less", [](double a, double b) { return double(a < b); }, 100, true},
      {"less_equal", [](double a, double b) { return double(a <= b); }, 2, true},
  };
  // (x shape, y shape): same shape, a broadcast row, a broadcast column, a scalar.
  const std::vector<std::pair<std::vector<int64_t>, std::vector<int64_t>>> shapes = {
      {{2, 3, 19}, {2, 3, 19}}, {{2, 3, 19}, {19}}, {{2, 3, 19}, {3, 1}}, {{4, 1, 33}, {1, 5, 1}}, {{2, 3, 19}, {1}}};
  for (const BinaryCase& c : cases) {
    for (const auto& [xs, ys] : shapes) {
      SCOPED_TRACE(std::string(c.op) + " y rank " + std::to_string(ys.size()) + " size " +
                   std::to_string(element_count(ys)));
      std::vector<int64_t> out = xs;
      // Only this pair broadcasts both operands ([4,1,33] with [1,5,1] gives [4,5,33]). In every
      // other pair y broadcasts into x's shape.
      if (xs == std::vector<int64_t>{4, 1, 33}) out = {4, 5, 33};
      // Fixed seeds 11 and 12, so every op sees the same x and y for shapes of equal size.
      std::vector<uint16_t> x = random_half(size_t(element_count(xs)), c.range, 11);
      std::vector<uint16_t> y = random_half(size_t(element_count(ys)), c.range, 12);
      // pow's bases are made at least 0.25 and positive. The reference also takes |a|.
      if (std::string(c.op) == "pow") {
        for (auto& h : x) h = float_to_half(std::fabs(half_to_float(h)) + 0.25f);
        for (auto& h : x) h &= 0x7FFF;
      }
      // A rank-0 y would be declared as a plain fp16 scalar; every listed y has rank at least one.
      std::string ty = ys.empty() ? "fp16" : tensor_type("fp16", ys);
      std::string tr = tensor_type(c.bool_result ? "bool" : "fp16", out);
      std::string text = program(tensor_type("fp16", xs) + " x, " + ty + " y",
                                 "        " + tr + " z = " + c.op + "(x=x, y=y)[name=string(\"z\")];\n", "z");
      std::vector<uint8_t> fast, reference;
      run_both(text, {bytes_of(x), bytes_of(y)}, &fast, &reference);
      // Stricter than the unary test: the binary paths must agree exactly, not merely within one
      // spacing.
      EXPECT_EQ(fast, reference) << "vectorised and reference paths differ";
      // Walk the broadcast by index.
      std::vector<int64_t> xst(out.size(), 0), yst(out.size(), 0);
      // Right-aligns `s` against `out` and gives size-1 dimensions stride 0. For ys = {3,1} and
      // out = {2,3,19}: dimension 2 gets 0, dimension 1 gets 1, and the uncovered dimension 0
      // keeps its initial 0, so yst = {0,1,0}.
      auto strides = [&](const std::vector<int64_t>& s, std::vector<int64_t>& st) {
        int64_t acc = 1;
        for (size_t i = s.size(); i-- > 0;) {
          size_t o = out.size() - s.size() + i;
          st[o] = s[i] == 1 ? 0 : acc;
          acc *= s[i];
        }
      };
      strides(xs, xst);
      strides(ys, yst);
      double worst = 0;
      std::vector<int64_t> idx(out.size(), 0);
      for (int64_t i = 0; i < element_count(out); ++i) {
        int64_t xi = 0, yi = 0;
        for (size_t d = 0; d < out.size(); ++d) xi += idx[d] * xst[d], yi += idx[d] * yst[d];
        double want = c.reference(half_to_float(x[size_t(xi)]), half_to_float(y[size_t(yi)]));
        // Bool outputs are one byte per element; fp16 outputs are decoded from byte pairs.
        double got = c.bool_result ? double(fast[size_t(i)])
                                   : half_to_float(values_of<uint16_t>(fast)[size_t(i)]);
        // Any wrong truth value scores 1e9, so it fails the bound of 1 below.
        worst = std::max(worst, c.bool_result ? (got == want ? 0.0 : 1e9) : ulps16(got, want));
        // Steps idx like an odometer with the last dimension fastest, matching the row-major order
        // of element i.
        for (size_t d = out.size(); d-- > 0;) {
          if (++idx[d] < out[d]) break;
          idx[d] = 0;
        }
      }
      EXPECT_LE(worst, 1.0);
    }
  }
}

// pow with the norms' exponent -0.5 (a vectorised form) on positive, zero,
// subnormal, huge and negative bases; then negative bases with integer
// exponents, where pow is defined.
TEST(ElementwiseOps, PowOfTheNormsExponentAndOfNegativeBases) {
  const std::vector<int64_t> shape{3, 37};
  const std::string t = tensor_type("fp16", shape);
  std::vector<uint16_t> x = random_half(size_t(element_count(shape)), 60000, 17);
  // Every ninth element (i = 0, 9, 18, ...) keeps its random sign, so some negative bases remain.
  // Their double reference is NaN, which ulps16 matches only with a NaN.
  for (size_t i = 0; i < x.size(); ++i)
    if (i % 9) x[i] &= 0x7FFF;  // mostly positive, so whole vectors take the vector form
  const uint16_t edges[] = {0x0000, 0x8000, 0x0001, 0x03FF, 0x7BFF, 0x3C00, 0xBC00};
  // The edge values land at indices 2, 15, 28, 41, 54, 67 and 80. A zero base of either sign has a
  // reference of +infinity under std::pow, which ulps16 accepts as a positive infinity or 65504.
  for (size_t k = 0; k < std::size(edges); ++k) x[k * 13 + 2] = edges[k];
  std::string text = program(t + " x", "        fp16 e = const()[name=string(\"e\"), val=fp16(-0.5)];\n        " + t +
                                           " y = pow(x=x, y=e)[name=string(\"y\")];\n",
                             "y");
  std::vector<uint8_t> fast, reference;
  run_both(text, {bytes_of(x)}, &fast, &reference);
  auto got = values_of<uint16_t>(fast), ref = values_of<uint16_t>(reference);
  for (size_t i = 0; i < x.size(); ++i) {
    double want = std::pow(double(half_to_float(x[i])), -0.5);
    EXPECT_LE(ulps16(half_to_float(got[i]), want), 1.0) << "x=" << half_to_float(x[i]);
    EXPECT_LE(ulps16(half_to_float(ref[i]), want), 1.0) << "x=" << half_to_float(x[i]);
  }
  // Negative bases: one integer exponent per row, of both parities and signs.
  const std::string tb = tensor_type("fp16", {4, 37}), tn = tensor_type("fp16", {4, 1});
  // The exponent tensor is [4,1], so the exponent for row r is broadcast across that row's 37
  // columns; element i uses exponent[i / 37].
  std::vector<uint16_t> base = random_half(4 * 37, 6, 18), exponent = to_half({3, 2, -1, -2});
  run_both(program(tb + " x, " + tn + " n", "        " + tb + " y = pow(x=x, y=n)[name=string(\"y\")];\n", "y"),
           {bytes_of(base), bytes_of(exponent)}, &fast, &reference);
  got = values_of<uint16_t>(fast);
  for (size_t i = 0; i < base.size(); ++i) {
    double want = std::pow(double(half_to_float(base[i])), double(half_to_float(exponent[i / 37])));
    EXPECT_LE(ulps16(half_to_float(got[i]), want), 1.0) << "x=" << half_to_float(base[i]) << " n=" << i / 37;
  }
  // The reference path is checked here only by byte equality with the fast path.
  EXPECT_EQ(fast, reference);
}

TEST(ElementwiseOps, LogicalSelectAndCastFollowTruthValues) {
  const std::string b = tensor_type("bool", {40}), h = tensor_type("fp16", {40});
  std::vector<uint16_t> x = random_half(40, 4, 3), y = random_half(40, 4, 4), a = random_half(40, 100, 5);
  // Every third x and every fourth y is forced to a zero so that false inputs occur. Truth is then
  // taken as != 0, under which -0 is false.
  for (size_t i = 0; i < 40; i += 3) x[i] = 0;
  for (size_t i = 0; i < 40; i += 4) y[i] = 0x8000;  // negative zero is false
  std::string body =
      "        " + b + " xb = cast(x=x, dtype=string(\"bool\"))[name=string(\"xb\")];\n"
      "        " + b + " yb = cast(x=y, dtype=string(\"bool\"))[name=string(\"yb\")];\n"
      "        " + b + " l_and = logical_and(x=xb, y=yb)[name=string(\"l_and\")];\n"
      "        " + b + " l_or = logical_or(x=xb, y=yb)[name=string(\"l_or\")];\n"
      "        " + b + " l_xor = logical_xor(x=xb, y=yb)[name=string(\"l_xor\")];\n"
      "        " + b + " l_not = logical_not(x=xb)[name=string(\"l_not\")];\n"
      "        " + h + " sel = select(cond=l_xor, a=a, b=x)[name=string(\"sel\")];\n"
      "        " + tensor_type("int32", {40}) + " xi = cast(x=a, dtype=string(\"int32\"))[name=string(\"xi\")];\n"
      "        " + tensor_type("fp32", {40}) + " xf = cast(x=l_and, dtype=string(\"fp32\"))[name=string(\"xf\")];\n";
  std::string text = program(h + " x, " + h + " y, " + h + " a", body, "l_and, l_or, l_xor, l_not, sel, xi, xf");
  // The outputs come back in the order given in the output list: l_and, l_or, l_xor, l_not, sel,
  // xi, xf.
  auto out = run_program(text, {bytes_of(x), bytes_of(y), bytes_of(a)});
  ASSERT_EQ(out.size(), 7u);
  auto sel = values_of<uint16_t>(out[4]);
  auto xi = values_of<int32_t>(out[5]);
  auto xf = values_of<float>(out[6]);
  for (size_t i = 0; i < 40; ++i) {
    bool p = half_to_float(x[i]) != 0, q = half_to_float(y[i]) != 0;
    // Bool outputs are compared byte by byte against the C++ truth value.
    EXPECT_EQ(out[0][i], p && q) << i;
    EXPECT_EQ(out[1][i], p || q) << i;
    EXPECT_EQ(out[2][i], p != q) << i;
    EXPECT_EQ(out[3][i], !p) << i;
    EXPECT_EQ(sel[i], p != q ? a[i] : x[i]) << i;
    // a lies within ±100, so the truncated value fits int32.
    EXPECT_EQ(xi[i], int32_t(std::trunc(half_to_float(a[i])))) << i;  // toward zero
    EXPECT_EQ(xf[i], p && q ? 1.0f : 0.0f) << i;
  }
}

// The nearest fp16 to v, ties to even, overflowing to infinity: a plain
// double-precision rounding independent of the conversion instructions.
double nearest_half(double v) {
  double a = std::fabs(v);
  // Above 2^15 the fp16 spacing is 32. 65520 is the midpoint between 65504 and the next step,
  // 65536; 65504's significand is odd, so ties to even rounds that midpoint up to infinity.
  if (a >= 65520.0) return std::copysign(INFINITY, v);
  // Below 2^-14 the exponent is pinned at -14, which gives the subnormal spacing 2^-24.
  int e = a < 0x1p-14 ? -14 : int(std::floor(std::log2(a)));
  double spacing = std::ldexp(1.0, e - 10);
  // nearbyint follows the current rounding mode, round-to-nearest-even by default. Example:
  // 1+2^-11 has spacing 2^-10, so 1024.5 rounds to 1024 and gives 1.0, while 1+3*2^-11 gives
  // 1025.5, rounds to 1026 and gives 1+2^-9.
  return std::copysign(std::nearbyint(a / spacing) * spacing, v);
}

// Casts between every pair of dtypes the chain converts: rounding ties to
// even, overflow, subnormals, truncation toward zero and truth values.
TEST(ElementwiseOps, CastsRoundAndTruncateLikeTheirTargetType) {
  // f contains tie cases, values on either side of the fp16 overflow threshold (65519 and 65520),
  // subnormals and values beyond int32.
  const std::vector<float> f = {0.0f, -0.0f, 1.0f + 0x1p-11f, 1.0f + 3 * 0x1p-11f, 65519.0f, 65520.0f, -70000.0f,
                                1e-8f, 3e-5f, -3e-6f, 0.1f, -2.5f, 2.9f, -2.9f, 123456.7f, 2049.0f, -1e30f, 7.0f, -0.6f};
  // As integers: 2049 has fp16 spacing 2 and is a tie that rounds to 2048; 2051 rounds up to 2052;
  // 65520 overflows to infinity.
  const std::vector<int32_t> n = {0, 1, -1, 2049, 2051, 65519, 65520, -65536, 2147483647, -2147483647 - 1,
                                  7, -7, 4097, 4099, 100000, -3, 2, 1023, 1025};
  const size_t count = f.size();
  ASSERT_EQ(n.size(), count);
  // Any fp16 value converts to fp32 exactly, so h_f is compared with == below.
  std::vector<uint16_t> h = random_half(count, 1000, 31);
  auto t = [&](const char* dtype) { return tensor_type(dtype, {int64_t(count)}); };
  auto cast = [&](const char* out, const char* dtype, const char* in) {
    return "        " + t(dtype) + " " + out + " = cast(x=" + in + ", dtype=string(\"" + dtype + "\"))[name=string(\"" +
           out + "\")];\n";
  };
  std::string body = cast("f_h", "fp16", "f") + cast("f_i", "int32", "f") + cast("n_h", "fp16", "n") +
                     cast("n_b", "bool", "n") + cast("b_h", "fp16", "n_b") + cast("h_f", "fp32", "h") +
                     cast("n_f", "fp32", "n");
  auto out = run_program(program(t("fp32") + " f, " + t("int32") + " n, " + t("fp16") + " h", body,
                                 "f_h, f_i, n_h, n_b, b_h, h_f, n_f"),
                         {bytes_of(f), bytes_of(n), bytes_of(h)});
  ASSERT_EQ(out.size(), 7u);
  auto f_h = values_of<uint16_t>(out[0]), n_h = values_of<uint16_t>(out[2]), b_h = values_of<uint16_t>(out[4]);
  auto f_i = values_of<int32_t>(out[1]);
  auto h_f = values_of<float>(out[5]), n_f = values_of<float>(out[6]);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE("element " + std::to_string(i));
    EXPECT_EQ(double(half_to_float(f_h[i])), nearest_half(f[i]));
    EXPECT_EQ(std::signbit(half_to_float(f_h[i])), std::signbit(f[i]));
    // Converting a double outside int32's range to int32_t is undefined in C++, so for -1e30 the
    // int result goes unchecked.
    if (std::fabs(f[i]) < 2147483648.0f) {
      EXPECT_EQ(f_i[i], int32_t(std::trunc(double(f[i]))));
    }
    EXPECT_EQ(double(half_to_float(n_h[i])), nearest_half(double(n[i])));
    EXPECT_EQ(out[3][i], n[i] != 0);
    EXPECT_EQ(half_to_float(b_h[i]), n[i] != 0 ? 1.0f : 0.0f);
    EXPECT_EQ(h_f[i], half_to_float(h[i]));
    // Allows half an fp32 spacing, |n|*2^-24. For example, 2147483647 becomes 2^31, an error of 1,
    // within 128.
    EXPECT_LE(std::fabs(double(n_f[i]) - double(n[i])), std::ldexp(std::fabs(double(n[i])), -24));
  }
}

// fp32 tensors compute and stay in fp32: no fp16 rounding anywhere.
TEST(ElementwiseOps, Fp32ResultsAreNotRoundedToHalf) {
  const std::string t = tensor_type("fp32", {4});
  // 1+2^-20 and 2^-22 are too fine for fp16, and 70000 exceeds fp16's range, so any fp16 rounding
  // would change s or q.
  std::vector<float> x{1.0f + 0x1p-20f, 3.0f, 1e-6f, 70000.0f}, y{0x1p-22f, 0x1p-30f, 1e-6f, 1.5f};
  std::string body = "        " + t + " s = add(x=x, y=y)[name=string(\"s\")];\n"
                     "        " + t + " e = exp(x=y)[name=string(\"e\")];\n"
                     "        " + t + " q = mul(x=s, y=x)[name=string(\"q\")];\n";
  auto out = run_program(program(t + " x, " + t + " y", body, "s, e, q"), {bytes_of(x), bytes_of(y)});
  ASSERT_EQ(out.size(), 3u);
  auto s = values_of<float>(out[0]), e = values_of<float>(out[1]), q = values_of<float>(out[2]);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s[i], x[i] + y[i]) << i;
    // The tolerance is a relative 4e-7, about 3.4 fp32 spacings at 1.0.
    EXPECT_NEAR(e[i], std::exp(double(y[i])), 4e-7 * std::exp(double(y[i]))) << i;
    // The expectation rounds in float in the same order as the program, add then mul, so equality
    // is exact.
    EXPECT_EQ(q[i], (x[i] + y[i]) * x[i]) << i;
  }
}

TEST(ElementwiseOps, Int32ArithmeticIsExact) {
  const std::string t = tensor_type("int32", {9});
  std::vector<int32_t> x{7, -7, 7, -7, 0, 123456789, -2147483647, 100, 3};
  // The last pair divides by zero; its floor_div result goes unchecked below.
  std::vector<int32_t> y{2, 2, -2, -2, 5, 1000, 1, 7, 0};
  std::string body = "        " + t + " s = add(x=x, y=y)[name=string(\"s\")];\n"
                     "        " + t + " p = mul(x=x, y=y)[name=string(\"p\")];\n"
                     "        " + t + " f = floor_div(x=x, y=y)[name=string(\"f\")];\n"
                     "        " + t + " m = maximum(x=x, y=y)[name=string(\"m\")];\n"
                     "        " + tensor_type("bool", {9}) + " g = greater(x=x, y=y)[name=string(\"g\")];\n";
  auto out = run_program(program(t + " x, " + t + " y", body, "s, p, f, m, g"), {bytes_of(x), bytes_of(y)});
  ASSERT_EQ(out.size(), 5u);
  auto s = values_of<int32_t>(out[0]), p = values_of<int32_t>(out[1]), f = values_of<int32_t>(out[2]),
       m = values_of<int32_t>(out[3]);
  for (size_t i = 0; i < x.size(); ++i) {
    // The sum and product are formed in 64 bits and narrowed through uint32, giving the 32-bit
    // wrapped value. For example, 123456789*1000 overflows int32 and is expected wrapped.
    EXPECT_EQ(s[i], int32_t(uint32_t(int64_t(x[i]) + y[i]))) << i;
    EXPECT_EQ(p[i], int32_t(uint32_t(uint64_t(int64_t(x[i]) * y[i])))) << i;
    if (y[i] != 0) {
      // floor_div rounds toward negative infinity: -7/2 and 7/-2 both give -4, while -7/-2 gives
      // 3.
      EXPECT_EQ(f[i], int32_t(std::floor(double(x[i]) / y[i]))) << i;
    }
    EXPECT_EQ(m[i], std::max(x[i], y[i])) << i;
    EXPECT_EQ(out[4][i], x[i] > y[i]) << i;
  }
}

}  // namespace
}  // namespace vorn::neural_engine::test
