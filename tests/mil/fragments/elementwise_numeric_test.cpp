// Elementwise fragments (the elementwise family, activations, math functions)
// run on the engine against float64 references of the operations they stand for.
#include <cmath>

#include "mil/fragments/fragments.h"
#include "numeric_support.h"

namespace vorn::mil::testing {
namespace {

// Odd channel count, so rows do not line up with vector widths.
constexpr int32_t kC = 5;
// 5 × 32 = 160 values per tensor, and S 32 is a valid multiple of 16.
constexpr int32_t kS = 32;
constexpr size_t kCount = kC * kS;

using UnaryGenerator = MilFragment (*)(int32_t, int32_t, const std::string&, const std::string&);
using BinaryGenerator = MilFragment (*)(int32_t, int32_t, const std::string&, const std::string&,
                                        const std::string&);

// One unary operation: its generator, its float64 reference, the input range and the tolerance.
struct UnaryCase {
  const char* name;
  UnaryGenerator generate;
  double (*reference)(double);
  double lo, hi;  // inputs: an evenly spaced grid over [lo, hi]
  Tolerance tolerance;
};

// The value of sqrt(2/pi), used with 0.044715 in the tanh form of GELU that the reference below
// computes.
constexpr double kSqrtTwoOverPi = 0.79788456080286535588;

// The ranges keep each function inside its domain. sqrt starts at 0, so zero is tested. log and
// rsqrt start at 0.01 to stay clear of 0.
const UnaryCase kUnaryCases[] = {
    {"sqrt", sqrt_fragment, [](double x) { return std::sqrt(x); }, 0.0, 100.0, {0, 1e-3}},
    {"relu", relu_fragment, [](double x) { return x > 0 ? x : 0.0; }, -4.0, 4.0, kExact},
    {"tanh", tanh_fragment, [](double x) { return std::tanh(x); }, -5.0, 5.0, {1e-3, 1e-3}},
    {"sigmoid", sigmoid_fragment, [](double x) { return 1.0 / (1.0 + std::exp(-x)); }, -8.0, 8.0,
     {1e-3, 1e-3}},
    {"avg_pool", avg_pool_fragment, [](double x) { return x; }, -100.0, 100.0, kExact},
    {"max_pool", max_pool_fragment, [](double x) { return x; }, -100.0, 100.0, kExact},
    {"gelu", gelu_fragment,
     [](double x) {
       return 0.5 * x * (1.0 + std::tanh(kSqrtTwoOverPi * (x + 0.044715 * x * x * x)));
     },
     -6.0, 6.0, {4e-3, 4e-3}},
    {"silu", silu_fragment, [](double x) { return x / (1.0 + std::exp(-x)); }, -8.0, 8.0,
     {2e-3, 2e-3}},
    {"hardswish", hardswish_fragment,
     [](double x) { return x * std::fmin(std::fmax(x + 3.0, 0.0), 6.0) / 6.0; }, -5.0, 5.0,
     {2e-3, 2e-3}},
    {"leaky_relu", leaky_relu_fragment, [](double x) { return x >= 0 ? x : 0.01 * x; }, -4.0, 4.0,
     {1e-5, 1e-3}},
    {"elu", elu_fragment, [](double x) { return x > 0 ? x : std::expm1(x); }, -6.0, 3.0,
     {1e-3, 1e-3}},
    {"neg", neg_fragment, [](double x) { return -x; }, -50.0, 50.0, kExact},
    {"sinh", sinh_fragment, [](double x) { return std::sinh(x); }, -5.0, 5.0, {2e-3, 3e-3}},
    {"cosh", cosh_fragment, [](double x) { return std::cosh(x); }, -5.0, 5.0, {2e-3, 3e-3}},
    // Away from the poles at +-pi/2.
    {"tan", tan_fragment, [](double x) { return std::tan(x); }, -1.3, 1.3, {2e-3, 3e-3}},
    {"asin", asin_fragment, [](double x) { return std::asin(x); }, -0.9, 0.9, {2e-3, 2e-3}},
    {"acos", acos_fragment, [](double x) { return std::acos(x); }, -0.9, 0.9, {2e-3, 2e-3}},
    {"log", log_fragment, [](double x) { return std::log(x); }, 0.01, 100.0, {2e-3, 1e-3}},
    {"rsqrt", rsqrt_fragment, [](double x) { return 1.0 / std::sqrt(x); }, 0.01, 100.0,
     {0, 2e-3}},
};

class UnaryNumeric : public ::testing::TestWithParam<UnaryCase> {};

// Each of the 160 grid values is fed once. The reference is taken from the same float values the
// engine receives, not from linspace's doubles.
TEST_P(UnaryNumeric, MatchesFloat64Reference) {
  const UnaryCase& c = GetParam();
  const std::vector<float> x = scrambled(linspace(c.lo, c.hi, kCount));
  const std::vector<float> got = run_fragment(c.generate(kC, kS, "t0", "t1"), {{"t0", kC, kS, x}});
  std::vector<double> reference;
  for (float v : x) reference.push_back(c.reference(v));
  expect_close(got, reference, c.tolerance, c.name);
}

// The row's name becomes the instance suffix.
INSTANTIATE_TEST_SUITE_P(Fragments, UnaryNumeric, ::testing::ValuesIn(kUnaryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Close to +-1 the arc functions are ill-conditioned and fp16 holds 1 - x^2
// coarsely; the error stays bounded but is larger than inside the interval.
TEST(ArcFunctionsNumeric, NearTheEndsOfTheDomain) {
  // 80 points in [0.9, 0.9995], then their negatives appended by the loop, giving 160 = kCount
  // values near both ends of [-1, 1].
  std::vector<float> x = linspace(0.9, 0.9995, kCount / 2);
  // n is fixed before the loop, so the values being appended are not negated again.
  for (size_t i = 0, n = x.size(); i < n; ++i) x.push_back(-x[i]);
  const struct {
    const char* name;
    UnaryGenerator generate;
    double (*reference)(double);
  } functions[] = {{"asin", asin_fragment, [](double v) { return std::asin(v); }},
                   {"acos", acos_fragment, [](double v) { return std::acos(v); }}};
  for (const auto& f : functions) {
    const std::vector<float> got =
        run_fragment(f.generate(kC, kS, "t0", "t1"), {{"t0", kC, kS, x}});
    std::vector<double> reference;
    for (float v : x) reference.push_back(f.reference(v));
    // The first bound is looser than the inner-interval rows in kUnaryCases use, and the second is
    // zero.
    expect_close(got, reference, {4e-3, 0}, f.name);
  }
}

// One binary operation, with separate ranges for x and y.
struct BinaryCase {
  const char* name;
  BinaryGenerator generate;
  double (*reference)(double, double);
  double x_lo, x_hi, y_lo, y_hi;
  Tolerance tolerance;
  // Defaults to false, so rows that leave it out keep y as its plain ascending grid.
  bool divisor = false;  // y is a magnitude in [y_lo, y_hi] given both signs
};

// When y divides, its range stays away from zero. Traced through the mod reference: mod(-3, 2) =
// -3 - floor(-1.5)·2 = 1, and mod(-3, -2) = -3 - floor(1.5)·(-2) = -1.
const BinaryCase kBinaryCases[] = {
    {"add", add_fragment, [](double x, double y) { return x + y; }, -50, 50, -20, 20, {0, 5e-4}},
    {"mul", mul_fragment, [](double x, double y) { return x * y; }, -50, 50, -20, 20, {0, 5e-4}},
    {"sub", subtract_fragment, [](double x, double y) { return x - y; }, -50, 50, -20, 20,
     {0, 5e-4}},
    {"real_div", real_div_fragment, [](double x, double y) { return x / y; }, -50, 50, 0.5, 8,
     {0, 5e-4}, true},
    // The remainder takes the sign of the divisor.
    {"mod", mod_fragment, [](double x, double y) { return x - std::floor(x / y) * y; }, -20, 20,
     0.5, 7.5, {1e-2, 0}, true},
    {"gather2", gather2_fragment, [](double x, double y) { return x * y; }, -50, 50, -2, 2,
     {0, 5e-4}},
};

class BinaryNumeric : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(BinaryNumeric, MatchesFloat64Reference) {
  const BinaryCase& c = GetParam();
  // Only x is scrambled, so the pairs are not both ascending together.
  const std::vector<float> x = scrambled(linspace(c.x_lo, c.x_hi, kCount));
  std::vector<float> y = linspace(c.y_lo, c.y_hi, kCount);
  // Negates every other divisor, giving both signs while magnitudes stay in [y_lo, y_hi].
  if (c.divisor)
    for (size_t i = 0; i < y.size(); i += 2) y[i] = -y[i];
  const std::vector<float> got =
      run_fragment(c.generate(kC, kS, "t0", "t1", "t2"), {{"t0", kC, kS, x}, {"t1", kC, kS, y}});
  std::vector<double> reference;
  for (size_t i = 0; i < x.size(); ++i) reference.push_back(c.reference(x[i], y[i]));
  expect_close(got, reference, c.tolerance, c.name);
}

INSTANTIATE_TEST_SUITE_P(Fragments, BinaryNumeric, ::testing::ValuesIn(kBinaryCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::mil::testing
