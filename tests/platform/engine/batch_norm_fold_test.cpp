// batch_norm after a conv with constant weights folds into the conv at compile
// time: no batch_norm step is left, and the result matches float64 conv then
// batch_norm within fp16 rounding; near misses keep both steps and the bits of
// the program compiled without the fold.
#include <cmath>
#include <random>

#include "platform/engine/engine_test_util.h"
#include "platform/engine/single_op_texts.h"
#include "platform/neural_engine/program_file/format.h"

namespace vorn::neural_engine::test {
namespace {

struct Shape {
  int64_t cin = 3, cout = 4, groups = 1, size = 6;
  int rank = 4;  // 3: a 1-D conv over [1, C, size]
};

// Variations on conv then batch_norm that must not fold.
enum class Variant { plain, conv_returned, conv_read_twice, weight_input, overflowing };

struct Data {
  std::vector<uint16_t> x;
  std::vector<double> w, b, mean, variance, gamma, beta;
  // Epsilon is rounded through fp16 because the program writes epsilon=fp16(0.001), so the
  // reference uses the same value.
  double epsilon = half_to_float(float_to_half(1e-3f));
};

// Multiples of 1/64 in [lo, hi]: exact in fp16 and short in the text.
std::vector<double> sixty_fourths(size_t n, double lo, double hi, std::mt19937& rng) {
  // Draws an integer in [lo*64, hi*64] and divides by 64; for lo = -0.5, hi = 0.5 that is -32..32,
  // giving -0.5 to 0.5 in steps of 0.015625.
  std::uniform_int_distribution<int> d(int(lo * 64), int(hi * 64));
  std::vector<double> v(n);
  for (double& e : v) e = d(rng) / 64.0;
  return v;
}

std::vector<int64_t> spatial(const Shape& s) {
  // Rank 4 has two spatial sides of `size`, rank 3 has one.
  return s.rank == 4 ? std::vector<int64_t>{s.size, s.size} : std::vector<int64_t>{s.size};
}

Data make_data(const Shape& s, Variant variant) {
  // The seed depends on the shape, so each shape gets its own fixed weights; x always uses seed 5
  // through random_half.
  std::mt19937 rng(uint32_t(s.cout * 31 + s.groups * 7 + s.rank));
  Data d;
  int64_t points = 1, taps = 1;
  // Each spatial side multiplies the taps by 3: 9 for a 2-D kernel, 3 for 1-D; the default 6 by 6
  // gives 36 points.
  for (int64_t n : spatial(s)) points *= n, taps *= 3;
  d.x = random_half(size_t(s.cin * points), 1.0f, 5);
  // Weights are [cout, cin / groups, taps...]: 4 * 3 * 9 = 108 values for the default shape, 4 * 1
  // * 9 = 36 for depthwise.
  d.w = sixty_fourths(size_t(s.cout * (s.cin / s.groups) * taps), -1, 1, rng);
  d.b = sixty_fourths(size_t(s.cout), -0.5, 0.5, rng);
  d.mean = sixty_fourths(size_t(s.cout), -0.5, 0.5, rng);
  d.variance = sixty_fourths(size_t(s.cout), 0.25, 2, rng);
  d.gamma = sixty_fourths(size_t(s.cout), 0.5, 1.5, rng);
  d.beta = sixty_fourths(size_t(s.cout), -0.5, 0.5, rng);
  if (variant == Variant::overflowing) {
    // gamma 60000 over sqrt(0.25 + 0.001) is about 119760, past fp16's largest finite value 65504,
    // so folding it into w[0] = 1 would give a weight fp16 cannot hold.
    d.gamma[0] = 60000;  // a scale of about 120000: weights past the fp16 range
    d.variance[0] = 0.25;
    d.w[0] = 1;
  }
  return d;
}

std::string literal(const std::vector<double>& v, const std::vector<int64_t>& shape) {
  std::string t = tensor_type("fp16", shape), text = t + "([";
  // std::to_string prints six decimals, which writes any multiple of 1/64 exactly since 1/64 =
  // 0.015625.
  for (size_t i = 0; i < v.size(); ++i) text += (i ? ", " : "") + std::to_string(v[i]);
  return text + "])";
}

std::string constant(const std::string& name, const std::vector<double>& v, const std::vector<int64_t>& shape) {
  return "        " + tensor_type("fp16", shape) + " " + name + " = const()[name=string(\"" + name +
         "\"), val=" + literal(v, shape) + "];\n";
}

std::string ints(const std::string& name, const std::vector<int64_t>& v) {
  // An int32 vector constant in the same text form as the fp16 constants.
  std::string text = "        tensor<int32, [" + std::to_string(v.size()) + "]> " + name + " = const()[name=string(\"" +
                     name + "\"), val=tensor<int32, [" + std::to_string(v.size()) + "]>([";
  for (size_t i = 0; i < v.size(); ++i) text += (i ? ", " : "") + std::to_string(v[i]);
  return text + "])];\n";
}

std::string program(const Shape& s, const Data& d, Variant variant) {
  // k counts the spatial dimensions; strides and dilations get k ones and padding 2k ones, one
  // before and one after each side.
  const int64_t k = int64_t(spatial(s).size());
  std::vector<int64_t> xs = {1, s.cin}, ys = {1, s.cout}, ws = {s.cout, s.cin / s.groups};
  for (int64_t n : spatial(s)) xs.push_back(n), ys.push_back(n), ws.push_back(3);
  const std::string x = tensor_type("fp16", xs), y = tensor_type("fp16", ys), w = tensor_type("fp16", ws);
  std::string params = x + " x", body;
  // With weight_input the weights are a program input, not a constant, one of the cases that must
  // keep batch_norm separate.
  if (variant == Variant::weight_input) {
    params += ", " + w + " w";
  } else {
    body += constant("w", d.w, ws);
  }
  body += constant("b", d.b, {s.cout}) + constant("mu", d.mean, {s.cout}) + constant("var", d.variance, {s.cout}) +
          constant("g", d.gamma, {s.cout}) + constant("be", d.beta, {s.cout}) +
          ints("st", std::vector<int64_t>(size_t(k), 1)) + ints("dl", std::vector<int64_t>(size_t(k), 1)) +
          ints("pd", std::vector<int64_t>(size_t(2 * k), 1)) + "        " + y +
          " c = conv(x=x, weight=w, bias=b, strides=st, dilations=dl, pad=pd, pad_type=string(\"custom\"), groups=int32(" +
          std::to_string(s.groups) + "))[name=string(\"c\")];\n" + "        " + y +
          " n = batch_norm(x=c, mean=mu, variance=var, gamma=g, beta=be, epsilon=fp16(0.001))[name=string(\"n\")];\n";
  std::string out = "n";
  // conv_returned makes c a second output; conv_read_twice adds n + c, so c is read by both
  // batch_norm and add.
  if (variant == Variant::conv_returned) out = "n, c";
  if (variant == Variant::conv_read_twice) {
    body += "        " + y + " r = add(x=n, y=c)[name=string(\"r\")];\n";
    out = "r";
  }
  return texts::frame(params, body, out);
}

// float64 conv (padding 1, stride 1) then batch_norm; `bound` gets, per
// output, the size of what was summed, for an error bound relative to it.
std::vector<double> reference(const Shape& s, const Data& d, std::vector<double>* bound) {
  // For rank 3, h and kh are 1, so there is one row and only the 3 column taps apply; per is the
  // number of input channels per group.
  const int64_t n = s.size, h = s.rank == 4 ? n : 1, kh = s.rank == 4 ? 3 : 1, per = s.cin / s.groups;
  std::vector<double> out(size_t(s.cout * h * n));
  bound->assign(out.size(), 0);
  for (int64_t o = 0; o < s.cout; ++o) {
    const double scale = d.gamma[size_t(o)] / std::sqrt(d.variance[size_t(o)] + d.epsilon);
    // Output channel o belongs to group o / (cout / groups) and reads input channels g * per
    // through g * per + per - 1; depthwise has per = 1 and g = o.
    const int64_t g = o / (s.cout / s.groups);
    for (int64_t r = 0; r < h; ++r)
      for (int64_t c = 0; c < n; ++c) {
        double sum = d.b[size_t(o)], size = std::fabs(sum);
        for (int64_t i = 0; i < per; ++i)
          for (int64_t a = 0; a < kh; ++a)
            for (int64_t e = 0; e < 3; ++e) {
              const int64_t rr = r + a - (kh == 3 ? 1 : 0), cc = c + e - 1;
              // Taps that land in the one-point padding are skipped, the same as adding zeros.
              if (rr < 0 || rr >= h || cc < 0 || cc >= n) continue;
              const double xv = half_to_float(d.x[size_t(((g * per + i) * h + rr) * n + cc)]);
              const double wv = d.w[size_t(((o * per + i) * kh + a) * 3 + e)];
              sum += xv * wv;
              size += std::fabs(xv * wv);
            }
        // bound sums the magnitudes of every term, so cancellation in sum does not shrink the
        // allowed error.
        const size_t at = size_t((o * h + r) * n + c);
        // batch_norm on the float64 conv: (conv - mean) * gamma / sqrt(variance + epsilon) + beta.
        out[at] = (sum - d.mean[size_t(o)]) * scale + d.beta[size_t(o)];
        (*bound)[at] = (size + std::fabs(d.mean[size_t(o)])) * std::fabs(scale) + std::fabs(d.beta[size_t(o)]);
      }
  }
  return out;
}

int batch_norm_steps(const Plan& plan) {
  int n = 0;
  for (const PlanStep& step : plan.steps) {
    // Inner steps of a chain are counted too, so a batch_norm fused into another step's chain
    // still counts.
    n += step.op == MilOp::batch_norm;
    for (const PlanStep& inner : step.chain) n += inner.op == MilOp::batch_norm;
  }
  return n;
}

// With default options folding is on, as the folded plans in the tests show.
Plan compiled_plan(const std::string& text, const CompileOptions& options = {}) {
  return read_program_file(compile_program(text, nullptr, options).program_file);
}

TEST(BatchNormFold, FoldsIntoTheConvAndMatchesFloat64) {
  Shape depthwise, one_d;
  depthwise.cin = depthwise.cout = depthwise.groups = 4;
  one_d.rank = 3;
  one_d.size = 9;
  for (const Shape& s : {Shape{}, depthwise, one_d}) {
    SCOPED_TRACE("groups " + std::to_string(s.groups) + ", rank " + std::to_string(s.rank));
    const Data d = make_data(s, Variant::plain);
    const std::string text = program(s, d, Variant::plain);
    CompileOptions off;
    off.fold_batch_norms = false;
    // Two plans from the same text: the folded one must have no batch_norm anywhere and a single
    // step.
    const Plan folded = compiled_plan(text), separate = compiled_plan(text, off);
    EXPECT_EQ(batch_norm_steps(folded), 0);
    EXPECT_EQ(batch_norm_steps(separate), 1);
    EXPECT_EQ(folded.steps.size(), 1u);

    std::vector<double> bound;
    const std::vector<double> want = reference(s, d, &bound);
    RunOptions options;
    // The folded and the unfolded runs must both meet the same float64 bound.
    for (bool fold : {true, false}) {
      SCOPED_TRACE(fold ? "folded" : "separate");
      options.compile.fold_batch_norms = fold;
      auto y = run_program(text, {bytes_of(d.x)}, options);
      ASSERT_EQ(y.size(), 1u);
      ASSERT_EQ(y[0].size(), want.size() * 2);
      const std::vector<uint16_t> got = values_of<uint16_t>(y[0]);
      // The tolerance is bound * 2^-10 plus 1e-6 for outputs near zero.
      for (size_t i = 0; i < want.size(); ++i) {
        // The folded weights carry one fp16 rounding each and the result
        // another; run separately, the conv's result is rounded before the
        // normalisation scales it.
        EXPECT_NEAR(half_to_float(got[i]), want[i], std::ldexp(bound[i], -10) + 1e-6) << i;
      }
    }
  }
}

TEST(BatchNormFold, NearMissesKeepBothSteps) {
  const Shape s;
  // Each variant must keep its batch_norm with folding on, and its outputs must equal, byte for
  // byte, those of the program compiled with folding off.
  for (Variant v : {Variant::conv_returned, Variant::conv_read_twice, Variant::weight_input, Variant::overflowing}) {
    // The trace shows the variant's enum value.
    SCOPED_TRACE(int(v));
    const Data d = make_data(s, v);
    const std::string text = program(s, d, v);
    CompileOptions off;
    off.fold_batch_norms = false;
    EXPECT_EQ(batch_norm_steps(compiled_plan(text)), 1);
    std::vector<std::vector<uint8_t>> inputs = {bytes_of(d.x)};
    if (v == Variant::weight_input) {
      // The weights input is d.w rounded to fp16, which stays exact since every weight is a
      // multiple of 1/64 in [-1, 1].
      std::vector<float> w(d.w.begin(), d.w.end());
      inputs.push_back(bytes_of(to_half(w)));
    }
    RunOptions options;
    auto y = run_program(text, inputs, options);
    ASSERT_FALSE(y.empty());
    options.compile = off;
    // y holds every output, so for conv_returned both n and c must match.
    EXPECT_EQ(y, run_program(text, inputs, options));
  }
}

}  // namespace
}  // namespace vorn::neural_engine::test
