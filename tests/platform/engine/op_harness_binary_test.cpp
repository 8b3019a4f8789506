// Binary arithmetic, comparisons, logic and select through the harness: every
// pair of awkward values (zeros of both signs, infinities, NaN, the ends of
// the fp16 range, int32 values fp32 cannot hold) and broadcasting both ways.
#include <cmath>

#include "platform/engine/op_harness.h"

namespace vorn::neural_engine::test {
namespace {

const double kInf = INFINITY;
const double kNaN = NAN;

// Flat index into `in` (broadcast against `out`, aligned on the right) of
// element i of `out`.
size_t broadcast_index(const std::vector<int64_t>& out, const std::vector<int64_t>& in, size_t i) {
  size_t index = 0, stride = 1;
  int64_t rest = int64_t(i);
  for (size_t d = out.size(); d-- > 0;) {
    int64_t at = rest % out[d];
    rest /= out[d];
    size_t k = d + in.size();
    if (k < out.size()) continue;
    int64_t size = in[k - out.size()];
    if (size != 1) index += size_t(at) * stride;
    stride *= size_t(size);
  }
  return index;
}

using Binary = std::function<double(double, double)>;

// z = op(x, y) with x and y broadcast to `out` and z of dtype `result`.
HarnessCase binary(const std::string& op, HarnessTensor x, HarnessTensor y, const std::string& result,
                   const std::vector<int64_t>& out, Binary f) {
  HarnessCase c;
  c.op = op;
  c.label = x.dtype + " " + tensor_type(x.dtype, x.shape) + " with " + tensor_type(y.dtype, y.shape);
  const std::vector<int64_t> xs = x.shape, ys = y.shape;
  c.inputs = {std::move(x), std::move(y)};
  c.outputs = {tensor("z", result, out)};
  c.body = "        " + tensor_type(result, out) + " z = " + op + "(x = x, y = y)[name = string(\"z\")];\n";
  c.reference = [=](const Tensors& in) {
    std::vector<double> z(size_t(element_count(out)));
    for (size_t i = 0; i < z.size(); ++i) z[i] = f(in[0][broadcast_index(out, xs, i)], in[1][broadcast_index(out, ys, i)]);
    return Tensors{z};
  };
  return c;
}

// Every ordered pair of `values`: x [n, 1] against y [1, n].
HarnessCase every_pair(const std::string& op, const std::string& dtype, const std::vector<double>& values,
                       const std::string& result, Binary f) {
  const int64_t n = int64_t(values.size());
  HarnessCase c = binary(op, tensor("x", dtype, {n, 1}, values), tensor("y", dtype, {1, n}, values), result, {n, n}, f);
  c.label = "every pair";
  return c;
}

double truth(bool b) { return b ? 1 : 0; }

const std::pair<const char*, Binary> kComparisons[] = {
    {"equal", [](double x, double y) { return truth(x == y); }},
    {"not_equal", [](double x, double y) { return truth(x != y); }},
    {"greater", [](double x, double y) { return truth(x > y); }},
    {"greater_equal", [](double x, double y) { return truth(x >= y); }},
    {"less", [](double x, double y) { return truth(x < y); }},
    {"less_equal", [](double x, double y) { return truth(x <= y); }},
};

// floor_div rounds x / y toward -inf; float operands take floor(x / y), so a
// zero divisor gives an infinity or NaN.
const std::pair<const char*, Binary> kArithmetic[] = {
    {"real_div", [](double x, double y) { return x / y; }},
    {"floor_div", [](double x, double y) { return std::floor(x / y); }},
    {"pow", [](double x, double y) { return std::pow(x, y); }},
};

TEST(OpHarness, ArithmeticAndComparisonsOverEdgeValues) {
  const std::vector<double> edges = {-kInf, -65504, -3, -2.5, -1, -0.5, -0.0, 0.0,
                                     0x1p-24, 0.5, 1, 2, 3, 65504, kInf, kNaN};
  for (const auto& [op, f] : kArithmetic) run_case(every_pair(op, "fp16", edges, "fp16", f));
  for (const auto& [op, f] : kComparisons) run_case(every_pair(op, "fp16", edges, "bool", f));
}

// x [3, 5, 37] (three tiles, one partial) against y [5, 1]: divisors of both
// signs and zeros, pow's exponents including the norms' -0.5 (a vector path
// of its own) and exponents that make negative bases NaN.
TEST(OpHarness, ArithmeticBroadcast) {
  const std::vector<double> divisors = {2.5, -0.75, 0.0, -0.0, 3};
  const std::vector<double> exponents = {2, -0.5, 0.5, 3, -1};
  for (const auto& [op, f] : kArithmetic) {
    const bool power = std::string(op) == "pow";
    run_case(binary(op, tensor("x", "fp16", {3, 5, 37}), tensor("y", "fp16", {5, 1}, power ? exponents : divisors),
                    "fp16", {3, 5, 37}, f));
  }
  // x [3, 1, 37] against y [5, 1]: both operands broadcast.
  run_case(binary("real_div", tensor("x", "fp16", {3, 1, 37}), tensor("y", "fp16", {5, 1}, divisors), "fp16",
                  {3, 5, 37}, kArithmetic[0].second));
}

int32_t wrapped(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

// int32 compares exactly (16777217 is not 16777216, which fp32 would say) and
// floor_div rounds toward -inf, wraps -2^31 / -1 and gives 0 for a zero
// divisor, as NumPy does.
TEST(OpHarness, Int32ComparisonsAndFloorDiv) {
  const std::vector<double> ints = {-2147483648.0, -16777217, -7, -2, -1, 0, 1, 2, 3, 16777216, 16777217, 2147483647};
  for (const auto& [op, f] : kComparisons) run_case(every_pair(op, "int32", ints, "bool", f));
  run_case(every_pair("floor_div", "int32", ints, "int32", [](double x, double y) {
    int64_t a = int64_t(x), b = int64_t(y);
    if (b == 0) return 0.0;
    int64_t q = a / b;
    if (q * b != a && ((a < 0) != (b < 0))) --q;
    return double(wrapped(q));
  }));
}

// x [3, 5, 1] against y [5, 37], both broadcast; random truth values.
TEST(OpHarness, LogicalOps) {
  const std::pair<const char*, Binary> ops[] = {
      {"logical_and", [](double x, double y) { return truth(x != 0 && y != 0); }},
      {"logical_or", [](double x, double y) { return truth(x != 0 || y != 0); }},
      {"logical_xor", [](double x, double y) { return truth((x != 0) != (y != 0)); }},
  };
  for (const auto& [op, f] : ops) {
    run_case(binary(op, tensor("x", "bool", {3, 5, 1}, {}, 1), tensor("y", "bool", {5, 37}, {}, 1), "bool",
                    {3, 5, 37}, f));
  }
  HarnessCase c;
  c.op = "logical_not";
  c.inputs = {tensor("x", "bool", {3, 5, 37}, {}, 1)};
  c.outputs = {tensor("y", "bool", {3, 5, 37})};
  c.body = "        tensor<bool, [3, 5, 37]> y = logical_not(x = x)[name = string(\"y\")];\n";
  c.reference = [](const Tensors& in) {
    std::vector<double> y;
    for (double v : in[0]) y.push_back(truth(v == 0));
    return Tensors{y};
  };
  run_case(c);
}

// cond, a and b broadcast together; the branch not taken may hold NaN or
// infinities without touching the result.
TEST(OpHarness, Select) {
  struct Shapes {
    std::string dtype;
    std::vector<int64_t> cond, a, b, out;
    std::vector<double> b_values;
  };
  const Shapes cases[] = {
      {"fp16", {3, 1, 37}, {3, 5, 37}, {5, 1}, {3, 5, 37}, {kNaN, -kInf, 0.5, kInf, -0.0}},
      {"fp16", {5, 1}, {37}, {3, 1, 1}, {3, 5, 37}, {}},
      {"int32", {4}, {2, 4}, {2, 1}, {2, 4}, {16777217, -2147483648.0}},
      {"bool", {2, 1}, {1, 3}, {2, 3}, {2, 3}, {}},
  };
  for (const Shapes& s : cases) {
    HarnessCase c;
    c.op = "select";
    c.label = s.dtype + " " + tensor_type("bool", s.cond) + ", " + tensor_type(s.dtype, s.a) + ", " +
              tensor_type(s.dtype, s.b);
    std::vector<double> a;
    if (s.dtype == "int32") a = {16777217, 2147483647, -16777217, 5, -1, 0, 16777216, -2147483647};
    c.inputs = {tensor("cond", "bool", s.cond, {}, 1), tensor("a", s.dtype, s.a, a, 1),
                tensor("b", s.dtype, s.b, s.b_values, 1)};
    c.outputs = {tensor("y", s.dtype, s.out)};
    c.body = "        " + tensor_type(s.dtype, s.out) + " y = select(a = a, b = b, cond = cond)[name = string(\"y\")];\n";
    c.reference = [s](const Tensors& in) {
      std::vector<double> y(size_t(element_count(s.out)));
      for (size_t i = 0; i < y.size(); ++i) {
        bool take_a = in[0][broadcast_index(s.out, s.cond, i)] != 0;
        y[i] = take_a ? in[1][broadcast_index(s.out, s.a, i)] : in[2][broadcast_index(s.out, s.b, i)];
      }
      return Tensors{y};
    };
    c.ulps = 0;
    run_case(c);
  }
}

// identity keeps every value of every type: int32 values fp32 cannot hold and bools.
TEST(OpHarness, IdentityKeepsIntegersAndBools) {
  const std::pair<std::string, std::vector<double>> cases[] = {
      {"int32", {16777217, -2147483648.0, 2147483647, -16777219, 0, 1}},
      {"bool", {1, 0, 0, 1, 1, 0}},
  };
  for (const auto& [dtype, values] : cases) {
    HarnessCase c;
    c.op = "identity";
    c.label = dtype;
    c.inputs = {tensor("x", dtype, {2, 3}, values)};
    c.outputs = {tensor("y", dtype, {2, 3})};
    c.body = "        " + tensor_type(dtype, {2, 3}) + " y = identity(x = x)[name = string(\"y\")];\n";
    c.reference = [](const Tensors& in) { return Tensors{in[0]}; };
    run_case(c);
  }
}

}  // namespace
}  // namespace vorn::neural_engine::test
