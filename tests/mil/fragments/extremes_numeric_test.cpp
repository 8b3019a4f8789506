// The one-input fragments at the edges of fp16: both zeros, subnormals, 1 and
// its neighbours, the largest finite values, the infinities and NaN, against
// float64. A result passes when NaN meets NaN, an infinity meets the same
// infinity, and a finite value lies within `ulps` fp16 steps of the reference
// rounded to fp16 (plus `abs` where a chain of roundings leaves an absolute
// error, as acos near 1 does).
#include <cmath>
#include <limits>
#include <sstream>

#include "mil/fragments/fragments.h"
#include "numeric_support.h"

namespace vorn::mil::testing {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSmallestSubnormal = 0x1p-24;
constexpr double kSmallestNormal = 0x1p-14;

const std::vector<double> kEdges = {
    0.0,    -0.0,    kSmallestSubnormal, -kSmallestSubnormal, kSmallestNormal, -kSmallestNormal,
    1e-3,   -1e-3,   1.0 - 0x1p-11,      1.0,                 1.0 + 0x1p-10,   -1.0 - 0x1p-10,
    3.0,    -3.0,    100.0,              -100.0,              5000.0,          -5000.0,
    8192.0, 30000.0, -30000.0,           65504.0,             -65504.0,        kInf,
    -kInf,  std::nan(""), -1.0, -1.0 + 0x1p-11,
};

// The distance between fp16 neighbours at |v| (subnormal spacing below 2^-14).
double fp16_ulp(double v) {
  const double a = std::fabs(v);
  if (a < kSmallestNormal) return kSmallestSubnormal;
  return std::ldexp(1.0, std::ilogb(a) - 10);
}

struct EdgeCase {
  const char* name;
  MilFragment (*generate)(int32_t, int32_t, const std::string&, const std::string&);
  double (*reference)(double);
  double ulps;
  double abs = 0.0;
};

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

const EdgeCase kCases[] = {
    {"relu", relu_fragment, [](double x) { return std::isnan(x) ? x : std::fmax(x, 0.0); }, 0},
    {"neg", neg_fragment, [](double x) { return -x; }, 0},
    {"sqrt", sqrt_fragment, [](double x) { return std::sqrt(x); }, 1},
    {"tanh", tanh_fragment, [](double x) { return std::tanh(x); }, 1},
    {"sigmoid", sigmoid_fragment, sigmoid, 1},
    {"leaky_relu", leaky_relu_fragment, [](double x) { return x >= 0 ? x : 0.01 * x; }, 1},
    // x * sigmoid(x) is NaN at -inf, as the definition is in float64.
    {"silu", silu_fragment, [](double x) { return x * sigmoid(x); }, 2},
    // The tanh approximation with its fp16 constants, rounded after each of its
    // eight steps; near -3 the result is the small tail of 1 + tanh (13 steps off).
    {"gelu", gelu_fragment,
     [](double x) {
       return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)));
     },
     16},
    // Piecewise: 0 up to -3, x from 3 on; exact at both ends and at the infinities.
    {"hardswish", hardswish_fragment,
     [](double x) {
       if (std::isnan(x)) return x;
       return x <= -3 ? 0.0 : x >= 3 ? x : x * (x + 3.0) / 6.0;
     },
     2},
    {"elu", elu_fragment, [](double x) { return x > 0 ? x : std::expm1(x); }, 1},
    {"sinh", sinh_fragment, [](double x) { return std::sinh(x); }, 1},
    {"cosh", cosh_fragment, [](double x) { return std::cosh(x); }, 2},
    {"log", log_fragment, [](double x) { return std::log(x); }, 1},
    // MIL's rsqrt adds its epsilon (0 in fp16) even at -0, which becomes +0.
    {"rsqrt", rsqrt_fragment, [](double x) { return 1.0 / std::sqrt(x + 0.0); }, 1},
    // asin and acos go through atan(x / sqrt(1 - x^2)): at |x| = 1 the
    // quotient is infinite and atan gives pi/2 rounded, so acos(1) is 0 and
    // acos(-1) is pi rounded.
    {"asin", asin_fragment, [](double x) { return std::asin(x); }, 2},
    {"acos", acos_fragment, [](double x) { return std::acos(x); }, 2},
};

class EdgeValues : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeValues, MatchFloat64) {
  const EdgeCase& c = GetParam();
  constexpr int32_t kS = 32;
  std::vector<float> x(kS, 1.0f);
  for (size_t i = 0; i < kEdges.size(); ++i) x[i] = static_cast<float>(kEdges[i]);
  x = fp16_values(x);
  const std::vector<float> got = run_fragment(c.generate(1, kS, "t0", "t1"), {{"t0", 1, kS, x}});
  ASSERT_EQ(got.size(), x.size());
  std::ostringstream misses;
  for (size_t i = 0; i < x.size(); ++i) {
    const double want = round_to_fp16(static_cast<float>(c.reference(x[i])));
    const double g = got[i];
    bool ok;
    if (std::isnan(want) || std::isinf(want))
      ok = std::isnan(want) ? std::isnan(g) : g == want;
    else
      ok = std::isfinite(g) && std::fabs(g - want) <= c.ulps * fp16_ulp(want) + c.abs;
    if (!ok) misses << "\n  " << c.name << "(" << x[i] << ") = " << g << ", float64 gives " << want;
  }
  EXPECT_TRUE(misses.str().empty()) << misses.str();
}

INSTANTIATE_TEST_SUITE_P(Fragments, EdgeValues, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::mil::testing
