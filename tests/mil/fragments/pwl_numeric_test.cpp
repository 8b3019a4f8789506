// The piecewise-linear activation on the engine against the float64
// interpolant of its samples, extended linearly outside [x_min, x_max].
#include <cmath>

#include "mil/fragments/fragments.h"
#include "numeric_support.h"

namespace vorn::mil::testing {
namespace {

struct PwlCase {
  const char* name;
  double (*function)(double);
  double x_min, x_max;
  uint32_t n;
  Tolerance tolerance;
};

const PwlCase kPwlCases[] = {
    {"sin", [](double x) { return std::sin(x); }, -M_PI, M_PI, 17, {4e-3, 2e-3}},
    {"tanh", [](double x) { return std::tanh(x); }, -3.0, 3.0, 9, {4e-3, 2e-3}},
    {"relu", [](double x) { return x > 0 ? x : 0.0; }, -1.0, 1.0, 3, {0, 1e-3}},
};

// The interpolant through (x_min + i h, v[i]); below the first and above the
// last point the end segments continue.
double interpolate(const std::vector<float>& v, double x_min, double x_max, double x) {
  const size_t segments = v.size() - 1;
  const double h = (x_max - x_min) / segments;
  double position = std::floor((x - x_min) / h);
  const size_t i = static_cast<size_t>(std::fmin(std::fmax(position, 0.0), segments - 1.0));
  const double x0 = x_min + i * h;
  return v[i] + (v[i + 1] - v[i]) * (x - x0) / h;
}

class PwlNumeric : public ::testing::TestWithParam<PwlCase> {};

TEST_P(PwlNumeric, FollowsTheInterpolantInsideAndOutside) {
  const PwlCase& c = GetParam();
  const int32_t channels = 3, positions = 32;
  std::vector<float> samples;
  for (uint32_t i = 0; i < c.n; ++i)
    samples.push_back(
        static_cast<float>(c.function(c.x_min + (c.x_max - c.x_min) * i / (c.n - 1))));

  // Points at the thresholds, between them, at the ends and outside, then a grid.
  const double h = (c.x_max - c.x_min) / (c.n - 1);
  std::vector<float> x;
  for (uint32_t i = 1; i + 1 < c.n; ++i) x.push_back(static_cast<float>(c.x_min + i * h));
  for (uint32_t i = 0; i + 1 < c.n; ++i) x.push_back(static_cast<float>(c.x_min + (i + 0.37) * h));
  for (double outside : {c.x_min - 1.5, c.x_min - 0.25 * h, c.x_max + 0.3 * h, c.x_max + 2.0})
    x.push_back(static_cast<float>(outside));
  x.push_back(static_cast<float>(c.x_min));
  x.push_back(static_cast<float>(c.x_max));
  const size_t specific = x.size();
  const std::vector<float> grid =
      linspace(c.x_min - 1.0, c.x_max + 1.0, channels * positions - specific);
  x.insert(x.end(), grid.begin(), grid.end());
  x = fp16_values(x);

  const MilFragment fragment =
      pwl_activation_fragment(channels, positions, samples.data(), c.n, "t0", "t1",
                              static_cast<float>(c.x_min), static_cast<float>(c.x_max));
  const std::vector<float> got = run_fragment(fragment, {{"t0", channels, positions, x}});
  std::vector<double> reference;
  for (float v : x) reference.push_back(interpolate(samples, c.x_min, c.x_max, v));
  expect_close(got, reference, c.tolerance, c.name);
}

INSTANTIATE_TEST_SUITE_P(Fragments, PwlNumeric, ::testing::ValuesIn(kPwlCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The fp16 slope and intercept of the steep upper segment (1000.2 and -999.9
// become 1000 and -1000) make the two lines differ by 0.3 at the threshold
// x = 1, so the chosen segment shows: less(x, threshold) is false there.
TEST(PwlThresholdNumeric, ElementAtThresholdTakesTheSegmentAbove) {
  const float samples[] = {0.0f, 0.3f, 1000.5f};
  const auto fp16_line = [&](int segment, double x) {
    const double slope = round_to_fp16(samples[segment + 1] - samples[segment]);  // h = 1
    const double intercept = round_to_fp16(static_cast<float>(
        samples[segment] - static_cast<double>(samples[segment + 1] - samples[segment]) * segment));
    return slope * x + intercept;
  };
  const float below = round_to_fp16(0.9995f);
  std::vector<float> x(16, 0.5f);
  x[0] = 1.0f;
  x[1] = below;
  const std::vector<float> got = run_fragment(
      pwl_activation_fragment(1, 16, samples, 3, "t0", "t1", 0.0f, 2.0f), {{"t0", 1, 16, x}});
  ASSERT_EQ(got.size(), 16u);
  EXPECT_NEAR(got[0], fp16_line(1, 1.0), 1e-3);  // the upper line: 0 at the threshold
  EXPECT_NEAR(got[1], fp16_line(0, below), 1e-3);
  EXPECT_GT(std::fabs(fp16_line(0, 1.0) - fp16_line(1, 1.0)), 0.25);
}

}  // namespace
}  // namespace vorn::mil::testing
