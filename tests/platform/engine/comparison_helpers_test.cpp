// The fp16 comparisons every engine test leans on: a helper that cannot
// fail would let every test that uses it pass, so each rule has its misses.
#include <limits>

#include "platform/engine/engine_test_util.h"

namespace vorn::neural_engine::test {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ComparisonHelpers, Near16) {
  struct Case {
    double got, want, ulps, absolute;
    bool near;
  };
  const Case cases[] = {
      {1.0, 1.0, 0, 0, true},
      {1.0 + 0x1p-10, 1.0, 1, 0, true},        // one spacing at 1
      {1.0 + 0x1p-9, 1.0, 1, 0, false},        // two
      {1.0 + 0x1p-9, 1.0, 1, 0x1p-9, true},    // within the absolute slack
      {1024 + 1.0, 1024, 1, 0, true},          // the spacing of the reference's binade
      {1024 + 2.0, 1024, 1, 0, false},
      {0x1p-24, 0.0, 1, 0, true},              // one subnormal spacing from zero
      {0x1p-23, 0.0, 1, 0, false},
      {kNaN, 1.0, 1e6, 1e6, false},            // NaN is never close to a number
      {1.0, kNaN, 1e6, 1e6, false},
      {kNaN, kNaN, 0, 0, true},
      {kInf, kInf, 0, 0, true},
      {-kInf, kInf, 1e6, 1e6, false},          // an infinity of the wrong sign
      {kInf, -kInf, 1e6, 1e6, false},
      {kInf, 65504, 1e6, 0, false},            // overflow where the reference is in range
      {65504, 65504, 0, 0, true},
      {65504, 70000, 0, 0, true},              // beyond the range: the largest value or infinity
      {kInf, 70000, 0, 0, true},
      {-65504, 70000, 1e6, 1e6, false},        // ... of the reference's sign
      {-kInf, 70000, 1e6, 1e6, false},
      {kInf, -70000, 1e6, 1e6, false},
      {-kInf, -kInf, 0, 0, true},
      {60000, 70000, 1e6, 1e6, false},         // a finite value short of the largest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("got " + std::to_string(c.got) + ", want " + std::to_string(c.want));
    EXPECT_EQ(near16(c.got, c.want, c.ulps, c.absolute), c.near);
  }
}

TEST(ComparisonHelpers, WorstUlpsCountsEveryMiss) {
  auto bytes = [](const std::vector<float>& v) { return bytes_of(to_half(v)); };
  const std::vector<double> want = {1.0, -2.0, 0.0, 100000.0};
  EXPECT_EQ(worst_ulps(bytes({1.0f, -2.0f, 0.0f, 65504.0f}), want, 0), 0.0);
  EXPECT_EQ(worst_ulps(bytes({1.0f, -2.0f + 0x1p-9f, 0.0f, float(kInf)}), want, 0), 1.0);  // spacing 2^-9 at 2
  EXPECT_EQ(worst_ulps(bytes({1.0f, -2.0f + 0x1p-9f, 0.0f, float(kInf)}), want, 0x1p-9), 0.0);
  for (float bad : {float(kNaN), -float(kInf), -65504.0f}) {
    SCOPED_TRACE(bad);
    EXPECT_GE(worst_ulps(bytes({1.0f, -2.0f, 0.0f, bad}), want, 1e6), 1e9);
  }
  EXPECT_GE(worst_ulps(bytes({float(kNaN), -2.0f, 0.0f, 65504.0f}), want, 1e6), 1e9);
  EXPECT_GE(worst_ulps(bytes({1.0f, -2.0f, 0.0f}), want, 0), 1e9);  // an element short
}

}  // namespace
}  // namespace vorn::neural_engine::test
