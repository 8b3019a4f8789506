// Optional arguments left out of the text are materialised as constants, so
// the compiler finds every parameter present with the documented default.
#include <gtest/gtest.h>

#include "mil_test_util.h"

namespace vorn::neural_engine::test {
namespace {

// Checks "<declared> y = <operation>" over the given parameters and returns the program.
Program check_statement(const std::string& params, const std::string& declared, const std::string& operation) {
  std::string text = "program(1.3)\n{\n    func main<ios18>(" + params + ") {\n        " + declared + " y = " +
                     operation + "[name=string(\"op\")];\n    } -> (y);\n}\n";
  return check_program(text, {});
}

class FrontendDefaults : public ::testing::Test {
 protected:
  // Moves the program into the member first and only then looks up y, so op_ points into program_
  // and not into the moved-from argument. A fatal assertion here returns from use only, not from
  // the calling test.
  void use(Program program) {
    program_ = std::move(program);
    op_ = find_operation(program_, "y");
    ASSERT_NE(op_, nullptr);
  }
  // Looks up the operation's value id for param and returns that value, which must be a constant.
  // A negative id means the argument is absent; it is recorded as a failure and value 0 is read
  // instead, so at() does not throw.
  const Value& arg(const std::string& param) {
    int id = op_->arg(param);
    EXPECT_GE(id, 0) << "no argument " << param;
    const Value& v = program_.values.at(size_t(id < 0 ? 0 : id));
    EXPECT_EQ(v.kind, ValueKind::constant) << param;
    return v;
  }
  // Returns the raw fp16 bit pattern of element i. Each element takes two bytes, so element 3
  // starts at byte 6. memcpy avoids reading a uint16_t through a possibly unaligned pointer.
  uint16_t half_at(const Value& v, size_t i = 0) {
    uint16_t h;
    std::memcpy(&h, v.data.data() + 2 * i, 2);
    return h;
  }

