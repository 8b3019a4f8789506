// The layer-norm pattern: a layer norm spelled out step by step over the
// channels (the graph compiler's LAYER_NORM text) compiles to one layer_norm
// step that equals the engine's own layer_norm op bit for bit and float64
// within fp16 rounding; near misses keep their steps and their results.
#include <algorithm>
#include <functional>

#include "platform/engine/engine_test_util.h"
#include "platform/engine/single_op_texts.h"
#include "platform/neural_engine/program_file/format.h"

namespace vorn::neural_engine::test {
namespace {

const int64_t kC = 24, kS = 80;

// What may differ from the text of texts::layer_norm.
struct Spelling {
  int64_t c = kC, s = kS;
  std::string axis = "1";             // of both reductions
  bool eps_input = false;             // epsilon a function parameter instead of a constant
  std::string gamma_type = texts::vec(kC);
  std::string returns = "out";
  bool commuted = false;              // add(eps, var), mul(rstd, cent), mul(g, norm), add(beta, sc)
  bool tail = true;                   // the gamma and beta steps
};

std::string spelled(const Spelling& k) {
  using texts::stmt;
  const std::string a = texts::compact(k.c, k.s), v = texts::vec(k.c);
  const bool over_s = k.axis == "3";
  const std::string r = over_s ? v : texts::reduced(k.s);
  auto pair = [&](const std::string& first, const std::string& second) {
    return k.commuted ? "x=" + second + ", y=" + first : "x=" + first + ", y=" + second;
  };
  std::string body =
      "        tensor<int32, [1]> ln_ax = const()[name=string(\"ln_ax\"), val=tensor<int32, [1]>([" + k.axis + "])];\n"
      "        bool ln_kd = const()[name=string(\"ln_kd\"), val=bool(true)];\n" +
      stmt(r, " ln_mean = reduce_mean(x=x, axes=ln_ax, keep_dims=ln_kd)[name=string(\"ln_mean\")];\n") +
      stmt(a, " ln_cent = sub(x=x, y=ln_mean)[name=string(\"ln_cent\")];\n") +
      stmt(a, " ln_sq = mul(x=ln_cent, y=ln_cent)[name=string(\"ln_sq\")];\n") +
      stmt(r, " ln_var = reduce_mean(x=ln_sq, axes=ln_ax, keep_dims=ln_kd)[name=string(\"ln_var\")];\n") +
      (k.eps_input ? "" : "        fp16 ln_eps = const()[name=string(\"ln_eps\"), val=fp16(1e-05)];\n") +
      stmt(r, " ln_veps = add(" + pair("ln_var", "ln_eps") + ")[name=string(\"ln_veps\")];\n") +
      "        fp16 ln_nhalf = const()[name=string(\"ln_nhalf\"), val=fp16(-0.5)];\n" +
      stmt(r, " ln_rstd = pow(x=ln_veps, y=ln_nhalf)[name=string(\"ln_rstd\")];\n") +
      stmt(a, std::string(k.tail ? " ln_norm" : " out") + " = mul(" + pair("ln_cent", "ln_rstd") +
                  ")[name=string(\"ln_norm\")];\n");
  if (k.tail)
    body += stmt(k.gamma_type,
                 " ln_g = const()[name=string(\"ln_g\"), val=" + texts::blob(k.gamma_type, "gamma.bin") + "];\n") +
            stmt(a, " ln_scaled = mul(" + pair("ln_norm", "ln_g") + ")[name=string(\"ln_scaled\")];\n") +
            stmt(v, " ln_beta = const()[name=string(\"ln_beta\"), val=" + texts::blob(v, "beta.bin") + "];\n") +
            stmt(a, " out = add(" + pair("ln_scaled", "ln_beta") + ")[name=string(\"out\")];\n");
  std::string params = texts::T(k.c, k.s) + " x" + (k.eps_input ? ", tensor<fp16, [1]> ln_eps" : "");
  return texts::frame(params, body, k.returns);
}

// The engine's own layer_norm op over axis 1 with the same weights and epsilon.
std::string layer_norm_op(int64_t c, int64_t s) {
  const std::string g = "tensor<fp16, [" + std::to_string(c) + "]>";
  return texts::frame(
      texts::T(c, s) + " x",
      "        tensor<int32, [1]> ax = const()[name=string(\"ax\"), val=tensor<int32, [1]>([1])];\n"
      "        fp16 eps = const()[name=string(\"eps\"), val=fp16(1e-05)];\n" +
          texts::stmt(g, " g = const()[name=string(\"g\"), val=" + texts::blob(g, "gamma.bin") + "];\n") +
          texts::stmt(g, " b = const()[name=string(\"b\"), val=" + texts::blob(g, "beta.bin") + "];\n") +
          texts::stmt(texts::T(c, s),
                      " out = layer_norm(x=x, axes=ax, gamma=g, beta=b, epsilon=eps)[name=string(\"out\")];\n"),
      "out");
}

struct Data {
  std::vector<uint16_t> x, gamma, beta, gamma_s;  // gamma_s: one value per position
  WeightResolver weights;
};
Data make_data(int64_t c, int64_t s, float range = 6) {
  Data d;
  d.x = random_half(size_t(c * s), range, 11);
  d.gamma = random_half(size_t(c), 2, 12), d.beta = random_half(size_t(c), 1, 13);
  d.gamma_s = random_half(size_t(s), 2, 14);
  d.weights = resolver({{"gamma.bin", blob_file(fp16_payload(d.gamma))},
                        {"beta.bin", blob_file(fp16_payload(d.beta))},
                        {"gamma_s.bin", blob_file(fp16_payload(d.gamma_s))}});
  return d;
}

int layer_norm_steps(const Plan& plan) {
  return int(std::count_if(plan.steps.begin(), plan.steps.end(), [](const PlanStep& step) {
    return step.kind == StepKind::kernel && step.op == MilOp::layer_norm;
  }));
}
Plan compiled_plan(const std::string& text, const WeightResolver& weights, const CompileOptions& options = {}) {
  return read_program_file(compile_program(text, weights, options).program_file);
}

std::vector<double> widened(const std::vector<uint16_t>& h) {
  std::vector<double> v(h.size());
  for (size_t i = 0; i < h.size(); ++i) v[i] = half_to_float(h[i]);
  return v;
}

// Float64 layer norm of x [1, C, 1, S] over the channels (over the positions
// when `over_s`), times gamma[c] or gamma[s], plus beta[c].
std::vector<double> layer_norm64(const std::vector<double>& x, const Data& d, int64_t c, int64_t s, bool over_s = false,
                                 bool gamma_per_position = false, bool tail = true) {
  const double eps = half_to_float(float_to_half(1e-5f));
  std::vector<double> y(size_t(c * s));
  const int64_t groups = over_s ? c : s, len = over_s ? s : c;
  for (int64_t g = 0; g < groups; ++g) {
    auto at = [&](int64_t i) { return over_s ? size_t(g * s + i) : size_t(i * s + g); };
    double mean = 0, var = 0;
    for (int64_t i = 0; i < len; ++i) mean += x[at(i)];
    mean /= double(len);
    for (int64_t i = 0; i < len; ++i) var += std::pow(x[at(i)] - mean, 2);
    double rstd = 1 / std::sqrt(var / double(len) + eps);
    for (int64_t i = 0; i < len; ++i) {
      size_t e = at(i);
      int64_t channel = int64_t(e) / s, position = int64_t(e) % s;
      double v = (x[e] - mean) * rstd;
      if (tail)
        v = v * half_to_float(gamma_per_position ? d.gamma_s[size_t(position)] : d.gamma[size_t(channel)]) +
            half_to_float(d.beta[size_t(channel)]);
      y[e] = v;
    }
  }
  return y;
}
std::vector<double> reference(const Data& d, int64_t c, int64_t s, bool over_s = false, bool gamma_per_position = false,
                              bool tail = true) {
  return layer_norm64(widened(d.x), d, c, s, over_s, gamma_per_position, tail);
}

TEST(LayerNormPattern, GraphTextRunsAsOneLayerNormStep) {
  for (int64_t s : {kS, int64_t(7), int64_t(1000)}) {
    SCOPED_TRACE("S = " + std::to_string(s));
    Data d = make_data(kC, s);
    const std::string text = texts::layer_norm(kC, s);
    Plan plan = compiled_plan(text, d.weights);
    ASSERT_EQ(plan.steps.size(), 1u);
    EXPECT_EQ(layer_norm_steps(plan), 1);
    EXPECT_EQ(plan.steps[0].floats, std::vector<float>{half_to_float(float_to_half(1e-5f))});
    RunOptions options;
    options.weights = d.weights;
    auto fused = run_program(text, {bytes_of(d.x)}, options);
    ASSERT_EQ(fused.size(), 1u);
    // One fp16 rounding of an fp32 computation.
    EXPECT_LE(worst_ulps(fused[0], reference(d, kC, s), 1e-4), 1.0);
    // The same bits as the engine's layer_norm op, on the fast and the reference path.
    EXPECT_EQ(fused, run_program(layer_norm_op(kC, s), {bytes_of(d.x)}, options));
    RunOptions reference_kernels = options;
    reference_kernels.load.reference_kernels = true;
    EXPECT_LE(worst_ulps(run_program(text, {bytes_of(d.x)}, reference_kernels)[0], reference(d, kC, s), 1e-4), 1.0);
    // Unfused, the fp16 intermediates cost accuracy, but the values agree.
    options.compile.fuse_layer_norms = false;
    EXPECT_GT(compiled_plan(text, d.weights, options.compile).steps.size(), 1u);
    EXPECT_LE(worst_ulps(run_program(text, {bytes_of(d.x)}, options)[0], reference(d, kC, s), 2e-2), 8.0);
  }
}

TEST(LayerNormPattern, OtherSpellingsOfTheSamePatternFuse) {
  Data d = make_data(kC, kS);
  struct Case {
    const char* name;
    Spelling spelling;
  };
  Spelling commuted, negative_axis, bare;
  commuted.commuted = true;
  negative_axis.axis = "-3";
  bare.tail = false;
  Spelling channel_gamma = commuted;
  channel_gamma.gamma_type = "tensor<fp16, [" + std::to_string(kC) + ",1,1]>";
  for (const Case& k : {Case{"commuted operands", commuted}, Case{"axis -3", negative_axis},
                        Case{"gamma [C, 1, 1]", channel_gamma}, Case{"no gamma or beta", bare}}) {
    SCOPED_TRACE(k.name);
    const std::string text = spelled(k.spelling);
    Plan plan = compiled_plan(text, d.weights);
    EXPECT_EQ(plan.steps.size(), 1u);
    EXPECT_EQ(layer_norm_steps(plan), 1);
    RunOptions options;
    options.weights = d.weights;
    auto y = run_program(text, {bytes_of(d.x)}, options);
    ASSERT_EQ(y.size(), 1u);
    EXPECT_LE(worst_ulps(y[0], reference(d, kC, kS, false, false, k.spelling.tail), 1e-4), 1.0);
  }
}

// Two layer norms in a row inside a larger program, the first reading a
// computed value: both fuse, and the program file round-trips.
TEST(LayerNormPattern, SeveralPatternsInOneProgram) {
  Data d = make_data(kC, kS);
  std::string one = texts::layer_norm(kC, kS);
  auto body_of = [](const std::string& text, const std::string& prefix, const std::string& in, const std::string& out) {
    std::string body = text.substr(text.find("{\n", text.find("func main")) + 2);
    body = body.substr(0, body.find("    } ->"));
    for (auto [from, to] : {std::pair<std::string, std::string>{"ln_", prefix}, {"x=x,", "x=" + in + ","},
                            {" out =", " " + out + " ="}, {"\"out\"", "\"" + out + "\""}}) {
      for (size_t at = body.find(from); at != std::string::npos; at = body.find(from, at + to.size()))
        body.replace(at, from.size(), to);
    }
    return body;
  };
  const std::string t = texts::T(kC, kS);
  const std::string text = texts::frame(
      t + " x", texts::stmt(t, " r = relu(x=x)[name=string(\"r\")];\n") + body_of(one, "a_", "r", "n1") +
                    body_of(one, "b_", "n1", "n2") + texts::stmt(t, " out = add(x=n2, y=x)[name=string(\"out\")];\n"),
      "out");
  CompileResult compiled = compile_program(text, d.weights);
  Plan plan = read_program_file(compiled.program_file);
  EXPECT_EQ(layer_norm_steps(plan), 2);
  EXPECT_EQ(plan.steps.size(), 4u);
  EXPECT_EQ(write_plan_file(plan), compiled.program_file);
  RunOptions fused, unfused;
  fused.weights = unfused.weights = d.weights;
  unfused.compile.fuse_layer_norms = false;
  auto a = run_program(text, {bytes_of(d.x)}, fused), b = run_program(text, {bytes_of(d.x)}, unfused);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // Float64 with the fp16 rounding of each step's result, as the engine rounds.
  auto round16 = [](std::vector<double> v) {
    for (double& e : v) e = half_to_float(float_to_half(float(e)));
    return v;
  };
  std::vector<double> x = widened(d.x), r = x;
  for (double& e : r) e = std::max(e, 0.0);
  std::vector<double> n1 = round16(layer_norm64(r, d, kC, kS)), n2 = round16(layer_norm64(n1, d, kC, kS)), want = x;
  for (size_t i = 0; i < want.size(); ++i) want[i] += n2[i];
  EXPECT_LE(worst_ulps(a[0], want, 1e-3), 1.0);
  EXPECT_LE(worst_ulps(b[0], want, 1e-1), 8.0);  // the unfused path's fp16 intermediates, twice over
}

// Near misses keep every step: the plan and the bits equal those of the
// program compiled with the pass off, and the values are right.
TEST(LayerNormPattern, NearMissesAreLeftAlone) {
  Data d = make_data(kC, kS);
  struct Case {
    const char* name;
    Spelling spelling;
    bool over_s = false;
  };
  Spelling returned, eps_input, over_s;
  returned.returns = "out, ln_var";
  eps_input.eps_input = true;
  over_s.axis = "3";
  for (const Case& k : {Case{"intermediate also returned", returned}, Case{"epsilon not a constant", eps_input},
                        Case{"reduction over axis 3", over_s, true}}) {
    SCOPED_TRACE(k.name);
    const std::string text = spelled(k.spelling);
    CompileOptions off;
    off.fuse_layer_norms = false;
    Plan plan = compiled_plan(text, d.weights), unfused = compiled_plan(text, d.weights, off);
    EXPECT_EQ(layer_norm_steps(plan), 0);
    EXPECT_EQ(plan.steps.size(), unfused.steps.size());
    std::vector<std::vector<uint8_t>> inputs = {bytes_of(d.x)};
    if (k.spelling.eps_input) inputs.push_back(bytes_of(std::vector<uint16_t>{float_to_half(1e-5f)}));
    RunOptions options;
    options.weights = d.weights;
    auto y = run_program(text, inputs, options);
    options.compile = off;
    EXPECT_EQ(y, run_program(text, inputs, options));
    ASSERT_FALSE(y.empty());
    EXPECT_LE(worst_ulps(y[0], reference(d, kC, kS, k.over_s), 2e-2), 8.0);
  }
}

// A scale that is not per channel is not the pattern's gamma: the norm
// itself fuses, the scale and shift stay elementwise steps after it.
TEST(LayerNormPattern, ScaleOfAnotherShapeStaysOutside) {
  Data d = make_data(kC, kS);
  Spelling per_position;
  per_position.gamma_type = "tensor<fp16, [1,1,1," + std::to_string(kS) + "]>";
  std::string text = spelled(per_position);
  text.replace(text.find("gamma.bin"), 9, "gamma_s.bin");
  Plan plan = compiled_plan(text, d.weights);
  EXPECT_EQ(layer_norm_steps(plan), 1);
  ASSERT_EQ(plan.steps.size(), 2u);
  EXPECT_EQ(plan.steps[1].kind, StepKind::chain);
  EXPECT_TRUE(plan.steps[0].inputs.size() == 1 || plan.steps[0].inputs[1] == kNoTensor);
  RunOptions options;
  options.weights = d.weights;
  auto y = run_program(text, {bytes_of(d.x)}, options);
  ASSERT_EQ(y.size(), 1u);
  // The normalised value is rounded to fp16 once before the scale.
  EXPECT_LE(worst_ulps(y[0], reference(d, kC, kS, false, true), 1e-3), 2.0);
}

}  // namespace
}  // namespace vorn::neural_engine::test
