// Single-op MATMUL, TRANSPOSE and the logical ops through the C API at the
// edges of fp16: both zeros, subnormals, 1 and its neighbour, the largest
// finite values, the infinities and NaN (quiet, negative and signalling),
// against float64.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "libvorn.h"

namespace vorn::test {
namespace {

const uint16_t kEdges[] = {
    0x0000, 0x8000,          // +0, -0
    0x0001, 0x8001,          // the smallest subnormals
    0x03FF, 0x0400,          // the largest subnormal, the smallest normal
    0x3C00, 0x3C01, 0xBC00,  // 1, 1 + ulp, -1
    0x7BFF, 0xFBFF,          // +-65504
    0x7C00, 0xFC00,          // +-inf
    0x7E00, 0xFE00, 0x7C01,  // NaN, negative NaN, signalling NaN
};
constexpr int kEdgeCount = sizeof kEdges / sizeof kEdges[0];

// The distance between fp16 neighbours at |v| (subnormal spacing below 2^-14).
double fp16_ulp(double v) {
  const double a = std::fabs(v);
  if (a < 0x1p-14) return 0x1p-24;
  return std::ldexp(1.0, std::ilogb(a) - 10);
}

// Runs op on [1, C, 1, S] inputs (y only for two-input ops) and returns the result.
std::vector<uint16_t> run(int op, int c, int s, const std::vector<uint16_t>& x,
                          const std::vector<uint16_t>& y = {},
                          const std::vector<uint16_t>& weights = {}) {
  libvorn_handle_t* handle = libvorn_compile(op, shape4(c, s), weights.empty() ? nullptr : weights.data(),
                                             weights.size() * 2);
  EXPECT_NE(handle, nullptr) << libvorn_last_error();
  std::vector<uint16_t> out(x.size(), 0x7E00);
  if (!handle) return out;
  const int status = y.empty() ? libvorn_execute(handle, x.data(), out.data(), shape4(c, s))
                               : libvorn_execute2(handle, x.data(), y.data(), out.data(), shape4(c, s));
  libvorn_release(handle);
  EXPECT_EQ(status, LIBVORN_OK) << libvorn_last_error();
  return out;
}

// Moving values changes no bit but a NaN's: a NaN may come out quieted.
TEST(SingleOpExtremes, TransposeMovesEveryBitPattern) {
  const int c = 32, s = 48;
  std::vector<uint16_t> x(static_cast<size_t>(c) * s);
  for (int ch = 0; ch < c; ++ch)
    for (int p = 0; p < s; ++p) x[size_t(ch * s + p)] = kEdges[(3 * ch + p) % kEdgeCount];
  const std::vector<uint16_t> got = run(LIBVORN_OP_TRANSPOSE, c, s, x);
  std::ostringstream misses;
  for (int ch = 0; ch < c; ++ch)
    for (int p = 0; p < s; ++p) {
      const uint16_t want = x[size_t(ch * s + p)], g = got[size_t(p * c + ch)];
      const bool ok = std::isnan(half_to_float(want)) ? std::isnan(half_to_float(g)) : g == want;
      if (!ok) misses << "\n  x[" << ch << "][" << p << "] = 0x" << std::hex << want << " came out as 0x" << g << std::dec;
    }
  EXPECT_TRUE(misses.str().empty()) << misses.str();
}

// Every pair of edge values: zero of either sign is false, everything else
// (subnormals, infinities and NaN included) is true, and the result is 0 or 1.
TEST(SingleOpExtremes, LogicalOpsOnEveryPairOfEdgeValues) {
  const int c = kEdgeCount, s = 16;
  std::vector<uint16_t> x(static_cast<size_t>(c) * s), y(x.size());
  for (int ch = 0; ch < c; ++ch)
    for (int p = 0; p < s; ++p) {
      x[size_t(ch * s + p)] = kEdges[ch];
      y[size_t(ch * s + p)] = kEdges[p % kEdgeCount];
    }
  struct Case {
    const char* name;
    int op;
    bool (*truth)(bool, bool);
  };
  const Case cases[] = {
      {"and", LIBVORN_OP_LOGICAL_AND, [](bool a, bool b) { return a && b; }},
      {"or", LIBVORN_OP_LOGICAL_OR, [](bool a, bool b) { return a || b; }},
      {"xor", LIBVORN_OP_LOGICAL_XOR, [](bool a, bool b) { return a != b; }},
  };
  for (const Case& k : cases) {
    const std::vector<uint16_t> got = run(k.op, c, s, x, y);
    std::ostringstream misses;
    for (size_t i = 0; i < x.size(); ++i) {
      const double a = half_to_float(x[i]), b = half_to_float(y[i]);
      const double want = k.truth(a != 0.0, b != 0.0) ? 1.0 : 0.0;
      if (half_to_float(got[i]) != want)
        misses << "\n  " << k.name << "(" << a << ", " << b << ") = " << half_to_float(got[i]) << ", want " << want;
    }
    EXPECT_TRUE(misses.str().empty()) << misses.str();
  }
}

// Column p of x carries edge value p in channel 0 and ordinary values in the
// others; the weight rows pass channel 0 through, overflow, scale it by a
// subnormal or by -0, or bring an infinity or NaN of their own. A result
// passes when NaN meets NaN, an infinity the same infinity, and a finite
// value lies within one fp16 step of the float64 sum (plus the float32
// accumulation error).
TEST(SingleOpExtremes, MatmulAgainstFloat64) {
  const int c = 16, s = 16;
  std::vector<uint16_t> x(static_cast<size_t>(c) * s);
  for (int p = 0; p < s; ++p) {
    x[size_t(p)] = kEdges[p % kEdgeCount];
    for (int ch = 1; ch < c; ++ch) x[size_t(ch * s + p)] = float_to_half(std::ldexp(1.0f, -ch) * (ch % 3 ? 1 : -1));
  }
  std::vector<uint16_t> w(static_cast<size_t>(c) * c, 0x0000);
  auto row = [&](int co, std::vector<uint16_t> values) {
    for (size_t ci = 0; ci < values.size(); ++ci) w[size_t(co * c) + ci] = values[ci];
  };
  row(0, {0x3C00});                  // channel 0 itself
  row(1, {0x7BFF, 0x7BFF});          // 65504 x: overflows for |x| >= 1
  row(2, {0x0001});                  // 2^-24 x: mostly below the smallest subnormal
  row(3, {0x8000, 0x8000, 0x8000});  // -0 everywhere it reads
  row(4, {0x0000, 0x7C00});          // +inf times channel 1
  row(5, {0x3C00, 0xFE00});          // a NaN weight
  row(6, {0x0400, 0x3C00, 0xBC00});  // the smallest normal, then +-1
  row(7, {0xBC00, 0x03FF});
  for (int co = 8; co < c; ++co)
    for (int ci = 0; ci < c; ++ci) w[size_t(co * c + ci)] = float_to_half(std::sin(0.7 * co + 1.3 * ci));
  const std::vector<uint16_t> got = run(LIBVORN_OP_MATMUL, c, s, x, {}, w);
  std::ostringstream misses;
  for (int co = 0; co < c; ++co)
    for (int p = 0; p < s; ++p) {
      double sum = 0, scale = 0;
      for (int ci = 0; ci < c; ++ci) {
        const double product = double(half_to_float(w[size_t(co * c + ci)])) * half_to_float(x[size_t(ci * s + p)]);
        sum += product;
        scale += std::fabs(product);
      }
      const double want = half_to_float(float_to_half(static_cast<float>(sum)));
      const double g = half_to_float(got[size_t(co * s + p)]);
      bool ok;
      if (std::isnan(want) || std::isinf(want))
        ok = std::isnan(want) ? std::isnan(g) : g == want;
      else
        ok = std::isfinite(g) && std::fabs(g - want) <= fp16_ulp(want) + 1e-6 * scale;
      if (!ok)
        misses << "\n  row " << co << ", x[0] = " << half_to_float(x[size_t(p)]) << ": got " << g << ", float64 gives "
               << want;
    }
  EXPECT_TRUE(misses.str().empty()) << misses.str();
}

}  // namespace
}  // namespace vorn::test
