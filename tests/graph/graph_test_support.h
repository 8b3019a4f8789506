// Helpers of the graph tests: owning handles, graph building through the C
// API, execution with host fp16 arrays, and float64 references of the ops.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/api_test_support.h"
#include "libvorn.h"

namespace vorn::graph_test {

using test::float_to_half;
using test::half_to_float;
using test::random_half;
using test::shape4;
using test::widen;

// Deleters that release the C handles. unique_ptr does not call them for a null pointer, so a
// failed create or compile releases nothing.
struct GraphRelease {
  void operator()(libvorn_graph_t* g) const { libvorn_graph_release(g); }
};
struct CompiledRelease {
  void operator()(libvorn_compiled_graph_t* c) const { libvorn_compiled_graph_release(c); }
};
using GraphPtr = std::unique_ptr<libvorn_graph_t, GraphRelease>;
using CompiledPtr = std::unique_ptr<libvorn_compiled_graph_t, CompiledRelease>;

inline GraphPtr new_graph() { return GraphPtr(libvorn_graph_create()); }

// Returns libvorn_graph_add_input's result unchanged; callers pass it on as a tensor id.
inline int32_t input(libvorn_graph_t* g, int c, int s, const char* name = "x") {
  const libvorn_shape_t shape = shape4(c, s);
  return libvorn_graph_add_input(g, name, &shape);
}

// Weights may be of any element type T, and the byte count is size × sizeof(T). An empty vector
// passes a null pointer and 0 bytes. ids is taken by value, so its data() stays valid through the
// call.
template <typename T = uint16_t>
int32_t op(libvorn_graph_t* g, int code, std::vector<uint32_t> ids, int c, int s,
           const std::vector<T>& weights = {}) {
  const libvorn_shape_t shape = shape4(c, s);
  return libvorn_graph_add_op(g, code, ids.data(), uint32_t(ids.size()), &shape,
                              weights.empty() ? nullptr : weights.data(), weights.size() * sizeof(T));
}

inline std::vector<uint16_t> to_half(const std::vector<double>& values) {
  std::vector<uint16_t> out(values.size());
  // Rounds each value through float before converting to fp16.
  for (size_t i = 0; i < values.size(); ++i) out[i] = float_to_half(float(values[i]));
  return out;
}

// Runs the compiled graph; outputs are sized by the compiled graph's own
// output shapes. Fails the test (and returns empty arrays) on a non-zero status.
inline std::vector<std::vector<uint16_t>> run(libvorn_compiled_graph_t* compiled,
                                              const std::vector<std::vector<uint16_t>>& inputs) {
  std::vector<const void*> in;
  std::vector<size_t> in_sizes;
  for (const auto& v : inputs) {
    in.push_back(v.data());
    // Sizes are in bytes, two per fp16 element.
    in_sizes.push_back(v.size() * 2);
  }
  const int32_t count = libvorn_compiled_graph_output_count(compiled);
  // A negative count gives no output buffers, so the execute call gets an output count of 0.
  std::vector<std::vector<uint16_t>> outputs(count > 0 ? size_t(count) : 0);
  std::vector<void*> out;
  std::vector<size_t> out_sizes;
  for (size_t j = 0; j < outputs.size(); ++j) {
    libvorn_shape_t shape{};
    EXPECT_EQ(libvorn_compiled_graph_output_shape(compiled, j, &shape), 0);
    // Each buffer holds C × S values, taken from dims 1 and 3 of the compiled output shape. It is
    // filled with 0xFFFF so an element the run leaves unwritten does not pass as zero.
    outputs[j].assign(size_t(shape.dims[1]) * size_t(shape.dims[3]), 0xFFFF);
    out.push_back(outputs[j].data());
    out_sizes.push_back(outputs[j].size() * 2);
  }
  const int32_t status = libvorn_graph_execute(compiled, in.data(), in_sizes.data(), in.size(), out.data(),
                                               out_sizes.data(), out.size());
  EXPECT_EQ(status, 0) << libvorn_last_error();
  // On failure the result is empty, so a caller's size assert fails instead of reading the
  // prefilled buffers.
  if (status != 0) return {};
  return outputs;
}

// Compiles, failing the test with the last error when compilation fails.
inline CompiledPtr compile(libvorn_graph_t* g) {
  CompiledPtr compiled(libvorn_graph_compile(g));
  EXPECT_TRUE(compiled) << libvorn_last_error();
  return compiled;
}

// ---- float64 references on [C][S] data ----

// y[o][s] = sum_i w[i][o] x[i][s], w an IC x OC row-major matrix.
inline std::vector<double> matmul_ref(const std::vector<double>& x, const std::vector<double>& w, int ic, int oc,
                                      int s) {
  // Loops over input channel i, then output channel o, adding w[i][o] times row i of x into row o
  // of y. For example, with ic = 2 and oc = 3, w[1][2] is at index 1 × 3 + 2 = 5.
  std::vector<double> y(size_t(oc) * s, 0.0);
  for (int i = 0; i < ic; ++i) {
    for (int o = 0; o < oc; ++o) {
      const double wio = w[size_t(i) * oc + o];
      const double* xi = &x[size_t(i) * s];
      double* yo = &y[size_t(o) * s];
      for (int k = 0; k < s; ++k) yo[k] += wio * xi[k];
    }
  }
  return y;
}

// Normalised over the channels at each position.
inline std::vector<double> layer_norm_ref(const std::vector<double>& x, const std::vector<double>& gamma,
                                          const std::vector<double>& beta, int c, int s, double eps = 1e-5) {
  std::vector<double> y(x.size());
  // At each position k, the mean and the variance over the c channels are both divided by c. eps
  // is added inside the square root before scaling by gamma and shifting by beta.
  for (int k = 0; k < s; ++k) {
    double mean = 0, var = 0;
    for (int i = 0; i < c; ++i) mean += x[size_t(i) * s + k];
    mean /= c;
    for (int i = 0; i < c; ++i) var += std::pow(x[size_t(i) * s + k] - mean, 2);
    var /= c;
    for (int i = 0; i < c; ++i) {
      y[size_t(i) * s + k] = (x[size_t(i) * s + k] - mean) / std::sqrt(var + eps) * gamma[i] + beta[i];
    }
  }
  return y;
}

inline double gelu_ref(double v) {
  // The tanh form of GELU, using sqrt(2/π) and the cubic coefficient 0.044715.
  return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v)));
}

// Softmax over the channels at each position.
inline std::vector<double> softmax_ref(const std::vector<double>& x, int c, int s) {
  std::vector<double> y(x.size());
  for (int k = 0; k < s; ++k) {
    // Subtracting the channel maximum makes the largest exponent exp(0) = 1, so exp cannot
    // overflow. The ratios, and so the result, are unchanged.
    double top = -INFINITY, sum = 0;
    for (int i = 0; i < c; ++i) top = std::max(top, x[size_t(i) * s + k]);
    for (int i = 0; i < c; ++i) sum += std::exp(x[size_t(i) * s + k] - top);
    for (int i = 0; i < c; ++i) y[size_t(i) * s + k] = std::exp(x[size_t(i) * s + k] - top) / sum;
  }
  return y;
}

}  // namespace vorn::graph_test
