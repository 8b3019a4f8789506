// Constant values: fp16 literals rounded once to nearest even from their
// text, fp32 kept, integers exact, against an independent fp16 table.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/neural_engine/frontend/literals.h"
#include "mil_test_util.h"

namespace vorn::neural_engine::test {
namespace {

// Value of a finite fp16 bit pattern, decoded by its definition.
double half_value(uint16_t h) {
  int exponent = (h >> 10) & 0x1F;
  int mantissa = h & 0x3FF;
  double magnitude = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
  return (h & 0x8000) ? -magnitude : magnitude;
}

// Nearest fp16 by exhaustive search, ties to the even pattern.
uint16_t nearest_half(double x) {
  uint16_t best = 0;
  double best_error = INFINITY;
  for (uint16_t h = 0; h <= 0x7BFF; ++h) {
    double error = std::fabs(std::fabs(x) - half_value(h));
    if (error < best_error || (error == best_error && (h & 1) == 0)) {
      best = h;
      best_error = error;
    }
  }
  // Past the largest finite half by half an ulp or more: infinity.
  if (std::fabs(x) >= 65520.0) best = 0x7C00;
  return std::signbit(x) ? uint16_t(best | 0x8000) : best;
}

TEST(FrontendLiterals, DoubleToHalfRoundsToNearestEvenEverywhere) {
  for (uint32_t h = 0; h < 0x7BFF; ++h) {
    double low = half_value(uint16_t(h));
    double high = half_value(uint16_t(h + 1));
    double mid = (low + high) / 2;
    ASSERT_EQ(frontend::double_to_half(low), h);
    ASSERT_EQ(frontend::double_to_half(-low), h | 0x8000);
    ASSERT_EQ(frontend::double_to_half(mid), (h & 1) ? h + 1 : h) << "tie above " << h;
    ASSERT_EQ(frontend::double_to_half(std::nextafter(mid, 0.0)), h);
    ASSERT_EQ(frontend::double_to_half(std::nextafter(mid, 1e9)), h + 1);
  }
  EXPECT_EQ(frontend::double_to_half(65504.0), 0x7BFF);
  EXPECT_EQ(frontend::double_to_half(std::nextafter(65520.0, 0.0)), 0x7BFF);
  EXPECT_EQ(frontend::double_to_half(65520.0), 0x7C00);
  EXPECT_EQ(frontend::double_to_half(-1e300), 0xFC00);
  EXPECT_EQ(frontend::double_to_half(std::ldexp(1.0, -25)), 0x0000);  // tie with zero goes to even zero
  EXPECT_EQ(frontend::double_to_half(-0.0), 0x8000);
  uint16_t nan = frontend::double_to_half(NAN);
  EXPECT_EQ(nan & 0x7C00, 0x7C00);
  EXPECT_NE(nan & 0x03FF, 0);
}

// Checks a program whose output is the constant c and returns it.
Value constant_of(const std::string& type, const std::string& literal) {
  std::string text = "program(1.3)\n{\n    func main<ios18>(tensor<fp16, [1]> x) {\n        " + type +
                     " c = const()[name=string(\"c\"), val=" + type + "(" + literal + ")];\n    } -> (c);\n}\n";
  Program p = check_program(text, {});
  return output_value(p);
}

uint16_t fp16_bits(const std::string& literal) {
  Value v = constant_of("fp16", literal);
  uint16_t h;
  std::memcpy(&h, v.data.data(), 2);
  return h;
}

TEST(FrontendLiterals, Fp16LiteralsMatchTheNearestHalf) {
  // Decimal texts the generators write, compared with the exhaustive search.
  for (const char* text : {"0.7979", "0.044715", "0.16667", "1e-05", "9.765625e-4", "0.001302083372", "0.3333333433",
                           "-0.5", "1.5703125", "123457.0", "0.00001", "6e-08", "-2.0"}) {
    EXPECT_EQ(fp16_bits(text), nearest_half(std::strtod(text, nullptr))) << text;
  }
  struct Case {
    const char* text;
    uint16_t bits;
  };
  const Case cases[] = {
      {"0x1.0cp-17", 0x0086},  // 134 * 2^-24, an exact subnormal
      {"0x0p+0", 0x0000},
      {"-0.0", 0x8000},
      {"1", 0x3C00},
      {"65504", 0x7BFF},
      {"65520", 0x7C00},
      {"1e-8", 0x0000},
      {"3e-8", 0x0001},
      {"1.00048828125", 0x3C00},  // exactly halfway: to even
      {"1.00146484375", 0x3C02},  // exactly halfway: to even, upwards
      // Just above halfway by 2^-30: rounding through fp32 first would land on the tie and go down.
      {"1.000488282181322574615478515625", 0x3C01},
      {"inf", 0x7C00},
      {"-inf", 0xFC00},
      {"1e400", 0x7C00},
  };
  for (const Case& c : cases) EXPECT_EQ(fp16_bits(c.text), c.bits) << c.text;
  EXPECT_EQ(fp16_bits("nan") & 0x7C00, 0x7C00);
}

TEST(FrontendLiterals, Fp32Int32AndBoolValues) {
  EXPECT_EQ(constant_floats(constant_of("tensor<fp32, [5]>", "[0.1, 0x1.8p1, 1e-50, -1e50, 16777217]")),
            (std::vector<float>{0.1f, 3.0f, 0.0f, -INFINITY, 16777216.0f}));
  EXPECT_EQ(constant_ints(constant_of("tensor<int32, [4]>", "[-2147483648, 2147483647, 0x7fffffff, -0x10]")),
            (std::vector<int64_t>{INT32_MIN, INT32_MAX, INT32_MAX, -16}));
  // Nested lists of a rank-2 tensor are read in row-major order.
  EXPECT_EQ(constant_ints(constant_of("tensor<int32, [2, 2]>", "[[1, 2], [3, 4]]")),
            (std::vector<int64_t>{1, 2, 3, 4}));
  Value flags = constant_of("tensor<bool, [3]>", "[true, false, true]");
  EXPECT_EQ(flags.data, (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(constant_of("string", "\"valid\"").text, "valid");
  EXPECT_EQ(constant_of("tensor<fp16, []>", "0x1p-1").type.shape.size(), 0u);
}

}  // namespace
}  // namespace vorn::neural_engine::test
