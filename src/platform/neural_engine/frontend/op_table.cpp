// The checker table indexed by MilOp.
#include "platform/neural_engine/frontend/op_signatures.h"

namespace vorn::neural_engine::frontend {
namespace {

// Each row stores its MilOp next to the checker's address so that the table's order can be
// verified at compile time. The signatures are defined in other files and declared extern through
// op_signatures.h. The table holds only their addresses, which are constant expressions, so it can
// be constexpr even though each OpSignature holds a std::vector built at run time.
struct SignatureRow {
  MilOp op;
  const OpSignature* signature;
};

// One entry per line of mil_ops.inc, in its order.
constexpr SignatureRow kSignatures[] = {
    {MilOp::conv, &op_signature_conv},
    {MilOp::matmul, &op_signature_matmul},
    {MilOp::linear, &op_signature_linear},
    {MilOp::add, &op_signature_add},
    {MilOp::sub, &op_signature_sub},
    {MilOp::mul, &op_signature_mul},
    {MilOp::real_div, &op_signature_real_div},
    {MilOp::floor_div, &op_signature_floor_div},
    {MilOp::maximum, &op_signature_maximum},
    {MilOp::minimum, &op_signature_minimum},
    {MilOp::pow, &op_signature_pow},
    {MilOp::equal, &op_signature_equal},
    {MilOp::not_equal, &op_signature_not_equal},
    {MilOp::greater, &op_signature_greater},
    {MilOp::greater_equal, &op_signature_greater_equal},
    {MilOp::less, &op_signature_less},
    {MilOp::less_equal, &op_signature_less_equal},
    {MilOp::logical_and, &op_signature_logical_and},
    {MilOp::logical_or, &op_signature_logical_or},
    {MilOp::logical_xor, &op_signature_logical_xor},
    {MilOp::logical_not, &op_signature_logical_not},
    {MilOp::abs, &op_signature_abs},
    {MilOp::square, &op_signature_square},
    {MilOp::sqrt, &op_signature_sqrt},
    {MilOp::rsqrt, &op_signature_rsqrt},
    {MilOp::log, &op_signature_log},
    {MilOp::exp, &op_signature_exp},
    {MilOp::sin, &op_signature_sin},
    {MilOp::cos, &op_signature_cos},
    {MilOp::tan, &op_signature_tan},
    {MilOp::atan, &op_signature_atan},
    {MilOp::tanh, &op_signature_tanh},
    {MilOp::sigmoid, &op_signature_sigmoid},
    {MilOp::relu, &op_signature_relu},
    {MilOp::leaky_relu, &op_signature_leaky_relu},
    {MilOp::elu, &op_signature_elu},
    {MilOp::clip, &op_signature_clip},
    {MilOp::softmax, &op_signature_softmax},
    {MilOp::reduce_sum, &op_signature_reduce_sum},
    {MilOp::reduce_mean, &op_signature_reduce_mean},
    {MilOp::reduce_max, &op_signature_reduce_max},
    {MilOp::reduce_min, &op_signature_reduce_min},
    {MilOp::reduce_prod, &op_signature_reduce_prod},
    {MilOp::layer_norm, &op_signature_layer_norm},
    {MilOp::identity, &op_signature_identity},
    {MilOp::cast, &op_signature_cast},
    {MilOp::select, &op_signature_select},
    {MilOp::transpose, &op_signature_transpose},
    {MilOp::reshape, &op_signature_reshape},
    {MilOp::concat, &op_signature_concat},
    {MilOp::slice_by_index, &op_signature_slice_by_index},
    {MilOp::gelu, &op_signature_gelu},
    {MilOp::silu, &op_signature_silu},
    {MilOp::erf, &op_signature_erf},
    {MilOp::softplus, &op_signature_softplus},
    {MilOp::softplus_parametric, &op_signature_softplus_parametric},
    {MilOp::softsign, &op_signature_softsign},
    {MilOp::relu6, &op_signature_relu6},
    {MilOp::prelu, &op_signature_prelu},
    {MilOp::clamped_relu, &op_signature_clamped_relu},
    {MilOp::thresholded_relu, &op_signature_thresholded_relu},
    {MilOp::sigmoid_hard, &op_signature_sigmoid_hard},
    {MilOp::scaled_tanh, &op_signature_scaled_tanh},
    {MilOp::linear_activation, &op_signature_linear_activation},
    {MilOp::inverse, &op_signature_inverse},
    {MilOp::floor, &op_signature_floor},
    {MilOp::ceil, &op_signature_ceil},
    {MilOp::round, &op_signature_round},
    {MilOp::sign, &op_signature_sign},
    {MilOp::exp2, &op_signature_exp2},
    {MilOp::asin, &op_signature_asin},
    {MilOp::acos, &op_signature_acos},
    {MilOp::atanh, &op_signature_atanh},
    {MilOp::sinh, &op_signature_sinh},
    {MilOp::cosh, &op_signature_cosh},
    {MilOp::threshold, &op_signature_threshold},
    {MilOp::mod, &op_signature_mod},
    {MilOp::split, &op_signature_split},
    {MilOp::squeeze, &op_signature_squeeze},
    {MilOp::expand_dims, &op_signature_expand_dims},
    {MilOp::flatten2d, &op_signature_flatten2d},
    {MilOp::reverse, &op_signature_reverse},
    {MilOp::tile, &op_signature_tile},
    {MilOp::stack, &op_signature_stack},
    {MilOp::slice_by_size, &op_signature_slice_by_size},
    {MilOp::pad, &op_signature_pad},
    {MilOp::depth_to_space, &op_signature_depth_to_space},
    {MilOp::space_to_depth, &op_signature_space_to_depth},
    {MilOp::pixel_shuffle, &op_signature_pixel_shuffle},
    {MilOp::gather, &op_signature_gather},
    {MilOp::gather_along_axis, &op_signature_gather_along_axis},
    {MilOp::gather_nd, &op_signature_gather_nd},
    {MilOp::batch_norm, &op_signature_batch_norm},
    {MilOp::instance_norm, &op_signature_instance_norm},
    {MilOp::l2_norm, &op_signature_l2_norm},
    {MilOp::local_response_norm, &op_signature_local_response_norm},
    {MilOp::avg_pool, &op_signature_avg_pool},
    {MilOp::max_pool, &op_signature_max_pool},
    {MilOp::l2_pool, &op_signature_l2_pool},
    {MilOp::upsample_nearest_neighbor, &op_signature_upsample_nearest_neighbor},
    {MilOp::resize_nearest_neighbor, &op_signature_resize_nearest_neighbor},
    {MilOp::scaled_dot_product_attention, &op_signature_scaled_dot_product_attention},
    {MilOp::constexpr_affine_dequantize, &op_signature_constexpr_affine_dequantize},
    {MilOp::constexpr_cast, &op_signature_constexpr_cast},
    {MilOp::constexpr_lut_to_dense, &op_signature_constexpr_lut_to_dense},
    {MilOp::constexpr_sparse_to_dense, &op_signature_constexpr_sparse_to_dense},
    {MilOp::constexpr_blockwise_shift_scale, &op_signature_constexpr_blockwise_shift_scale},
    {MilOp::constexpr_lut_to_sparse, &op_signature_constexpr_lut_to_sparse},
    {MilOp::constexpr_sparse_blockwise_shift_scale, &op_signature_constexpr_sparse_blockwise_shift_scale},
};

// This walks every row and requires that row i holds MilOp(i), so op_signature can index the table
// by the enumerator's value alone. If, say, sub were listed before add, index 3 would hold sub and
// the check would fail here.
constexpr bool in_code_order() {
  for (size_t i = 0; i < sizeof(kSignatures) / sizeof(kSignatures[0]); ++i)
    if (kSignatures[i].op != MilOp(i)) return false;
  return true;
}
// The row count must equal MilOp::count, so an operation added to mil_ops.inc without a row here
// stops the build. Its extern declaration also needs a definition in one of the ops_*.cpp files,
// or linking fails.
static_assert(sizeof(kSignatures) / sizeof(kSignatures[0]) == size_t(MilOp::count), "one checker per operation");
// Both assertions are checked while compiling, so a misordered row breaks the build instead of
// handing an operation another operation's checker.
static_assert(in_code_order(), "checker entries in the order of mil_ops.inc");

}  // namespace

// The index is the enumerator's value, so the caller passes a real operation below MilOp::count.
// The reference points to a namespace-scope object and stays valid for the rest of the program.
const OpSignature& op_signature(MilOp op) { return *kSignatures[size_t(op)].signature; }

}  // namespace vorn::neural_engine::frontend
