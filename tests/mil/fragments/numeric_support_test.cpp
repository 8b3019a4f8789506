// expect_close is what every numeric fragment test trusts: each of its rules
// (the tolerance, NaN, infinities) is seen failing here.
#include <gtest/gtest-spi.h>

#include <limits>

#include "mil/fragments/numeric_support.h"

namespace vorn::mil::testing {
namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(NumericSupport, ExpectClosePassesWithinTheTolerance) {
  expect_close({1.0f, 2.5f, -kInf, kNaN}, {1.001, 2.5, -HUGE_VAL, std::nan("")}, {0.0, 1e-3}, "close");
  expect_close({0.01f}, {0.0}, {0.01, 0.0}, "absolute");
}

TEST(NumericSupport, ExpectCloseFailsEachMiss) {
  struct Case {
    float got;
    double want;
    Tolerance tolerance;
  };
  const Case cases[] = {
      {1.01f, 1.0, {0.0, 1e-3}},    // outside the relative tolerance
      {0.02f, 0.0, {0.01, 0.0}},    // outside the absolute one
      {kNaN, 1.0, {1e6, 1e6}},      // NaN for a number
      {1.0f, std::nan(""), {1e6, 1e6}},
      {-kInf, HUGE_VAL, {1e6, 1e6}},  // the wrong infinity
      {65504.0f, HUGE_VAL, {0.0, 1.0}},  // a finite value for an infinity, however wide the tolerance
      {kInf, 65504.0, {0.0, 1e-3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.got) + " for " + std::to_string(c.want));
    EXPECT_NONFATAL_FAILURE(expect_close({c.got}, {c.want}, c.tolerance, "case"), "outside the tolerance");
  }
}

}  // namespace
}  // namespace vorn::mil::testing
