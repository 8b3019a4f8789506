// The fragment generators: one per graph operation, each lowering one node to
// the MIL statements that compute its output value. Dimensions come first, then
// the value names, then the operation's own arguments. Every generator runs
// its argument checks and the shape check before building any text and throws
// std::invalid_argument when one fails; it never returns a partial fragment.
#pragma once

#include <cstdint>
#include <string>

#include "mil/fragments/mil_fragment.h"

namespace vorn::mil {

// Elementwise family: one MIL operation each.
MilFragment sqrt_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);
MilFragment relu_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);
MilFragment tanh_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);
MilFragment sigmoid_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);
// Pooling is lowered to an identity.
MilFragment avg_pool_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);
MilFragment max_pool_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);
MilFragment add_fragment(int32_t c, int32_t s, const std::string& x, const std::string& y,
                         const std::string& out);
MilFragment mul_fragment(int32_t c, int32_t s, const std::string& x, const std::string& y,
                         const std::string& out);
MilFragment subtract_fragment(int32_t c, int32_t s, const std::string& x, const std::string& y,
                              const std::string& out);
MilFragment real_div_fragment(int32_t c, int32_t s, const std::string& x, const std::string& y,
                              const std::string& out);
// c, s of the input [1, c, 1, s]; the output is [1, s, 1, c].
MilFragment transpose_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);
// MATMUL as a 1x1 convolution whose [cout, cin, 1, 1] weight is read from weight_file.
MilFragment conv_fragment(int32_t cin, int32_t cout, int32_t s, const std::string& x,
                          const std::string& out, const std::string& weight_file);

// Activations.
MilFragment gelu_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);
MilFragment silu_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);
MilFragment softmax_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);
MilFragment hardswish_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);
MilFragment leaky_relu_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);
MilFragment elu_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);

// Math functions built from elementary operations.
MilFragment neg_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);
MilFragment mod_fragment(int32_t c, int32_t s, const std::string& x, const std::string& y,
                         const std::string& out);
MilFragment sinh_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);
MilFragment cosh_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);
MilFragment tan_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);
MilFragment asin_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);
MilFragment acos_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);
MilFragment log_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);
MilFragment rsqrt_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);
// c, s of the input; the output is [1, 1, 1, s].
MilFragment reduce_prod_fragment(int32_t c, int32_t s, const std::string& x,
                                 const std::string& out);

// Normalizations and channel reductions; c, s of the input.
MilFragment rmsnorm_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out,
                             const std::string& weight_file);
MilFragment layernorm_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out,
                               const std::string& gamma_file, const std::string& beta_file,
                               float epsilon);
MilFragment reduce_sum_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);
MilFragment reduce_mean_fragment(int32_t c, int32_t s, const std::string& x,
                                 const std::string& out);
MilFragment reduce_max_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out);

// Shape, select and logical operations.
MilFragment reshape_fragment(int32_t cin, int32_t sin, int32_t cout, int32_t sout,
                             const std::string& x, const std::string& out);
// Concatenation along the channels: c0 channels of x, then c1 channels of y.
MilFragment concat_fragment(int32_t c0, int32_t c1, int32_t s, const std::string& x,
                            const std::string& y, const std::string& out);
// Keeps the first cout channels and the first sout positions.
MilFragment slice_by_index_fragment(int32_t cin, int32_t sin, int32_t cout, int32_t sout,
                                    const std::string& x, const std::string& out);
// c output channels, s input positions: [1, c*r, 1, s] becomes [1, c, 1, s*r].
MilFragment pixel_shuffle_fragment(int32_t c, int32_t s, int32_t upscale_factor,
                                   const std::string& x, const std::string& out);
// a where cond is non-zero, else b.
MilFragment select_fragment(int32_t c, int32_t s, const std::string& cond, const std::string& a,
                            const std::string& b, const std::string& out);
MilFragment logical_and_fragment(int32_t c, int32_t s, const std::string& x, const std::string& y,
                                 const std::string& out);
MilFragment logical_or_fragment(int32_t c, int32_t s, const std::string& x, const std::string& y,
                                const std::string& out);
MilFragment logical_xor_fragment(int32_t c, int32_t s, const std::string& x, const std::string& y,
                                 const std::string& out);

// Scatter and gather through dense fp16 masks of the output's shape.
MilFragment scatter_fragment(int32_t c, int32_t s, const std::string& x, const std::string& y,
                             const std::string& out, const std::string& mask_file);
MilFragment gather_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out,
                            const std::string& mask_file);
MilFragment gather2_fragment(int32_t c, int32_t s, const std::string& x, const std::string& y,
                             const std::string& out);

// Piecewise-linear activation through n samples of a function at n equally
// spaced points from x_min to x_max (n >= 2).
MilFragment pwl_activation_fragment(int32_t c, int32_t s, const float* samples, uint32_t n,
                                    const std::string& x, const std::string& out, float x_min,
                                    float x_max);
// The text of one fp16 constant value: fixed notation, never an exponent.
std::string format_fp16_literal(float value);

}  // namespace vorn::mil
