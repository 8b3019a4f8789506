// The generators' single-op programs through the bridge on the software
// engine, against double-precision references over the same fp16 inputs.
#include <functional>

#include "bridge_test_util.h"
#include "mil/single_op/single_op.h"

namespace vorn::test {
namespace {

// 32 channels by 48 positions: 1536 elements per tensor.
constexpr int kC = 32, kS = 48;
using Reference = std::function<std::vector<double>(const std::vector<double>& x)>;

// x is [1, C, 1, S] row after row: element (c, t) at c * S + t.
std::vector<double> per_position(const std::vector<double>& x,
                                 const std::function<void(const double* column, size_t stride, double* out)>& f) {
  // For each position t, the kC values spaced kS apart in x are gathered into a contiguous column,
  // f is applied, and the results are scattered back to the same places; the stride passed is 1
  // because the column is contiguous.
  std::vector<double> y(x.size());
  for (int t = 0; t < kS; ++t) {
    std::vector<double> column(kC), out(kC);
    for (int c = 0; c < kC; ++c) column[size_t(c)] = x[size_t(c * kS + t)];
    f(column.data(), 1, out.data());
    for (int c = 0; c < kC; ++c) y[size_t(c * kS + t)] = out[size_t(c)];
  }
  return y;
}

struct SingleOpCase {
  const char* what;
  mil::MilProgram program;
  std::vector<mil::WeightFile> weights;
  Reference reference;
  // An element passes when its error is at most relative·|expected| + absolute; for gelu with an
  // expected value of 2.0 that is 2/128 + 0.004 = 0.0196.
  double relative, absolute;  // a chain of fp16 roundings needs more than one ulp
};

TEST_F(BridgeTest, GeneratedSingleOpProgramsMatchTheReference) {
  std::vector<uint16_t> gamma = random_halves(kC, 61, 2.0), beta = random_halves(kC, 62, 1.0);
  const SingleOpCase cases[] = {
      {"gelu", mil::gelu_program(kC, kS), {},
       [](const std::vector<double>& x) {
         std::vector<double> y(x.size());
         for (size_t i = 0; i < x.size(); ++i) {
           // The tanh form of gelu, with 0.7979 close to sqrt(2/pi).
           y[i] = 0.5 * x[i] * (1 + std::tanh(0.7979 * (x[i] + 0.044715 * x[i] * x[i] * x[i])));
         }
         return y;
       },
       1.0 / 128, 4e-3},
      {"softmax over channels", mil::softmax_program(kC, kS), {},
       [](const std::vector<double>& x) {
         return per_position(x, [](const double* v, size_t, double* out) {
           // Subtracting the column's peak keeps every exponent at most 0, so exp cannot overflow,
           // and the quotients are unchanged.
           double peak = *std::max_element(v, v + kC), sum = 0;
           for (int c = 0; c < kC; ++c) sum += std::exp(v[c] - peak);
           for (int c = 0; c < kC; ++c) out[c] = std::exp(v[c] - peak) / sum;
         });
       },
       1.0 / 256, 1e-4},
      {"layer norm", mil::layer_norm_program(kC, kS, "gamma.bin", "beta.bin", 1e-5f),
       {weight_file("gamma.bin", gamma), weight_file("beta.bin", beta)},
       [&](const std::vector<double>& x) {
         return per_position(x, [&](const double* v, size_t, double* out) {
           double mean = 0, var = 0;
           for (int c = 0; c < kC; ++c) mean += v[c] / kC;
           // Population variance (divided by kC) with the same epsilon 1e-5 that the program was
           // built with.
           for (int c = 0; c < kC; ++c) var += (v[c] - mean) * (v[c] - mean) / kC;
           for (int c = 0; c < kC; ++c) {
             out[c] = (v[c] - mean) / std::sqrt(var + 1e-5) * from_half(gamma[size_t(c)]) + from_half(beta[size_t(c)]);
           }
         });
       },
       1.0 / 64, 2e-2},
      {"max pool as identity", mil::max_pool_program(kC, kS), {}, [](const std::vector<double>& x) { return x; }, 0,
       0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ProgramPtr program = compile(tc.program.text, tc.weights, tc.what);
    ASSERT_TRUE(program) << runtime::ane_last_error();
    std::vector<uint16_t> x = random_halves(kC * kS, 60, 3.0);
    std::vector<double> xd(x.size());
    for (size_t i = 0; i < x.size(); ++i) xd[i] = from_half(x[i]);
    Tensor in(x), out(x.size());
    ASSERT_TRUE(runtime::ane_execute(program.get(), in.surface(), out.surface())) << runtime::ane_last_error();
    std::vector<uint16_t> got = out.values();
    std::vector<double> expected = tc.reference(xd);
    int wrong = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      double error = std::fabs(from_half(got[i]) - expected[i]);
      // Every mismatch is counted, but only the first three are reported; the EXPECT_EQ below then
      // fails with the total.
      if (error > tc.relative * std::fabs(expected[i]) + tc.absolute && wrong++ < 3) {
        ADD_FAILURE() << "element " << i << ": " << from_half(got[i]) << " vs " << expected[i];
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// Transpose [1, C, 1, S] -> [1, S, 1, C] moves every value exactly.
TEST_F(BridgeTest, GeneratedTransposeMovesValues) {
  mil::MilProgram generated = mil::transpose_program(kC, kS);
  ProgramPtr program = compile(generated.text, {}, "transpose");
  ASSERT_TRUE(program) << runtime::ane_last_error();
  std::vector<uint16_t> x = random_halves(kC * kS, 70);
  Tensor in(x), out(x.size());
  ASSERT_TRUE(runtime::ane_execute(program.get(), in.surface(), out.surface())) << runtime::ane_last_error();
  std::vector<uint16_t> got = out.values();
  for (int c = 0; c < kC; ++c) {
    // Output index t·kC + c holds input index c·kS + t: for c = 1 and t = 2, input 50 must appear
    // at output 66.
    for (int t = 0; t < kS; ++t) ASSERT_EQ(got[size_t(t * kC + c)], x[size_t(c * kS + t)]) << c << "," << t;
  }
}

}  // namespace
}  // namespace vorn::test
