// The steps after a linear that finish its result (an activation, a residual
// add) run in its write-back when the engine writes that result itself, and
// stay steps where it cannot take them; every form against a double loop on
// the fast kernels at both vector widths and on the reference kernels.
#include <cmath>

#include "platform/engine/engine_test_util.h"
#include "platform/neural_engine/program_file/format.h"

namespace vorn::neural_engine::test {
namespace {

struct Stage {
  std::string statement;  // MIL with {in} for the operand's name; r is the residual input
  double (*apply)(double v, double residual);
};
const Stage kGeluTanh{"gelu(mode=string(\"TANH_APPROXIMATION\"), x={in})", [](double v, double) {
                        return 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v)));
                      }};
const Stage kRelu{"relu(x={in})", [](double v, double) { return std::max(v, 0.0); }};
const Stage kSigmoid{"sigmoid(x={in})", [](double v, double) { return 1 / (1 + std::exp(-v)); }};
const Stage kAdd{"add(x={in}, y=r)", [](double v, double r) { return v + r; }};
const Stage kAddFirst{"add(x=r, y={in})", [](double v, double r) { return v + r; }};

TEST(LinearFusion, WriteBackStagesMatchDoubleReference) {
  struct Case {
    const char* name;
    std::vector<int64_t> x;
    int64_t dout;
    std::vector<Stage> stages;
    size_t steps;          // in the compiled plan
    bool linear_output;    // the linear's own result is a second output too
  };
  const std::vector<Case> cases = {
      // 21 rows and 44 outputs: whole 8 x 8 blocks beside ragged rows and outputs.
      {"gelu", {1, 21, 24}, 44, {kGeluTanh}, 1, false},
      {"residual", {1, 21, 24}, 44, {kAddFirst}, 1, false},
      {"residual then gelu", {3, 7, 24}, 44, {kAdd, kGeluTanh}, 1, false},
      {"four stages", {1, 21, 24}, 44, {kRelu, kAdd, kSigmoid, kGeluTanh}, 1, false},
      // More than the write-back takes: the fifth runs as a step of its own.
      {"five stages", {1, 21, 24}, 44, {kRelu, kAdd, kSigmoid, kGeluTanh, kRelu}, 2, false},
      // A result read elsewhere too stays written out, and its gelu a step.
      {"linear result returned", {1, 21, 24}, 44, {kGeluTanh}, 2, true},
      // Rows the core's own write-back takes: no stages.
      {"rows past the rows product", {1, 520, 8}, 12, {kAdd, kGeluTanh}, 2, false},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const int64_t din = c.x.back(), rows = element_count(c.x) / din;
    std::vector<int64_t> ys = c.x;
    ys.back() = c.dout;
    auto x = random_half(size_t(rows * din), 2, 10 + uint32_t(n));
    auto w = random_half(size_t(c.dout * din), 1, 20 + uint32_t(n));
    auto b = random_half(size_t(c.dout), 1, 30 + uint32_t(n));
    auto r = random_half(size_t(rows * c.dout), 2, 40 + uint32_t(n));
    std::vector<double> want;
    for (int64_t i = 0; i < rows; ++i)
      for (int64_t o = 0; o < c.dout; ++o) {
        double v = half_to_float(b[size_t(o)]);
        for (int64_t k = 0; k < din; ++k)
          v += double(half_to_float(x[size_t(i * din + k)])) * half_to_float(w[size_t(o * din + k)]);
        for (const Stage& s : c.stages) v = s.apply(v, half_to_float(r[size_t(i * c.dout + o)]));
        want.push_back(v);
      }
    const std::string t = tensor_type("fp16", ys);
    std::string body = fp16_const("W", {c.dout, din}, "w.bin") + fp16_const("B", {c.dout}, "b.bin") +
                       "        " + t + " l0 = linear(bias=B, weight=W, x=x)[name=string(\"l0\")];\n";
    for (size_t s = 0; s < c.stages.size(); ++s) {
      std::string in = "l" + std::to_string(s), out = "l" + std::to_string(s + 1), st = c.stages[s].statement;
      body += "        " + t + " " + out + " = " + st.replace(st.find("{in}"), 4, in) + "[name=string(\"" + out + "\")];\n";
    }
    const std::string y = "l" + std::to_string(c.stages.size());
    const std::string text = program(tensor_type("fp16", c.x) + " x, " + t + " r", body, c.linear_output ? y + ", l0" : y);
    WeightResolver files = resolver({{"w.bin", blob_file(fp16_payload(w))}, {"b.bin", blob_file(fp16_payload(b))}});
    EXPECT_EQ(read_program_file(compile_program(text, files).program_file).steps.size(), c.steps);
    if (c.linear_output) continue;  // a plain linear is checked with the kernels
    const std::vector<std::vector<uint8_t>> inputs{bytes_of(x), bytes_of(r)};
    for (int path = 0; path < 3; ++path) {
      SCOPED_TRACE(path == 0 ? "fast kernels" : path == 1 ? "fast kernels, AVX2" : "reference kernels");
      HeldToAvx2 held(path == 1);
      RunOptions options;
      options.weights = files;
      options.load.reference_kernels = path == 2;
      auto out = run_program(text, inputs, options);
      ASSERT_EQ(out.size(), 1u);
      expect_fp16_near(out[0], want, 1.0, 4e-3);
    }
  }
}

