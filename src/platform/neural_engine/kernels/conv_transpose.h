// The geometry of a conv_transpose step, shared by its scatter-form
// reference (conv_transpose_einsum.cpp) and its path through the product
// core (conv_transpose_fast.cpp). Three spatial slots, the leading ones of
// size 1 below rank 3.
#pragma once

#include <cstdint>

#include "platform/neural_engine/kernels/kernel.h"

namespace vorn::neural_engine {

struct ConvTransposeShape {
  int64_t n, cin, cout, groups;
  int64_t in[3] = {1, 1, 1}, out[3] = {1, 1, 1}, k[3] = {1, 1, 1};
  int64_t stride[3] = {1, 1, 1}, dil[3] = {1, 1, 1}, pad[3] = {0, 0, 0};
  int64_t cin_g() const { return cin / groups; }
  int64_t cout_g() const { return cout / groups; }
  int64_t in_plane() const { return in[0] * in[1] * in[2]; }
  int64_t out_plane() const { return out[0] * out[1] * out[2]; }
  int64_t kernel() const { return k[0] * k[1] * k[2]; }
};

// A step that passed the check: x [N, Cin, in...], weight [Cin, Cout_g, k...],
// y [N, Cout, out...]; ints groups, s, strides[s], dilations[s], pad_before[s].
ConvTransposeShape conv_transpose_shape(const Plan& plan, const PlanStep& step);

struct ConvTransposeOperands {
  const void *x, *weight, *bias;  // bias may be null
  DType x_dtype, w_dtype, bias_dtype;
  void* y;
  DType y_dtype;
};

uint64_t conv_transpose_scratch(const ConvTransposeShape& c);
void conv_transpose_fast(const ConvTransposeShape& c, const ConvTransposeOperands& o, float* scratch);

}  // namespace vorn::neural_engine
