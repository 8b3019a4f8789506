// Inputs and comparisons of the numeric fragment tests: fp16 results against
// float64 references with a stated tolerance.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "fragment_runner.h"

namespace vorn::mil::testing {

// A result passes when |got - reference| <= abs + rel * |reference|; a NaN
// only where the reference is NaN, an infinity only where it is that infinity.
struct Tolerance {
  double abs = 0.0;
  double rel = 0.0;
};
inline constexpr Tolerance kExact{0.0, 0.0};

// count fp16 values from lo to hi, both ends included.
inline std::vector<float> linspace(double lo, double hi, size_t count) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i)
    values[i] = static_cast<float>(count == 1 ? lo : lo + (hi - lo) * i / (count - 1));
  return fp16_values(values);
}

// The same values in a scrambled but fixed order (a stride coprime to count),
// so that neighbouring channels hold unrelated values.
inline std::vector<float> scrambled(const std::vector<float>& values) {
  std::vector<float> out(values.size());
  size_t stride = 7919;
  while (values.size() > 1 && std::gcd(stride, values.size()) != 1) stride += 2;
  for (size_t i = 0; i < values.size(); ++i) out[i] = values[(i * stride) % values.size()];
  return out;
}

inline std::vector<double> widen(const std::vector<float>& values) {
  return std::vector<double>(values.begin(), values.end());
}

// Compares element by element and reports the worst error and the first misses.
inline void expect_close(const std::vector<float>& got, const std::vector<double>& reference,
                         Tolerance tolerance, const std::string& what) {
  ASSERT_EQ(got.size(), reference.size()) << what;
  size_t misses = 0;
  double worst = 0.0;
  std::ostringstream report;
  for (size_t i = 0; i < got.size(); ++i) {
    const double error = std::fabs(static_cast<double>(got[i]) - reference[i]);
    const double allowed = tolerance.abs + tolerance.rel * std::fabs(reference[i]);
    // An infinite reference allows no other value, whatever the relative tolerance.
    const bool miss = std::isnan(got[i]) != std::isnan(reference[i]) || error > allowed ||
                      (std::isinf(reference[i]) && static_cast<double>(got[i]) != reference[i]);
    if (miss) {
      if (++misses <= 5)
        report << "\n  [" << i << "] got " << got[i] << ", expected " << reference[i]
               << " (allowed " << allowed << ")";
    }
    if (!std::isnan(error) && error > worst) worst = error;
  }
  EXPECT_EQ(misses, 0u) << what << ": " << misses << " of " << got.size()
                        << " outside the tolerance, worst error " << worst << report.str();
}

}  // namespace vorn::mil::testing
