// The op handlers, one per ONNX op type (or a factory for a family); the
// table in handler_table.cpp maps op types to them.
#pragma once

#include <string>

#include "onnx/emit_context.h"

namespace vorn::onnx_import {

// ops_elementwise.cpp
Handler unary(const std::string& mil_op, Args extra = {});
// Returns a handler that emits the named MIL op with the node's inputs 0 and 1 as x and y. It adds
// no reshape or broadcast step of its own.
Handler binary(const std::string& mil_op);
// Works like binary, except that boolean operands are cast to int32 first, so the MIL comparison
// always receives numbers.
Handler compare(const std::string& mil_op);
// With mean false, one input becomes an identity, and n inputs fold left into n-1 ops whose last
// one is the node's output. With mean true, the chain is divided by the input count, e.g. three
// inputs give ((a op b) op c) / 3.
Handler variadic(const std::string& mil_op, bool mean);
// Emits the op with alpha read from attribute `attr`, or `fallback` when the node lacks it. The
// value is always written as an fp32 literal.
Handler alpha_activation(const std::string& mil_op, const char* attr, float fallback);
void emit_div(EmitContext& c);
void emit_mod(EmitContext& c);
void emit_pow(EmitContext& c);
void emit_neg(EmitContext& c);
void emit_equal(EmitContext& c);
void emit_where(EmitContext& c);
void emit_cast(EmitContext& c);
void emit_identity(EmitContext& c);
void emit_dropout(EmitContext& c);
void emit_clip(EmitContext& c);
void emit_selu(EmitContext& c);
void emit_celu(EmitContext& c);
void emit_hard_sigmoid(EmitContext& c);
void emit_hard_swish(EmitContext& c);
void emit_thresholded_relu(EmitContext& c);
void emit_prelu(EmitContext& c);
void emit_gelu(EmitContext& c);

// ops_linear.cpp
void emit_matmul(EmitContext& c);
// Inputs 1 and 2 must be constants, because the weight is transposed on the host rather than in
// the graph.
void emit_fused_linear(EmitContext& c);
// Takes the linear form only when B is constant and C is absent or the same for every output row.
// Otherwise it emits matmul with transpose flags, then separate scale and add steps.
void emit_gemm(EmitContext& c);
void emit_conv(EmitContext& c);
void emit_conv_transpose(EmitContext& c);

// ops_norm_pool.cpp
void emit_batch_norm(EmitContext& c);
void emit_instance_norm(EmitContext& c);
void emit_layer_norm(EmitContext& c);
void emit_lrn(EmitContext& c);
void emit_softmax(EmitContext& c);
void emit_log_softmax(EmitContext& c);
void emit_max_pool(EmitContext& c);
void emit_average_pool(EmitContext& c);
Handler global_pool(const std::string& reduce_op);

// ops_batch_norm_training.cpp: BatchNormalization with training_mode = 1
void emit_batch_norm_training(EmitContext& c);

// ops_max_pool_windows.cpp: MaxPool with dilations or its Indices output
void emit_max_pool_windows(EmitContext& c);

// ops_shape.cpp
void emit_reshape(EmitContext& c);
void emit_transpose(EmitContext& c);
void emit_concat(EmitContext& c);
void emit_split(EmitContext& c);
void emit_slice(EmitContext& c);
void emit_gather(EmitContext& c);
void emit_gather_elements(EmitContext& c);
void emit_gather_nd(EmitContext& c);
void emit_scatter_elements(EmitContext& c);
void emit_scatter_nd(EmitContext& c);
void emit_expand(EmitContext& c);
void emit_tile(EmitContext& c);
void emit_pad(EmitContext& c);
void emit_depth_to_space(EmitContext& c);
void emit_space_to_depth(EmitContext& c);
void emit_needs_constant(EmitContext& c);
void emit_constant_of_shape(EmitContext& c);
void emit_constant(EmitContext& c);

// ops_einsum.cpp
void emit_einsum(EmitContext& c);

// ops_attention.cpp
void emit_fused_attention(EmitContext& c);

// ops_resize.cpp
void emit_resize(EmitContext& c);

// ops_reduce.cpp
Handler reduction(const std::string& mil_op);
Handler arg_reduction(const std::string& mil_op);
void emit_topk(EmitContext& c);
void emit_cumsum(EmitContext& c);
void emit_one_hot(EmitContext& c);
void emit_trilu(EmitContext& c);

}  // namespace vorn::onnx_import
