// softmax and the reductions through the harness: several axes, keep_dims
// both ways, values far apart, NaN and infinities, and products that leave
// the fp16 range on the way or at the end.
#include <cmath>
#include <set>

#include "platform/engine/op_harness.h"

namespace vorn::neural_engine::test {
namespace {

const double kInf = INFINITY;
const double kNaN = NAN;

using Group = std::function<double(const std::vector<double>&)>;

// f over the elements of x [shape] that share their kept coordinates, one
// result per group in row-major order of the kept axes.
std::vector<double> reduce(const std::vector<double>& x, const std::vector<int64_t>& shape,
                           const std::set<int64_t>& axes, const Group& f) {
  size_t reduced = 1;
  for (int64_t a : axes) reduced *= size_t(shape[size_t(a)]);
  std::vector<std::vector<double>> groups(x.size() / reduced);
  for (size_t i = 0; i < x.size(); ++i) {
    size_t group = 0, stride = 1;
    int64_t rest = int64_t(i);
    for (size_t d = shape.size(); d-- > 0;) {
      int64_t at = rest % shape[d];
      rest /= shape[d];
      if (axes.count(int64_t(d))) continue;
      group += size_t(at) * stride;
      stride *= size_t(shape[d]);
    }
    groups[group].push_back(x[i]);
  }
  std::vector<double> y;
  for (const std::vector<double>& g : groups) y.push_back(f(g));
  return y;
}

double sum(const std::vector<double>& g) {
  double s = 0;
  for (double v : g) s += v;
  return s;
}
// NaN wins, as NumPy's max and min give it.
double extreme(const std::vector<double>& g, bool largest) {
  double m = largest ? -kInf : kInf;
  for (double v : g) {
    if (std::isnan(v)) return v;
    m = largest ? std::max(m, v) : std::min(m, v);
  }
  return m;
}

struct Reduction {
  const char* op;
  Group f;
};
const Reduction kReductions[] = {
    {"reduce_sum", sum},
    {"reduce_mean", [](const std::vector<double>& g) { return sum(g) / double(g.size()); }},
    {"reduce_max", [](const std::vector<double>& g) { return extreme(g, true); }},
    {"reduce_min", [](const std::vector<double>& g) { return extreme(g, false); }},
    {"reduce_prod", [](const std::vector<double>& g) {
       double p = 1;
       for (double v : g) p *= v;
       return p;
     }},
};

HarnessCase reduction(const Reduction& r, HarnessTensor x, const std::string& axes_text, const std::set<int64_t>& axes,
                      const std::string& keep, const std::vector<int64_t>& out) {
  HarnessCase c;
  c.op = r.op;
  c.label = x.dtype + " " + tensor_type(x.dtype, x.shape) + " axes " + axes_text + " keep_dims " + keep;
  const std::vector<int64_t> shape = x.shape;
  const std::string dtype = x.dtype;
  c.inputs = {std::move(x)};
  c.outputs = {tensor("y", dtype, out)};
  std::string args;
  if (!axes_text.empty()) args = "axes = tensor<int32, [" + std::to_string(axes.size()) + "]>([" + axes_text + "]), ";
  if (!keep.empty()) args += "keep_dims = bool(" + keep + "), ";
  c.body = "        " + type_of(c.outputs[0]) + " y = " + r.op + "(" + args + "x = x)[name = string(\"y\")];\n";
  Group f = r.f;
  c.reference = [=](const Tensors& in) { return Tensors{reduce(in[0], shape, axes, f)}; };
  return c;
}

// x [3, 4, 5, 19]: reduced axes that form one block with eight or more inner
// elements take the vectorised path, the others the reference loop.
TEST(OpHarness, Reductions) {
  struct Axes {
    std::string text;
    std::set<int64_t> axes;
    std::string keep;
    std::vector<int64_t> out;
  };
  const Axes variants[] = {
      {"1, 2", {1, 2}, "true", {3, 1, 1, 19}},
      {"0, -1", {0, 3}, "false", {4, 5}},
      {"-3", {1}, "", {3, 5, 19}},
      {"0, 1, 2", {0, 1, 2}, "true", {1, 1, 1, 19}},
      {"", {0, 1, 2, 3}, "", {}},  // every axis: a scalar
  };
  for (const Reduction& r : kReductions) {
    // Products of 20 values of up to 3 overflow fp16 now and then.
    const double range = std::string(r.op) == "reduce_prod" ? 3 : 4;
    for (const Axes& v : variants) {
      run_case(reduction(r, tensor("x", "fp16", {3, 4, 5, 19}, {}, range), v.text, v.axes, v.keep, v.out));
    }
  }
}

// Down the columns of x [4, 9] (eight vector lanes and a tail): NaN in a
// vector lane and in the tail, infinities of both signs, a product that
// passes 65504 on the way to 240 and one that ends beyond it.
TEST(OpHarness, ReductionsOverNaNAndInfinities) {
  std::vector<double> x;
  for (uint16_t h : random_half(36, 4, 7)) x.push_back(half_to_float(h));
  auto column = [&](size_t c, std::vector<double> values) {
    for (size_t r = 0; r < 4; ++r) x[r * 9 + c] = values[r];
  };
  column(0, {1, kNaN, -3, 2});
  column(3, {kInf, 1, -2, 0.5});
  column(4, {-1, -kInf, 2, 3});
  column(5, {kInf, -kInf, 1, 1});
  column(6, {300, 400, 0.001, 2});
  column(7, {1000, 1000, 1000, -1});
  column(8, {2, 3, kNaN, 1});
  for (const Reduction& r : kReductions) {
    run_case(reduction(r, tensor("x", "fp16", {4, 9}, x), "0", {0}, "false", {9}));
    run_case(reduction(r, tensor("x", "fp16", {9, 4}, x), "-1", {1}, "true", {9, 1}));
  }
}

// int32 sums and products wrap, the mean truncates toward zero, and values
// beyond fp32's 2^24 stay exact.
TEST(OpHarness, Int32Reductions) {
  const std::vector<double> x = {-7, 2, 1, 16777217, 1, -2147483648.0};
  for (const Reduction& r : kReductions) {
    HarnessCase c = reduction(r, tensor("x", "int32", {2, 3}, x), "-1", {1}, "false", {2});
    const std::string op = r.op;
    c.reference = [op](const Tensors& in) {
      std::vector<double> y;
      for (size_t row = 0; row < 2; ++row) {
        int64_t s = 0, p = 1, hi = INT64_MIN, lo = INT64_MAX;
        for (size_t i = 0; i < 3; ++i) {
          int64_t v = int64_t(in[0][row * 3 + i]);
          s += v;
          p = int64_t(uint64_t(p) * uint64_t(v));
          hi = std::max(hi, v);
          lo = std::min(lo, v);
        }
        int64_t result = op == "reduce_sum" ? s : op == "reduce_mean" ? s / 3 : op == "reduce_max" ? hi
                         : op == "reduce_min" ? lo : p;
        y.push_back(double(int32_t(uint32_t(uint64_t(result)))));
      }
      return Tensors{y};
    };
    run_case(c);
  }
}

// softmax along `axis` of x [3, 5, 37] in float64, the largest value taken out first.
std::vector<double> softmax(const std::vector<double>& x, const std::vector<int64_t>& shape, int64_t axis) {
  int64_t outer = 1, inner = 1, n = shape[size_t(axis)];
  for (int64_t d = 0; d < int64_t(shape.size()); ++d) {
    if (d < axis) outer *= shape[size_t(d)];
    if (d > axis) inner *= shape[size_t(d)];
  }
  std::vector<double> y(x.size());
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t i = 0; i < inner; ++i) {
      auto at = [&](int64_t k) { return size_t((o * n + k) * inner + i); };
      double top = -kInf, total = 0;
      for (int64_t k = 0; k < n; ++k) top = std::max(top, x[at(k)]);
      for (int64_t k = 0; k < n; ++k) total += std::exp(x[at(k)] - top);
      for (int64_t k = 0; k < n; ++k) y[at(k)] = std::exp(x[at(k)] - top) / total;
    }
  return y;
}

// Each axis, with values up to 4 and up to 20000 (whose exponentials
// overflow unless the largest value is taken out first), and rows holding
// -inf (masked positions, weight 0).
TEST(OpHarness, Softmax) {
  const std::vector<int64_t> shape = {3, 5, 37};
  std::vector<double> masked;
  for (uint16_t h : random_half(size_t(element_count(shape)), 8, 11)) masked.push_back(half_to_float(h));
  for (size_t i = 0; i < masked.size(); i += 7) masked[i] = -kInf;
  struct Variant {
    std::string axis_text;
    int64_t axis;
    double range;
    std::vector<double> values;
  };
  const Variant variants[] = {
      {"", 2, 4, {}},      {"", 2, 20000, {}},  {"0", 0, 4, {}},      {"0", 0, 20000, {}},
      {"-2", 1, 4, {}},    {"1", 1, 20000, {}}, {"-1", 2, 8, masked}, {"1", 1, 8, masked},
  };
  for (const Variant& v : variants) {
    HarnessCase c;
    c.op = "softmax";
    c.label = "axis " + (v.axis_text.empty() ? "default" : v.axis_text) + ", range " + std::to_string(int(v.range)) +
              (v.values.empty() ? "" : ", -inf entries");
    c.inputs = {tensor("x", "fp16", shape, v.values, v.range)};
    c.outputs = {tensor("y", "fp16", shape)};
    c.body = "        tensor<fp16, [3, 5, 37]> y = softmax(" +
             (v.axis_text.empty() ? std::string() : "axis = int32(" + v.axis_text + "), ") +
             "x = x)[name = string(\"y\")];\n";
    const int64_t axis = v.axis;
    c.reference = [shape, axis](const Tensors& in) { return Tensors{softmax(in[0], shape, axis)}; };
    run_case(c);
  }
}

}  // namespace
}  // namespace vorn::neural_engine::test
