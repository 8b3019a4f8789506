// The attention kernel over several blocks of keys (its online softmax
// rescales what it summed when a later block holds a larger score), with
// masks that hide whole blocks, a row that sees nothing, and causal
// attention, at both vector widths against float64 loops; causal masks
// written as constants compile to the kernel's causal flag, and near misses
// stay masks.
#include <cmath>
#include <functional>

#include "platform/engine/engine_test_util.h"
#include "platform/engine/single_op_texts.h"
#include "platform/neural_engine/kernels/attention.h"
#include "platform/neural_engine/program_file/format.h"

namespace vorn::neural_engine::test {
namespace {

using Mask = std::function<double(int64_t l, int64_t s)>;  // added to the score; -inf hides the key

// float64 attention per batch and query row: scores are q·k / sqrt(E) plus the mask, softmaxed
// after subtracting the row's maximum, then used to weight v; q, k and v are read as [batch, L,
// E], [batch, S, E] and [batch, S, EV], and out is filled in [batch, L, EV] order to line up with
// y.
std::vector<double> reference(const AttentionDims& m, const std::vector<uint16_t>& q, const std::vector<uint16_t>& k,
                              const std::vector<uint16_t>& v, const Mask& mask) {
  std::vector<double> out;
  for (int64_t b = 0; b < m.batch; ++b)
    for (int64_t l = 0; l < m.L; ++l) {
      std::vector<double> w(size_t(m.S));
      double top = -INFINITY, sum = 0;
      for (int64_t s = 0; s < m.S; ++s) {
        double dot = 0;
        for (int64_t e = 0; e < m.E; ++e)
          dot += double(half_to_float(q[size_t((b * m.L + l) * m.E + e)])) * half_to_float(k[size_t((b * m.S + s) * m.E + e)]);
        w[size_t(s)] = dot / std::sqrt(double(m.E)) + mask(l, s);
        top = std::max(top, w[size_t(s)]);
      }
      // When every score is -inf the maximum is -inf and exp(x - top) would be NaN, so the weights
      // are set to 0; the zero sum then makes each output of that row NaN, which the kernel must
      // match.
      for (double& x : w) sum += (x = top == -INFINITY ? 0 : std::exp(x - top));
      for (int64_t e = 0; e < m.EV; ++e) {
        double acc = 0;
        for (int64_t s = 0; s < m.S; ++s) acc += w[size_t(s)] * half_to_float(v[size_t((b * m.S + s) * m.EV + e)]);
        out.push_back(sum == 0 ? NAN : acc / sum);
      }
    }
  return out;
}

struct Case {
  const char* name;
  AttentionDims dims;
  Mask mask;
  std::vector<uint16_t> mask_values;  // an additive fp16 mask [1, S] read through strides {0, 0, 1}
  // causal sets the kernel's causal flag in place of passing mask values.
  bool causal = false;
};

TEST(AttentionBlocks, OnlineSoftmaxMatchesFloat64) {
  // Fields are batch, L, S, E, EV.
  const AttentionDims wide{2, 37, 600, 20, 70};  // three key blocks, the last partial; EV past 64 columns
  // Later keys score ever higher, so each block raises the running maximum.
  std::vector<uint16_t> rising(size_t(wide.S));
  // The first 256 keys are hidden; after them key s adds s / 64 rounded to fp16, 4 at s = 256 up
  // to 9.359375 at s = 599, and the reference reads the same rounded values back so both sides
  // apply identical masks.
  for (int64_t s = 0; s < wide.S; ++s) rising[size_t(s)] = float_to_half(s < 256 ? -INFINITY : float(s) / 64);
  // Causal cases pass no mask values and set the flag while the reference applies s <= l as -inf;
  // the last case hides every key with fp16 -inf (0xFC00), so every output must be NaN.
  Case cases[] = {
      {"no mask", wide, [](int64_t, int64_t) { return 0.0; }, {}},
      {"first block hidden, rising", wide,
       [&](int64_t, int64_t s) { return double(half_to_float(rising[size_t(s)])); }, rising},
      {"causal", AttentionDims{1, 300, 300, 16, 8}, [](int64_t l, int64_t s) { return s <= l ? 0.0 : -INFINITY; },
       {}, true},
      {"causal, fewer rows than keys", AttentionDims{2, 5, 290, 16, 8},
       [](int64_t l, int64_t s) { return s <= l ? 0.0 : -INFINITY; }, {}, true},
      {"every key hidden", AttentionDims{1, 6, 270, 8, 8}, [](int64_t, int64_t) { return -INFINITY; },
       std::vector<uint16_t>(270, 0xFC00)},
  };
  // Every case runs twice on the same data, the second pass with narrow true and AVX2 added to the
  // trace.
  for (bool narrow : {false, true}) {
    const HeldToAvx2 held(narrow);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (narrow ? ", AVX2" : ""));
      const AttentionDims& m = c.dims;
      // Fixed seeds give the same q, k and v for the same sizes on both passes.
      const auto q = random_half(size_t(m.batch * m.L * m.E), 2.0f, 1);
      const auto k = random_half(size_t(m.batch * m.S * m.E), 2.0f, 2);
      const auto v = random_half(size_t(m.batch * m.S * m.EV), 2.0f, 3);
      std::vector<uint16_t> y(size_t(m.batch * m.L * m.EV), 0);
      AttentionOperands o{DType::fp16, q.data(), k.data(), v.data(), y.data()};
      // Only the last mask stride is set, so every batch and row read the same [S] row of values.
      if (!c.mask_values.empty()) {
        o.mask = c.mask_values.data();
        o.mask_strides[2] = 1;
      }
      o.causal = c.causal;
      attention_fast(m, o);
      const std::vector<double> want = reference(m, q, k, v, c.mask);
      for (size_t i = 0; i < want.size(); ++i) {
        const double got = half_to_float(y[i]);
        // NaN is checked on its own since it compares unequal to everything, itself included.
        if (std::isnan(want[i])) {
          ASSERT_TRUE(std::isnan(got)) << i;
        } else {
          ASSERT_TRUE(near16(got, want[i], 2, 2e-3)) << i << ": " << got << " against " << want[i];
        }
      }
    }
  }
}

