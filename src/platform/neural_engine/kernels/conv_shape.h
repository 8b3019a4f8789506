// The geometry of a convolution step, shared by the conv kernel's paths: the
// reference loop, the product core over columns gathered from the input
// (conv_columns.cpp) and the direct kernel for one input channel per output
// (conv_direct.cpp). Both fast paths read the input as fp32 planes with the
// padding written out as zeros, so that no inner loop tests a bound.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/neural_engine/kernels/gemm/gemm.h"
#include "platform/neural_engine/kernels/kernel.h"

namespace vorn::neural_engine {

// Three spatial slots; a conv of spatial rank s fills the last s, and the
// leading ones are 1 (a 1-D conv is a 3-D one of depth and height 1).
struct ConvShape {
  int64_t n, cin, cout, groups, s;
  int64_t in[3] = {1, 1, 1}, out[3] = {1, 1, 1}, k[3] = {1, 1, 1};
  int64_t stride[3] = {1, 1, 1}, pad[3] = {0, 0, 0}, after[3] = {0, 0, 0}, dil[3] = {1, 1, 1};
  int64_t in_size() const { return in[0] * in[1] * in[2]; }
  int64_t out_size() const { return out[0] * out[1] * out[2]; }
  int64_t k_size() const { return k[0] * k[1] * k[2]; }
  int64_t cin_g() const { return cin / groups; }
  int64_t cout_g() const { return cout / groups; }
  // The padded input's dims and one channel's plane of them.
  int64_t padded(int i) const { return in[i] + pad[i] + after[i]; }
  int64_t plane() const { return padded(0) * padded(1) * padded(2); }
  // The input is already the columns: every output position reads its own input position.
  bool pointwise() const {
    return k_size() == 1 && in_size() == out_size() && stride[0] * stride[1] * stride[2] == 1 && pad[0] == 0 &&
           pad[1] == 0 && pad[2] == 0;
  }
};

ConvShape conv_shape(const Plan& plan, const PlanStep& step);

// Where the taps and output positions of a conv read the padded input: tap t
// (input channel of the group, then kernel offsets) at tap_offset[t] from the
// group's first plane, output position p at position_offset[p].
struct ConvOffsets {
  std::vector<int64_t> tap_offset, position_offset;
};
ConvOffsets conv_offsets(const ConvShape& c);

// Channels [first, first + count) of image `n` of x (fp16 or fp32) as fp32
// planes of c.plane() values with zero padding, one after another in dst.
void pad_input(const void* x, DType dtype, const ConvShape& c, int64_t n, int64_t first, int64_t count, float* dst);

// One group's product: C (cout_g x positions) = weight · columns, where the
// columns are gathered from the group's padded planes as the core packs them.
void multiply_columns(const ConvShape& c, const ConvOffsets& offsets, const float* planes,
                      const gemm::Operand& weight, const gemm::Output& out);

// The direct path for cin_g == 1: output channel co reads input channel
// co / cout_g only. weight is fp32 [cout x k_size]; bias fp32 or null; y the
// image's output (fp16 or fp32).
void conv_direct(const ConvShape& c, const float* planes, const float* weight, const float* bias, void* y,
                 DType y_dtype);

}  // namespace vorn::neural_engine
