// The matmul path's bulk conversions and transposes, checked element by
// element against scalar definitions, tails and odd sizes included.
#include "core/fp16_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "api_test_support.h"

namespace vorn::core {
namespace {

// Copies the raw bits out with memcpy, so comparisons tell apart bit patterns such as +0 and -0.
uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Every one of the 65536 half patterns is widened and compared with the scalar conversion.
TEST(Fp16Convert, BulkConversionsMatchScalarOnesIncludingTails) {
  std::vector<uint16_t> all(65536);
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  std::vector<float> wide(all.size());
  half_to_float_n(all.data(), wide.data(), all.size() - 3);  // a tail of 5 after the last block
  for (uint32_t i = 0; i + 3 < all.size(); ++i) {
    const float expected = test::half_to_float(all[i]);
    // NaNs pass as any NaN; every other value must match bit for bit, signed zeros and subnormals
    // included.
    if (std::isnan(expected)) {
      ASSERT_TRUE(std::isnan(wide[i])) << i;
    } else {
      ASSERT_EQ(bits_of(wide[i]), bits_of(expected)) << i;
    }
  }
  // Ties go to even: 1 + 2^-11 rounds down to 1, 1 + 3 * 2^-11 up to 1 + 2^-9.
  const float values[] = {1.0f + std::ldexp(1.0f, -11), 1.0f + 3 * std::ldexp(1.0f, -11), 65520.0f,
                          -1e-8f, 3.14159f, 1e-6f, -65504.0f, 0.1f, 7.0f};
  std::vector<uint16_t> narrow(9);
  float_to_half_n(values, narrow.data(), 9);
  // 65520 lies halfway between 65504 and 65536 and rounds to even, which overflows to infinity.
  // -1e-8 underflows to negative zero, -65504 is the largest finite negative, and 7.0 is exact.
  const uint16_t expected[] = {0x3C00, 0x3C02, 0x7C00, 0x8000, test::float_to_half(3.14159f),
                               test::float_to_half(1e-6f), 0xFBFF, test::float_to_half(0.1f), 0x4700};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(narrow[i], expected[i]) << i;
}

// Sizes include single rows and columns, odd shapes and multiples of 8, so every layout must
// follow the index rule.
TEST(Fp16Convert, TransposeOfAnySizeMatchesTheIndexRule) {
  struct Size {
    size_t rows, cols;
  };
  for (Size s : {Size{1, 7}, Size{7, 1}, Size{3, 5}, Size{33, 65}, Size{64, 32}, Size{100, 31}, Size{130, 257}, Size{72, 136},
                 Size{24, 40}, Size{48, 16}}) {
    std::vector<uint16_t> src(s.rows * s.cols), dst(s.rows * s.cols, 0xFFFF);
    // Because 7 is odd, values stay distinct after wrapping to 16 bits, so a misplaced element
    // can't match by chance.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint16_t>(i * 7 + 1);
    transpose_u16(src.data(), dst.data(), s.rows, s.cols);
    for (size_t r = 0; r < s.rows; ++r)
      for (size_t c = 0; c < s.cols; ++c) ASSERT_EQ(dst[c * s.rows + r], src[r * s.cols + c]);
  }
}

}  // namespace
}  // namespace vorn::core
