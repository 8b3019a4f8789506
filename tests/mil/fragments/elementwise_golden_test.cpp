// Golden text of the elementwise family, the transpose and the projection.
#include "golden_case.h"

namespace vorn::mil::testing {
namespace {

// Parameterised over GoldenCase rows; each row of kElementwiseCases becomes one test instance.
class ElementwiseGolden : public ::testing::TestWithParam<GoldenCase> {};

// All comparison is done by expect_golden; this body only hands it the current row.
TEST_P(ElementwiseGolden, TextAndRecord) { expect_golden(GetParam()); }

// Each row gives a generator call and the exact text it must return: eight-space indent and one
// statement per line ending in a newline. Then come the input, output and weight-file names it
// uses, empty where there are none, and the output shape. Node names append a suffix that is not
// always the op word, such as t2_rdiv and t2_sig. Pooling lowers to identity. perm [0,3,2,1] turns
// [1, 32, 1, 64] into [1, 64, 1, 32]. The projection reads a [64, 32, 1, 1] weight from w0.bin at
// offset 64.
const GoldenCase kElementwiseCases[] = {
    {"Add", [] { return add_fragment(64, 256, "t3", "t5", "t7"); },
     "        tensor<fp16, [1, 64, 1, 256]> t7 = add(x=t3, y=t5)[name=string(\"t7_add\")];\n",
     "t3", "t5", "t7", "", {1, 64, 1, 256}},
    {"Mul", [] { return mul_fragment(16, 32, "t0", "t1", "t2"); },
     "        tensor<fp16, [1, 16, 1, 32]> t2 = mul(x=t0, y=t1)[name=string(\"t2_mul\")];\n",
     "t0", "t1", "t2", "", {1, 16, 1, 32}},
    {"Sub", [] { return subtract_fragment(16, 32, "t0", "t1", "t2"); },
     "        tensor<fp16, [1, 16, 1, 32]> t2 = sub(x=t0, y=t1)[name=string(\"t2_sub\")];\n",
     "t0", "t1", "t2", "", {1, 16, 1, 32}},
    {"RealDivWordRdiv", [] { return real_div_fragment(16, 32, "t0", "t1", "t2"); },
     "        tensor<fp16, [1, 16, 1, 32]> t2 = real_div(x=t0, y=t1)[name=string(\"t2_rdiv\")];\n",
     "t0", "t1", "t2", "", {1, 16, 1, 32}},
    {"SigmoidWordSig", [] { return sigmoid_fragment(8, 16, "t1", "t2"); },
     "        tensor<fp16, [1, 8, 1, 16]> t2 = sigmoid(x=t1)[name=string(\"t2_sig\")];\n",
     "t1", "", "t2", "", {1, 8, 1, 16}},
    {"Sqrt", [] { return sqrt_fragment(8, 16, "t1", "t2"); },
     "        tensor<fp16, [1, 8, 1, 16]> t2 = sqrt(x=t1)[name=string(\"t2_sqrt\")];\n",
     "t1", "", "t2", "", {1, 8, 1, 16}},
    {"Relu", [] { return relu_fragment(8, 16, "t1", "t2"); },
     "        tensor<fp16, [1, 8, 1, 16]> t2 = relu(x=t1)[name=string(\"t2_relu\")];\n",
     "t1", "", "t2", "", {1, 8, 1, 16}},
    {"Tanh", [] { return tanh_fragment(8, 16, "t1", "t2"); },
     "        tensor<fp16, [1, 8, 1, 16]> t2 = tanh(x=t1)[name=string(\"t2_tanh\")];\n",
     "t1", "", "t2", "", {1, 8, 1, 16}},
    {"AvgPoolIsIdentity", [] { return avg_pool_fragment(8, 16, "t1", "t2"); },
     "        tensor<fp16, [1, 8, 1, 16]> t2 = identity(x=t1)[name=string(\"t2_avg_pool_lowered\")];\n",
     "t1", "", "t2", "", {1, 8, 1, 16}},
    {"MaxPoolIsIdentity", [] { return max_pool_fragment(8, 16, "t1", "t2"); },
     "        tensor<fp16, [1, 8, 1, 16]> t2 = identity(x=t1)[name=string(\"t2_max_pool_lowered\")];\n",
     "t1", "", "t2", "", {1, 8, 1, 16}},
    {"TransposeSwapsShape", [] { return transpose_fragment(32, 64, "t0", "t1"); },
     "        tensor<int32, [4]> t1_perm = const()[name=string(\"t1_perm\"), val=tensor<int32, [4]>([0,3,2,1])];\n"
     "        tensor<fp16, [1, 64, 1, 32]> t1 = transpose(perm=t1_perm, x=t0)[name=string(\"t1_tr\")];\n",
     "t0", "", "t1", "", {1, 64, 1, 32}},
    {"MatmulProjection", [] { return conv_fragment(32, 64, 16, "t0", "t1", "w0.bin"); },
     "        string t1_pt = const()[name=string(\"t1_pt\"), val=string(\"valid\")];\n"
     "        tensor<int32, [2]> t1_st = const()[name=string(\"t1_st\"), val=tensor<int32, [2]>([1,1])];\n"
     "        tensor<int32, [4]> t1_pd = const()[name=string(\"t1_pd\"), val=tensor<int32, [4]>([0,0,0,0])];\n"
     "        tensor<int32, [2]> t1_dl = const()[name=string(\"t1_dl\"), val=tensor<int32, [2]>([1,1])];\n"
     "        int32 t1_gr = const()[name=string(\"t1_gr\"), val=int32(1)];\n"
     "        tensor<fp16, [64,32,1,1]> t1_W = const()[name=string(\"t1_W\"), val=tensor<fp16, [64,32,1,1]>(BLOBFILE(path=string(\"@model_path/weights/w0.bin\"), offset=uint64(64)))];\n"
     "        tensor<fp16, [1, 64, 1, 16]> t1 = conv(dilations=t1_dl, groups=t1_gr, pad=t1_pd, pad_type=t1_pt, strides=t1_st, weight=t1_W, x=t0)[name=string(\"t1_conv\")];\n",
     "t0", "", "t1", "w0.bin", {1, 64, 1, 16}},
    // Names are passed through unchecked, even empty ones.
    {"EmptyNamesPassThrough", [] { return relu_fragment(16, 16, "", "o"); },
     "        tensor<fp16, [1, 16, 1, 16]> o = relu(x=)[name=string(\"o_relu\")];\n",
     "", "", "o", "", {1, 16, 1, 16}},
};

// golden_name builds each instance's suffix from its row, so the row names must be distinct valid
// test-name text.
INSTANTIATE_TEST_SUITE_P(Fragments, ElementwiseGolden, ::testing::ValuesIn(kElementwiseCases),
                         golden_name);

}  // namespace
}  // namespace vorn::mil::testing
