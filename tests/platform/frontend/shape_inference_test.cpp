// Result types the checker infers for each family of operations; every case
// declares the expected type, so a wrong inference is a compile error.
#include <gtest/gtest.h>

#include "mil_test_util.h"

namespace vorn::neural_engine::test {
namespace {

// One parameterized case; name becomes the test name, so it must be unique and made of letters,
// digits and underscores.
struct InferCase {
  const char* name;
  std::string params;     // function parameters
  std::string operation;  // right-hand side of "y = ..."
  std::string expected;   // type_text of y
  // Only the ios16 reshape case overrides this default.
  std::string opset = "ios18";
};

std::string infer_program(const InferCase& c) {
  return "program(1.3)\n{\n    func main<" + c.opset + ">(" + c.params + ") {\n        " + c.expected +
         " y = " + c.operation + "[name=string(\"y\")];\n    } -> (y);\n}\n";
}

// Example: ints({2, 2}) gives tensor<int32, [2]>([2,2]); an empty vector gives tensor<int32,
// [0]>([]).
std::string ints(const std::vector<int>& v) {
  std::string s = "tensor<int32, [" + std::to_string(v.size()) + "]>([";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s + "])";
}

std::string bools(const std::vector<bool>& v) {
  std::string s = "tensor<bool, [" + std::to_string(v.size()) + "]>([";
  // The std::string wrap is needed: without it both operands are const char*, and two pointers
  // cannot be added.
  for (size_t i = 0; i < v.size(); ++i) s += std::string(i ? "," : "") + (v[i] ? "true" : "false");
  return s + "])";
}

// count must equal the number of elements in shape, for example 9 for [1, 1, 3, 3]; every element
// is 0.5.
std::string fp16_filled(const std::string& shape, int count) {
  std::string s = "tensor<fp16, " + shape + ">([";
  for (int i = 0; i < count; ++i) s += i ? ",0.5" : "0.5";
  return s + "])";
}

// Worked sizes: conv_valid 8 - 3 + 1 = 6; conv_same_strided ceil(9 / 2) = 5; conv_custom_pad 8 + 2
// - 3 + 1 = 8 and 8 + 4 - 3 + 1 = 10, while with no pad_type the same pad is ignored; conv_dilated
// spreads the kernel to 2 * (3 - 1) + 1 = 5, so 10 - 5 + 1 = 6; conv_groups needs 4 / 2 = 2 weight
// input channels; matmul_batch_broadcast broadcasts batch [5, 1] with [4] to [5, 4];
// reshape_zero_right_aligned copies 3, the x size under the 0 when aligned from the right, so -1
// becomes 24 / 3 = 8.
const InferCase kCases[] = {
    // conv: padding modes, strides, groups, dilations, 1-D to 3-D.
    {"conv_valid", "tensor<fp16, [1, 3, 8, 8]> x, tensor<fp16, [16, 3, 3, 3]> w", "conv(x=x, weight=w)",
     "tensor<fp16, [1, 16, 6, 6]>"},
    {"conv_same_strided", "tensor<fp16, [1, 3, 9, 9]> x, tensor<fp16, [16, 3, 3, 3]> w",
     "conv(x=x, weight=w, pad_type=string(\"same\"), strides=" + ints({2, 2}) + ")", "tensor<fp16, [1, 16, 5, 5]>"},
    {"conv_custom_pad", "tensor<fp16, [1, 3, 8, 8]> x, tensor<fp16, [2, 3, 3, 3]> w",
     "conv(x=x, weight=w, pad_type=string(\"custom\"), pad=" + ints({1, 1, 2, 2}) + ")",
     "tensor<fp16, [1, 2, 8, 10]>"},
    {"conv_valid_ignores_pad", "tensor<fp16, [1, 3, 8, 8]> x, tensor<fp16, [2, 3, 3, 3]> w",
     "conv(x=x, weight=w, pad=" + ints({1, 1, 2, 2}) + ")", "tensor<fp16, [1, 2, 6, 6]>"},
    {"conv_groups", "tensor<fp16, [1, 4, 8, 8]> x, tensor<fp16, [6, 2, 3, 3]> w",
     "conv(x=x, weight=w, groups=int32(2))", "tensor<fp16, [1, 6, 6, 6]>"},
    {"conv_depthwise_1d", "tensor<fp32, [1, 4, 8]> x, tensor<fp32, [4, 1, 3]> w",
     "conv(x=x, weight=w, groups=int32(4))", "tensor<fp32, [1, 4, 6]>"},
    {"conv_dilated", "tensor<fp16, [1, 1, 10, 10]> x",
     "conv(x=x, weight=" + fp16_filled("[1, 1, 3, 3]", 9) + ", dilations=" + ints({2, 2}) + ")",
     "tensor<fp16, [1, 1, 6, 6]>"},
    {"conv_3d", "tensor<fp16, [1, 2, 4, 4, 4]> x, tensor<fp16, [3, 2, 2, 2, 2]> w",
     "conv(x=x, weight=w, strides=" + ints({2, 2, 2}) + ")", "tensor<fp16, [1, 3, 2, 2, 2]>"},
    {"conv_1x1_projection", "tensor<fp16, [1, 32, 1, 16]> x, tensor<fp16, [64, 32, 1, 1]> w",
     "conv(x=x, weight=w)", "tensor<fp16, [1, 64, 1, 16]>"},
    // matmul: transposes, vectors, batch broadcast.
    {"matmul", "tensor<fp16, [2, 3]> x, tensor<fp16, [3, 4]> b", "matmul(x=x, y=b)", "tensor<fp16, [2, 4]>"},
    {"matmul_transpose_y", "tensor<fp16, [2, 3]> x, tensor<fp16, [4, 3]> b",
     "matmul(x=x, y=b, transpose_y=bool(true))", "tensor<fp16, [2, 4]>"},
    {"matmul_transpose_x", "tensor<fp16, [3, 2]> x, tensor<fp16, [3, 4]> b",
     "matmul(x=x, y=b, transpose_x=bool(true), transpose_y=bool(false))", "tensor<fp16, [2, 4]>"},
    {"matmul_vector_left", "tensor<fp16, [3]> x, tensor<fp16, [3, 4]> b", "matmul(x=x, y=b)", "tensor<fp16, [4]>"},
    {"matmul_vector_right", "tensor<fp16, [2, 3]> x, tensor<fp16, [3]> b", "matmul(x=x, y=b)", "tensor<fp16, [2]>"},
    {"matmul_dot", "tensor<fp16, [3]> x, tensor<fp16, [3]> b", "matmul(x=x, y=b)", "fp16"},
    {"matmul_batch_broadcast", "tensor<fp16, [5, 1, 2, 3]> x, tensor<fp16, [4, 3, 6]> b", "matmul(x=x, y=b)",
     "tensor<fp16, [5, 4, 2, 6]>"},
    {"matmul_const_fp32_operand", "tensor<fp16, [2, 3]> x",
     "matmul(x=x, y=tensor<fp32, [3, 1]>([1, 2, 3]))", "tensor<fp16, [2, 1]>"},
    {"linear", "tensor<fp16, [5, 3]> x", "linear(x=x, weight=" + fp16_filled("[2, 3]", 6) + ")",
     "tensor<fp16, [5, 2]>"},
    // Reductions.
    {"reduce_negative_axis", "tensor<fp16, [2, 3, 4]> x", "reduce_sum(x=x, axes=" + ints({-1}) + ")",
     "tensor<fp16, [2, 3]>"},
    {"reduce_keep_dims", "tensor<fp16, [2, 3, 4]> x",
     "reduce_mean(x=x, axes=" + ints({2, 0}) + ", keep_dims=bool(true))", "tensor<fp16, [1, 3, 1]>"},
    {"reduce_all_axes", "tensor<int32, [2, 3, 4]> x", "reduce_max(x=x)", "int32"},
    {"reduce_all_keep", "tensor<fp32, [2, 3]> x", "reduce_prod(x=x, keep_dims=bool(true))", "tensor<fp32, [1, 1]>"},
    {"reduce_min_middle", "tensor<fp16, [1, 64, 1, 16]> x", "reduce_min(x=x, axes=" + ints({1}) + ")",
     "tensor<fp16, [1, 1, 16]>"},
    {"softmax_default_axis", "tensor<fp16, [2, 5]> x", "softmax(x=x)", "tensor<fp16, [2, 5]>"},
    {"layer_norm_last_axis", "tensor<fp16, [2, 3, 4]> x",
     "layer_norm(x=x, axes=" + ints({-1}) + ", gamma=" + fp16_filled("[4]", 4) + ")", "tensor<fp16, [2, 3, 4]>"},
    // Reshape.
    {"reshape_minus_one", "tensor<fp16, [2, 3, 4]> x", "reshape(x=x, shape=" + ints({4, -1}) + ")",
     "tensor<fp16, [4, 6]>"},
    {"reshape_zero_right_aligned", "tensor<fp16, [2, 3, 4]> x", "reshape(x=x, shape=" + ints({0, -1}) + ")",
     "tensor<fp16, [3, 8]>"},
    {"reshape_zero_by_index_ios16", "tensor<fp16, [2, 3, 4]> x", "reshape(x=x, shape=" + ints({0, -1, 1}) + ")",
     "tensor<fp16, [2, 12, 1]>", "ios16"},
    {"reshape_to_rank5", "tensor<int32, [8, 4]> x", "reshape(x=x, shape=" + ints({2, 2, 2, 2, 2}) + ")",
     "tensor<int32, [2, 2, 2, 2, 2]>"},
    // Concat.
    {"concat_axis1", "tensor<fp16, [1, 2, 4]> a, tensor<fp16, [1, 3, 4]> b",
     "concat(values=(a, b), axis=int32(1))", "tensor<fp16, [1, 5, 4]>"},
    {"concat_negative_axis_three", "tensor<fp16, [2, 1]> a, tensor<fp16, [2, 3]> b",
     "concat(values=(a, b, a), axis=int32(-1))", "tensor<fp16, [2, 5]>"},
    {"concat_interleave", "tensor<fp16, [3, 2]> a, tensor<fp16, [3, 2]> b",
     "concat(axis=int32(0), interleave=bool(true), values=(a, b))", "tensor<fp16, [6, 2]>"},
    {"concat_inline_value", "tensor<int32, [2]> a", "concat(values=(a, " + ints({7}) + "), axis=int32(0))",
     "tensor<int32, [3]>"},
    // slice_by_index with NumPy semantics.
    {"slice_rows", "tensor<fp16, [4, 10]> x", "slice_by_index(x=x, begin=" + ints({1, 0}) + ", end=" + ints({3, 10}) + ")",
     "tensor<fp16, [2, 10]>"},
    {"slice_stride", "tensor<fp16, [4, 10]> x",
     "slice_by_index(x=x, begin=" + ints({0, 0}) + ", end=" + ints({4, 10}) + ", stride=" + ints({1, 3}) + ")",
     "tensor<fp16, [4, 4]>"},
    {"slice_reverse_masks", "tensor<fp16, [10]> x",
     "slice_by_index(x=x, begin=" + ints({0}) + ", end=" + ints({0}) + ", stride=" + ints({-1}) +
         ", begin_mask=" + bools({true}) + ", end_mask=" + bools({true}) + ")",
     "tensor<fp16, [10]>"},
    {"slice_negative_indices", "tensor<fp16, [10]> x", "slice_by_index(x=x, begin=" + ints({-3}) + ", end=" + ints({-1}) + ")",
     "tensor<fp16, [2]>"},
    {"slice_clamped_end", "tensor<fp16, [10]> x", "slice_by_index(x=x, begin=" + ints({7}) + ", end=" + ints({100}) + ")",
     "tensor<fp16, [3]>"},
    {"slice_squeeze", "tensor<fp16, [4, 10]> x",
     "slice_by_index(x=x, begin=" + ints({2, 0}) + ", end=" + ints({3, 10}) + ", squeeze_mask=" + bools({true, false}) + ")",
     "tensor<fp16, [10]>"},
    {"slice_squeeze_all", "tensor<fp16, [4]> x",
     "slice_by_index(x=x, begin=" + ints({-1}) + ", end=" + ints({0}) + ", squeeze_mask=" + bools({true}) + ")", "fp16"},
    // Transpose.
    {"transpose", "tensor<fp16, [2, 3, 4]> x", "transpose(x=x, perm=" + ints({2, 0, 1}) + ")",
     "tensor<fp16, [4, 2, 3]>"},
    {"transpose_negative_perm", "tensor<bool, [2, 3, 4]> x", "transpose(x=x, perm=" + ints({-1, 0, 1}) + ")",
     "tensor<bool, [4, 2, 3]>"},
    // Broadcasting, comparisons, logic, cast, select.
    {"broadcast_both_sides", "tensor<fp16, [4, 1]> x, tensor<fp16, [1, 5]> b", "sub(x=x, y=b)",
     "tensor<fp16, [4, 5]>"},
    {"broadcast_rank_extension", "tensor<int32, [2, 1, 3]> x, tensor<int32, [4, 1]> b", "maximum(x=x, y=b)",
     "tensor<int32, [2, 4, 3]>"},
    {"comparison_is_bool", "tensor<fp16, [2, 3]> x", "greater_equal(x=x, y=fp16(0))", "tensor<bool, [2, 3]>"},
    {"logical_on_bool", "tensor<bool, [2, 3]> x, tensor<bool, [3]> b", "logical_xor(x=x, y=b)",
     "tensor<bool, [2, 3]>"},
    {"logical_not", "tensor<bool, [3]> x", "logical_not(x=x)", "tensor<bool, [3]>"},
    {"cast_to_int32", "tensor<fp16, [2, 3]> x", "cast(x=x, dtype=string(\"int32\"))", "tensor<int32, [2, 3]>"},
    {"cast_to_fp32", "tensor<bool, [2]> x", "cast(x=x, dtype=string(\"fp32\"))", "tensor<fp32, [2]>"},
    {"select_three_way_broadcast", "tensor<bool, [4, 1]> c, tensor<fp16, [1, 5]> a",
     "select(cond=c, a=a, b=fp16(0))", "tensor<fp16, [4, 5]>"},
    {"clip", "tensor<fp16, [3]> x", "clip(x=x, alpha=fp16(-1), beta=fp16(1))", "tensor<fp16, [3]>"},
    {"abs_int32", "tensor<int32, [3]> x", "abs(x=x)", "tensor<int32, [3]>"},
};

// Empty fixture; TestWithParam supplies GetParam for the cases in kCases.
class ShapeInference : public ::testing::TestWithParam<InferCase> {};

// More worked sizes: slice_stride keeps every third of 10 columns, ceil(10 / 3) = 4;
// slice_negative_indices maps -3 and -1 to 7 and 9, size 2; slice_clamped_end clamps 100 to 10,
// leaving 3; slice_squeeze_all squeezes the only axis to a scalar fp16; transpose_negative_perm
// reads -1 as axis 2, giving [4, 2, 3]; broadcast_rank_extension pads [4, 1] to [1, 4, 1] and
// broadcasts with [2, 1, 3] to [2, 4, 3].
TEST_P(ShapeInference, InfersDeclaredType) {
  const InferCase& c = GetParam();
  std::string text = infer_program(c);
  // Checked through compile_error first, so a refusal fails with its message and the program text
  // instead of an uncaught CompileError.
  std::string error = compile_error(text);
  ASSERT_EQ(error, "") << text;
  // A second check_program call reads the output; y was declared with c.expected, so this also
  // confirms type_text renders that type back unchanged.
  EXPECT_EQ(type_text(output_value(check_program(text, {})).type), c.expected);
}

// Test names come from InferCase::name, so each case needs a distinct name that gtest accepts.
INSTANTIATE_TEST_SUITE_P(Frontend, ShapeInference, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<InferCase>& info) { return std::string(info.param.name); });

// Operations whose arguments do not fit together.
struct MismatchCase {
  const char* name;
  std::string params;
  std::string operation;
  std::string message;  // after "model.mil:4:<column>: "
};

// Examples: conv_weight_channels has 4 channels in 1 group, so the weight needs 4 input channels
// but has 3; conv_kernel_too_large leaves 2 - 3 + 1 = 0 outputs; reshape_indivisible cannot split
// 6 elements into rows of 4; slice_empty keeps nothing from 5 up to 5; slice_squeeze_outside
// squeezes index 4 of a size-4 axis; reduce_axis_twice names axis 1 both as 1 and as -1 of a
// rank-2 x; matmul_batch fails because batch sizes 2 and 3 differ and neither is 1.
const MismatchCase kMismatches[] = {
    {"conv_weight_channels", "tensor<fp16, [1, 4, 8, 8]> x, tensor<fp16, [6, 3, 3, 3]> w", "conv(x=x, weight=w)",
     "conv 'weight': has 3 input channels per group, expected 4 (4 channels / 1 groups)"},
    {"conv_groups_divide", "tensor<fp16, [1, 4, 8, 8]> x, tensor<fp16, [6, 2, 3, 3]> w",
     "conv(x=x, weight=w, groups=int32(3))", "conv 'groups': 3 does not divide the 4 input channels"},
    {"conv_kernel_too_large", "tensor<fp16, [1, 1, 2, 2]> x, tensor<fp16, [1, 1, 3, 3]> w", "conv(x=x, weight=w)",
     "conv: spatial size 2 with kernel 3 (dilated to 3) and padding 'valid' leaves no output in dimension 2"},
    {"conv_dilated_input_weight", "tensor<fp16, [1, 1, 8, 8]> x, tensor<fp16, [1, 1, 3, 3]> w",
     "conv(x=x, weight=w, dilations=" + ints({2, 2}) + ")",
     "conv 'dilations': must all be 1 when the weight is not a constant"},
    {"conv_strides_length", "tensor<fp16, [1, 1, 8, 8]> x, tensor<fp16, [1, 1, 3, 3]> w",
     "conv(x=x, weight=w, strides=" + ints({1}) + ")",
     "conv 'strides': must hold 2 values (tensor<int32, [2]>), not tensor<int32, [1]>"},
    {"matmul_inner", "tensor<fp16, [2, 3]> x, tensor<fp16, [4, 5]> b", "matmul(x=x, y=b)",
     "matmul: inner dimensions differ: x gives 3, y gives 4 (x [2, 3], y [4, 5])"},
    {"matmul_transpose_vector", "tensor<fp16, [3]> x, tensor<fp16, [3, 4]> b",
     "matmul(x=x, y=b, transpose_x=bool(true))", "matmul 'transpose_x': cannot transpose a rank-1 x"},
    {"matmul_batch", "tensor<fp16, [2, 2, 3]> x, tensor<fp16, [3, 3, 4]> b", "matmul(x=x, y=b)",
     "matmul: batch dimensions of x [2, 2, 3] and y [3, 3, 4] do not broadcast"},
    {"reduce_axis_twice", "tensor<fp16, [2, 3]> x", "reduce_sum(x=x, axes=" + ints({1, -1}) + ")",
     "reduce_sum 'axes': names an axis twice"},
    {"reshape_count", "tensor<fp16, [2, 3]> x", "reshape(x=x, shape=" + ints({4, 2}) + ")",
     "reshape 'shape': [4, 2] holds a different number of elements than x [2, 3] (6)"},
    {"reshape_two_unknowns", "tensor<fp16, [2, 3]> x", "reshape(x=x, shape=" + ints({-1, -1}) + ")",
     "reshape 'shape': has more than one -1"},
    {"reshape_indivisible", "tensor<fp16, [2, 3]> x", "reshape(x=x, shape=" + ints({4, -1}) + ")",
     "reshape 'shape': [4, -1] cannot hold the 6 elements of x [2, 3]"},
    {"concat_mismatch", "tensor<fp16, [1, 2, 4]> a, tensor<fp16, [1, 3, 5]> b", "concat(values=(a, b), axis=int32(1))",
     "concat 'values': 'b' [1, 3, 5] does not fit 'a' [1, 2, 4] along axis 1"},
    {"concat_interleave_shapes", "tensor<fp16, [2, 2]> a, tensor<fp16, [3, 2]> b",
     "concat(values=(a, b), axis=int32(0), interleave=bool(true))",
     "concat 'values': 'b' [3, 2] does not fit 'a' [2, 2] (interleave needs equal shapes) along axis 0"},
    {"slice_empty", "tensor<fp16, [10]> x", "slice_by_index(x=x, begin=" + ints({5}) + ", end=" + ints({5}) + ")",
     "slice_by_index: the slice of axis 0 (begin 5, end 5, stride 1) of size 10 is empty"},
    {"slice_zero_stride", "tensor<fp16, [10]> x",
     "slice_by_index(x=x, begin=" + ints({0}) + ", end=" + ints({5}) + ", stride=" + ints({0}) + ")",
     "slice_by_index 'stride': is 0 for axis 0"},
    {"slice_squeeze_outside", "tensor<fp16, [4]> x",
     "slice_by_index(x=x, begin=" + ints({4}) + ", end=" + ints({5}) + ", squeeze_mask=" + bools({true}) + ")",
     "slice_by_index 'begin': index 4 squeezed from axis 0 is outside its size 4"},
    {"transpose_not_permutation", "tensor<fp16, [2, 3]> x", "transpose(x=x, perm=" + ints({0, 0}) + ")",
     "transpose 'perm': [0, 0] is not a permutation"},
    {"layer_norm_gamma_shape", "tensor<fp16, [2, 4]> x",
     "layer_norm(x=x, axes=" + ints({-1}) + ", gamma=" + fp16_filled("[2]", 2) + ")",
     "layer_norm 'gamma': has shape [2], expected [4] (the sizes of the normalised axes)"},
    {"select_branch_dtypes", "tensor<bool, [2]> c, tensor<fp16, [2]> a", "select(cond=c, a=a, b=fp32(0))",
     "select 'b': has dtype fp32, expected fp16 (the dtype of 'a')"},
};

// Empty fixture for the refusal cases in kMismatches.
class ShapeMismatch : public ::testing::TestWithParam<MismatchCase> {};

// Each refusal must carry exactly the listed message after a line-4 location.
TEST_P(ShapeMismatch, RefusedNamingTheArguments) {
  const MismatchCase& c = GetParam();
  // Every frame declares y as tensor<fp16, [1]>; the expected messages are the argument errors
  // themselves, not a mismatch with this declared type.
  InferCase frame{c.name, c.params, c.operation, "tensor<fp16, [1]>"};
  std::string error = compile_error(infer_program(frame));
  // The location is the operation or the argument at fault; the message is exact.
  size_t start = error.find(": ", std::string("model.mil:4:").size());
  ASSERT_EQ(error.rfind("model.mil:4:", 0), 0u) << error;
  // Stops the test before substr could be given npos + 2.
  ASSERT_NE(start, std::string::npos) << error;
  // start + 2 skips the ': ' separator.
  EXPECT_EQ(error.substr(start + 2), c.message);
}

// Named from MismatchCase::name in the same way as the inference cases.
INSTANTIATE_TEST_SUITE_P(Frontend, ShapeMismatch, ::testing::ValuesIn(kMismatches),
                         [](const ::testing::TestParamInfo<MismatchCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::neural_engine::test
