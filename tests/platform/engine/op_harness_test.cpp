// Every operation through the harness: its program text compiled, written,
// loaded and run on both kernel paths against float64.
#include <algorithm>
#include <numeric>

#include "platform/engine/op_harness.h"

namespace vorn::neural_engine::test {
namespace {

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

TEST(OpHarness, UnaryFunctions) {
  const HarnessCase cases[] = {
      unary_case("exp", "", [](double x) { return std::exp(x); }),
      unary_case("tanh", "", [](double x) { return std::tanh(x); }),
      unary_case("sigmoid", "", sigmoid),
      unary_case("relu", "", [](double x) { return std::max(x, 0.0); }),
      unary_case("rsqrt", "", [](double x) { return 1 / std::sqrt(x + 0.0); }),
  };
  for (const HarnessCase& c : cases) run_case(c);
}

double gelu_exact(double x) { return 0.5 * x * std::erfc(-x / std::sqrt(2.0)); }

TEST(OpHarness, Activations) {
  const double pi = 3.14159265358979323846;
  // alpha and beta written as fp16 constants hold these values exactly.
  const HarnessCase cases[] = {
      unary_case("gelu", "", gelu_exact, 8),
      unary_case("gelu", "mode = string(\"EXACT\")", gelu_exact, 8),
      unary_case("gelu", "mode = string(\"TANH_APPROXIMATION\")",
                 [&](double x) { return 0.5 * x * (1 + std::tanh(std::sqrt(2 / pi) * (x + 0.044715 * x * x * x))); },
                 8, 1, 1e-3),
      unary_case("gelu", "mode = string(\"SIGMOID_APPROXIMATION\")",
                 [](double x) { return x * sigmoid(1.702 * x); }, 8),
      unary_case("silu", "", [](double x) { return x * sigmoid(x); }, 12),
      unary_case("erf", "", [](double x) { return std::erf(x); }, 3),
      unary_case("softplus", "", [](double x) { return std::log1p(std::exp(x)); }, 20),
      unary_case("softsign", "", [](double x) { return x / (1 + std::fabs(x)); }, 10),
      unary_case("relu6", "", [](double x) { return std::min(std::max(x, 0.0), 6.0); }, 10),
      unary_case("clamped_relu", "alpha = fp16(0.25), beta = fp16(3.5)",
                 [](double x) { return x >= 0 ? std::min(3.5, x) : std::min(3.5, 0.25 * x); }, 8),
      unary_case("thresholded_relu", "alpha = fp16(0.5)", [](double x) { return x >= 0.5 ? x : 0.0; }),
      unary_case("sigmoid_hard", "alpha = fp16(0.25), beta = fp16(0.5)",
                 [](double x) { return std::min(std::max(0.25 * x + 0.5, 0.0), 1.0); }, 6),
      unary_case("scaled_tanh", "alpha = fp16(1.5), beta = fp16(0.75)",
                 [](double x) { return 1.5 * std::tanh(0.75 * x); }),
      unary_case("linear_activation", "alpha = fp16(-1.25), beta = fp16(0.5)",
                 [](double x) { return -1.25 * x + 0.5; }, 4, 1, 1e-3),
      unary_case("inverse", "", [](double x) { return 1 / (x + double(half_to_float(float_to_half(1e-4f)))); },
                 4, 1),
      unary_case("inverse", "epsilon = fp16(0.5)", [](double x) { return 1 / (x + 0.5); }, 4, 1),
      unary_case("threshold", "alpha = fp16(-0.5)", [](double x) { return std::max(x, -0.5); }),
  };
  for (const HarnessCase& c : cases) run_case(c);
}

TEST(OpHarness, RoundingAndFurtherFunctions) {
  const HarnessCase cases[] = {
      unary_case("floor", "", [](double x) { return std::floor(x); }, 40),
      unary_case("ceil", "", [](double x) { return std::ceil(x); }, 40),
      unary_case("round", "", [](double x) { return std::nearbyint(x); }, 40),
      unary_case("sign", "", [](double x) { return double((x > 0) - (x < 0)); }),
      unary_case("exp2", "", [](double x) { return std::exp2(x); }, 14),
      unary_case("asin", "", [](double x) { return std::asin(x); }, 1),
      unary_case("acos", "", [](double x) { return std::acos(x); }, 1),
      unary_case("atanh", "", [](double x) { return std::atanh(x); }, 1),
      unary_case("sinh", "", [](double x) { return std::sinh(x); }, 12),
      unary_case("cosh", "", [](double x) { return std::cosh(x); }, 12),
  };
  for (const HarnessCase& c : cases) run_case(c);
}

// Values that hit the edges: ties of round, NaN and signed zeros, mod's signs.
TEST(OpHarness, EdgeValues) {
  HarnessCase r = unary_case("round", "", [](double x) { return std::nearbyint(x); });
  r.inputs[0].shape = {8};
  r.inputs[0].values = {0.5, 1.5, 2.5, -2.5, -0.5, 3.49, -0.0, 1e4};
  r.outputs[0].shape = {8};
  r.body = "        tensor<fp16, [8]> y = round(x = x)[name = string(\"y\")];\n";
  run_case(r);

  HarnessCase m;
  m.op = "mod";
  m.inputs = {tensor("x", "fp16", {3, 5, 37}, {}, 50), tensor("y", "fp16", {5, 1}, {3, -3, 0.75, -7.5, 0})};
  m.outputs = {tensor("z", "fp16", {3, 5, 37})};
  m.body = "        tensor<fp16, [3, 5, 37]> z = mod(x = x, y = y)[name = string(\"z\")];\n";
  m.reference = [](const Tensors& in) {
    std::vector<double> z;
    for (size_t i = 0; i < in[0].size(); ++i) {
      double x = in[0][i], y = in[1][(i / 37) % 5];
      double r = std::fmod(x, y);
      if (r != 0 && ((r < 0) != (y < 0))) r += y;
      z.push_back(r);
    }
    return Tensors{z};
  };
  // x - floor(x/y)*y is exact in fp32 for these magnitudes.
  run_case(m);

  HarnessCase mi = m;
  mi.label = "int32";
  mi.inputs = {tensor("x", "int32", {3, 5, 37}, {}, 50), tensor("y", "int32", {5, 1}, {3, -3, 7, -8, 0})};
  mi.outputs = {tensor("z", "int32", {3, 5, 37})};
  mi.body = "        tensor<int32, [3, 5, 37]> z = mod(x = x, y = y)[name = string(\"z\")];\n";
  mi.reference = [](const Tensors& in) {
    std::vector<double> z;
    for (size_t i = 0; i < in[0].size(); ++i) {
      int64_t x = int64_t(in[0][i]), y = int64_t(in[1][(i / 37) % 5]);
      int64_t r = y == 0 ? 0 : x % y;
      if (r != 0 && ((r < 0) != (y < 0))) r += y;
      z.push_back(double(r));
    }
    return Tensors{z};
  };
  run_case(mi);

  HarnessCase e;
  e.op = "exp2";
  e.label = "int32";
  e.inputs = {tensor("x", "int32", {6}, {0, 1, 10, 30, -1, -3})};
  e.outputs = {tensor("y", "int32", {6})};
  e.body = "        tensor<int32, [6]> y = exp2(x = x)[name = string(\"y\")];\n";
  e.reference = [](const Tensors&) { return Tensors{{1, 2, 1024, 1073741824, 0, 0}}; };
  run_case(e);
}

// alpha and beta per channel (axis 1).
TEST(OpHarness, ChannelParameters) {
  const std::vector<double> alpha = {0.25, -0.5, 2, 0.125}, beta = {1, 0.5, -2, 3};
  const std::string alpha_text = "tensor<fp16, [4]>([0.25, -0.5, 2, 0.125])";
  const std::string beta_text = "tensor<fp16, [4]>([1, 0.5, -2, 3])";
  for (int rank = 3; rank <= 4; ++rank) {
    std::vector<int64_t> shape = rank == 3 ? std::vector<int64_t>{2, 4, 70} : std::vector<int64_t>{2, 4, 6, 11};
    int64_t inner = element_count(shape) / (shape[0] * 4);
    HarnessCase sp;
    sp.op = "softplus_parametric";
    sp.label = "rank " + std::to_string(rank);
    sp.inputs = {tensor("x", "fp16", shape, {}, 6)};
    sp.outputs = {tensor("y", "fp16", shape)};
    sp.body = "        " + tensor_type("fp16", shape) + " y = softplus_parametric(alpha = " + alpha_text +
              ", beta = " + beta_text + ", x = x)[name = string(\"y\")];\n";
    sp.reference = [=](const Tensors& in) {
      std::vector<double> y;
      for (size_t i = 0; i < in[0].size(); ++i) {
        size_t ch = (i / size_t(inner)) % 4;
        y.push_back(alpha[ch] * std::log1p(std::exp(beta[ch] * in[0][i])));
      }
      return Tensors{y};
    };
    sp.ulps = 2;  // beta * x is rounded to fp32 first
    run_case(sp);
    if (rank == 4) {
      HarnessCase pr = sp;
      pr.op = "prelu";
      pr.body = "        " + tensor_type("fp16", shape) + " y = prelu(alpha = " + alpha_text +
                ", x = x)[name = string(\"y\")];\n";
      pr.reference = [=](const Tensors& in) {
        std::vector<double> y;
        for (size_t i = 0; i < in[0].size(); ++i) {
          double x = in[0][i];
          y.push_back(x > 0 ? x : alpha[(i / size_t(inner)) % 4] * x);
        }
        return Tensors{y};
      };
      pr.ulps = 0.5;
      run_case(pr);
    }
  }
}

}  // namespace
}  // namespace vorn::neural_engine::test
