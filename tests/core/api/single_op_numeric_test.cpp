// Every op that libvorn_compile accepts, compiled and run through the C API,
// against a float64 reference written from the op's definition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "libvorn.h"

namespace vorn::test {
namespace {

// Holds what a reference sees: the fp16 inputs widened to double, in the channel-major layout
// where element (c, s) sits at index c * s_count + s. y stays empty for one-input ops.
struct Inputs {
  int c = 0, s = 0;
  std::vector<double> x, y, w;  // widened fp16 values; w holds the weight values
};
using Reference = std::function<std::vector<double>(const Inputs&)>;

// Describes one parameterised case. `inputs` picks libvorn_execute (1) or libvorn_execute2 (2). A
// non-negative `lo` gives magnitudes in [lo, hi] with random signs. Logical ops ignore lo and hi.
// `atol` and `rtol` go straight to close_to against the reference output.
struct OpCase {
  const char* name;
  int op;
  int c, s;
  int inputs;
  float lo, hi;     // range of the activations
  int weights;      // number of fp16 weight values: 0, C, 2C or C*C
  float w_lo, w_hi; // range of the weights
  Reference reference;
  double atol, rtol;
};

// gtest calls this to print a parameter, so a failure names the case instead of dumping the
// struct's bytes.
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

// Index (c, s) in the channel-major layout. For example, with in.s = 32, channel 2 at position 5
// is v[2 * 32 + 5] = v[69].
double at(const std::vector<double>& v, const Inputs& in, int c, int s) { return v[c * in.s + s]; }

// The output has x's size. When y is empty the second argument is 0.0, which one-input functions
// such as gelu and silu ignore.
std::vector<double> per_element(const Inputs& in, const std::function<double(double, double)>& f) {
  std::vector<double> out(in.x.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = f(in.x[i], in.y.empty() ? 0.0 : in.y[i]);
  return out;
}

// Applies f to each sequence position's column of C values.
std::vector<double> per_column(const Inputs& in,
                               const std::function<void(std::vector<double>&, int s)>& f) {
  std::vector<double> out(in.x.size());
  // The column is refilled from x at every position, so whatever f leaves in it never leaks into
  // the next position.
  std::vector<double> column(in.c);
  for (int s = 0; s < in.s; ++s) {
    for (int c = 0; c < in.c; ++c) column[c] = at(in.x, in, c, s);
    f(column, s);
    for (int c = 0; c < in.c; ++c) out[c * in.s + s] = column[c];
  }
  return out;
}

// out[co][s] is the sum over ci of w[co * C + ci] * x[ci][s], so the weights are read as a
// row-major [C_out, C_in] matrix. The sum is accumulated in double.
std::vector<double> matmul_ref(const Inputs& in) {
  std::vector<double> out(in.x.size(), 0.0);
  for (int co = 0; co < in.c; ++co)
    for (int s = 0; s < in.s; ++s) {
      double acc = 0;
      for (int ci = 0; ci < in.c; ++ci) acc += in.w[co * in.c + ci] * at(in.x, in, ci, s);
      out[co * in.s + s] = acc;
    }
  return out;
}

// Divides the variance by C, not C - 1, and adds 1e-5 inside the square root. w holds 2C values:
// gamma in the first C and beta in the next C. That is why the layer-norm cases pass 128 weights
// for C = 64 and 192 for C = 96.
std::vector<double> layer_norm_ref(const Inputs& in) {
  return per_column(in, [&](std::vector<double>& v, int) {
    double mean = 0, var = 0;
    for (double e : v) mean += e;
    mean /= in.c;
    for (double e : v) var += (e - mean) * (e - mean);
    var /= in.c;
    for (int c = 0; c < in.c; ++c)
      v[c] = (v[c] - mean) / std::sqrt(var + 1e-5) * in.w[c] + in.w[in.c + c];
  });
}

// Adds 2^-10 to the mean square before the square root, so an all-zero column divides by 2^-5
// rather than by zero. Only C gamma values are read; there is no beta.
std::vector<double> rms_norm_ref(const Inputs& in) {
  return per_column(in, [&](std::vector<double>& v, int) {
    double mean_sq = 0;
    for (double e : v) mean_sq += e * e;
    mean_sq /= in.c;
    const double inv = 1.0 / std::sqrt(mean_sq + std::ldexp(1.0, -10));
    for (int c = 0; c < in.c; ++c) v[c] = v[c] * inv * in.w[c];
  });
}

std::vector<double> softmax_ref(const Inputs& in) {
  return per_column(in, [&](std::vector<double>& v, int) {
    // Subtracting the column maximum keeps every exp argument at or below 0, so no term exceeds 1.
    // The normalised result is unchanged.
    const double peak = *std::max_element(v.begin(), v.end());
    double sum = 0;
    for (double& e : v) sum += (e = std::exp(e - peak));
    for (double& e : v) e /= sum;
  });
}

// The output is [S, C]: input (c, s) lands at out[s * C + c].
std::vector<double> transpose_ref(const Inputs& in) {
  std::vector<double> out(in.x.size());
  for (int c = 0; c < in.c; ++c)
    for (int s = 0; s < in.s; ++s) out[s * in.c + c] = at(in.x, in, c, s);
  return out;
}

// An average or max pool of [C, 1, S] over windows of `window` consecutive
// positions, stride 1, no padding. The single-op pools have the default
// window of one position, so they keep the shape and the values.
Reference pool_ref(bool average, int window = 1) {
  return [average, window](const Inputs& in) {
    // Each output position averages or takes the maximum of `window` inputs. With the default
    // window of 1, out_s equals S and every output is its input.
    const int out_s = in.s - window + 1;
    std::vector<double> out(size_t(in.c) * size_t(out_s));
    for (int c = 0; c < in.c; ++c)
      for (int s = 0; s < out_s; ++s) {
        // The max starts at -INFINITY, so the first value read always replaces it.
        double acc = average ? 0.0 : -INFINITY;
        for (int k = 0; k < window; ++k) {
          const double v = at(in.x, in, c, s + k);
          acc = average ? acc + v : std::max(acc, v);
        }
        out[size_t(c) * size_t(out_s) + size_t(s)] = average ? acc / window : acc;
      }
    return out;
  };
}

double gelu(double x, double) {
  // The tanh form of GELU, with 0.7979 standing for sqrt(2 / pi) rounded.
  return 0.5 * x * (1.0 + std::tanh(0.7979 * (x + 0.044715 * x * x * x)));
}
double silu(double x, double) { return x / (1.0 + std::exp(-x)); }
double add(double x, double y) { return x + y; }
double mul(double x, double y) { return x * y; }
// Truth is `!= 0`, so -0 counts as false and every other value, negatives included, counts as
// true. The output is exactly 1.0 or 0.0.
double logical_and(double x, double y) { return (x != 0 && y != 0) ? 1.0 : 0.0; }
double logical_or(double x, double y) { return (x != 0 || y != 0) ? 1.0 : 0.0; }
double logical_xor(double x, double y) { return ((x != 0) != (y != 0)) ? 1.0 : 0.0; }

Reference elementwise(double (*f)(double, double)) {
  return [f](const Inputs& in) { return per_element(in, f); };
}

// Sign and magnitude chosen so that zeros and non-binary truths both occur.
std::vector<uint16_t> logical_values(size_t n, uint32_t seed) {
  // Zero appears in three of the eight slots (+0 twice, -0 once), so both truths occur often. The
  // nonzero values are deliberately not 1, so the test sees whether the op's output is normalised
  // to 1.
  const float choices[] = {0.0f, -0.0f, 0.0f, 0.5f, -3.0f, 2.0f, 0.001f, 7.25f};
  std::mt19937 gen(seed);
  std::vector<uint16_t> out(n);
  for (auto& v : out) v = float_to_half(choices[gen() % 8]);
  return out;
}

// Magnitudes in [lo, hi] with random signs.
std::vector<uint16_t> signed_magnitudes(size_t n, float lo, float hi, uint32_t seed) {
  // Draws magnitudes from random_half, then uses the low bit of a second generator, seeded seed +
  // 1, to flip the fp16 sign bit 0x8000 of about half of them.
  std::vector<uint16_t> out = random_half(n, lo, hi, seed);
  std::mt19937 gen(seed + 1);
  for (auto& v : out)
    if (gen() & 1) v ^= 0x8000;
  return out;
}

// The weights column is C * C for matmul, 2C for the layer norms and C for the rmsnorms. The
// rmsnorm cases with a non-negative lo get signed magnitudes, including rmsnorm_tiny with its [0,
// 1e-3] range.
const OpCase kCases[] = {
    {"matmul", LIBVORN_OP_MATMUL, 64, 32, 1, -1, 1, 64 * 64, -0.25f, 0.25f, matmul_ref, 5e-3, 5e-3},
    {"layer_norm", LIBVORN_OP_LAYER_NORM, 64, 32, 1, -2, 2, 128, -1.5f, 1.5f, layer_norm_ref, 2e-2, 1e-2},
    {"layernorm", LIBVORN_OP_LAYERNORM, 96, 48, 1, -3, 5, 192, -1.5f, 1.5f, layer_norm_ref, 2e-2, 1e-2},
    {"gelu", LIBVORN_OP_GELU, 64, 32, 1, -4, 4, 0, 0, 0, elementwise(gelu), 1e-2, 1e-2},
    {"softmax", LIBVORN_OP_SOFTMAX, 64, 32, 1, -4, 4, 0, 0, 0, softmax_ref, 1e-3, 1e-2},
    {"add", LIBVORN_OP_ADD, 64, 32, 2, -8, 8, 0, 0, 0, elementwise(add), 1e-3, 1e-3},
    {"mul", LIBVORN_OP_MUL, 64, 32, 2, -8, 8, 0, 0, 0, elementwise(mul), 1e-3, 1e-3},
    {"transpose", LIBVORN_OP_TRANSPOSE, 64, 32, 1, -8, 8, 0, 0, 0, transpose_ref, 0, 0},
    {"silu", LIBVORN_OP_SILU, 64, 32, 1, -6, 6, 0, 0, 0, elementwise(silu), 1e-2, 1e-2},
    {"rmsnorm", LIBVORN_OP_RMSNORM, 64, 32, 1, -2, 2, 64, 0.5f, 1.5f, rms_norm_ref, 1e-2, 1e-2},
    // RMS above 10 at C = 768: a sum of squares in fp16 would overflow to inf
    // and turn every output into 0.
    {"rmsnorm_large", LIBVORN_OP_RMSNORM, 768, 16, 1, 10, 20, 768, 0.5f, 1.5f, rms_norm_ref, 1e-2, 1e-2},
    // Magnitudes up to the largest finite fp16 value: their squares are
    // infinite in fp16, which turned every output into 0.
    {"rmsnorm_huge", LIBVORN_OP_RMSNORM, 768, 16, 1, 300, 65504, 768, 0.5f, 1.5f, rms_norm_ref, 1e-3, 5e-3},
    {"rmsnorm_tiny", LIBVORN_OP_RMSNORM, 64, 32, 1, 0, 1e-3f, 64, 0.5f, 1.5f, rms_norm_ref, 1e-4, 5e-3},
    {"avg_pool", LIBVORN_OP_AVG_POOL, 64, 32, 1, -8, 8, 0, 0, 0, pool_ref(true), 0, 0},
    {"max_pool", LIBVORN_OP_MAX_POOL, 64, 32, 1, -8, 8, 0, 0, 0, pool_ref(false), 0, 0},
    {"logical_and", LIBVORN_OP_LOGICAL_AND, 64, 32, 2, 0, 0, 0, 0, 0, elementwise(logical_and), 0, 0},
    {"logical_or", LIBVORN_OP_LOGICAL_OR, 64, 32, 2, 0, 0, 0, 0, 0, elementwise(logical_or), 0, 0},
    {"logical_xor", LIBVORN_OP_LOGICAL_XOR, 64, 32, 2, 0, 0, 0, 0, 0, elementwise(logical_xor), 0, 0},
};

class SingleOpNumeric : public ::testing::TestWithParam<OpCase> {};

TEST_P(SingleOpNumeric, MatchesFloat64Reference) {
  const OpCase& tc = GetParam();
  const size_t n = static_cast<size_t>(tc.c) * tc.s;
  // The range test counts every op id from LIBVORN_OP_LOGICAL_AND to LIBVORN_OP_LOGICAL_XOR as
  // logical.
  const bool logical = tc.op >= LIBVORN_OP_LOGICAL_AND && tc.op <= LIBVORN_OP_LOGICAL_XOR;
  std::vector<uint16_t> x, y;
  if (logical) {
    x = logical_values(n, 11);
    y = logical_values(n, 12);
  } else if (tc.lo >= 0) {
    x = signed_magnitudes(n, tc.lo, tc.hi, 11);
    y = signed_magnitudes(n, tc.lo, tc.hi, 12);
  } else {
    x = random_half(n, tc.lo, tc.hi, 11);
    y = random_half(n, tc.lo, tc.hi, 12);
  }
  // When tc.weights is 0 the vector is empty, and the compile call below passes nullptr with 0
  // bytes. Otherwise the byte count is two per fp16 value.
  const std::vector<uint16_t> w = random_half(tc.weights, tc.w_lo, tc.w_hi, 13);

  libvorn_handle_t* handle =
      libvorn_compile(tc.op, shape4(tc.c, tc.s), w.empty() ? nullptr : w.data(), w.size() * 2);
  ASSERT_NE(handle, nullptr) << libvorn_last_error();
  std::vector<uint16_t> out(n, 0x7E00);  // NaN: an unwritten element cannot pass
  const int status = tc.inputs == 2
                         ? libvorn_execute2(handle, x.data(), y.data(), out.data(), shape4(tc.c, tc.s))
                         : libvorn_execute(handle, x.data(), out.data(), shape4(tc.c, tc.s));
  // The handle is released before the status is asserted, because a failing ASSERT_EQ returns from
  // the test and would skip the release.
  libvorn_release(handle);
  ASSERT_EQ(status, LIBVORN_OK) << libvorn_last_error();

  // The reference is fed the fp16 values that were actually sent, widened, so input rounding is
  // the same on both sides. Only the op's own error is measured.
  Inputs in{tc.c, tc.s, widen(x), tc.inputs == 2 ? widen(y) : std::vector<double>{}, widen(w)};
  EXPECT_TRUE(close_to(out, tc.reference(in), tc.atol, tc.rtol));
}

INSTANTIATE_TEST_SUITE_P(AllCompilableOps, SingleOpNumeric, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OpCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::test
