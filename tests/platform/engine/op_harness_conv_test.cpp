// conv through the harness against a float64 loop: one to three spatial
// dims, strides, dilations, the four padding modes, groups, depthwise and
// pointwise shapes, bias, and weights given at run time.
#include "platform/engine/op_harness.h"

namespace vorn::neural_engine::test {
namespace {

struct Conv {
  std::vector<int64_t> x;  // [N, C_in, spatial...]
  std::vector<int64_t> w;  // [C_out, C_in / groups, kernel...]
  std::vector<int64_t> strides, dilations;
  std::string pad_type;
  std::vector<int64_t> pad;  // custom: before and after of each spatial dim
  int64_t groups = 1;
  bool bias = true;
  bool runtime_weight = false;  // the weight as a program input instead of a constant
};

// Exact in fp16.
double weight_value(size_t i) { return double(int64_t(i * 7 % 17) - 8) / 16; }
double bias_value(size_t i) { return double(int64_t(i % 5) - 2) / 4; }

std::string list(const std::vector<int64_t>& v) {
  std::string s;
  for (int64_t x : v) s += (s.empty() ? "" : ", ") + std::to_string(x);
  return s;
}

std::string ints(const std::vector<int64_t>& v) {
  return "tensor<int32, [" + std::to_string(v.size()) + "]>([" + list(v) + "])";
}

// The padding before each spatial dim and the output sizes, from the
// definition: "same" puts an odd extra element after, "same_lower" before.
void geometry(const Conv& c, std::vector<int64_t>* before, std::vector<int64_t>* out) {
  for (size_t i = 0; i + 2 < c.x.size(); ++i) {
    int64_t d = c.x[i + 2], s = c.strides[i], keff = (c.w[i + 2] - 1) * c.dilations[i] + 1, total = 0, first = 0;
    if (c.pad_type == "custom") {
      first = c.pad[2 * i];
      total = first + c.pad[2 * i + 1];
    } else if (c.pad_type != "valid") {
      total = std::max<int64_t>(0, s * ((d + s - 1) / s) - d + keff - s);
      first = c.pad_type == "same" ? total / 2 : total - total / 2;
    }
    before->push_back(first);
    out->push_back((d + total - keff) / s + 1);
  }
}

HarnessCase conv_case(const Conv& c) {
  std::vector<int64_t> before, spatial;
  geometry(c, &before, &spatial);
  std::vector<int64_t> out = {c.x[0], c.w[0]};
  out.insert(out.end(), spatial.begin(), spatial.end());
  std::vector<double> w(size_t(element_count(c.w)));
  for (size_t i = 0; i < w.size(); ++i) w[i] = weight_value(i);
  std::vector<double> bias(size_t(c.w[0]), 0.0);
  if (c.bias) {
    for (size_t i = 0; i < bias.size(); ++i) bias[i] = bias_value(i);
  }

  HarnessCase h;
  h.op = "conv";
  h.inputs = {tensor("x", "fp16", c.x, {}, 2)};
  std::string weight;
  if (c.runtime_weight) {
    h.inputs.push_back(tensor("w", "fp16", c.w, w));
    weight = "w";
  } else {
    std::string values;
    for (double v : w) values += (values.empty() ? "" : ", ") + std::to_string(v);
    weight = tensor_type("fp16", c.w) + "([" + values + "])";
  }
  std::string args;
  if (c.bias) {
    std::string values;
    for (double v : bias) values += (values.empty() ? "" : ", ") + std::to_string(v);
    args += "bias = tensor<fp16, [" + std::to_string(c.w[0]) + "]>([" + values + "]), ";
  }
  args += "dilations = " + ints(c.dilations) + ", groups = int32(" + std::to_string(c.groups) + "), ";
  if (c.pad_type == "custom") args += "pad = " + ints(c.pad) + ", ";
  args += "pad_type = string(\"" + c.pad_type + "\"), strides = " + ints(c.strides) + ", weight = " + weight + ", x = x";
  h.label = "x [" + list(c.x) + "], weight [" + list(c.w) + "], " + c.pad_type + ", groups " +
            std::to_string(c.groups) + (c.runtime_weight ? ", run-time weight" : "");
  h.outputs = {tensor("y", "fp16", out)};
  // fp32 sums of up to 72 products: another summing order moves a result
  // next to zero by more than its fp16 spacing there.
  h.absolute = 1e-4;
  h.body = "        " + tensor_type("fp16", out) + " y = conv(" + args + ")[name = string(\"y\")];\n";

  // Spatial dims padded to three at the front, so one loop nest serves 1-D to 3-D.
  auto three = [](const std::vector<int64_t>& v, size_t from, int64_t fill) {
    std::vector<int64_t> t(3, fill);
    std::copy(v.begin() + int64_t(from), v.end(), t.end() - int64_t(v.size() - from));
    return t;
  };
  const std::vector<int64_t> in = three(c.x, 2, 1), k = three(c.w, 2, 1), o = three(out, 2, 1);
  const std::vector<int64_t> s = three(c.strides, 0, 1), d = three(c.dilations, 0, 1), p = three(before, 0, 0);
  const int64_t n_count = c.x[0], cin = c.x[1], cout = c.w[0], groups = c.groups;
  h.reference = [=](const Tensors& inputs) {
    const std::vector<double>& x = inputs[0];
    const int64_t cin_g = cin / groups, cout_g = cout / groups;
    std::vector<double> y;
    for (int64_t n = 0; n < n_count; ++n)
      for (int64_t co = 0; co < cout; ++co)
        for (int64_t o0 = 0; o0 < o[0]; ++o0)
          for (int64_t o1 = 0; o1 < o[1]; ++o1)
            for (int64_t o2 = 0; o2 < o[2]; ++o2) {
              double acc = bias[size_t(co)];
              for (int64_t ci = 0; ci < cin_g; ++ci)
                for (int64_t k0 = 0; k0 < k[0]; ++k0)
                  for (int64_t k1 = 0; k1 < k[1]; ++k1)
                    for (int64_t k2 = 0; k2 < k[2]; ++k2) {
                      int64_t i0 = o0 * s[0] + k0 * d[0] - p[0], i1 = o1 * s[1] + k1 * d[1] - p[1],
                              i2 = o2 * s[2] + k2 * d[2] - p[2];
                      if (i0 < 0 || i0 >= in[0] || i1 < 0 || i1 >= in[1] || i2 < 0 || i2 >= in[2]) continue;
                      int64_t channel = co / cout_g * cin_g + ci;
                      acc += x[size_t((((n * cin + channel) * in[0] + i0) * in[1] + i1) * in[2] + i2)] *
                             w[size_t((((co * cin_g + ci) * k[0] + k0) * k[1] + k1) * k[2] + k2)];
                    }
              y.push_back(acc);
            }
    return Tensors{y};
  };
  return h;
}

TEST(OpHarness, Conv) {
  const Conv cases[] = {
      {{1, 3, 17}, {4, 3, 3}, {2}, {1}, "valid", {}},
      {{2, 4, 9, 11}, {6, 2, 3, 3}, {2, 1}, {1, 2}, "custom", {1, 0, 2, 1}, 2},
      // Even kernels: "same" pads one more after, "same_lower" one more before.
      {{1, 3, 7, 10}, {5, 3, 2, 4}, {2, 2}, {1, 1}, "same", {}},
      {{1, 2, 5, 6}, {3, 2, 2, 2}, {1, 1}, {1, 1}, "same_lower", {}},
      // Depthwise, two output channels per input channel.
      {{1, 4, 8, 9}, {8, 1, 3, 3}, {1, 1}, {2, 2}, "same", {}, 4},
      // Pointwise: the input read in place.
      {{2, 16, 5, 7}, {24, 16, 1, 1}, {1, 1}, {1, 1}, "valid", {}},
      {{1, 2, 4, 5, 6}, {3, 2, 2, 3, 2}, {1, 2, 1}, {1, 1, 1}, "custom", {0, 1, 1, 1, 0, 0}},
      {{1, 8, 16, 18}, {24, 8, 3, 3}, {1, 1}, {1, 1}, "same", {}},
      {{1, 3, 6, 7}, {4, 3, 3, 3}, {1, 1}, {1, 1}, "same", {}, 1, false, true},
      {{1, 3, 6, 7}, {3, 1, 3, 3}, {2, 1}, {1, 1}, "valid", {}, 3, true, true},
  };
  for (const Conv& c : cases) run_case(conv_case(c));
}

}  // namespace
}  // namespace vorn::neural_engine::test