// A constant [L, S] mask: bool (true where allowed) or fp16 (0 / -inf).
std::string mask_literal(bool as_bool, int64_t L, int64_t S, const std::function<bool(int64_t, int64_t)>& allowed) {
  // The literal lists L * S values row by row, with a comma before every value except the one at
  // (0, 0).
  std::string text = tensor_type(as_bool ? "bool" : "fp16", {L, S}) + "([";
  for (int64_t l = 0; l < L; ++l)
    for (int64_t s = 0; s < S; ++s)
      text += std::string(l || s ? ", " : "") + (allowed(l, s) ? (as_bool ? "true" : "0") : (as_bool ? "false" : "-inf"));
  return text + "])";
}

TEST(AttentionBlocks, CausalConstantMasksBecomeAFlag) {
  // L equals S, so q, k and v all share the tensor type [2, 6, 8] held in t.
  const int64_t L = 6, S = 6, E = 8;
  auto causal = [](int64_t l, int64_t s) { return s <= l; };
  // shifted lets each row see one key past the diagonal, so it is not causal and must stay a mask.
  auto shifted = [](int64_t l, int64_t s) { return s <= l + 1; };
  struct Case {
    const char* name;
    bool as_bool;
    std::function<bool(int64_t, int64_t)> allowed;
    bool flagged;
  } cases[] = {{"bool", true, causal, true},
               {"additive", false, causal, true},
               {"one diagonal further", true, shifted, false},
               {"additive, one diagonal further", false, shifted, false}};
  const std::string t = tensor_type("fp16", {2, L, E});
  const auto q = random_half(size_t(2 * L * E), 2.0f, 4), k = random_half(size_t(2 * S * E), 2.0f, 5),
             v = random_half(size_t(2 * S * E), 2.0f, 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mask_type = tensor_type(c.as_bool ? "bool" : "fp16", {L, S});
    const std::string text = texts::frame(
        t + " q, " + t + " k, " + t + " v",
        "        " + mask_type + " m = const()[name=string(\"m\"), val=" + mask_literal(c.as_bool, L, S, c.allowed) +
            "];\n        " + t +
            " y = scaled_dot_product_attention(query=q, key=k, value=v, attn_mask=m)[name=string(\"y\")];\n",
        "y");
    const Plan plan = read_program_file(compile_program(text, nullptr).program_file);
    ASSERT_EQ(plan.steps.size(), 1u);
    // A recognised causal mask is dropped from the step's inputs, 3 instead of 4, and recorded as
    // a fourth int set to 1.
    EXPECT_EQ(plan.steps[0].inputs.size(), c.flagged ? 3u : 4u);
    EXPECT_EQ(plan.steps[0].ints.size() == 4 && plan.steps[0].ints[3] == 1, c.flagged);
    RunOptions options;
    // The fast and the reference kernels must both match the float64 loops whether the mask became
    // the flag or not.
    for (bool reference_kernels : {false, true}) {
      options.load.reference_kernels = reference_kernels;
      const auto y = run_program(text, {bytes_of(q), bytes_of(k), bytes_of(v)}, options);
      ASSERT_EQ(y.size(), 1u);
      const std::vector<uint16_t> got = values_of<uint16_t>(y[0]);
      // The dims are {2, L, S, E, E}: EV equals E here.
      const std::vector<double> want = reference(AttentionDims{2, L, S, E, E}, q, k, v, [&](int64_t l, int64_t s) {
        return c.allowed(l, s) ? 0.0 : -INFINITY;
      });
      for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(near16(half_to_float(got[i]), want[i], 2, 2e-3)) << i;
    }
  }
  // A mask the caller passes in stays an operand, causal or not.
  const std::string text = texts::frame(
      t + " q, " + t + " k, " + t + " v, " + tensor_type("bool", {L, S}) + " m",
      "        " + t + " y = scaled_dot_product_attention(query=q, key=k, value=v, attn_mask=m)[name=string(\"y\")];\n",
      "y");
  const Plan plan = read_program_file(compile_program(text, nullptr).program_file);
  ASSERT_EQ(plan.steps.size(), 1u);
  // The mask stays the fourth input and the step carries only 3 ints, with no flag.
  EXPECT_EQ(plan.steps[0].inputs.size(), 4u);
  EXPECT_EQ(plan.steps[0].ints.size(), 3u);
}

}  // namespace
}  // namespace vorn::neural_engine::test
