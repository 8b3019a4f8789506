// Golden text of the piecewise-linear activation and of its fp16 literals.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "golden_case.h"

namespace vorn::mil::testing {
namespace {

class PwlGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(PwlGolden, TextAndRecord) { expect_golden(GetParam()); }

// This is the fp16 activation type for 16 channels by 16 positions, spliced into the expected
// lines by string-literal concatenation.
#define T "tensor<fp16, [1, 16, 1, 16]>"

// These are x² sampled at 0, 1 and 2 on [0, 2], so h = 1. Segment 0 has slope 1 and intercept 0;
// segment 1 has slope 4 - 1 = 3 and intercept 1 - 3*1 = -2, which are the a1 and b1 constants
// below.
const float kParabola[] = {0.0f, 1.0f, 4.0f};
// One segment on [-1, 1], so h = 2: the slope is (3 - (-1)) / 2 = 2 and the intercept is -1 -
// 2*(-1) = 1.
const float kLine[] = {-1.0f, 3.0f};
// With the intercept v - a*p rounded once (fused), it reads 0.0221671; rounded
// twice, 0.022167 (values found by an exact rational search).
const float kFusedIntercept[] = {2.7827305793762207f, 1.2401418685913086f};

// In ThreeSamplesTwoSegments the single threshold is 1*h + x_min = 1.0. less(x, 1.0) picks segment
// 0, so x = 1 itself takes the upper segment.
const GoldenCase kPwlCases[] = {
    {"ThreeSamplesTwoSegments",
     [] { return pwl_activation_fragment(16, 16, kParabola, 3, "t4", "t5", 0.0f, 2.0f); },
     "        fp16 t5_a1 = const()[name=string(\"t5_a1\"), val=fp16(3.0)];\n"
     "        fp16 t5_b1 = const()[name=string(\"t5_b1\"), val=fp16(-2.0)];\n"
     "        " T " t5_t1 = mul(x=t4, y=t5_a1)[name=string(\"t5_t1\")];\n"
     "        " T " t5_cr1 = add(x=t5_t1, y=t5_b1)[name=string(\"t5_cr1\")];\n"
     "        fp16 t5_a0 = const()[name=string(\"t5_a0\"), val=fp16(1.0)];\n"
     "        fp16 t5_b0 = const()[name=string(\"t5_b0\"), val=fp16(0.0)];\n"
     "        " T " t5_t0 = mul(x=t4, y=t5_a0)[name=string(\"t5_t0\")];\n"
     "        " T " t5_y0 = add(x=t5_t0, y=t5_b0)[name=string(\"t5_y0\")];\n"
     "        fp16 t5_th0 = const()[name=string(\"t5_th0\"), val=fp16(1.0)];\n"
     "        tensor<bool, [1, 16, 1, 16]> t5_mk0 = less(x=t4, y=t5_th0)[name=string(\"t5_mk0\")];\n"
     "        " T " t5_cr0 = select(cond=t5_mk0, a=t5_y0, b=t5_cr1)[name=string(\"t5_cr0\")];\n"
     "        " T " t5 = identity(x=t5_cr0)[name=string(\"t5_pwl\")];\n",
     "t4", "", "t5", "", {1, 16, 1, 16}},
    {"TwoSamplesOneSegment",
     [] { return pwl_activation_fragment(16, 16, kLine, 2, "t0", "t1", -1.0f, 1.0f); },
     "        fp16 t1_a0 = const()[name=string(\"t1_a0\"), val=fp16(2.0)];\n"
     "        fp16 t1_b0 = const()[name=string(\"t1_b0\"), val=fp16(1.0)];\n"
     "        " T " t1_t0 = mul(x=t0, y=t1_a0)[name=string(\"t1_t0\")];\n"
     "        " T " t1_cr0 = add(x=t1_t0, y=t1_b0)[name=string(\"t1_cr0\")];\n"
     "        " T " t1 = identity(x=t1_cr0)[name=string(\"t1_pwl\")];\n",
     "t0", "", "t1", "", {1, 16, 1, 16}},
    {"InterceptIsOneFusedMultiplyAdd",
     [] {
       // There is one segment over the whole range, so the slope is (1.24014 - 2.78273) /
       // (-1.00916 + 2.28727), which prints as -1.20692.
       return pwl_activation_fragment(16, 16, kFusedIntercept, 2, "t0", "t1", -2.2872703075408936f,
                                      -1.0091553926467896f);
     },
     "        fp16 t1_a0 = const()[name=string(\"t1_a0\"), val=fp16(-1.20692)];\n"
     "        fp16 t1_b0 = const()[name=string(\"t1_b0\"), val=fp16(0.0221671)];\n"
     "        " T " t1_t0 = mul(x=t0, y=t1_a0)[name=string(\"t1_t0\")];\n"
     "        " T " t1_cr0 = add(x=t1_t0, y=t1_b0)[name=string(\"t1_cr0\")];\n"
     "        " T " t1 = identity(x=t1_cr0)[name=string(\"t1_pwl\")];\n",
     "t0", "", "t1", "", {1, 16, 1, 16}},
};

#undef T

INSTANTIATE_TEST_SUITE_P(Fragments, PwlGolden, ::testing::ValuesIn(kPwlCases), golden_name);

// Segments are emitted from the top down and chained through select; the
// thresholds are the segments' upper ends i*h + x_min.
TEST(PwlStructure, ChainRunsFromTopSegmentDown) {
  // Five samples on [0, 2] give four segments with h = 0.5, so segments 0..2 have thresholds 0.5,
  // 1.0 and 1.5.
  const std::vector<float> samples = {0.0f, 1.0f, 0.0f, 1.0f, 0.0f};  // 4 segments on [0, 2]
  const MilFragment fragment =
      pwl_activation_fragment(16, 16, samples.data(), 5, "t0", "t1", 0.0f, 2.0f);
  const std::string& text = fragment.text;
  // The top segment takes 4 lines (slope, intercept, mul, add), each lower segment takes 7 (slope,
  // intercept, mul, add, threshold, less, select), and one identity line ends the fragment: 4 +
  // 7*3 + 1 = 26. The two-segment golden above has 4 + 7 + 1 = 12.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4 + 7 * 3 + 1);
  EXPECT_NE(text.find("t1_cr2 = select(cond=t1_mk2, a=t1_y2, b=t1_cr3)"), std::string::npos);
  EXPECT_NE(text.find("t1_cr1 = select(cond=t1_mk1, a=t1_y1, b=t1_cr2)"), std::string::npos);
  EXPECT_NE(text.find("t1_cr0 = select(cond=t1_mk0, a=t1_y0, b=t1_cr1)"), std::string::npos);
  EXPECT_NE(text.find("t1_th0\"), val=fp16(0.5)"), std::string::npos);
  EXPECT_NE(text.find("t1_th1\"), val=fp16(1.0)"), std::string::npos);
  EXPECT_NE(text.find("t1_th2\"), val=fp16(1.5)"), std::string::npos);
  // The top segment has no threshold: it is the fallback at the end of the select chain and
  // extends past x_max.
  EXPECT_EQ(text.find("t1_th3"), std::string::npos);
  // Constants are emitted in descending segment order.
  EXPECT_LT(text.find("t1_a3"), text.find("t1_a2"));
  EXPECT_LT(text.find("t1_a1"), text.find("t1_a0"));
}

TEST(PwlStructure, ManySegmentsGrowLinearly) {
  std::vector<float> samples(4097);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.001f * i);
  const MilFragment fragment = pwl_activation_fragment(
      16, 16, samples.data(), static_cast<uint32_t>(samples.size()), "t0", "t1", -4.0f, 4.0f);
  const std::string& text = fragment.text;
  // 4097 samples make 4096 segments: 4 lines for the top one, 7 for each of the other 4095, and
  // one identity line. The top segment's add produces cr4095.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4 + 7 * 4095 + 1);
  EXPECT_NE(text.find("t1_cr4095 = add("), std::string::npos);
  EXPECT_NE(text.find("t1 = identity(x=t1_cr0)"), std::string::npos);
}

struct LiteralCase {
  float value;
  const char* text;
};

TEST(FormatFp16Literal, FixedNotationTable) {
  // Every expected string is in fixed-point form with at least one digit after the point. Values
  // that print as zero lose their sign (-3e-8 and -0.0 both give 0.0), while 6e-8 survives as
  // 0.0000001.
  const LiteralCase cases[] = {
      {0.5f, "0.5"},
      {3.0f, "3.0"},
      {-2.0f, "-2.0"},
      {1.0f / 3.0f, "0.333333"},
      {1e-5f, "0.00001"},
      {7e-5f, "0.00007"},
      {6e-8f, "0.0000001"},
      {3e-8f, "0.0"},
      {-3e-8f, "0.0"},
      {-0.0f, "0.0"},
      {0.0f, "0.0"},
      {123456.7f, "123457.0"},
      {1234567.0f, "1234567.0"},
      {1e7f, "10000000.0"},
      {-1.5e-5f, "-0.000015"},
      {65504.0f, "65504.0"},
      {0.0001f, "0.0001"},
      // The largest float still prints in full, never with an exponent.
      {std::numeric_limits<float>::max(), "340282346638528859811704183484516925440.0"},
  };
  // Streaming c.value names the failing input.
  for (const LiteralCase& c : cases) EXPECT_EQ(format_fp16_literal(c.value), c.text) << c.value;
}

// The cut-off is the single-precision constant nearest 5.96e-8, just below 2^-24.
TEST(FormatFp16Literal, SmallestSubnormalIsKept) {
  // 2^-24 and 5.96e-8f both print as the smallest nonzero literal, but the next float toward zero
  // already prints as 0.0, so the cut-off sits exactly at 5.96e-8f.
  EXPECT_EQ(format_fp16_literal(std::ldexp(1.0f, -24)), "0.0000001");
  EXPECT_EQ(format_fp16_literal(std::nextafter(5.96e-8f, 0.0f)), "0.0");
  EXPECT_EQ(format_fp16_literal(5.96e-8f), "0.0000001");
}

}  // namespace
}  // namespace vorn::mil::testing
