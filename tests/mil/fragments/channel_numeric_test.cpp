// Fragments that combine values across the channels (reductions, norms,
// softmax, the projection) run on the engine against float64 references.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "mil/fragments/fragments.h"
#include "mil/single_op/single_op.h"
#include "mil/weight_file.h"
#include "platform/neural_engine/engine.h"
#include "platform/neural_engine/program_file/format.h"
#include "numeric_support.h"

namespace vorn::mil::testing {
namespace {

// x[c * s_count + s] of a [1, C, 1, S] tensor.
struct Grid {
  // Channel-major storage: the value at channel ch and position p sits at values[ch * s + p],
  // which matches the [1, C, 1, S] tensors passed to run_fragment.
  int32_t c, s;
  std::vector<float> values;
  // Widens to double, so the references below accumulate in float64 from the exact float inputs.
  double at(int32_t channel, int32_t position) const {
    return values[static_cast<size_t>(channel) * s + position];
  }
};

// Fills a c × s grid with c·s values from linspace over [lo, hi], passed through scrambled before
// being stored channel-major.
Grid make_grid(int32_t c, int32_t s, double lo, double hi) {
  return {c, s, scrambled(linspace(lo, hi, static_cast<size_t>(c) * s))};
}

// reference(column of C values) for every position, giving one value per position.
std::vector<double> per_position(const Grid& x, double (*reduce)(const std::vector<double>&)) {
  // For each position p, gathers the C values at that position down the channels and reduces them.
  // With c = 2 and s = 3 stored as {a0, a1, a2, b0, b1, b2}, position 1 reduces {a1, b1}. The
  // result holds s values in position order.
  std::vector<double> out;
  for (int32_t p = 0; p < x.s; ++p) {
    std::vector<double> column;
    for (int32_t ch = 0; ch < x.c; ++ch) column.push_back(x.at(ch, p));
    out.push_back(reduce(column));
  }
  return out;
}

// One reduction under test: its generator, its float64 reference applied per position, the input
// range for make_grid, and the tolerance handed to expect_close.
struct ReductionCase {
  const char* name;
  MilFragment (*generate)(int32_t, int32_t, const std::string&, const std::string&);
  double (*reduce)(const std::vector<double>&);
  double lo, hi;
  Tolerance tolerance;
};

double sum(const std::vector<double>& v) {
  double total = 0;
  for (double e : v) total += e;
  return total;
}
// Divides by the number of channels, which is 37 for every grid reduced with it here.
double mean(const std::vector<double>& v) { return sum(v) / v.size(); }
// Dereferences the largest element, so the vector must not be empty; per_position always passes
// x.c values.
double maximum(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }
// A plain running product with no logarithms, so signs and zeros carry through as
// ProductOfNegativesAndZeros requires.
double product(const std::vector<double>& v) {
  double total = 1;
  for (double e : v) total *= e;
  return total;
}

// The product case keeps to positive inputs in [0.6, 1.6]. Signs and zeros are covered separately
// by ProductOfNegativesAndZeros.
const ReductionCase kReductionCases[] = {
    {"reduce_sum", reduce_sum_fragment, sum, -4.0, 4.0, {2e-3, 1e-3}},
    {"reduce_mean", reduce_mean_fragment, mean, -4.0, 4.0, {1e-3, 1e-3}},
    {"reduce_max", reduce_max_fragment, maximum, -40.0, 40.0, kExact},
    {"reduce_prod", reduce_prod_fragment, product, 0.6, 1.6, {1e-3, 3e-3}},
};

class ReductionNumeric : public ::testing::TestWithParam<ReductionCase> {};

TEST_P(ReductionNumeric, MatchesFloat64Reference) {
  const ReductionCase& c = GetParam();
  // 37 channels and 16 positions; 16 is the smallest S that is a positive multiple of 16.
  const Grid x = make_grid(37, 16, c.lo, c.hi);
  const std::vector<float> got =
      run_fragment(c.generate(x.c, x.s, "t0", "t1"), {{"t0", x.c, x.s, x.values}});
  expect_close(got, per_position(x, c.reduce), c.tolerance, c.name);
}

// The row's name becomes the instance suffix, as in MatchesFloat64Reference/reduce_sum.
INSTANTIATE_TEST_SUITE_P(Fragments, ReductionNumeric, ::testing::ValuesIn(kReductionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The product keeps its sign through any count of negative factors, and a
// zero of either sign makes it zero (a sum of logarithms has neither).
TEST(ReductionNumeric, ProductOfNegativesAndZeros) {
  Grid x = make_grid(37, 16, 0.6, 1.6);
  // Returns a reference, so the edits below change the grid in place.
  auto at = [&](int32_t channel, int32_t position) -> float& { return x.values[size_t(channel) * x.s + position]; };
  // The channels ch * 3 % 37 for ch < p are distinct because 3 and 37 share no factor, so position
  // p gets exactly p negated factors. For example, p = 4 negates channels 0, 3, 6 and 9.
  for (int32_t p = 0; p < 12; ++p)
    for (int32_t ch = 0; ch < p; ++ch) at(ch * 3 % x.c, p) = -at(ch * 3 % x.c, p);  // p negatives at position p
  // Negating all 37 factors leaves an odd count, so the product at position 12 is negative.
  for (int32_t ch = 0; ch < x.c; ++ch) at(ch, 12) = -at(ch, 12);                    // all 37: negative
  // Positions 13 to 15 each hold a zero: +0 alone, -0 beside one negated factor, and +0 beside two
  // negated factors.
  at(5, 13) = 0.0f;
  at(0, 14) = -0.0f, at(1, 14) = -at(1, 14);
  at(x.c - 1, 15) = 0.0f, at(2, 15) = -at(2, 15), at(3, 15) = -at(3, 15);
  const std::vector<double> want = per_position(x, product);
  // Checks the reference before trusting it: positions with an odd count of negatives (odd p, and
  // 12) must be negative, and the rest positive.
  for (int32_t p = 0; p < 13; ++p) ASSERT_EQ(want[size_t(p)] < 0, p % 2 == 1 || p == 12) << p;
  const std::vector<float> got = run_fragment(reduce_prod_fragment(x.c, x.s, "t0", "t1"), {{"t0", x.c, x.s, x.values}});
  expect_close(got, want, {1e-6, 3e-3}, "reduce_prod of signed values");
  ASSERT_EQ(got.size(), want.size());
  // EXPECT_EQ on floats treats -0 and +0 as equal, so this checks that the product is zero, not
  // the sign of the zero.
  for (int32_t p = 13; p < 16; ++p) EXPECT_EQ(got[size_t(p)], 0.0f) << p;
}

TEST(SoftmaxNumeric, OverTheChannels) {
  const Grid x = make_grid(33, 32, -8.0, 8.0);
  const std::vector<float> got =
      run_fragment(softmax_fragment(x.c, x.s, "t0", "t1"), {{"t0", x.c, x.s, x.values}});
  std::vector<double> reference(x.values.size());
  for (int32_t p = 0; p < x.s; ++p) {
    // Sums the exponentials without subtracting the column maximum. With inputs in [-8, 8] and 33
    // channels, float64 stays far from overflow.
    double total = 0;
    for (int32_t ch = 0; ch < x.c; ++ch) total += std::exp(x.at(ch, p));
    for (int32_t ch = 0; ch < x.c; ++ch) reference[ch * x.s + p] = std::exp(x.at(ch, p)) / total;
  }
  expect_close(got, reference, {1e-4, 3e-3}, "softmax");
}

std::vector<double> rms_norm_reference(const Grid& x, const std::vector<float>& w) {
  std::vector<double> out(x.values.size());
  for (int32_t p = 0; p < x.s; ++p) {
    double squares = 0;
    for (int32_t ch = 0; ch < x.c; ++ch) squares += x.at(ch, p) * x.at(ch, p);
    // The epsilon is 2^-10, and scale = 1 / sqrt(mean of squares + epsilon). The squares are
    // formed in double, so even 65504² stays finite here.
    const double scale = 1.0 / std::sqrt(squares / x.c + std::ldexp(1.0, -10));
    for (int32_t ch = 0; ch < x.c; ++ch) out[ch * x.s + p] = x.at(ch, p) * scale * w[ch];
  }
  return out;
}

// The root mean square ranges from 1/4 to about 30: a sum of the squares
// in fp16 would overflow above about 9.2 at C = 768.
TEST(RmsNormNumeric, SmallAndLargeRootMeanSquare) {
  // S 16 with the exponent position / 2 - 2 gives one scale factor for each pair of positions.
  const int32_t c = 768, s = 16;
  Grid x{c, s, {}};
  const std::vector<float> base = scrambled(linspace(-1.7, 1.7, static_cast<size_t>(c) * s));
  for (size_t i = 0; i < base.size(); ++i) {
    // Element i sits at position i % s in the channel-major layout, so its scale depends only on
    // its position.
    const int32_t position = static_cast<int32_t>(i % s);
    x.values.push_back(
        round_to_fp16(base[i] * std::ldexp(1.0f, position / 2 - 2)));  // x 1/4 .. x 32
  }
  const std::vector<float> w = scrambled(linspace(0.5, 1.5, c));
  const std::vector<float> got = run_fragment(rmsnorm_fragment(c, s, "t0", "t1", "w1.bin"),
                                              {{"t0", c, s, x.values}}, {{"w1.bin", w}});
  expect_close(got, rms_norm_reference(x, w), {2e-3, 3e-3}, "rmsnorm");
}

// One kind of column per position, from values whose squares are subnormal to
// the largest finite fp16 values: a square above 65504 is infinite in fp16,
// which turned a column of 5000s into zeros. Infinities and NaN spread over
// their column as they do in float64.
TEST(RmsNormNumeric, ColumnsFromTinyToTheLargestFinite) {
  const int32_t c = 768, s = 16;
  constexpr float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> ordinary = scrambled(linspace(-1.7, 1.7, c));
  const std::vector<float> straddling = scrambled(linspace(200.0, 300.0, c));
  const std::vector<float> wide = scrambled(linspace(-65504.0, 65504.0, c));
  const std::vector<std::function<float(int32_t)>> columns = {
      [](int32_t) { return 5000.0f; },
      [](int32_t ch) { return ch % 2 ? -5000.0f : 5000.0f; },
      [](int32_t) { return 65504.0f; },
      [](int32_t ch) { return ch % 3 ? -65504.0f : 65504.0f; },
      [](int32_t ch) { return ch == 5 ? 30000.0f : 1e-3f; },  // the small ones end up subnormal
      [&](int32_t ch) { return straddling[ch]; },
      [](int32_t ch) { return ch % 2 ? 255.875f : -256.0f; },
      [&](int32_t ch) { return wide[ch]; },
      [&](int32_t ch) { return ordinary[ch]; },
      [](int32_t ch) { return ch % 2 ? 1e-4f : -3e-4f; },  // the epsilon dominates
      [](int32_t ch) { return ch % 2 ? 0x1p-24f : -0x1p-20f; },
      [](int32_t) { return 0.0f; },
      [](int32_t ch) { return ch == 7 ? inf : 1.0f; },
      [](int32_t ch) { return ch == 7 ? -inf : 5000.0f; },
      [](int32_t ch) { return ch == 7 ? std::nanf("") : 5000.0f; },
      [](int32_t ch) { return ch == 7 ? std::nanf("") : 1.0f; },
  };
  // One column kind per position, so the table must have exactly s entries.
  ASSERT_EQ(columns.size(), static_cast<size_t>(s));
  Grid x{c, s, std::vector<float>(static_cast<size_t>(c) * s)};
  for (int32_t ch = 0; ch < c; ++ch)
    for (int32_t p = 0; p < s; ++p) x.values[static_cast<size_t>(ch) * s + p] = columns[p](ch);
  // Rounded to fp16, so the reference and the engine use identical inputs.
  x.values = fp16_values(x.values);
  const std::vector<float> w = scrambled(linspace(0.5, 1.5, c));
  const std::vector<float> got = run_fragment(rmsnorm_fragment(c, s, "t0", "t1", "w1.bin"),
                                              {{"t0", c, s, x.values}}, {{"w1.bin", w}});
  // For the column with +inf at channel 7, the reference's squares sum to infinity and scale
  // becomes 0. Finite entries then give 0, and channel 7 gives inf × 0, a NaN. A NaN in a column
  // makes every entry of that column NaN.
  expect_close(got, rms_norm_reference(x, w), {1e-7, 3e-3}, "rmsnorm");
}

TEST(LayerNormNumeric, NormalizesOverTheChannels) {
  const Grid x = make_grid(96, 32, -6.0, 10.0);
  const std::vector<float> gamma = scrambled(linspace(0.5, 2.0, x.c));
  const std::vector<float> beta = scrambled(linspace(-1.0, 1.0, x.c));
  const std::vector<float> got =
      run_fragment(layernorm_fragment(x.c, x.s, "t0", "t1", "w1.bin", "w1b.bin", 1e-5f),
                   {{"t0", x.c, x.s, x.values}}, {{"w1.bin", gamma}, {"w1b.bin", beta}});
  std::vector<double> reference(x.values.size());
  for (int32_t p = 0; p < x.s; ++p) {
    double m = 0, var = 0;
    // Population mean and variance: both divide by C, not C - 1.
    for (int32_t ch = 0; ch < x.c; ++ch) m += x.at(ch, p) / x.c;
    for (int32_t ch = 0; ch < x.c; ++ch) var += (x.at(ch, p) - m) * (x.at(ch, p) - m) / x.c;
    for (int32_t ch = 0; ch < x.c; ++ch)
      reference[ch * x.s + p] = (x.at(ch, p) - m) / std::sqrt(var + 1e-5) * gamma[ch] + beta[ch];
  }
  expect_close(got, reference, {1e-2, 5e-3}, "layernorm");
}

// The engine recognises the nine steps of both layer-norm texts (the graph
// fragment and the single-op program) and runs each as one layer_norm step.
TEST(LayerNormNumeric, TextsCompileToOneEngineStep) {
  const int32_t c = 64, s = 32;
  // Raw 16-bit values, one per channel, packed into a single weight blob by build_weight_raw.
  std::vector<uint16_t> ones(static_cast<size_t>(c), 0x3C00);
  const WeightBlob blob = build_weight_raw(ones.data(), ones.size() * sizeof(uint16_t));
  const auto data = std::make_shared<const foundation::Bytes>(blob.bytes);
  // Resolves every file name to the same blob, so both g.bin and b.bin read it. data is captured
  // by reference and outlives every compile in the loop.
  const neural_engine::WeightResolver any_file = [&data](const std::string&) { return data; };
  // The same operation as two texts: the graph fragment wrapped in a one-node program, and the
  // single-op program.
  const std::string texts[] = {
      one_node_program({{"t0", c, s, {}}}, layernorm_fragment(c, s, "t0", "t1", "g.bin", "b.bin", 1e-5f)),
      layer_norm_program(c, s, "g.bin", "b.bin", 1e-5f).text};
  for (const std::string& text : texts) {
    // Compiles the text, then parses the resulting program file back into a Plan to inspect its
    // steps.
    neural_engine::Plan plan =
        neural_engine::read_program_file(neural_engine::compile_program(text, any_file).program_file);
    // ASSERT stops at the first text that does not become a single step, before steps[0] is read.
    ASSERT_EQ(plan.steps.size(), 1u) << text;
    EXPECT_EQ(plan.steps[0].op, neural_engine::MilOp::layer_norm);
  }
}

// MATMUL: every position's channel vector times the [Cout, Cin] weight.
TEST(ConvNumeric, ProjectsTheChannels) {
  const int32_t cin = 48, cout = 20, s = 32;
  const Grid x = make_grid(cin, s, -2.0, 2.0);
  // The weight is [Cout, Cin] row-major: w[o * cin + i] multiplies input channel i for output
  // channel o.
  const std::vector<float> w = scrambled(linspace(-0.5, 0.5, static_cast<size_t>(cout) * cin));
  const std::vector<float> got = run_fragment(conv_fragment(cin, cout, s, "t0", "t1", "w1.bin"),
                                              {{"t0", cin, s, x.values}}, {{"w1.bin", w}});
  std::vector<double> reference;
  // Output channel outer and position inner, so reference[o * s + p] follows the same
  // channel-major layout as the engine's result.
  for (int32_t o = 0; o < cout; ++o)
    for (int32_t p = 0; p < s; ++p) {
      double total = 0;
      for (int32_t i = 0; i < cin; ++i) total += static_cast<double>(w[o * cin + i]) * x.at(i, p);
      reference.push_back(total);
    }
  // Accumulated in fp32 and rounded once to fp16.
  expect_close(got, reference, {1e-3, 1e-3}, "conv");
}

}  // namespace
}  // namespace vorn::mil::testing
