// libvorn_mil_execute_typed: float32 inputs rounded to fp16 on their way into
// the engine, fp16 inputs passed bit for bit, and the size checks in float32
// values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "libvorn.h"

namespace vorn::test {
namespace {

// ya = a and yb = b, for `n` values each.
std::string two_identities(int n) {
  const std::string t = "tensor<fp16, [" + std::to_string(n) + "]>";
  return kHeader + "    func main<ios18>(" + t + " a, " + t + " b) {\n        " + t +
         " ya = identity(x=a)[name=string(\"ya\")];\n        " + t +
         " yb = identity(x=b)[name=string(\"yb\")];\n    } -> (ya, yb);\n}\n";
}

// The fp16 value nearest f (ties to the even significand, overflow to
// infinity), worked out in double arithmetic.
double nearest_half(float f) {
  const double a = std::fabs(double(f));
  if (std::isnan(a)) return a;
  if (std::isinf(a) || a >= 65520.0) return std::copysign(std::numeric_limits<double>::infinity(), double(f));
  const double ulp = a < std::ldexp(1.0, -14) ? std::ldexp(1.0, -24) : std::ldexp(1.0, std::ilogb(a) - 10);
  return std::copysign(std::nearbyint(a / ulp) * ulp, double(f));
}

// An fp16 bit pattern's value, decoded field by field.
double half_value(uint16_t h) {
  const int exponent = (h >> 10) & 0x1F, fraction = h & 0x3FF;
  double v = exponent == 0    ? std::ldexp(double(fraction), -24)
             : exponent == 31 ? (fraction ? std::numeric_limits<double>::quiet_NaN()
                                          : std::numeric_limits<double>::infinity())
                              : std::ldexp(double(1024 + fraction), exponent - 25);
  return (h & 0x8000) ? -v : v;
}

class MilTypedInputs : public ::testing::Test {
 protected:
  void SetUp() override { handle = libvorn_mil_compile(two_identities(kCount).c_str(), nullptr, nullptr, nullptr, 0); }
  void TearDown() override { libvorn_mil_release(handle); }

  static constexpr int kCount = 61;  // past several vector blocks, with a tail
  libvorn_mil_t* handle = nullptr;
};

TEST_F(MilTypedInputs, Float32RoundsToNearestEvenAndFp16PassesBitForBit) {
  ASSERT_NE(handle, nullptr) << libvorn_last_error();
  // Ties both ways, the overflow threshold, subnormals and the smallest
  // ones' ties, signed zeros, infinities and NaN, then ordinary values.
  std::vector<float> b = {1 + 0x1p-11f, 1 + 3 * 0x1p-11f, 65519.99f, 65520.f, -65520.f, 0x1p-25f, 0x1.8p-24f,
                          3e-8f, -0.f, INFINITY, -INFINITY, NAN, 0x1.ffep-15f, 1e-3f, -2049.f};
  for (int i = int(b.size()); i < kCount; ++i) b.push_back(std::sin(float(i)) * 300.f);
  // fp16 words passed as they are, a NaN payload and a negative zero among them.
  std::vector<uint16_t> a(kCount);
  for (int i = 0; i < kCount; ++i) a[size_t(i)] = uint16_t(0x3C00 + 7 * i);
  a[3] = 0x7E01;
  a[4] = 0x8000;
  std::vector<uint16_t> ya(kCount), yb(kCount);
  const void* inputs[] = {a.data(), b.data()};
  const int32_t types[] = {LIBVORN_DTYPE_FP16, LIBVORN_DTYPE_FP32};
  const size_t in_sizes[] = {2 * kCount, 4 * kCount};
  void* outputs[] = {ya.data(), yb.data()};
  const size_t out_sizes[] = {2 * kCount, 2 * kCount};
  libvorn_mil_stats_t stats{};
  ASSERT_EQ(libvorn_mil_execute_typed(handle, inputs, types, in_sizes, 2, outputs, out_sizes, 2, &stats), LIBVORN_OK)
      << libvorn_last_error();
  EXPECT_EQ(ya, a);
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(b[size_t(i)]);
    const double want = nearest_half(b[size_t(i)]), got = half_value(yb[size_t(i)]);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(got, want);
      EXPECT_EQ(std::signbit(got), std::signbit(want));
    }
  }
  EXPECT_EQ(stats.available, 1);
}

TEST_F(MilTypedInputs, SizesAreCheckedInFloat32Values) {
  ASSERT_NE(handle, nullptr) << libvorn_last_error();
  std::vector<float> b(2 * kCount, 1.f);
  std::vector<uint16_t> out(kCount, 0xABCD);
  const void* inputs[] = {b.data(), b.data()};
  const int32_t types[] = {LIBVORN_DTYPE_FP32, LIBVORN_DTYPE_FP32};
  void* outputs[] = {out.data(), out.data()};
  const size_t out_sizes[] = {2 * kCount, 2 * kCount};
  struct Case {
    size_t in0, in1;
    const int32_t* types;
    const char* message;
  } cases[] = {
      {4 * kCount, 4 * (kCount + 1), types,
       "libvorn_mil_execute_typed: input 1 has 62 float32 values, the program reads 122 bytes (61 fp16 values)"},
      // fp16 bytes where float32 values were announced read as half as many values.
      {4 * 30, 4 * kCount, types,
       "libvorn_mil_execute_typed: input 0 has 30 float32 values, the program reads 122 bytes (61 fp16 values)"},
      {4 * kCount - 2, 4 * kCount, types,
       "libvorn_mil_execute_typed: float32 input 0 has 242 bytes, not a whole number of values"},
      {4 * kCount, 4 * kCount, nullptr, "libvorn_mil_execute_typed: null input types"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const size_t in_sizes[] = {c.in0, c.in1};
    EXPECT_EQ(libvorn_mil_execute_typed(handle, inputs, c.types, in_sizes, 2, outputs, out_sizes, 2, nullptr),
              LIBVORN_ERR_INVALID);
    EXPECT_STREQ(libvorn_last_error(), c.message);
    EXPECT_EQ(out, std::vector<uint16_t>(kCount, 0xABCD));
  }
}

TEST(MilTypedInputsDeclared, Float32InputsTheProgramDeclaresFloat32PassAsTheyAre) {
  const std::string text = kHeader +
                           "    func main<ios18>(tensor<fp32, [5]> x) {\n"
                           "        tensor<fp32, [5]> y = identity(x=x)[name=string(\"y\")];\n    } -> (y);\n}\n";
  libvorn_mil_t* handle = libvorn_mil_compile(text.c_str(), nullptr, nullptr, nullptr, 0);
  ASSERT_NE(handle, nullptr) << libvorn_last_error();
  const std::vector<float> x = {1 + 0x1p-20f, 1e-30f, -70000.f, 3.25f, 0x1p-11f};  // none of them fp16 values
  std::vector<float> y(5, 0);
  const void* inputs[] = {x.data()};
  const int32_t types[] = {LIBVORN_DTYPE_FP32};
  const size_t sizes[] = {20};
  void* outputs[] = {y.data()};
  ASSERT_EQ(libvorn_mil_execute_typed(handle, inputs, types, sizes, 1, outputs, sizes, 1, nullptr), LIBVORN_OK)
      << libvorn_last_error();
  EXPECT_EQ(y, x);
  libvorn_mil_release(handle);
}

}  // namespace
}  // namespace vorn::test
