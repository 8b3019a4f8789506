// ONNX op type -> handler. An op type missing here is reported, with every
// other missing one, before any MIL is written.
#include <map>

#include "onnx/fuse_patterns.h"
#include "onnx/ops.h"
#include "onnx/ops_common.h"

namespace vorn::onnx_import {
namespace {

// Sets the epsilon argument of MIL inverse and log to zero, so they compute plain 1/x and log(x)
// with no added offset.
const Args kNoEpsilon = {{"epsilon", L::float_literal(MilType::fp32, 0)}};

const std::map<std::string, Handler>& handler_table() {
  // A function-local static is built once on first use and never modified afterwards. Several ONNX
  // ops share one handler: Flatten, Squeeze and Unsqueeze use emit_reshape, Upsample uses
  // emit_resize, CastLike uses emit_cast, and Shape, Size and Range use emit_needs_constant. Keys
  // are matched on op type alone. The last two entries are the op types that fuse_patterns writes,
  // so the nodes it fuses are checked and emitted like any others.
  static const std::map<std::string, Handler> table = {
      // arithmetic
      {"Add", binary("add")},
      {"Sub", binary("sub")},
      {"Mul", binary("mul")},
      {"Div", emit_div},
      {"Mod", emit_mod},
      {"Pow", emit_pow},
      {"Neg", emit_neg},
      {"Abs", unary("abs")},
      {"Sqrt", unary("sqrt")},
      {"Reciprocal", unary("inverse", kNoEpsilon)},
      {"Exp", unary("exp")},
      {"Log", unary("log", kNoEpsilon)},
      {"Floor", unary("floor")},
      {"Ceil", unary("ceil")},
      {"Round", unary("round")},
      {"Sign", unary("sign")},
      {"Sin", unary("sin")},
      {"Cos", unary("cos")},
      {"Tan", unary("tan")},
      {"Asin", unary("asin")},
      {"Acos", unary("acos")},
      {"Atan", unary("atan")},
      {"Sinh", unary("sinh")},
      {"Cosh", unary("cosh")},
      {"Atanh", unary("atanh")},
      {"Min", variadic("minimum", false)},
      {"Max", variadic("maximum", false)},
      {"Sum", variadic("add", false)},
      {"Mean", variadic("add", true)},
      // activations
      {"Erf", unary("erf")},
      {"Tanh", unary("tanh")},
      {"Sigmoid", unary("sigmoid")},
      {"Relu", unary("relu")},
      {"LeakyRelu", alpha_activation("leaky_relu", "alpha", 0.01f)},
      {"Elu", alpha_activation("elu", "alpha", 1.0f)},
      {"Selu", emit_selu},
      {"Celu", emit_celu},
      {"Softplus", unary("softplus")},
      {"Softsign", unary("softsign")},
      {"HardSigmoid", emit_hard_sigmoid},
      {"HardSwish", emit_hard_swish},
      {"ThresholdedRelu", emit_thresholded_relu},
      {"PRelu", emit_prelu},
      {"Gelu", emit_gelu},
      {"Clip", emit_clip},
      // comparisons and logic
      {"Where", emit_where},
      {"Equal", emit_equal},
      {"Less", compare("less")},
      {"Greater", compare("greater")},
      {"LessOrEqual", compare("less_equal")},
      {"GreaterOrEqual", compare("greater_equal")},
      {"Not", unary("logical_not")},
      {"And", binary("logical_and")},
      {"Or", binary("logical_or")},
      {"Xor", binary("logical_xor")},
      // types and identity
      {"Cast", emit_cast},
      {"CastLike", emit_cast},
      {"Identity", emit_identity},
      {"Dropout", emit_dropout},
      // linear algebra and convolution
      {"MatMul", emit_matmul},
      {"Gemm", emit_gemm},
      {"Einsum", emit_einsum},
      {"Conv", emit_conv},
      {"ConvTranspose", emit_conv_transpose},
      // normalisation and softmax
      {"BatchNormalization", emit_batch_norm},
      {"InstanceNormalization", emit_instance_norm},
      {"LayerNormalization", emit_layer_norm},
      {"LRN", emit_lrn},
      {"Softmax", emit_softmax},
      {"LogSoftmax", emit_log_softmax},
      // pooling
      {"MaxPool", emit_max_pool},
      {"AveragePool", emit_average_pool},
      {"GlobalAveragePool", global_pool("reduce_mean")},
      {"GlobalMaxPool", global_pool("reduce_max")},
      // shape and data movement
      {"Reshape", emit_reshape},
      {"Flatten", emit_reshape},
      {"Squeeze", emit_reshape},
      {"Unsqueeze", emit_reshape},
      {"Transpose", emit_transpose},
      {"Concat", emit_concat},
      {"Split", emit_split},
      {"Slice", emit_slice},
      {"Gather", emit_gather},
      {"GatherElements", emit_gather_elements},
      {"GatherND", emit_gather_nd},
      {"ScatterElements", emit_scatter_elements},
      {"ScatterND", emit_scatter_nd},
      {"Expand", emit_expand},
      {"Tile", emit_tile},
      {"Pad", emit_pad},
      {"DepthToSpace", emit_depth_to_space},
      {"SpaceToDepth", emit_space_to_depth},
      {"Resize", emit_resize},
      {"Upsample", emit_resize},
      {"Shape", emit_needs_constant},
      {"Size", emit_needs_constant},
      {"Range", emit_needs_constant},
      {"ConstantOfShape", emit_constant_of_shape},
      {"Constant", emit_constant},
      // reductions and index ops
      {"ReduceSum", reduction("reduce_sum")},
      {"ReduceMean", reduction("reduce_mean")},
      {"ReduceMax", reduction("reduce_max")},
      {"ReduceMin", reduction("reduce_min")},
      {"ReduceProd", reduction("reduce_prod")},
      {"ReduceL1", reduction("reduce_l1_norm")},
      {"ReduceL2", reduction("reduce_l2_norm")},
      {"ReduceLogSum", reduction("reduce_log_sum")},
      {"ReduceLogSumExp", reduction("reduce_log_sum_exp")},
      {"ReduceSumSquare", reduction("reduce_sum_square")},
      {"ArgMax", arg_reduction("reduce_argmax")},
      {"ArgMin", arg_reduction("reduce_argmin")},
      {"TopK", emit_topk},
      {"CumSum", emit_cumsum},
      {"OneHot", emit_one_hot},
      {"Trilu", emit_trilu},
      // what the importer's own pattern fusion writes
      {kFusedAttention, emit_fused_attention},
      {kFusedLinear, emit_fused_linear},
  };
  // The returned reference stays valid for the rest of the program, since the map lives in static
  // storage.
  return table;
}

}  // namespace

const Handler* find_handler(const std::string& op_type) {
  // Returns null for an unknown op type. check_supported uses this to list every unsupported node
  // at once. Otherwise the pointer refers into the static table, so callers may keep it.
  auto it = handler_table().find(op_type);
  return it == handler_table().end() ? nullptr : &it->second;
}

}  // namespace vorn::onnx_import