// fp32 throughout: x staged transposed as fp32, results stored unrounded,
// the residual read as fp32.
TEST(LinearFusion, Fp32RowsWithResidual) {
  const int64_t rows = 13, din = 11, dout = 19;
  std::vector<float> x(size_t(rows * din)), w(size_t(dout * din)), r(size_t(rows * dout));
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(int(i * 7 % 23) - 11) / 8;
  for (size_t i = 0; i < w.size(); ++i) w[i] = float(int(i * 5 % 17) - 8) / 16;
  for (size_t i = 0; i < r.size(); ++i) r[i] = float(int(i * 3 % 13) - 6) / 4;
  std::string literal;
  for (size_t i = 0; i < w.size(); ++i) literal += (i ? ", " : "") + std::to_string(w[i]);
  const std::string t = tensor_type("fp32", {rows, dout}), wt = tensor_type("fp32", {dout, din});
  const std::string body = "        " + wt + " W = const()[name=string(\"W\"), val=" + wt + "([" + literal + "])];\n"
                           "        " + t + " l = linear(weight=W, x=x)[name=string(\"l\")];\n"
                           "        " + t + " y = add(x=l, y=r)[name=string(\"y\")];\n";
  const std::string text = program(tensor_type("fp32", {rows, din}) + " x, " + t + " r", body, "y");
  EXPECT_EQ(read_program_file(compile_program(text, nullptr).program_file).steps.size(), 1u);
  for (bool reference : {false, true}) {
    SCOPED_TRACE(reference ? "reference kernels" : "fast kernels");
    RunOptions options;
    options.load.reference_kernels = reference;
    auto out = run_program(text, {bytes_of(x), bytes_of(r)}, options);
    ASSERT_EQ(out.size(), 1u);
    const std::vector<float> got = values_of<float>(out[0]);
    for (int64_t i = 0; i < rows; ++i)
      for (int64_t o = 0; o < dout; ++o) {
        double want = r[size_t(i * dout + o)];
        for (int64_t k = 0; k < din; ++k) want += double(x[size_t(i * din + k)]) * w[size_t(o * din + k)];
        ASSERT_NEAR(got[size_t(i * dout + o)], want, 1e-5) << i << ", " << o;
      }
  }
}

// A residual computed after the linear cannot be added as the linear writes
// its result: the add stays a step, and the sum is still right.
TEST(LinearFusion, ResidualComputedLaterStaysAStep) {
  const int64_t rows = 9, din = 16, dout = 16;
  auto x = random_half(size_t(rows * din), 2, 5), w = random_half(size_t(dout * din), 1, 6);
  const std::string t = tensor_type("fp16", {rows, dout});
  const std::string body = fp16_const("W", {dout, din}, "w.bin") +
                           "        " + t + " l = linear(weight=W, x=x)[name=string(\"l\")];\n"
                           "        " + t + " e = exp(x=x)[name=string(\"e\")];\n"
                           "        " + t + " y = add(x=l, y=e)[name=string(\"y\")];\n";
  const std::string text = program(tensor_type("fp16", {rows, din}) + " x", body, "y");
  WeightResolver files = resolver({{"w.bin", blob_file(fp16_payload(w))}});
  EXPECT_EQ(read_program_file(compile_program(text, files).program_file).steps.size(), 2u);
  std::vector<double> want;
  for (int64_t i = 0; i < rows; ++i)
    for (int64_t o = 0; o < dout; ++o) {
      double v = std::exp(double(half_to_float(x[size_t(i * din + o)])));
      for (int64_t k = 0; k < din; ++k) v += double(half_to_float(x[size_t(i * din + k)])) * half_to_float(w[size_t(o * din + k)]);
      want.push_back(v);
    }
  RunOptions options;
  options.weights = files;
  auto out = run_program(text, {bytes_of(x)}, options);
  ASSERT_EQ(out.size(), 1u);
  // Three roundings: the linear's and the exp's (half an ulp of values up to
  // 8 or so), then the sum's.
  expect_fp16_near(out[0], want, 1.0, 1.6e-2);
}

}  // namespace
}  // namespace vorn::neural_engine::test