  Program program_;
  const Operation* op_ = nullptr;
};

TEST_F(FrontendDefaults, Conv) {
  // An 8x8 input with a 3x3 kernel, stride 1 and no padding gives 8 - 3 + 1 = 6 on each side,
  // matching the declared [1, 6, 6, 6].
  use(check_statement("tensor<fp16, [1, 4, 8, 8]> x, tensor<fp16, [6, 4, 3, 3]> w", "tensor<fp16, [1, 6, 6, 6]>",
                      "conv(x=x, weight=w)"));
  EXPECT_EQ(constant_ints(arg("strides")), (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(constant_ints(arg("dilations")), (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(constant_ints(arg("pad")), (std::vector<int64_t>{0, 0, 0, 0}));
  EXPECT_EQ(constant_ints(arg("groups")), (std::vector<int64_t>{1}));
  // groups is a scalar: constant_ints reads one value, but the shape is empty.
  EXPECT_TRUE(arg("groups").type.shape.empty());
  EXPECT_EQ(constant_string(arg("pad_type")), "valid");
  // The bias default takes its length, 6, from the weight's first dimension. Its name is the
  // result name y with the parameter appended.
  EXPECT_EQ(type_text(arg("bias").type), "tensor<fp16, [6]>");
  EXPECT_EQ(constant_floats(arg("bias")), std::vector<float>(6, 0.0f));
  EXPECT_EQ(arg("bias").name, "y.bias");
}

TEST_F(FrontendDefaults, ReductionsOverEveryAxis) {
  // With every axis reduced and keep_dims false, the declared result is the scalar fp16.
  use(check_statement("tensor<fp16, [2, 3, 4]> x", "fp16", "reduce_sum(x=x)"));
  EXPECT_EQ(constant_ints(arg("axes")), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_FALSE(constant_bool(arg("keep_dims")));
}

TEST_F(FrontendDefaults, EpsilonsAreTypedLikeX) {
  use(check_statement("tensor<fp16, [4]> x", "tensor<fp16, [4]>", "rsqrt(x=x)"));
  EXPECT_EQ(arg("epsilon").type.dtype, DType::fp16);
  EXPECT_EQ(half_at(arg("epsilon")), 0x0000);  // 1e-12 rounds to zero in fp16
  use(check_statement("tensor<fp32, [4]> x", "tensor<fp32, [4]>", "rsqrt(x=x)"));
  EXPECT_EQ(constant_floats(arg("epsilon")), std::vector<float>{1e-12f});
  use(check_statement("tensor<fp32, [4]> x", "tensor<fp32, [4]>", "log(x=x)"));
  EXPECT_EQ(constant_floats(arg("epsilon")), std::vector<float>{1e-45f});
}

TEST_F(FrontendDefaults, LayerNorm) {
  // gamma and beta take the sizes of the normalised axes in ascending order, [3, 4], even though
  // axes is written [2, 1]. So each holds 3 * 4 = 12 values.
  use(check_statement("tensor<fp16, [2, 3, 4]> x", "tensor<fp16, [2, 3, 4]>", "layer_norm(x=x, axes=tensor<int32, [2]>([2, 1]))"));
  EXPECT_EQ(type_text(arg("gamma").type), "tensor<fp16, [3, 4]>");
  EXPECT_EQ(constant_floats(arg("gamma")), std::vector<float>(12, 1.0f));
  EXPECT_EQ(constant_floats(arg("beta")), std::vector<float>(12, 0.0f));
  EXPECT_EQ(half_at(arg("epsilon")), 0x00A8);  // 1e-5 as the nearest fp16 subnormal, 168 * 2^-24
  // Without axes, every axis of the rank-2 input is normalised.
  use(check_statement("tensor<fp16, [2, 3]> x", "tensor<fp16, [2, 3]>", "layer_norm(x=x)"));
  EXPECT_EQ(constant_ints(arg("axes")), (std::vector<int64_t>{0, 1}));
}

TEST_F(FrontendDefaults, SliceByIndexAndStridesSpelling) {
  use(check_statement("tensor<fp16, [4, 6]> x", "tensor<fp16, [2, 6]>",
                      "slice_by_index(x=x, begin=tensor<int32, [2]>([0, 0]), end=tensor<int32, [2]>([2, 6]))"));
  // The stride default is one per dimension, and each mask holds one zero byte per dimension.
  EXPECT_EQ(constant_ints(arg("stride")), (std::vector<int64_t>{1, 1}));
  for (const char* mask : {"begin_mask", "end_mask", "squeeze_mask"}) {
    EXPECT_EQ(arg(mask).data, (std::vector<uint8_t>{0, 0})) << mask;
  }
  // The graph fragments write "strides"; it is stored under the canonical name.
  use(check_statement("tensor<fp16, [4, 6]> x", "tensor<fp16, [2, 3]>",
                      "slice_by_index(x=x, begin=tensor<int32, [2]>([0, 0]), end=tensor<int32, [2]>([4, 6]), "
                      "strides=tensor<int32, [2]>([2, 2]))"));
  // Stride 2 over [4, 6] gives [2, 3], the declared shape.
  EXPECT_EQ(constant_ints(arg("stride")), (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(op_->args.count("strides"), 0u);
}

TEST_F(FrontendDefaults, ScalarFlagsAndAxes) {
  // Axes reach the compiler normalised: the default -1 as 1, written ones non-negative and sorted.
  use(check_statement("tensor<fp16, [2, 5]> x", "tensor<fp16, [2, 5]>", "softmax(x=x)"));
  EXPECT_EQ(constant_ints(arg("axis")), std::vector<int64_t>{1});
  // At rank 3, -1 becomes 2 and the list is sorted to {0, 2}. That leaves the middle dimension, 5,
  // as the result shape.
  use(check_statement("tensor<fp16, [2, 5, 3]> x", "tensor<fp16, [5]>", "reduce_sum(x=x, axes=tensor<int32, [2]>([-1, 0]))"));
  EXPECT_EQ(constant_ints(arg("axes")), (std::vector<int64_t>{0, 2}));
  // [2, 3] times the transpose of [2, 3] gives the declared [2, 2].
  use(check_statement("tensor<fp16, [2, 3]> x", "tensor<fp16, [2, 2]>", "matmul(x=x, y=x, transpose_y=bool(true))"));
  EXPECT_FALSE(constant_bool(arg("transpose_x")));
  EXPECT_TRUE(constant_bool(arg("transpose_y")));
  // Two [2, 3] inputs joined on axis 0 give [4, 3]; the tuple keeps both entries under values.
  use(check_statement("tensor<fp16, [2, 3]> x", "tensor<fp16, [4, 3]>", "concat(values=(x, x), axis=int32(0))"));
  EXPECT_FALSE(constant_bool(arg("interleave")));
  EXPECT_EQ(op_->args.at("values").size(), 2u);
  use(check_statement("tensor<fp16, [2, 3]> x", "tensor<fp16, [2, 3]>", "linear(x=x, weight=tensor<fp16, [3, 3]>([1,0,0,0,1,0,0,0,1]))"));
  EXPECT_EQ(constant_floats(arg("bias")), std::vector<float>(3, 0.0f));
  EXPECT_EQ(arg("weight").name, "y.weight");  // an inline value becomes a constant of its own
}

TEST_F(FrontendDefaults, OperationKeepsItsNameAttribute) {
  use(check_statement("tensor<fp16, [2]> x", "tensor<fp16, [2]>", "relu(x=x)"));
  EXPECT_EQ(op_->name, "op");
  EXPECT_EQ(op_->op, MilOp::relu);
  // The location is that of the operation name. The 17-character declared type starts at column 9,
  // so y is at 27 and relu at 31.
  EXPECT_EQ(op_->loc.line, 4);
  EXPECT_EQ(op_->loc.column, 31);
}

// 1073741824 is 2^30 output channels. The error points at conv, column 46, which follows the
// 32-character declared type and " y = ".
TEST(FrontendDefaultsLimits, HugeDefaultIsRefusedNotAllocated) {
  // The bias default of a conv with 2^30 output channels would need gigabytes.
  std::string text = "program(1.3)\n{\n    func main<ios18>(tensor<fp16, [1, 1, 1]> x, tensor<fp16, [1073741824, 1, 1]> w) {\n"
                     "        tensor<fp16, [1, 1073741824, 1]> y = conv(x=x, weight=w)[name=string(\"y\")];\n"
                     "    } -> (y);\n}\n";
  EXPECT_EQ(compile_error(text), "model.mil:4:46: conv: the default for 'bias' (tensor<fp16, [1073741824]>) is too large; "
                                 "pass the argument explicitly");
}

}  // namespace
}  // namespace vorn::neural_engine::test
