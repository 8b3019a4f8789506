// Every op code in an executed graph through the C API, each against a
// float64 reference computed from the same fp16 inputs. CONV2D and CAST
// refuse to compile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

#include "graph/graph_test_support.h"

namespace vorn::graph_test {
namespace {

using test::close_to;
using Values = std::vector<double>;
using Bytes = std::vector<uint8_t>;

// Runs op codes one at a time through the graph C API and compares each against a float64
// reference. Each OpCase gives an op code, the random fp16 inputs to make, the operand order, the
// output shape, optional weight bytes and a reference function. op_cases builds the list and
// EveryOp is instantiated over it. Each run builds a graph of the inputs plus one op, compiles it,
// executes it and compares within the case's tolerances. One coverage test checks that every code
// from 0 to 48 except CONV2D and CAST has a case. Another checks that those two fail to compile
// with exact messages. Tensors are [c][s], channels by positions, stored row-major.
struct Tensor {
  int c, s;
};

// fp16 values in [lo, hi]; with zero_every k > 0 every k-th value is 0.
struct InputSpec {
  Tensor shape;
  float lo, hi;
  int zero_every = 0;
};

struct OpCase {
  const char* name;
  // A LIBVORN_OP_* code, also used as an index into the coverage test's 49 slots.
  int op;
  std::vector<InputSpec> inputs;
  std::vector<int> operands;  // indices into inputs, in operand order
  Tensor out;
  // A null function means the op gets no weight bytes and the reference receives an empty vector.
  std::function<Bytes()> weights;
  // Receives the widened inputs in inputs order, together with the exact weight bytes passed to
  // the op.
  std::function<Values(const std::vector<Values>&, const Bytes&)> reference;
  // Passed straight to close_to. Cases with 0, 0 demand an exact match.
  double atol, rtol;
};

// Lets gtest print a failing parameter by its name.
std::ostream& operator<<(std::ostream& os, const OpCase& c) { return os << c.name; }

template <typename T>
Bytes bytes_of(const std::vector<T>& values) {
  // Copies the elements' raw native bytes. It is used for fp16 halves, int32 and float weights.
  Bytes out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Reads the bytes as fp16 halves in pairs and widens them. An odd trailing byte is dropped.
std::vector<double> fp16_of_bytes(const Bytes& bytes) {
  std::vector<uint16_t> halves(bytes.size() / 2);
  std::memcpy(halves.data(), bytes.data(), halves.size() * 2);
  return widen(halves);
}

Values map1(const Values& x, const std::function<double(double)>& f) {
  Values y(x.size());
  std::transform(x.begin(), x.end(), y.begin(), f);
  return y;
}

// Runs over x's length, so y must be at least as long as x.
Values map2(const Values& x, const Values& y, const std::function<double(double, double)>& f) {
  Values z(x.size());
  for (size_t i = 0; i < x.size(); ++i) z[i] = f(x[i], y[i]);
  return z;
}

// Over the channels of a [c][s] tensor at each position.
Values over_channels(const Values& x, int c, int s, const std::function<double(const Values&)>& f) {
  // Produces one value per position. For example, with c = 8 and s = 32, position k gathers x[k],
  // x[32 + k], up to x[224 + k], and passes that column to f.
  Values y(static_cast<size_t>(s));
  for (int k = 0; k < s; ++k) {
    Values column(static_cast<size_t>(c));
    for (int i = 0; i < c; ++i) column[size_t(i)] = x[size_t(i) * s + k];
    y[size_t(k)] = f(column);
  }
  return y;
}

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }
// Any nonzero value counts as true, so the logical references produce only 0 or 1.
double truth(double v) { return v != 0.0 ? 1.0 : 0.0; }

constexpr Tensor T16x32{16, 32};
constexpr Tensor T8x32{8, 32};

// A fixed seed makes the weights the same on every run.
Bytes half_weights(size_t n, float lo, float hi, uint32_t seed) { return bytes_of(random_half(n, lo, hi, seed)); }

// A 0/1 fp16 mask.
Bytes mask_weights(size_t n) {
  std::vector<uint16_t> mask(n);
  // Since 7 ≡ 1 (mod 3), this is 1 exactly where i is a multiple of 3: i = 0 and 3 give 1, while i
  // = 1 and 2 give 0.
  for (size_t i = 0; i < n; ++i) mask[i] = (i * 7) % 3 == 0 ? 0x3C00 : 0;
  return bytes_of(mask);
}

// One 16x32 input, an output of the same shape, no weights, and an elementwise reference.
OpCase unary(const char* name, int op, float lo, float hi, std::function<double(double)> f, double atol,
             double rtol) {
  return {name, op, {{T16x32, lo, hi}}, {0}, T16x32, nullptr,
          [f](const std::vector<Values>& in, const Bytes&) { return map1(in[0], f); }, atol, rtol};
}

// The output takes a's shape. map2 needs b to have at least as many elements.
OpCase binary(const char* name, int op, InputSpec a, InputSpec b, std::function<double(double, double)> f,
              double atol, double rtol) {
  return {name, op, {a, b}, {0, 1}, a.shape, nullptr,
          [f](const std::vector<Values>& in, const Bytes&) { return map2(in[0], in[1], f); }, atol, rtol};
}

// Reduces an 8x32 input over its 8 channels to 1x32.
OpCase reduce(const char* name, int op, std::function<double(const Values&)> f, double atol, double rtol) {
  return {name, op, {{T8x32, -2.0f, 2.0f}}, {0}, Tensor{1, 32}, nullptr,
          [f](const std::vector<Values>& in, const Bytes&) { return over_channels(in[0], 8, 32, f); }, atol, rtol};
}

// The weights are 16 per-channel gammas followed by 16 betas, all fp16. The reference splits the
// 32 widened values back at index 16. The helper serves two separate op codes.
OpCase norm(const char* name, int op) {
  return {name, op, {{T16x32, -2.0f, 3.0f}}, {0}, T16x32,
          [] {
            Bytes w = half_weights(16, 0.5f, 1.5f, 7);
            Bytes beta = half_weights(16, -0.5f, 0.5f, 8);
            w.insert(w.end(), beta.begin(), beta.end());
            return w;
          },
          [](const std::vector<Values>& in, const Bytes& w) {
            const Values both = fp16_of_bytes(w);
            return layer_norm_ref(in[0], Values(both.begin(), both.begin() + 16), Values(both.begin() + 16, both.end()),
                                  16, 32);
          },
          1e-2, 1e-2};
}

// The second input lies in [3, 5], apart from the first input's [-2, 2], so any element taken from
// the wrong source stands out under an exact match. The 512-element mask covers all 16 x 32
// elements, and a 1 selects the second input.
OpCase scatter(const char* name, int op) {
  return {name, op, {{T16x32, -2.0f, 2.0f}, {T16x32, 3.0f, 5.0f}}, {0, 1}, T16x32, [] { return mask_weights(512); },
          [](const std::vector<Values>& in, const Bytes& w) {
            const Values m = fp16_of_bytes(w);
            Values y(in[0].size());
            for (size_t i = 0; i < y.size(); ++i) y[i] = in[0][i] * (1 - m[i]) + in[1][i] * m[i];
            return y;
          },
          0, 0};
}

std::vector<OpCase> op_cases() {
  std::vector<OpCase> cases;
  // The 16 x 48 fp16 weights map 16 input channels to 48 output channels at each of the 32
  // positions.
  cases.push_back({"Matmul", LIBVORN_OP_MATMUL, {{T16x32, -1.0f, 1.0f}}, {0}, Tensor{48, 32},
                   [] { return half_weights(16 * 48, -0.5f, 0.5f, 3); },
                   [](const std::vector<Values>& in, const Bytes& w) {
                     return matmul_ref(in[0], fp16_of_bytes(w), 16, 48, 32);
                   },
                   2e-3, 2e-3});
  cases.push_back(norm("LayerNorm", LIBVORN_OP_LAYER_NORM));
  cases.push_back(unary("Gelu", LIBVORN_OP_GELU, -4, 4, gelu_ref, 2e-3, 4e-3));
  cases.push_back({"Softmax", LIBVORN_OP_SOFTMAX, {{T16x32, -4.0f, 4.0f}}, {0}, T16x32, nullptr,
                   [](const std::vector<Values>& in, const Bytes&) { return softmax_ref(in[0], 16, 32); }, 1e-4, 4e-3});
  cases.push_back(binary("Add", LIBVORN_OP_ADD, {T16x32, -8, 8}, {T16x32, -8, 8}, std::plus<double>(), 0, 1e-3));
  cases.push_back(binary("Mul", LIBVORN_OP_MUL, {T16x32, -8, 8}, {T16x32, -8, 8}, std::multiplies<double>(), 0, 1e-3));
  // For example, input element c = 1, s = 0 (index 32) lands at output index 1.
  cases.push_back({"Transpose", LIBVORN_OP_TRANSPOSE, {{T16x32, -8.0f, 8.0f}}, {0}, Tensor{32, 16}, nullptr,
                   [](const std::vector<Values>& in, const Bytes&) {
                     Values y(in[0].size());
                     for (int c = 0; c < 16; ++c)
                       for (int s = 0; s < 32; ++s) y[size_t(s) * 16 + c] = in[0][size_t(c) * 32 + s];
                     return y;
                   },
                   0, 0});
  cases.push_back(unary("Silu", LIBVORN_OP_SILU, -6, 6, [](double v) { return v * sigmoid(v); }, 1e-3, 3e-3));
  // At each position the squares of the 16 channels are averaged. A small constant is added before
  // the square root so that an all-zero column stays finite. The result is then scaled by one gain
  // per channel.
  cases.push_back({"RmsNorm", LIBVORN_OP_RMSNORM, {{T16x32, -3.0f, 3.0f}}, {0}, T16x32,
                   [] { return half_weights(16, 0.5f, 1.5f, 9); },
                   [](const std::vector<Values>& in, const Bytes& w) {
                     const Values g = fp16_of_bytes(w);
                     Values y(in[0].size());
                     for (int k = 0; k < 32; ++k) {
                       double ms = 0;
                       for (int c = 0; c < 16; ++c) ms += std::pow(in[0][size_t(c) * 32 + k], 2) / 16;
                       for (int c = 0; c < 16; ++c)
                         y[size_t(c) * 32 + k] = in[0][size_t(c) * 32 + k] / std::sqrt(ms + 9.765625e-4) * g[size_t(c)];
                     }
                     return y;
                   },
                   2e-3, 4e-3});
  // A second op code that shares the norm case with LayerNorm. Its name differs in case, so the
  // generated test names stay distinct.
  cases.push_back(norm("Layernorm", LIBVORN_OP_LAYERNORM));
  // The identity reference means the op must return its input unchanged at this shape.
  cases.push_back(unary("AvgPool", LIBVORN_OP_AVG_POOL, -8, 8, [](double v) { return v; }, 0, 0));
  cases.push_back(unary("MaxPool", LIBVORN_OP_MAX_POOL, -8, 8, [](double v) { return v; }, 0, 0));
  // Zeroing every third element of a and every second element of b makes all four truth
  // combinations occur. Index 0 has both zero, 3 has only a zero, 2 has only b zero, and 1 has
  // both nonzero.
  const InputSpec sparse_a{T16x32, -2, 2, 3}, sparse_b{T16x32, -2, 2, 2};
  cases.push_back(binary("LogicalAnd", LIBVORN_OP_LOGICAL_AND, sparse_a, sparse_b,
                         [](double a, double b) { return truth(a) * truth(b); }, 0, 0));
  cases.push_back(binary("LogicalOr", LIBVORN_OP_LOGICAL_OR, sparse_a, sparse_b,
                         [](double a, double b) { return std::max(truth(a), truth(b)); }, 0, 0));
  cases.push_back(binary("LogicalXor", LIBVORN_OP_LOGICAL_XOR, sparse_a, sparse_b,
                         [](double a, double b) { return truth(a) != truth(b) ? 1.0 : 0.0; }, 0, 0));
  // Keeping each factor within ±1.5 bounds the product of 8 values by 1.5^8.
  cases.push_back({"ReduceProd", LIBVORN_OP_REDUCE_PROD, {{T8x32, -1.5f, 1.5f}}, {0}, Tensor{1, 32}, nullptr,
                   [](const std::vector<Values>& in, const Bytes&) {
                     return over_channels(in[0], 8, 32, [](const Values& col) {
                       double p = 1;
                       for (double v : col) p *= v;
                       return p;
                     });
                   },
                   1e-3, 1e-2});
  cases.push_back(scatter("Scatter", LIBVORN_OP_SCATTER));
  // Static gather: the reference treats the 0/1 weight mask as a per-element multiplier.
  cases.push_back({"GatherStatic", LIBVORN_OP_GATHER, {{T16x32, -4.0f, 4.0f}}, {0}, T16x32,
                   [] { return mask_weights(512); },
                   [](const std::vector<Values>& in, const Bytes& w) {
                     return map2(in[0], fp16_of_bytes(w), std::multiplies<double>());
                   },
                   0, 0});
  // The same GATHER code with no weights. A second input that is zero at every other element plays
  // the mask's part.
  cases.push_back(binary("GatherDynamic", LIBVORN_OP_GATHER, {T16x32, -4, 4}, {T16x32, -1, 1, 2},
                         std::multiplies<double>(), 0, 1e-3));
  cases.push_back(scatter("ScatterNd", LIBVORN_OP_SCATTER_ND));
  cases.push_back(scatter("ScatterAlongAxis", LIBVORN_OP_SCATTER_ALONG_AXIS));
  cases.push_back(unary("Neg", LIBVORN_OP_NEG, -8, 8, [](double v) { return -v; }, 0, 0));
  // Floor-based modulo, whose result takes the divisor's sign. For example, a = -1 and b = 2 give
  // -1 - floor(-0.5) * 2 = 1, where std::fmod would give -1. The divisor is kept at 0.75 or above.
  cases.push_back(binary("Mod", LIBVORN_OP_MOD, {T16x32, -6, 6}, {T16x32, 0.75f, 2.5f},
                         [](double a, double b) { return a - std::floor(a / b) * b; }, 4e-3, 2e-3));
  cases.push_back(unary("Sinh", LIBVORN_OP_SINH, -2, 2, [](double v) { return std::sinh(v); }, 2e-3, 4e-3));
  cases.push_back(unary("Cosh", LIBVORN_OP_COSH, -2, 2, [](double v) { return std::cosh(v); }, 2e-3, 4e-3));
  // Keeping the input within ±1.2 stays clear of tan's pole at π/2.
  cases.push_back(unary("Tan", LIBVORN_OP_TAN, -1.2f, 1.2f, [](double v) { return std::tan(v); }, 2e-3, 4e-3));
  // Keeping the input within ±0.9 stays inside the domain and away from the steep ends at ±1.
  cases.push_back(unary("Asin", LIBVORN_OP_ASIN, -0.9f, 0.9f, [](double v) { return std::asin(v); }, 2e-3, 4e-3));
  cases.push_back(unary("Acos", LIBVORN_OP_ACOS, -0.9f, 0.9f, [](double v) { return std::acos(v); }, 3e-3, 4e-3));
  // A reshape keeps the flat element order, so the reference is the input itself.
  cases.push_back({"Reshape", LIBVORN_OP_RESHAPE, {{T16x32, -8.0f, 8.0f}}, {0}, Tensor{32, 16}, nullptr,
                   [](const std::vector<Values>& in, const Bytes&) { return in[0]; }, 0, 0});
  // Channels are appended: 16 + 8 = 24 rows of 32.
  cases.push_back({"Concat", LIBVORN_OP_CONCAT, {{T16x32, -8, 8}, {T8x32, -8, 8}}, {0, 1}, Tensor{24, 32}, nullptr,
                   [](const std::vector<Values>& in, const Bytes&) {
                     Values y = in[0];
                     y.insert(y.end(), in[1].begin(), in[1].end());
                     return y;
                   },
                   0, 0});
  // Takes the first 8 channels and the first 16 positions of each.
  cases.push_back({"SliceByIndex", LIBVORN_OP_SLICE_BY_INDEX, {{T16x32, -8.0f, 8.0f}}, {0}, Tensor{8, 16}, nullptr,
                   [](const std::vector<Values>& in, const Bytes&) {
                     Values y;
                     for (int c = 0; c < 8; ++c)
                       for (int s = 0; s < 16; ++s) y.push_back(in[0][size_t(c) * 32 + s]);
                     return y;
                   },
                   0, 0});
  cases.push_back(reduce("ReduceSum", LIBVORN_OP_REDUCE_SUM,
                         [](const Values& col) { return std::accumulate(col.begin(), col.end(), 0.0); }, 4e-3, 2e-3));
  cases.push_back(reduce("ReduceMean", LIBVORN_OP_REDUCE_MEAN,
                         [](const Values& col) { return std::accumulate(col.begin(), col.end(), 0.0) / col.size(); },
                         1e-3, 2e-3));
  cases.push_back(reduce("ReduceMax", LIBVORN_OP_REDUCE_MAX,
                         [](const Values& col) { return *std::max_element(col.begin(), col.end()); }, 0, 0));
  cases.push_back(binary("Sub", LIBVORN_OP_SUB, {T16x32, -8, 8}, {T16x32, -8, 8}, std::minus<double>(), 0, 1e-3));
  // A divisor of at least 0.5 keeps the quotients bounded.
  cases.push_back(binary("RealDiv", LIBVORN_OP_REAL_DIV, {T16x32, -8, 8}, {T16x32, 0.5f, 4}, std::divides<double>(),
                         0, 1e-3));
  // The log and reciprocal square root inputs below also stay positive and clear of zero.
  cases.push_back(unary("Sqrt", LIBVORN_OP_SQRT, 0.01f, 9, [](double v) { return std::sqrt(v); }, 0, 1e-3));
  cases.push_back(unary("Log", LIBVORN_OP_LOG, 0.05f, 9, [](double v) { return std::log(v); }, 1e-3, 2e-3));
  cases.push_back(unary("Rsqrt", LIBVORN_OP_RSQRT, 0.05f, 9, [](double v) { return 1 / std::sqrt(v); }, 0, 2e-3));
  // The two value inputs lie in disjoint ranges, so a wrong choice by the condition breaks the
  // exact match. The condition is zero at every other element.
  cases.push_back({"Select", LIBVORN_OP_SELECT, {{T16x32, -1, 1, 2}, {T16x32, -8, 8}, {T16x32, 10, 20}}, {0, 1, 2},
                   T16x32, nullptr,
                   [](const std::vector<Values>& in, const Bytes&) {
                     Values y(in[0].size());
                     for (size_t i = 0; i < y.size(); ++i) y[i] = in[0][i] != 0 ? in[1][i] : in[2][i];
                     return y;
                   },
                   0, 0});
  cases.push_back(unary("Relu", LIBVORN_OP_RELU, -8, 8, [](double v) { return std::max(v, 0.0); }, 0, 0));
  cases.push_back(unary("Tanh", LIBVORN_OP_TANH, -4, 4, [](double v) { return std::tanh(v); }, 1e-3, 2e-3));
  cases.push_back(unary("Sigmoid", LIBVORN_OP_SIGMOID, -8, 8, sigmoid, 1e-3, 2e-3));
  cases.push_back(unary("Hardswish", LIBVORN_OP_HARDSWISH, -5, 5,
                        [](double v) { return v * std::clamp(v + 3, 0.0, 6.0) / 6; }, 2e-3, 3e-3));
  cases.push_back(unary("LeakyRelu", LIBVORN_OP_LEAKY_RELU, -8, 8, [](double v) { return v > 0 ? v : 0.01 * v; },
                        1e-4, 2e-3));
  cases.push_back(unary("Elu", LIBVORN_OP_ELU, -4, 4, [](double v) { return v > 0 ? v : std::expm1(v); }, 1e-3, 2e-3));
  // The weights are one int32 factor of 2, turning 16x32 into 8x64. For example, out[0][1] comes
  // from in[1][0], with c = 0, s = 0 and j = 1.
  cases.push_back({"PixelShuffle", LIBVORN_OP_PIXEL_SHUFFLE, {{T16x32, -8.0f, 8.0f}}, {0}, Tensor{8, 64},
                   [] { return bytes_of(std::vector<int32_t>{2}); },
                   [](const std::vector<Values>& in, const Bytes&) {
                     Values y(in[0].size());  // out[c][s * 2 + j] = in[c * 2 + j][s]
                     for (int c = 0; c < 8; ++c)
                       for (int s = 0; s < 32; ++s)
                         for (int j = 0; j < 2; ++j) y[size_t(c) * 64 + s * 2 + j] = in[0][size_t(c * 2 + j) * 32 + s];
                     return y;
                   },
                   0, 0});
  // x^2 sampled at 9 points of [-2, 2]: between samples the chord, not the parabola.
  cases.push_back({"PwlActivation", LIBVORN_OP_PWL_ACTIVATION, {{T16x32, -2.0f, 2.0f}}, {0}, T16x32,
                   [] {
                     // The float weights are x_min, x_max and then the 9 samples at spacing 0.5.
                     std::vector<float> v{-2.0f, 2.0f};
                     for (int i = 0; i < 9; ++i) v.push_back(float(std::pow(-2.0 + 0.5 * i, 2)));
                     return bytes_of(v);
                   },
                   [](const std::vector<Values>& in, const Bytes&) {
                     return map1(in[0], [](double v) {
                       // k is capped at 7, so v = 2 falls in the last segment and gives k = 7, x0
                       // = 1.5 and 2.25 + 1.75 = 4. For v = 0.3 this gives k = 4, x0 = 0 and 0.25
                       // * 0.3 / 0.5 = 0.15, where the parabola gives 0.09.
                       const double k = std::min(std::floor((v + 2) / 0.5), 7.0);
                       const double x0 = -2 + 0.5 * k, y0 = x0 * x0, y1 = (x0 + 0.5) * (x0 + 0.5);
                       return y0 + (y1 - y0) * (v - x0) / 0.5;
                     });
                   },
                   4e-3, 4e-3});
  return cases;
}

class EveryOp : public ::testing::TestWithParam<OpCase> {};

// Each input must receive id i in order, because the operand indices of the cases refer to those
// ids.
TEST_P(EveryOp, MatchesTheFloat64Reference) {
  const OpCase& k = GetParam();
  GraphPtr g = new_graph();
  std::vector<std::vector<uint16_t>> data;
  std::vector<Values> wide;
  for (size_t i = 0; i < k.inputs.size(); ++i) {
    const InputSpec& wanted = k.inputs[i];
    // Each input gets its own seed, 100 + i, so two inputs never hold the same values.
    auto values = random_half(size_t(wanted.shape.c) * wanted.shape.s, wanted.lo, wanted.hi, uint32_t(100 + i));
    // Zeroing starts at index 0. The zero_every > 0 test in the condition makes 0 mean no zeros.
    for (size_t j = 0; wanted.zero_every > 0 && j < values.size(); j += size_t(wanted.zero_every)) values[j] = 0;
    data.push_back(values);
    // The reference sees the very fp16 values the graph receives, only widened.
    wide.push_back(widen(values));
    ASSERT_EQ(input(g.get(), wanted.shape.c, wanted.shape.s), int32_t(i));
  }
  std::vector<uint32_t> operands(k.operands.begin(), k.operands.end());
  const Bytes weights = k.weights ? k.weights() : Bytes{};
  const int32_t out = op(g.get(), k.op, operands, k.out.c, k.out.s, weights);
  // On failure the library's last error is shown.
  ASSERT_GE(out, 0) << libvorn_last_error();
  ASSERT_EQ(libvorn_graph_mark_output(g.get(), uint32_t(out), nullptr), 0);
  CompiledPtr compiled = compile(g.get());
  ASSERT_TRUE(compiled);
  const auto results = run(compiled.get(), data);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(close_to(results[0], k.reference(wide, weights), k.atol, k.rtol));
}

// Test names come from the case names, which must therefore be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Graph, EveryOp, ::testing::ValuesIn(op_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EveryOpCoverage, EveryOpCodeHasACase) {
  // Holds op codes 0 to 48. Any case with a code of 49 or more makes at() throw, which fails this
  // test.
  std::vector<int> seen(49, 0);
  for (const OpCase& k : op_cases()) ++seen.at(size_t(k.op));
  for (int op = 0; op < 49; ++op) {
    if (op == LIBVORN_OP_CONV2D || op == LIBVORN_OP_CAST) continue;
    EXPECT_GT(seen[size_t(op)], 0) << "op " << op;
  }
}

TEST(EveryOpCoverage, Conv2dAndCastDoNotCompile) {
  // CONV2D is refused by graph validation, while CAST passes validation and fails in the backend.
  // Both messages carry compile's common prefix.
  const std::pair<int, const char*> kCases[] = {
      {LIBVORN_OP_CONV2D, "Graph validation failed:\n  node 0 (op 1): CONV2D is not supported in the graph API"},
      {LIBVORN_OP_CAST, "MilBackend::node_to_fragment: unsupported op 8"},
  };
  for (const auto& [code, reason] : kCases) {
    GraphPtr g = new_graph();
    const int32_t x = input(g.get(), 16, 32);
    const int32_t y = op(g.get(), code, {uint32_t(x)}, 16, 32);
    ASSERT_EQ(libvorn_graph_mark_output(g.get(), uint32_t(y), nullptr), 0);
    EXPECT_EQ(libvorn_graph_compile(g.get()), nullptr) << "op " << code;
    EXPECT_EQ(std::string(libvorn_last_error()), std::string("libvorn_graph_compile: compilation failed: ") + reason);
  }
}

}  // namespace
}  // namespace vorn::graph_test
